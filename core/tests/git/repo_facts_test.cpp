#include "git/repo_facts.h"

#include "git/commit.h"
#include "private_git.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace quorval::git {
namespace {

namespace fs = std::filesystem;

struct HeadCase {
    std::string_view name;
    std::string_view printed;
    int exit_code;
    std::optional<RepoHead> want;
};

RepoHead head_of(HeadState state, std::string branch = {}, std::string upstream = {})
{
    return RepoHead { "/u", "/u/.git", "/u/.git", state, std::move(branch), std::move(upstream) };
}

TEST(ParseRepoHead, TellsTheStatesApartByHowFarGitGot)
{
    std::vector<HeadCase> const cases {
        { "tracking", "/u\n/u/.git\n.git\nrefs/heads/main\nrefs/remotes/origin/main\n--\n", 0,
            head_of(HeadState::Branch, "main", "refs/remotes/origin/main") },
        { "no upstream", "/u\n/u/.git\n.git\nrefs/heads/feature/x\n", 128, head_of(HeadState::Branch, "feature/x") },
        { "unborn", "/u\n/u/.git\n.git\n", 128, head_of(HeadState::Unborn) },
        { "detached", "/u\n/u/.git\n.git\nHEAD\n", 128, head_of(HeadState::Detached) },
        { "carriage returns", "/u\r\n/u/.git\r\n.git\r\nHEAD\r\n", 128, head_of(HeadState::Detached) },
        { "absolute common folder", "/u\n/u/.git\n/u/.git\nrefs/heads/main\n", 128, head_of(HeadState::Branch, "main") },
        { "not a repository", "", 128, std::nullopt },
        { "folders cut short", "/u\n/u/.git\n", 128, std::nullopt },
        { "success without the echo", "/u\n/u/.git\n.git\nrefs/heads/main\nrefs/remotes/o/main\n", 0, std::nullopt },
        { "success with too few answers", "/u\n/u/.git\n.git\nrefs/heads/main\n", 0, std::nullopt },
        { "an upstream for a detached HEAD", "/u\n/u/.git\n.git\nHEAD\nrefs/remotes/o/main\n--\n", 0, std::nullopt },
        { "an empty answer", "/u\n\n.git\nrefs/heads/main\n", 128, std::nullopt },
        { "a bare branch prefix", "/u\n/u/.git\n.git\nrefs/heads/\n", 128, std::nullopt },
        { "more lines than questions", "/u\n/u/.git\n.git\nrefs/heads/a\nb\nc\n--\n", 0, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_repo_head(c.printed, c.exit_code, "/u"), c.want);
    }
}

TEST(StampFiles, MovesWhenAFileIsReplacedAndNotWhenItIsOnlyRead)
{
    test::TempFolder folder { "quorval-stamp" };
    auto const file = folder / "config";
    test::write_text(file, "one\n");
    auto const before = stamp_files({ file, folder / "missing" });
    ASSERT_TRUE(before[0].exists);
    EXPECT_FALSE(before[1].exists);
    { std::ifstream read(file); }
    EXPECT_EQ(stamp_files({ file, folder / "missing" }), before);
    // The same size and content, written beside and renamed over, as git does.
    test::write_text(folder / "config.lock", "one\n");
    fs::rename(folder / "config.lock", file);
    EXPECT_NE(stamp_files({ file, folder / "missing" }), before);
}

// Real repositories; git goes through a stand-in that logs each call, so a
// test sees which questions reached git.
class RepoFactsTest : public test::PrivateGit {
public:
    void SetUp() override
    {
        PrivateGit::SetUp();
        if (IsSkipped())
            return;
        std::string const path = std::getenv("PATH") ? std::getenv("PATH") : "";
        std::string real;
        std::istringstream dirs(path);
        for (std::string dir; real.empty() && std::getline(dirs, dir, ':');) {
            if (!dir.empty() && ::access((fs::path(dir) / "git").c_str(), X_OK) == 0)
                real = (fs::path(dir) / "git").string();
        }
        ASSERT_FALSE(real.empty());
        test::write_text(folder / "bin" / "git",
            "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log.string() + "'\nexec '" + real + "' \"$@\"\n");
        fs::permissions(folder / "bin" / "git", fs::perms::owner_all);
        logged.child_env = context.child_env;
        logged.child_env.push_back({ "PATH", (folder / "bin").string() + ":" + path });
        git(folder.path(), { "init", "-q", "--bare", remote.string() });
    }

    /// The git subcommands started since the last take.
    std::vector<std::string> take_calls()
    {
        std::vector<std::string> calls;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);)
            calls.push_back(line);
        std::ofstream truncate(log, std::ios::trunc);
        return calls;
    }

