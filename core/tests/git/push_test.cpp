#include "git/push.h"

#include "git/git_runner.h"
#include "git/pull.h"
#include "support/repo_template.h"
#include "support/temp_folder.h"
#include "support/test_git.h"
#include "support/text_files.h"
#include "recording_sink.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace quorval::git {
namespace {

namespace fs = std::filesystem;

constexpr char const* kOwnRemoteUrl = "https://Me@Quorval.example:8443/git/notes.git";
constexpr char const* kOtherRemoteUrl = "https://elsewhere.example/git/notes.git";

// A universe with one commit on master and an empty bare remote that git
// reaches under the https addresses above.
class PushRepos : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!test::git_is_installed())
            GTEST_SKIP() << "git is not installed";
        // The user's own configuration stays out of it.
        test::write_test_git_config(folder / "gitconfig");
        context.child_env = { { "GIT_CONFIG_GLOBAL", (folder / "gitconfig").string() },
            { "GIT_CONFIG_NOSYSTEM", "1" }, { "HOME", folder.path().string() } };
        static test::RepoTemplate<> start;
        start.copy_to(folder.path(), context, [this](fs::path const& root, auto&) { make_repos(root); });
    }

    void make_repos(fs::path const& root)
    {
        auto const remote = root / "remote.git";
        auto const mine = root / "mine";
        ASSERT_EQ(run(root, { "init", "-q", "--bare", "-b", "main", remote.string() }), 0);
        fs::create_directories(mine);
        ASSERT_EQ(run(mine, { "init", "-q", "-b", "master" }), 0);
        for (auto const* url : { kOwnRemoteUrl, kOtherRemoteUrl })
            ASSERT_EQ(run(mine, { "config", "--add", "url." + remote.string() + ".insteadOf", url }), 0);
        commit(mine, "readme.md", "start\n");
    }

    int run(fs::path const& cwd, std::vector<std::string> args)
    {
        auto ran = run_git(context, cwd, std::move(args), std::nullopt, std::chrono::seconds(30));
        return ran ? ran->exit_code : -1;
    }

    std::string out(fs::path const& cwd, std::vector<std::string> args)
    {
        auto ran = run_git(context, cwd, std::move(args), std::nullopt, std::chrono::seconds(30));
        return ran && ran->exit_code == 0 ? ran->out.substr(0, ran->out.find_last_not_of('\n') + 1) : "<failed>";
    }

    void commit(std::string const& file, std::string const& text) { commit(mine, file, text); }
    void commit(fs::path const& repo, std::string const& file, std::string const& text)
    {
        test::write_text(repo / file, text);
        ASSERT_EQ(run(repo, { "add", "-A" }), 0);
        ASSERT_EQ(run(repo, { "-c", "user.name=Tester", "-c", "user.email=t@example.org", "commit", "-q", "-m", file }), 0);
    }

    PushReport push(std::string const& url)
    {
        ([&] { ASSERT_EQ(run(mine, { "remote", "add", "origin", url }), 0); })();
        return push_to_remote(context,
            { .root = mine, .remote = "origin", .branch = out(mine, { "symbolic-ref", "--short", "HEAD" }),
                .remotes = { { "backup", "https://backup.example/git/x.git" }, { "origin", url } } });
    }

    test::TempFolder folder { "quorval-push" };
    fs::path remote = folder / "remote.git";
    fs::path mine = folder / "mine";
    GitContext context;
};

