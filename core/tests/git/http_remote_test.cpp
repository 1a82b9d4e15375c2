// The sync steps against a real git host over HTTP: git's own CGI program
// behind a loopback server, so clone, fetch and push speak the smart-HTTP
// protocol as they do against a hosting site, and the server sees the headers
// git sends.
#include "git/git_config.h"
#include "git/git_runner.h"
#include "git/pull.h"
#include "git/push.h"
#include "private_git.h"
#include "support/git_http_backend.h"
#include "support/text_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace quorval::git::http_remote {
namespace {

namespace fs = std::filesystem;

// Logs the arguments it was started with and the configuration variables it
// was handed, then runs the real git.
constexpr char const* kLoggingGit = R"(#!/bin/sh
dir=$(dirname "$0")
printf '%s\n' "$*" >> "$dir/argv.log"
env | grep '^GIT_CONFIG_' >> "$dir/env.log"
exec /usr/bin/git "$@"
)";

class HttpRemote : public test::PrivateGit {
public:
    void SetUp() override
    {
        PrivateGit::SetUp();
        if (IsSkipped())
            return;
        if (!test::GitHttpBackend::available())
            GTEST_SKIP() << "git-http-backend is not installed";
        host.create_repository("notes.git");
    }

    PushReport push(fs::path const& repo)
    {
        return push_to_remote(context,
            { .root = repo, .remote = "origin", .branch = "main", .remotes = { { "origin", host.url("notes.git") } } });
    }

    PullReport pull(fs::path const& repo) { return pull_from_upstream(context, { .root = repo, .remote = "origin" }); }

    void commit(fs::path const& repo, std::string const& file)
    {
        test::write_text(repo / file, file + "\n");
        git(repo, { "add", "-A" });
        git(repo, { "commit", "-q", "-m", file });
    }

    std::string head(fs::path const& repo) { return git(repo, { "rev-parse", "HEAD" }); }

    // `count` commits on main that change nothing, made by one git call and
    // dated after everything else, as new local work is.
    void add_empty_commits(fs::path const& repo, int count)
    {
        std::string stream;
        auto const now = std::time(nullptr);
        for (int i = 0; i < count; ++i) {
            auto const message = "local " + std::to_string(i);
            stream += "commit refs/heads/main\ncommitter Tester <t@example.org> " + std::to_string(now + i)
                + " +0000\ndata " + std::to_string(message.size()) + "\n" + message + "\n";
            if (i == 0)
                stream += "from refs/heads/main^0\n";
        }
        auto const ran = run_git_raw(context, repo, { "fast-import", "--quiet" }, stream, {}, std::chrono::seconds(30));
        ASSERT_TRUE(ran && ran->exit_code == 0) << (ran ? ran->err : ran.error());
    }

    bool saw(std::string const& method, std::string const& path, std::string const& encoding = {}) const
    {
        auto const requests = host.requests();
        return std::ranges::any_of(requests, [&](test::GitHttpBackend::Request const& request) {
            return request.method == method && request.path == path
                && (encoding.empty() || request.header("Content-Encoding") == encoding);
        });
    }

    test::GitHttpBackend host { folder / "served" };
};

TEST_F(HttpRemote, PushAndPullKeepTwoClonesInStep)
{
    auto const mine = folder / "mine";
    auto const theirs = folder / "theirs";
    make_repo(mine);
    git(mine, { "remote", "add", "origin", host.url("notes.git") });

    // The first push creates main on the host and tracks it.
    ASSERT_FALSE(has_upstream(context, mine));
    auto const first = push(mine);
    ASSERT_TRUE(first.pushed) << first.error;
    EXPECT_EQ(git(mine, { "rev-parse", "--abbrev-ref", "@{upstream}" }), "origin/main\n");
    EXPECT_TRUE(saw("POST", "/notes.git/git-receive-pack"));

    git(folder.path(), { "clone", "-q", host.url("notes.git"), theirs.string() });
    EXPECT_EQ(head(theirs), head(mine));

    // A later push goes to the tracked branch; the other clone fast-forwards.
    commit(mine, "second.md");
    auto const second = push(mine);
    ASSERT_TRUE(second.pushed) << second.error;
    auto const forward = pull(theirs);
    EXPECT_EQ(forward.outcome, PullOutcome::FastForwarded) << forward.error;
    EXPECT_TRUE(forward.fetched);
    EXPECT_EQ(head(theirs), head(mine));

    // Both sides move: many local commits make the fetch's negotiation large
    // enough that git compresses its request, and the merge still comes out.
    commit(theirs, "theirs.md");
    ASSERT_TRUE(push(theirs).pushed);
    add_empty_commits(mine, 60);
    commit(mine, "mine.md");
    auto const merged = pull(mine);
    EXPECT_EQ(merged.outcome, PullOutcome::Merged) << merged.error;
    EXPECT_TRUE(saw("POST", "/notes.git/git-upload-pack", "gzip"));
    ASSERT_TRUE(push(mine).pushed);
    EXPECT_EQ(pull(theirs).outcome, PullOutcome::FastForwarded);
    EXPECT_EQ(head(theirs), head(mine));
    EXPECT_EQ(committed_files(theirs), "README.md\nmine.md\nsecond.md\ntheirs.md\n");
}

