#include "git/pull.h"

#include "git/git_runner.h"
#include "support/old_git_shim.h"
#include "support/repo_template.h"
#include "support/temp_folder.h"
#include "support/test_git.h"
#include "support/text_files.h"
#include "recording_sink.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace quorval::git {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// A bare remote and two clones of it, "mine" (the universe that pulls) and
// "theirs" (another device that pushes).
class PullRepos : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!test::git_is_installed())
            GTEST_SKIP() << "git is not installed";
        test::write_test_git_config(folder / "gitconfig");
        context.child_env = isolated_env(context_path());
        static test::RepoTemplate<> start;
        start.copy_to(folder.path(), helper, [this](fs::path const& root, auto&) { make_clones(root); });
    }

    /// The remote with one commit, pushed from "theirs"; "mine" cloned after.
    void make_clones(fs::path const& root)
    {
        auto const remote = root / "remote.git";
        auto const theirs = root / "theirs";
        ASSERT_EQ(run(root, { "init", "-q", "--bare", "-b", "main", remote.string() }), 0);
        ASSERT_EQ(run(root, { "clone", "-q", remote.string(), theirs.string() }), 0);
        commit(theirs, "readme.md", "start\n", "start");
        ASSERT_EQ(run(theirs, { "push", "-q", "-u", "origin", "main" }), 0);
        ASSERT_EQ(run(root, { "clone", "-q", remote.string(), (root / "mine").string() }), 0);
    }

    std::string context_path() const { return std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"; }

    EnvChanges isolated_env(std::string const& path) const
    {
        // The user's own configuration stays out of it.
        return { { "GIT_CONFIG_GLOBAL", (folder / "gitconfig").string() }, { "GIT_CONFIG_NOSYSTEM", "1" },
            { "HOME", folder.path().string() }, { "PATH", path } };
    }

    // From here on, the pull's git claims to be 2.37.
    void use_old_git()
    {
        auto const shim = folder / "old-git";
        fs::create_directories(shim);
        test::write_text(shim / "git", test::kGit237Shim);
        fs::permissions(shim / "git", fs::perms::owner_all);
        context.child_env = isolated_env(shim.string() + ":" + context_path());
    }

    int run(fs::path const& cwd, std::vector<std::string> args)
    {
        auto ran = run_git(helper, cwd, std::move(args), std::nullopt, std::chrono::seconds(30));
        return ran ? ran->exit_code : -1;
    }

    std::string out(fs::path const& cwd, std::vector<std::string> args)
    {
        auto ran = run_git(helper, cwd, std::move(args), std::nullopt, std::chrono::seconds(30));
        EXPECT_TRUE(ran && ran->exit_code == 0);
        return ran ? ran->out.substr(0, ran->out.find_last_not_of('\n') + 1) : "";
    }

    void commit(fs::path const& repo, std::string const& file, std::string const& text, std::string const& message)
    {
        fs::create_directories((repo / file).parent_path());
        test::write_text(repo / file, text);
        ASSERT_EQ(run(repo, { "add", "-A" }), 0);
        ASSERT_EQ(run(repo, { "-c", "user.name=Tester", "-c", "user.email=t@example.org", "commit", "-q", "-m", message }), 0);
    }

    void publish_from_theirs(std::string const& file, std::string const& text)
    {
        commit(theirs, file, text, "theirs: " + file);
        ASSERT_EQ(run(theirs, { "push", "-q" }), 0);
    }

    PullReport pull()
    {
        return pull_from_upstream(context, { .root = mine, .remote = "origin", .identity = [] {
            return std::vector<std::string> { "user.name=Sync", "user.email=sync@example.org" };
        } });
    }

    test::TempFolder folder { "quorval-pull" };
    fs::path remote = folder / "remote.git";
    fs::path theirs = folder / "theirs";
    fs::path mine = folder / "mine";
    GitContext context;
    GitContext helper; // The test's own git calls, always with the real git.

public:
    PullRepos() { helper.child_env = isolated_env(context_path()); }
};

