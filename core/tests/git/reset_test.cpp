#include "git/reset.h"

#include "base/text.h"
#include "git/git_runner.h"
#include "git/pull.h"
#include "git/repo_queries.h"
#include "private_git.h"
#include "support/repo_template.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace quorval::git {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kStartTime = 1'600'000'000;

// Fails the one git command named in QV_FAIL_COMMAND with QV_FAIL_TEXT on
// standard error; everything else goes to the real git.
constexpr char const* kFailingGitShim = R"(#!/bin/sh
if [ -n "$QV_FAIL_COMMAND" ] && [ "$1" = "$QV_FAIL_COMMAND" ]; then printf '%s' "$QV_FAIL_TEXT" >&2; exit 1; fi
exec /usr/bin/git "$@"
)";

// One universe ("mine") cloned from a bare remote that another device
// ("theirs") pushes to.
struct Clones {
    fs::path remote;
    fs::path theirs;
    fs::path mine;
};

class ResetRepos : public test::PrivateGit {
protected:
    /// A fresh remote with one commit, and both clones of it, in the folder
    /// `name`: copies of the ones the first call made.
    Clones make_clones(std::string const& name)
    {
        static test::RepoTemplate<> start;
        auto const base = folder / name;
        start.copy_to(base, context, [this](fs::path const& root, auto&) { build_clones(clones_in(root)); });
        return clones_in(base);
    }
    static Clones clones_in(fs::path const& base) { return { base / "remote.git", base / "theirs", base / "mine" }; }
    void build_clones(Clones const& clones)
    {
        auto const base = clones.remote.parent_path();
        git(base, { "init", "-q", "--bare", "-b", "main", clones.remote.string() });
        git(base, { "clone", "-q", clones.remote.string(), clones.theirs.string() });
        commit(clones.theirs, "readme.md", "start\n", kStartTime);
        git(clones.theirs, { "push", "-q", "-u", "origin", "main" });
        git(base, { "clone", "-q", clones.remote.string(), clones.mine.string() });
    }

    /// Commits one file with the committer time `seconds`.
    void commit(fs::path const& repo, std::string const& file, std::string const& text, std::int64_t seconds)
    {
        fs::create_directories((repo / file).parent_path());
        test::write_text(repo / file, text);
        git(repo, { "add", "-A" });
        auto const date = "@" + std::to_string(seconds) + " +0000";
        auto ran = run_git_raw(context, repo, { "commit", "-q", "-m", file }, std::nullopt,
            { { "GIT_COMMITTER_DATE", date }, { "GIT_AUTHOR_DATE", date } }, std::chrono::seconds(30));
        ASSERT_TRUE(ran && ran->exit_code == 0) << (ran ? ran->err : ran.error());
    }

    void publish(Clones const& clones, std::string const& file)
    {
        commit(clones.theirs, file, "theirs\n", kStartTime + 100);
        git(clones.theirs, { "push", "-q" });
        git(clones.mine, { "fetch", "-q" });
    }

    /// Both sides commit a file of their own: the histories diverge.
    void diverge(Clones const& clones, std::string const& tag)
    {
        publish(clones, "theirs-" + tag + ".md");
        commit(clones.mine, "mine-" + tag + ".md", "mine\n", kStartTime + 200);
    }

    std::string head(fs::path const& repo) { return head_commit(context, repo).value_or(""); }
    std::string upstream(fs::path const& repo) { return resolve_rev(context, repo, "@{upstream}").value_or(""); }
    std::string backups(fs::path const& repo) { return git(repo, { "for-each-ref", "refs/quorval" }); }
};