    /// Every fact, asked once.
    static std::string describe(RepoFacts& facts)
    {
        std::string text;
        if (auto const* head = facts.head()) {
            text += head->head == HeadState::Branch ? "branch " + head->branch
                : head->head == HeadState::Detached ? std::string("detached")
                                                     : std::string("unborn");
            text += " upstream=" + head->upstream;
        } else {
            text += "no head";
        }
        text += facts.is_top() ? " top" : " inner";
        text += " remotes=";
        for (auto const& line : facts.remote_lines().value_or(std::vector<GitRemoteLine> {}))
            text += line.name + line.kind;
        text += " branch-remote=" + facts.branch_remote("main").value_or("-");
        text += facts.private_files_tracked() ? " private" : " clean";
        text += facts.committer_known() ? " committer" : " anonymous";
        return text;
    }

    /// Dates the work tree's files back and refreshes the index, so that a
    /// status no longer rewrites the index (test::backdate_work_tree).
    void settle_index(fs::path const& root)
    {
        test::backdate_work_tree(root);
        git(root, { "update-index", "-q", "--refresh" });
    }

    fs::path log = folder / "calls.log";
    fs::path repo = folder / "repo";
    fs::path remote = folder / "remote.git";
    GitContext logged;
};

struct ChangeCase {
    std::string_view name;
    /// Brings the repository to where the change starts.
    std::function<void(RepoFactsTest&)> before;
    /// What another program does between two asks.
    std::function<void(RepoFactsTest&)> change;
    std::string_view was;
    std::string_view now;
};