TEST_F(PushRepos, TheFirstPushCreatesTheBranchAndTracksIt)
{
    struct Case {
        char const* name;
        bool signed_in;
        char const* url;
        bool local_main_exists;
        bool remote_has_master;
        char const* branch; // Pushed and tracked.
    };
    Case const cases[] = {
        { "own host without master: master becomes main", true, kOwnRemoteUrl, false, false, "main" },
        { "own host that has a master", true, kOwnRemoteUrl, false, true, "master" },
        { "signed out", false, kOwnRemoteUrl, false, false, "master" },
        { "another host", true, kOtherRemoteUrl, false, false, "master" },
        { "a local main already exists", true, kOwnRemoteUrl, true, false, "master" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Back to a master that has never been pushed.
        ASSERT_EQ(run(mine, { "switch", "-q", "-C", "master" }), 0);
        for (auto const& branch : { "main", "scratch" })
            (void)run(mine, { "branch", "-q", "-D", branch });
        (void)run(mine, { "remote", "remove", "origin" });
        for (auto const& branch : { "main", "master" })
            (void)run(remote, { "branch", "-q", "-D", branch });
        if (c.local_main_exists) {
            ASSERT_EQ(run(mine, { "branch", "main" }), 0);
        }
        if (c.remote_has_master) {
            ASSERT_EQ(run(mine, { "push", "-q", remote.string(), "HEAD:refs/heads/master" }), 0);
            ASSERT_EQ(run(mine, { "fetch", "-q", remote.string(), "master:refs/remotes/origin/master" }), 0);
        }
        if (c.signed_in)
            context.sessions.sign_in("token", "https://www.quorval.example/");
        else
            context.sessions.sign_out();

        auto const report = push(c.url);
        EXPECT_TRUE(report.pushed) << report.error;
        EXPECT_EQ(report.error, "");
        EXPECT_EQ(out(mine, { "symbolic-ref", "--short", "HEAD" }), c.branch);
        EXPECT_EQ(out(mine, { "rev-parse", "--abbrev-ref", "@{upstream}" }), std::string("origin/") + c.branch);
        EXPECT_EQ(out(remote, { "rev-parse", std::string("refs/heads/") + c.branch }), out(mine, { "rev-parse", "HEAD" }));
    }
}

TEST_F(PushRepos, LaterPushesSendNewCommitsAndARejectionIsReported)
{
    ASSERT_TRUE(push(kOtherRemoteUrl).pushed);
    commit("notes.md", "more\n");
    auto const sent = push_to_remote(context, { .root = mine, .remote = "origin", .branch = "master", .remotes = {} });
    EXPECT_TRUE(sent.pushed) << sent.error;
    EXPECT_EQ(out(remote, { "rev-parse", "refs/heads/master" }), out(mine, { "rev-parse", "HEAD" }));

    // Someone else moved the remote; the local commit is not a fast-forward.
    auto const elsewhere = out(mine, { "-c", "user.name=Other", "-c", "user.email=o@example.org", "commit-tree",
        "HEAD^{tree}", "-p", "HEAD~1", "-m", "elsewhere" });
    ASSERT_EQ(run(mine, { "push", "-q", "-f", "origin", elsewhere + ":refs/heads/master" }), 0);
    commit("late.md", "late\n");
    auto const refused = push_to_remote(context, { .root = mine, .remote = "origin", .branch = "master", .remotes = {} });
    EXPECT_FALSE(refused.pushed);
    EXPECT_NE(refused.error.find("rejected"), std::string::npos) << refused.error;
}

TEST(OwnGitHost, OnlyTheSignedInSitesGitAreaCounts)
{
    struct Case {
        char const* site;
        char const* url;
        bool own;
    };
    Case const cases[] = {
        { "https://Quorval.Example", "https://user:pw@quorval.example:8443/git/notes.git", true },
        { "https://quorval.example/some/path", "https://quorval.example/team/git/notes.git", true },
        { "https://quorval.example", "http://www.quorval.example/git/notes.git", true },
        { "https://quorval.example", "https://quorval.example/gitlab/notes.git", false },
        { "https://quorval.example", "https://quorval.example/git", false },
        { "https://quorval.example", "git@quorval.example:git/notes.git", false },
        { "https://WWW.quorval.example", "https://quorval.example/git/notes.git", false },
        { "https://quorval.example", "https://quorval.example.evil.test/git/notes.git", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.site) + " " + c.url);
        GitContext context;
        EXPECT_FALSE(is_own_git_host(context, c.url)) << "signed out";
        context.sessions.sign_in("token", c.site);
        EXPECT_EQ(is_own_git_host(context, c.url), c.own);
    }
}

TEST(OwnGitHost, NormalizedUrlsKeepOnlyHostAndPath)
{
    struct Case {
        char const* url;
        std::optional<NormalizedUrl> normalized;
    };
    Case const cases[] = {
        { "  https://me:pw@www.www.Example.ORG:22/a/b.git \n", NormalizedUrl { "example.org", "a/b.git" } },
        { "ssh://git@host", NormalizedUrl { "host", "" } },
        { "https://WWW.Host/", NormalizedUrl { "www.host", "" } },
        { "git@host:a/b.git", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(normalize_remote_url(c.url), c.normalized);
    }
}

TEST(OwnGitHost, OwnerSegmentsAreDropped)
{
    struct Case {
        char const* url;
        std::optional<std::string> stripped;
    };
    Case const cases[] = {
        { "https://quorval.example/git/team/notes.git", "https://quorval.example/git/notes.git" },
        { "https://quorval.example/git/team.git/notes.git", std::nullopt },
        { "https://quorval.example/git/notes.git", std::nullopt },
        { "https://quorval.example/git/a/b/notes.git", std::nullopt },
        { "https://quorval.example/git//notes.git", std::nullopt },
        { "https://quorval.example/git/team/notes", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(strip_git_url_owner(c.url), c.stripped);
    }
}

TEST(ReportPush, ASuccessClearsTheErrorBeforeTheTimeIsSet)
{
    RecordingSink pushed;
    report_push(pushed, { true, "" });
    EXPECT_EQ(pushed.calls, (std::vector<std::string> { "clear_push_error", "mark_pushed" }));
    RecordingSink refused;
    report_push(refused, { false, "rejected" });
    EXPECT_EQ(refused.calls, std::vector<std::string> { "push_failed rejected" });
}

} // namespace
} // namespace quorval::git