TEST_F(PullRepos, EachRelationToTheUpstreamGivesItsOutcome)
{
    struct Case {
        char const* name;
        std::function<void()> arrange;
        PullOutcome outcome;
        bool takes_theirs; // HEAD ends at theirs' commit rather than staying put.
    };
    Case const cases[] = {
        { "same commit", [] {}, PullOutcome::Unchanged, false },
        { "only the remote moved", [&] { publish_from_theirs("notes/b.md", "b\n"); }, PullOutcome::FastForwarded, true },
        { "only the local branch moved", [&] { commit(mine, "notes/c.md", "c\n", "mine"); }, PullOutcome::Unchanged,
            false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        auto const before = head_commit(context, mine);
        auto const report = pull();
        EXPECT_EQ(report.outcome, c.outcome);
        EXPECT_TRUE(report.fetched);
        EXPECT_EQ(report.error, "");
        EXPECT_EQ(head_commit(context, mine), c.takes_theirs ? head_commit(context, theirs) : before);
        EXPECT_EQ(out(mine, { "status", "--porcelain" }), "");
        // Leave both sides level for the next case.
        ASSERT_EQ(run(mine, { "push", "-q" }), 0);
        ASSERT_EQ(run(theirs, { "pull", "-q", "--ff-only" }), 0);
    }
}

TEST_F(PullRepos, DivergedCleanHistoriesGetOneMergeCommitWithBothParents)
{
    for (bool const old_git : { false, true }) {
        SCOPED_TRACE(old_git ? "git 2.37, merging in the working tree" : "merging in memory");
        if (old_git)
            use_old_git();
        auto const tag = old_git ? "-old"s : "-new"s;
        publish_from_theirs("notes/theirs" + tag + ".md", "t\n");
        commit(mine, "notes/mine" + tag + ".md", "m\n", "mine");
        auto const mine_before = *head_commit(context, mine);
        auto const theirs_head = *head_commit(context, theirs);

        auto const report = pull();
        EXPECT_EQ(report.outcome, PullOutcome::Merged) << report.error;
        EXPECT_EQ(out(mine, { "log", "-1", "--format=%P" }), mine_before + " " + theirs_head);
        EXPECT_EQ(out(mine, { "log", "-1", "--format=%s|%an" }), "Merge remote-tracking branch 'origin/main'|Sync");
        EXPECT_TRUE(fs::exists(mine / ("notes/theirs" + tag + ".md")));
        EXPECT_TRUE(fs::exists(mine / ("notes/mine" + tag + ".md")));
        EXPECT_EQ(out(mine, { "status", "--porcelain" }), "");
        ASSERT_EQ(run(mine, { "push", "-q" }), 0);
        ASSERT_EQ(run(theirs, { "pull", "-q", "--ff-only" }), 0);
    }
}

TEST_F(PullRepos, AConflictChangesNothingAndNamesTheFiles)
{
    publish_from_theirs("notes/a.md", "start\n");
    ASSERT_EQ(run(mine, { "pull", "-q", "--ff-only" }), 0);
    publish_from_theirs("notes/a.md", "theirs\n");
    commit(mine, "notes/a.md", "mine\n", "mine");
    commit(mine, "notes/clean.md", "no conflict\n", "mine too");
    auto const mine_before = *head_commit(context, mine);
    auto const upstream = *head_commit(context, theirs);

    for (bool const old_git : { false, true }) {
        SCOPED_TRACE(old_git ? "git 2.37, merging in the working tree" : "merging in memory");
        if (old_git)
            use_old_git();
        auto const report = pull();
        EXPECT_EQ(report.outcome, PullOutcome::Conflict) << report.error;
        EXPECT_EQ(report.upstream, upstream);
        EXPECT_EQ(report.conflict_files, std::vector<std::string> { "notes/a.md" });
        EXPECT_EQ(head_commit(context, mine), mine_before);
        EXPECT_EQ(test::read_text(mine / "notes/a.md"), "mine\n");
        EXPECT_EQ(out(mine, { "status", "--porcelain" }), "") << "index and working tree untouched";
        EXPECT_FALSE(fs::exists(mine / ".git/MERGE_HEAD"));
    }
}

TEST_F(PullRepos, MergeTreeConflictsGivesTheThreeVersionsOrSaysGitIsTooOld)
{
    publish_from_theirs("notes/a.md", "start\n");
    ASSERT_EQ(run(mine, { "pull", "-q", "--ff-only" }), 0);
    publish_from_theirs("notes/a.md", "theirs\n");
    publish_from_theirs("both.md", "theirs\n");
    commit(mine, "notes/a.md", "mine\n", "mine");
    commit(mine, "both.md", "mine\n", "mine too");
    ASSERT_EQ(run(mine, { "fetch", "-q" }), 0);
    auto const ours = *head_commit(context, mine);
    auto const upstream = *head_commit(context, theirs);

    auto const merged = merge_tree_conflicts(context, mine, ours, upstream);
    ASSERT_TRUE(merged.has_value()) << merged.error();
    ASSERT_TRUE(merged->has_value());
    ASSERT_EQ((*merged)->conflicts.size(), 2u);
    auto const& added = (*merged)->conflicts[0];
    EXPECT_EQ(added.path, "both.md");
    EXPECT_FALSE(added.base.has_value()) << "added on both sides";
    auto const& changed = (*merged)->conflicts[1];
    EXPECT_EQ(changed.path, "notes/a.md");
    ASSERT_TRUE(changed.base && changed.ours && changed.theirs);
    EXPECT_EQ(changed.ours->object, out(mine, { "rev-parse", ours + ":notes/a.md" }));
    EXPECT_EQ(changed.theirs->object, out(mine, { "rev-parse", upstream + ":notes/a.md" }));

    use_old_git();
    EXPECT_EQ(merge_tree_conflicts(context, mine, ours, upstream),
        std::unexpected("This version of git is too old to merge automatically. Git 2.38 or later is needed."s));
}

TEST_F(PullRepos, UnrelatedHistoriesAreAConflictWithoutPaths)
{
    auto const stranger = folder / "stranger";
    fs::create_directories(stranger);
    ASSERT_EQ(run(stranger, { "init", "-q", "-b", "main" }), 0);
    commit(stranger, "readme.md", "other\n", "a different start");
    ASSERT_EQ(run(stranger, { "remote", "add", "origin", remote.string() }), 0);
    auto const before = head_commit(context, stranger);

    auto const report = pull_from_upstream(context, { .root = stranger, .remote = "origin", .identity = {} });
    EXPECT_EQ(report.outcome, PullOutcome::Conflict);
    EXPECT_EQ(report.upstream, head_commit(context, theirs));
    EXPECT_EQ(report.conflict_files, std::vector<std::string> {});
    EXPECT_EQ(head_commit(context, stranger), before);
    EXPECT_EQ(test::read_text(stranger / "readme.md"), "other\n");
    EXPECT_TRUE(has_upstream(context, stranger)) << "tracks origin/main now";
    auto const merged = merge_tree_conflicts(context, stranger, *before, report.upstream);
    ASSERT_TRUE(merged.has_value()) << merged.error();
    EXPECT_FALSE(merged->has_value()) << "no common ancestor";
}

TEST_F(PullRepos, TheLocalBranchTakesTheRemotesMainOrMasterName)
{
    // The remote only has master.
    ASSERT_EQ(run(remote, { "branch", "-m", "main", "master" }), 0);
    ASSERT_EQ(run(mine, { "fetch", "-q", "--prune" }), 0);
    ASSERT_EQ(run(mine, { "branch", "--unset-upstream" }), 0);

    struct Case {
        char const* name;
        std::vector<std::vector<std::string>> arrange;
        char const* branch_after;
        bool tracks;
    };
    Case const cases[] = {
        { "another branch name is never guessed", { { "switch", "-q", "-c", "feature" } }, "feature", false },
        { "a local master already exists", { { "switch", "-q", "main" }, { "branch", "master" } }, "main", false },
        { "main becomes master", { { "branch", "-D", "master" } }, "master", true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto const& args : c.arrange)
            ASSERT_EQ(run(mine, args), 0);
        auto const report = pull();
        EXPECT_EQ(report.outcome, PullOutcome::Unchanged) << report.error;
        EXPECT_EQ(out(mine, { "symbolic-ref", "--short", "HEAD" }), c.branch_after);
        EXPECT_EQ(has_upstream(context, mine), c.tracks);
        if (c.tracks) {
            EXPECT_EQ(out(mine, { "rev-parse", "--abbrev-ref", "@{upstream}" }), "origin/master");
        }
    }
}

TEST_F(PullRepos, AFailedFetchIsReportedWithoutCredentialsAndChangesNothing)
{
    ASSERT_EQ(run(mine, { "remote", "add", "gone", "https://me:hunter2@127.0.0.1:1/gone.git" }), 0);
    auto const before = head_commit(context, mine);
    auto const report = pull_from_upstream(context, { .root = mine, .remote = "gone", .identity = {} });
    EXPECT_EQ(report.outcome, PullOutcome::Failed);
    EXPECT_FALSE(report.fetched);
    EXPECT_NE(report.error, "");
    EXPECT_EQ(report.error.find("hunter2"), std::string::npos) << report.error;
    EXPECT_EQ(head_commit(context, mine), before);
}

TEST(MergeTreeOutput, ReadsTheTreeAndTheConflictRecords)
{
    auto const parsed = parse_merge_tree_output("abc1234\0"
                                                "100644 b1 1\tnotes/a.md\0"
                                                "100644 o1 2\tnotes/a.md\0"
                                                "100755 t1 3\tnotes/a.md\0"
                                                "100644 o2 2\tnew.md\0"
                                                "100644 t2 3\tnew.md\0"
                                                "100644 o3 2\tnew.md\0"
                                                "\0ignored messages"s);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->tree, "abc1234");
    ASSERT_EQ(parsed->conflicts.size(), 2u);
    EXPECT_EQ(parsed->conflicts[0],
        (ConflictEntry { "notes/a.md", StageEntry { "100644", "b1" }, StageEntry { "100644", "o1" },
            StageEntry { "100755", "t1" } }));
    EXPECT_EQ(parsed->conflicts[1],
        (ConflictEntry { "new.md", std::nullopt, StageEntry { "100644", "o3" }, StageEntry { "100644", "t2" } }))
        << "a later record of a stage replaces the earlier one";
}