TEST_F(HttpRemote, TheBearerHeaderGoesOnlyToTheSignedInSiteAndNeverIntoArguments)
{
    auto const port = std::to_string(host.port());
    // git's own resolver override sends a name that is not loopback to this
    // host, so the header's absence there is seen where it would arrive; and
    // "localhost" reaches it even where the name means ::1 first.
    test::write_text(config_file,
        test::read_text(config_file) + "[http]\n\tcurloptResolve = quorval.test:" + port
            + ":127.0.0.1\n\tcurloptResolve = localhost:" + port + ":127.0.0.1\n");
    auto const bin = folder / "bin";
    test::write_text(bin / "git", kLoggingGit);
    fs::permissions(bin / "git", fs::perms::owner_all);
    context.child_env.emplace_back("PATH", bin.string() + ":/usr/bin:/bin");
    context.child_env.emplace_back("GIT_TRACE", (folder / "trace.log").string());

    struct Case {
        char const* name;
        std::string site; // Empty: signed out.
        std::string host;
        bool configured; // git is given the header for the site.
        bool sent;       // The host receives it.
    };
    Case const cases[] = {
        { "loopback address", "http://127.0.0.1:" + port, "127.0.0.1", true, true },
        { "loopback name", "http://localhost:" + port + "/", "localhost", true, true },
        { "plain http elsewhere", "http://quorval.test:" + port, "quorval.test", false, false },
        // git itself keeps a site's header off the other addresses.
        { "another port of the loopback host", "http://127.0.0.1:1", "127.0.0.1", true, false },
        { "signed out", "", "127.0.0.1", false, false },
    };
    int round = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const token = "tok-" + std::to_string(++round) + "-hush";
        if (c.site.empty())
            context.sessions.sign_out();
        else
            context.sessions.sign_in(token, c.site);
        auto const url = "http://" + c.host + ":" + port + "/notes.git";
        auto const clone = folder / ("clone-" + std::to_string(round));
        auto const before = host.requests().size();

        git(folder.path(), { "clone", "-q", url, clone.string() });
        commit(clone, "round-" + std::to_string(round) + ".md");
        auto const pushed = push_to_remote(context,
            { .root = clone, .remote = "origin", .branch = "main", .remotes = { { "origin", url } } });
        EXPECT_TRUE(pushed.pushed) << pushed.error;
        EXPECT_EQ(pull(clone).outcome, PullOutcome::Unchanged);

        auto const requests = host.requests();
        ASSERT_GT(requests.size(), before);
        std::vector<std::string> seen;
        std::vector<std::string> want;
        for (auto i = before; i < requests.size(); ++i) {
            auto const request = requests[i].method + " " + requests[i].path + " ";
            seen.push_back(request + requests[i].header("Authorization"));
            want.push_back(request + (c.sent ? "Bearer " + token : ""));
        }
        EXPECT_EQ(seen, want);
        // The header travels in the environment, never as an argument of git
        // or of anything git starts.
        auto const env = test::read_text(bin / "env.log");
        EXPECT_EQ(env.find("Authorization: Bearer " + token) != std::string::npos, c.configured);
        EXPECT_EQ(test::read_text(bin / "argv.log").find(token), std::string::npos);
        EXPECT_EQ(test::read_text(folder / "trace.log").find(token), std::string::npos);
        EXPECT_EQ(session_auth_config(context.sessions).has_value(), c.configured);
    }
}

TEST_F(HttpRemote, ARefusalNeverShowsThePasswordOfTheRemoteAddress)
{
    auto const mine = folder / "mine";
    make_repo(mine);
    auto const address = "127.0.0.1:" + std::to_string(host.port());
    struct Case {
        char const* repo;
        int status;
    };
    Case const cases[] = {
        { "forbidden.git", 403 },
        { "unauthorised.git", 401 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.repo);
        auto const url = "http://user:s3cr3t@" + address + "/" + c.repo;
        // git leaves the password out of its own lines; a host that quotes
        // the address back puts it into git's error text all the same.
        host.refuse(std::string("/") + c.repo, c.status, "No access to " + url);
        (void)run_git(context, mine, { "remote", "remove", "origin" }, std::nullopt, std::chrono::seconds(5));
        git(mine, { "remote", "add", "origin", url });
        auto const raw = run_git(context, mine, { "fetch", "origin" }, std::nullopt, std::chrono::seconds(30));
        ASSERT_TRUE(raw);
        ASSERT_NE(raw->err.find("s3cr3t"), std::string::npos) << raw->err;

        auto const pushed = push_to_remote(
            context, { .root = mine, .remote = "origin", .branch = "main", .remotes = { { "origin", url } } });
        auto const pulled = pull(mine);
        EXPECT_FALSE(pushed.pushed);
        EXPECT_EQ(pulled.outcome, PullOutcome::Failed);
        for (auto const& error : { pushed.error, pulled.error }) {
            SCOPED_TRACE(error);
            EXPECT_NE(error.find("No access to http://" + address + "/" + c.repo), std::string::npos);
            EXPECT_EQ(error.find("s3cr3t"), std::string::npos);
        }
    }
}

} // namespace
} // namespace quorval::git::http_remote