TEST(ResetPreviewJson, KeepsMemberOrderAndCapsCounts)
{
    struct Case {
        char const* name;
        ResetPreview preview;
        char const* want;
    };
    Case const cases[] = {
        { "nothing known", {}, R"({"head":null,"commits":0,"files":0,"oldestAt":null})" },
        { "counts past 32 bits", { "abc", 5'000'000'000, 4'294'967'295, -1'000 },
            R"({"head":"abc","commits":4294967295,"files":4294967295,"oldestAt":-1000})" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reset_preview_to_json(c.preview).dump(), c.want);
    }
}

TEST(ParseCommitTimes, ReadsSignedDecimalsAndSkipsTheRest)
{
    EXPECT_EQ(parse_commit_times(" 1700000000 \n-5\n+7\r\n\nabc\n12x\n99999999999999999999\n3"),
        (std::vector<std::int64_t> { 1'700'000'000, -5, 7, 3 }));
    EXPECT_EQ(parse_commit_times(""), std::vector<std::int64_t> {});
}

TEST_F(ResetRepos, RefusesWhatIsNotACommitIdOrNotTheTopOfARepository)
{
    auto const clones = make_clones("refusals");
    auto const full = upstream(clones.mine);
    std::string upper = full;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto const sub = clones.mine / "notes";
    fs::create_directories(sub);

    struct Case {
        char const* name;
        fs::path root;
        std::string upstream;
        std::optional<std::string> error; // nullopt: the preview answers.
    };
    Case const cases[] = {
        { "six characters", clones.mine, full.substr(0, 6), "Not a commit id." },
        { "a letter g", clones.mine, "abcdefg", "Not a commit id." },
        { "65 characters", clones.mine, full + std::string(25, 'a'), "Not a commit id." },
        { "upper-case id", clones.mine, upper, std::nullopt },
        { "seven digits", clones.mine, full.substr(0, 7), std::nullopt },
        { "a sub-folder of a repository", sub, full, "Not a git repository." },
        { "a sub-folder, before the id is looked at", sub, "g", "Not a git repository." },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const preview = read_reset_preview(context, c.root, c.upstream);
        if (c.error) {
            ASSERT_FALSE(preview.has_value());
            EXPECT_EQ(preview.error(), *c.error);
        } else {
            EXPECT_TRUE(preview.has_value()) << preview.error();
        }
    }

    bool flushed = false;
    auto const reset = reset_to_remote(context, sub, { .upstream = full, .flush = [&] { flushed = true; } });
    ASSERT_FALSE(reset.has_value());
    EXPECT_EQ(reset.error(), "Not a git repository.");
    EXPECT_FALSE(flushed);
}

TEST_F(ResetRepos, PreviewOfAnIdGitDoesNotKnowGivesGitsError)
{
    auto const clones = make_clones("unknown");
    auto const preview = read_reset_preview(context, clones.mine, "0123456789abcdef");
    ASSERT_FALSE(preview.has_value());
    EXPECT_NE(preview.error().find("0123456789abcdef"), std::string::npos) << preview.error();
    EXPECT_EQ(preview.error(), text::trim_ascii_space(preview.error()));
}

TEST_F(ResetRepos, PreviewCountsTheLocalCommitsAndTheFilesLeftBehind)
{
    struct Case {
        char const* name;
        std::function<void(Clones const&)> arrange;
        std::uint64_t commits;
        std::uint64_t files;
        std::optional<std::int64_t> oldest_at_ms;
    };
    Case const cases[] = {
        { "no local commits, one untracked file",
            [&](Clones const& c) { test::write_text(c.mine / "draft.md", "draft\n"); }, 0, 1, std::nullopt },
        { "a tracked file taken out of the index is changed and untracked at once",
            [&](Clones const& c) { git(c.mine, { "rm", "-q", "--cached", "readme.md" }); }, 0, 1, std::nullopt },
        { "local commits, the oldest first committed",
            [&](Clones const& c) {
                publish(c, "theirs.md");
                commit(c.mine, "late.md", "late\n", kStartTime + 900);
                // Committed later in the history, but with an earlier committer time.
                commit(c.mine, "early.md", "early\n", kStartTime + 300);
                test::write_text(c.mine / "late.md", "edited\n");
            },
            2, 3, (kStartTime + 300) * 1000 },
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto const& c = cases[i];
        SCOPED_TRACE(c.name);
        auto const clones = make_clones("preview-" + std::to_string(i));
        c.arrange(clones);
        auto const preview = read_reset_preview(context, clones.mine, upstream(clones.mine));
        ASSERT_TRUE(preview.has_value()) << preview.error();
        EXPECT_EQ(*preview,
            (ResetPreview { .head = head(clones.mine), .commits = c.commits, .files = c.files,
                .oldest_at_ms = c.oldest_at_ms }));
    }
}

TEST_F(ResetRepos, ResetsOnlyWhileTheRepositoryIsAsThePreviewSawIt)
{
    struct Case {
        char const* name;
        std::function<void(Clones const&)> arrange;
        // From the state after arrange: the head and upstream the request names.
        std::function<std::optional<std::string>(Clones const&)> head;
        std::function<std::string(Clones const&)> upstream;
        // Leaves a file uncommitted. Not where the upstream is only ahead or
        // level: the reset's own commit of it would make the histories diverge.
        bool draft;
    };
    auto const seen_head = [&](Clones const& c) { return std::optional(head(c.mine)); };
    auto const no_head = [](Clones const&) { return std::optional<std::string>(); };
    auto const full_upstream = [&](Clones const& c) { return upstream(c.mine); };
    Case const cases[] = {
        { "a cycle committed after the preview", [&](Clones const& c) { diverge(c, "a"); },
            [&](Clones const& c) {
                auto const seen = head(c.mine);
                commit(c.mine, "later.md", "later\n", kStartTime + 500);
                return std::optional(seen);
            },
            full_upstream, true },
        { "an abbreviated upstream", [&](Clones const& c) { diverge(c, "a"); }, seen_head,
            [&](Clones const& c) { return upstream(c.mine).substr(0, 12); }, true },
        { "no head given, an upstream that moved on", [&](Clones const& c) { diverge(c, "a"); }, no_head,
            [&](Clones const& c) {
                auto const seen = upstream(c.mine);
                publish(c, "more.md");
                return seen;
            }, true },
        { "no head given, the upstream only ahead", [&](Clones const& c) { publish(c, "theirs.md"); }, no_head,
            full_upstream, false },
        { "the upstream only ahead", [&](Clones const& c) { publish(c, "theirs.md"); }, seen_head, full_upstream, false },
        { "only local commits", [&](Clones const& c) { commit(c.mine, "mine.md", "m\n", kStartTime); }, seen_head,
            full_upstream, true },
        { "the same commit", [](Clones const&) {}, seen_head, full_upstream, false },
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto const& c = cases[i];
        SCOPED_TRACE(c.name);
        auto const clones = make_clones("not-performed-" + std::to_string(i));
        c.arrange(clones);
        ResetRequest request { .head = c.head(clones), .upstream = c.upstream(clones) };
        auto const before = head(clones.mine);
        if (c.draft)
            test::write_text(clones.mine / "draft.md", "draft\n");

        auto const outcome = reset_to_remote(context, clones.mine, request);
        ASSERT_TRUE(outcome.has_value()) << outcome.error();
        EXPECT_FALSE(outcome->performed);
        EXPECT_EQ(outcome->backup, "");
        EXPECT_EQ(outcome->old_head, before);
        EXPECT_EQ(backups(clones.mine), "");
        EXPECT_EQ(fs::exists(clones.mine / "draft.md"), c.draft);
        if (!c.draft) {
            EXPECT_EQ(head(clones.mine), before);
            EXPECT_EQ(git(clones.mine, { "status", "--porcelain" }), "");
        } else if (request.head && *request.head != before) {
            // Stopped at the head check, before its own commit.
            EXPECT_EQ(head(clones.mine), before);
            EXPECT_EQ(git(clones.mine, { "status", "--porcelain" }), "?? draft.md\n");
        } else {
            // Got past the head check: the uncommitted work is committed on top, nothing else.
            EXPECT_EQ(git(clones.mine, { "rev-parse", "HEAD~1" }), before + "\n");
            EXPECT_EQ(git(clones.mine, { "status", "--porcelain" }), "");
        }
    }
}

TEST_F(ResetRepos, APerformedResetKeepsThePreviousHeadWithItsUncommittedWork)
{
    auto const clones = make_clones("performed");
    diverge(clones, "a");
    test::write_text(clones.mine / "draft.md", "draft\n");
    auto const old_head = head(clones.mine);
    auto const target = upstream(clones.mine);
    auto const preview = read_reset_preview(context, clones.mine, target);
    ASSERT_TRUE(preview.has_value()) << preview.error();

    int flushes = 0;
    auto const outcome = reset_to_remote(context, clones.mine,
        { .head = preview->head,
            .upstream = target,
            .flush = [&] {
                ++flushes;
                test::write_text(clones.mine / "orvantis.json", "{}\n");
            } });
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_TRUE(outcome->performed);
    EXPECT_EQ(flushes, 1);
    EXPECT_EQ(outcome->old_head, old_head);
    EXPECT_TRUE(std::regex_match(outcome->backup, std::regex(R"(refs/quorval/before-reset/\d{4}-\d\d-\d\d-\d{6})")))
        << outcome->backup;

    // Branch, index and working tree are the upstream's.
    EXPECT_EQ(git(clones.mine, { "symbolic-ref", "HEAD" }), "refs/heads/main\n");
    EXPECT_EQ(head(clones.mine), target);
    EXPECT_EQ(git(clones.mine, { "status", "--porcelain", "--untracked-files=all" }), "");
    EXPECT_FALSE(fs::exists(clones.mine / "draft.md"));
    EXPECT_FALSE(fs::exists(clones.mine / "mine-a.md"));

    // The backup is the pre-reset head with the flushed and uncommitted work committed on it.
    auto const backup = outcome->backup;
    EXPECT_EQ(git(clones.mine, { "rev-parse", backup + "~1" }), old_head + "\n");
    EXPECT_EQ(git(clones.mine, { "ls-tree", "--name-only", backup }),
        "draft.md\nmine-a.md\norvantis.json\nreadme.md\n");
}

TEST_F(ResetRepos, ResetsWithinOneSecondEachKeepTheirOwnBackup)
{
    auto const clones = make_clones("same-second");
    auto const clock = std::make_shared<rt::ManualClock>();
    auto const name = reset_backup_name(clock->system_now());
    std::vector<std::pair<std::string, std::string>> kept; // backup, the head it must hold
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        diverge(clones, std::to_string(round));
        auto const before = head(clones.mine);
        auto const outcome
            = reset_to_remote(context, clones.mine, { .upstream = upstream(clones.mine), .clock = clock });
        ASSERT_TRUE(outcome.has_value()) << outcome.error();
        ASSERT_TRUE(outcome->performed);
        EXPECT_EQ(outcome->backup, round == 1 ? name : name + "-" + std::to_string(round));
        kept.emplace_back(outcome->backup, before);
    }
    for (auto const& [backup, commit] : kept) {
        SCOPED_TRACE(backup);
        EXPECT_EQ(resolve_rev(context, clones.mine, backup), commit);
    }
}

TEST_F(ResetRepos, FailuresSayWhichStepFailedAndKeepWhatWasDone)
{
    auto const shim = folder / "failing-git";
    fs::create_directories(shim);
    test::write_text(shim / "git", kFailingGitShim);
    fs::permissions(shim / "git", fs::perms::owner_all);
    auto const path = std::getenv("PATH") ? std::string(std::getenv("PATH")) : std::string("/usr/bin:/bin");

    struct Case {
        char const* name;
        char const* command; // The git command that fails, or "" for none.
        char const* text;    // What it says on standard error.
        bool detach;         // HEAD is detached, so the commit before the reset waits.
        char const* error;
        bool keeps_backup;
    };
    Case const cases[] = {
        { "the backup is refused", "update-ref", "fatal: no space left\n", false,
            "Could not keep a copy of the local commits: fatal: no space left", false },
        { "the backup is refused silently", "update-ref", "", false, "Could not keep a copy of the local commits.",
            false },
        { "the hard reset fails", "reset", "  fatal: Could not reset index file.\n", false,
            "fatal: Could not reset index file.", true },
        { "the commit before the reset waits", "", "", true,
            "Nothing was reset. Sync is waiting: this folder isn't on a branch (detached HEAD). Switch to a branch in "
            "git.",
            false },
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto const& c = cases[i];
        SCOPED_TRACE(c.name);
        auto const clones = make_clones("failure-" + std::to_string(i));
        diverge(clones, "a");
        if (c.detach)
            git(clones.mine, { "checkout", "-q", "--detach" });
        auto const before = head(clones.mine);
        auto const target = upstream(clones.mine);

        GitContext failing;
        failing.child_env = context.child_env;
        failing.child_env.push_back({ "PATH", shim.string() + ":" + path });
        failing.child_env.push_back({ "QV_FAIL_COMMAND", c.command });
        failing.child_env.push_back({ "QV_FAIL_TEXT", c.text });
        auto const outcome = reset_to_remote(failing, clones.mine, { .head = before, .upstream = target });
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error(), c.error);
        EXPECT_EQ(head(clones.mine), before);
        EXPECT_EQ(git(clones.mine, { "status", "--porcelain" }), "");
        if (c.keeps_backup)
            EXPECT_EQ(git(clones.mine, { "for-each-ref", "--format=%(objectname)", "refs/quorval" }), before + "\n");
        else
            EXPECT_EQ(backups(clones.mine), "");
    }
}

} // namespace
} // namespace quorval::git