TEST(MergeTreeOutput, RefusesWhatGitWouldNotPrint)
{
    struct Case {
        std::string bytes;
        std::string error;
    };
    Case const cases[] = {
        { "abc123\0"s, "git merge-tree didn't print a tree." },
        { "abcdefg1\0"s, "git merge-tree didn't print a tree." },
        { std::string(65, 'a'), "git merge-tree didn't print a tree." },
        { "abcdef0\0" "100644 x 4\tnotes/a.md\0"s, "Unexpected output from git merge-tree: 100644 x 4\tnotes/a.md" },
        { "abcdef0\0" "100644 x\tnotes/a.md\0"s, "Unexpected output from git merge-tree: 100644 x\tnotes/a.md" },
        { "abcdef0\0" "100644 x 1 2\ta\0"s, "Unexpected output from git merge-tree: 100644 x 1 2\ta" },
        { "abcdef0\0" "100644 x 1 notes/a.md\0"s, "Unexpected output from git merge-tree: 100644 x 1 notes/a.md" },
        { "abcdef0\0" "100644 x 1\tbad\xff\0"s, "A conflicted file's name isn't valid UTF-8." },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(parse_merge_tree_output(c.bytes), std::unexpected(c.error));
    }
    auto const clean = parse_merge_tree_output(" ABCDEF0123 \n"s);
    ASSERT_TRUE(clean.has_value());
    EXPECT_EQ(clean->tree, "ABCDEF0123");
    EXPECT_TRUE(clean->conflicts.empty());
}

TEST(ReportPull, RecordsEachOutcomeInTheSyncRecord)
{
    struct Case {
        PullReport report;
        std::vector<std::string> calls;
    };
    Case const cases[] = {
        { { PullOutcome::Failed, false, "no route", "", {} }, { "pull_failed no route" } },
        { { PullOutcome::Failed, true, "merge failed", "", {} }, { "mark_pulled", "pull_failed merge failed" } },
        { { PullOutcome::Unchanged, true, "", "", {} }, { "mark_pulled", "clear_pull_error" } },
        { { PullOutcome::FastForwarded, true, "", "", {} }, { "mark_pulled", "clear_pull_error", "pulled" } },
        { { PullOutcome::Merged, true, "", "", {} }, { "mark_pulled", "clear_pull_error", "pulled" } },
        { { PullOutcome::Conflict, true, "", "abc", { "a.md", "b.md" } },
            { "mark_pulled", "clear_pull_error", "conflict abc 2" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.report.outcome));
        RecordingSink sink;
        report_pull(sink, c.report);
        EXPECT_EQ(sink.calls, c.calls);
    }
}

} // namespace
} // namespace quorval::git