TEST_F(RepoFactsTest, AChangeMadeOutsideIsSeenOnTheNextAskAndNothingElseAsksAgain)
{
    auto const commit_file = [](RepoFactsTest& t, std::string const& name) {
        test::write_text(t.repo / name, name + "\n");
        t.git(t.repo, { "add", "-f", name });
        t.git(t.repo, { "commit", "-q", "-m", name });
    };
    auto const with_commit = [&](RepoFactsTest& t) { commit_file(t, "one.md"); };
    auto const with_origin = [&](RepoFactsTest& t) {
        commit_file(t, "one.md");
        t.git(t.repo, { "remote", "add", "origin", t.remote.string() });
        t.git(t.repo, { "push", "-q", "origin", "main" });
    };
    std::vector<ChangeCase> const cases {
        { "add a remote", with_commit,
            [](RepoFactsTest& t) { t.git(t.repo, { "remote", "add", "origin", t.remote.string() }); },
            "branch main upstream= top remotes= branch-remote=- clean committer",
            "branch main upstream= top remotes=origin(fetch)origin(push) branch-remote=- clean committer" },
        { "set an upstream", with_origin,
            [](RepoFactsTest& t) { t.git(t.repo, { "branch", "-q", "-u", "origin/main" }); },
            "branch main upstream= top remotes=origin(fetch)origin(push) branch-remote=- clean committer",
            "branch main upstream=refs/remotes/origin/main top remotes=origin(fetch)origin(push) "
            "branch-remote=origin clean committer" },
        { "the configured upstream's ref arrives",
            [&](RepoFactsTest& t) {
                commit_file(t, "one.md");
                t.git(t.repo, { "remote", "add", "origin", t.remote.string() });
                t.git(t.repo, { "config", "branch.main.remote", "origin" });
                t.git(t.repo, { "config", "branch.main.merge", "refs/heads/main" });
            },
            [](RepoFactsTest& t) { t.git(t.repo, { "push", "-q", "origin", "main" }); },
            "branch main upstream= top remotes=origin(fetch)origin(push) branch-remote=origin clean committer",
            "branch main upstream=refs/remotes/origin/main top remotes=origin(fetch)origin(push) "
            "branch-remote=origin clean committer" },
        { "switch branch", with_commit, [](RepoFactsTest& t) { t.git(t.repo, { "checkout", "-q", "-b", "other" }); },
            "branch main upstream= top remotes= branch-remote=- clean committer",
            "branch other upstream= top remotes= branch-remote=- clean committer" },
        { "detach HEAD", with_commit, [](RepoFactsTest& t) { t.git(t.repo, { "checkout", "-q", "--detach" }); },
            "branch main upstream= top remotes= branch-remote=- clean committer",
            "detached upstream= top remotes= branch-remote=- clean committer" },
        { "commit from outside on an unborn branch", [](RepoFactsTest&) {},
            [&](RepoFactsTest& t) { commit_file(t, "one.md"); },
            "unborn upstream= top remotes= branch-remote=- clean committer",
            "branch main upstream= top remotes= branch-remote=- clean committer" },
        { "commit a private file from outside", with_commit,
            [&](RepoFactsTest& t) { commit_file(t, ".orvantis/index.db"); },
            "branch main upstream= top remotes= branch-remote=- clean committer",
            "branch main upstream= top remotes= branch-remote=- private committer" },
        { "lose the committer's name", with_commit,
            [](RepoFactsTest& t) { t.git(t.repo, { "config", "user.name", "" }); },
            "branch main upstream= top remotes= branch-remote=- clean committer",
            "branch main upstream= top remotes= branch-remote=- clean anonymous" },
        { "the repository goes", with_commit, [](RepoFactsTest& t) { fs::remove_all(t.repo / ".git"); },
            "branch main upstream= top remotes= branch-remote=- clean committer",
            "no head inner remotes= branch-remote=- clean committer" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove_all(repo, ignored);
        fs::remove_all(remote, ignored);
        git(folder.path(), { "init", "-q", "--bare", remote.string() });
        fs::create_directories(repo);
        git(repo, { "init", "-q" });
        c.before(*this);

        RepoFacts facts(logged, repo);
        EXPECT_EQ(describe(facts), c.was);
        (void)facts.head();
        take_calls();
        EXPECT_EQ(describe(facts), c.was);
        EXPECT_EQ(take_calls(), std::vector<std::string> {}) << "nothing changed, so nothing is asked again";
        c.change(*this);
        EXPECT_EQ(describe(facts), c.now);
    }
}

TEST_F(RepoFactsTest, OneRevParseAnswersTheWholeHeadAndALinkedWorkTreeToo)
{
    make_repo(repo);
    git(repo, { "worktree", "add", "-q", "-b", "side", (folder / "side").string() });
    for (auto const& [root, branch] : { std::pair { repo, "main" }, std::pair { folder / "side", "side" } }) {
        SCOPED_TRACE(root.string());
        RepoFacts facts(logged, root);
        ASSERT_NE(facts.head(), nullptr);
        EXPECT_TRUE(facts.is_top());
        EXPECT_EQ(facts.head()->branch, branch);
        EXPECT_EQ(fs::canonical(facts.head()->common_dir), fs::canonical(repo / ".git"));
        // The first answer may come from a guessed folder; from the second on
        // the stamp is of the answer's own.
        (void)facts.head();
        take_calls();
        EXPECT_EQ(facts.head()->branch, branch);
        EXPECT_EQ(take_calls(), std::vector<std::string> {});
    }
    RepoFacts inner(logged, repo / "sub");
    fs::create_directories(repo / "sub");
    EXPECT_FALSE(inner.is_top());
    EXPECT_EQ(take_calls(), std::vector<std::string> { "rev-parse" });
}

TEST_F(RepoFactsTest, AnIdleCommitAsksGitOnlyForTheStatus)
{
    make_repo(repo);
    settle_index(repo);
    RepoFacts facts(logged, repo);
    CommitOptions const options { .commit_message = "sync", .clock = rt::system_clock(), .facts = &facts };
    ASSERT_TRUE(autocommit_commit(logged, repo, options).has_value());
    take_calls();
    auto const idle = autocommit_commit(logged, repo, options);
    ASSERT_TRUE(idle.has_value()) << idle.error();
    EXPECT_EQ(*idle, CommitOutcome(NothingToCommit {}));
    EXPECT_EQ(take_calls(), std::vector<std::string> { "status" });
}

} // namespace
} // namespace quorval::git
