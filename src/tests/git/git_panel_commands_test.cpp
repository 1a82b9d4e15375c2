// The git panel's commands called as a page calls them, with real git in a
// private configuration on repositories in a temporary folder.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#include "git/git_runner.h"
#include "platform/path_guard.h"
#include "support/temp_home.h"
#include "support/test_git.h"
#include "tests/support/command_fixture.h"

using namespace quorval;
namespace fs = std::filesystem;

namespace {

class GitPanelCommands : public test::CommandFixture {
protected:
    GitPanelCommands()
    {
        auto services = test::make_test_services(runtime);
        test::use_private_git_config(services, home.root());
        m_services = services;
        bind(services);
        fs::create_directories(universe / "notes");
        hold_open(universe);
    }

    void SetUp() override
    {
        if (!test::git_is_installed())
            GTEST_SKIP() << "git is not installed";
    }

    std::string git(fs::path const& cwd, std::vector<std::string> args)
    {
        auto ran = git::run_git(*m_services.git, cwd, std::move(args), std::nullopt, std::chrono::seconds(20));
        EXPECT_TRUE(ran && ran->exit_code == 0) << (ran ? ran->err : ran.error());
        return ran ? ran->out : std::string();
    }

    Json in(fs::path const& cwd, Json more = Json::object())
    {
        more["cwd"] = cwd.string();
        return more;
    }

    test::TempHome home;
    fs::path universe = home.root() / "lib";
    AppServices m_services;
};

TEST_F(GitPanelCommands, ExecRefusesBeforeRunningAndRunsWhatItAllows)
{
    ASSERT_TRUE(call("git_init", in(universe)).first);
    std::ofstream(universe / "notes" / "a.md") << "a\n";
    auto const committed = call("git_commit_all", in(universe, { { "message", "first" } }));
    ASSERT_TRUE(committed.first) << committed.second;
    EXPECT_EQ(committed.second["exitCode"], 0) << committed.second;

    struct Case {
        char const* name;
        Json args;
        std::pair<bool, Json> want;
    };
    Case const cases[] = {
        { "option that runs a program", { { "args", { "push", "--receive-p=touch x", "origin" } } },
            failure("git_exec: option '--receive-p=touch x' is not permitted") },
        { "helper transport", { { "args", { "pull", "EXT::sh" } } },
            failure("git_exec: ext::/fd:: transports are not permitted") },
        { "subcommand", { { "args", { "config", "core.pager" } } },
            failure("git_exec: subcommand 'config' is not permitted") },
        { "two options", { { "args", { "status" } }, { "opts", { 1, 2 } } },
            failure("invalid args `opts` for command `git_exec`: invalid length 2, expected struct GitExecOpts with "
                    "1 element") },
        { "allowed, options as an array", { { "args", { "log", "--format=%s" } }, { "opts", { 20000 } } },
            answer({ { "stdout", "first\n" }, { "stderr", "" }, { "exitCode", 0 }, { "gitMissing", false },
                { "needsTrust", false }, { "untrustedFolder", nullptr } }) },
        { "git's own failure is an answer",
            { { "args", { "rev-parse", "--verify", "--quiet", "nothing" } }, { "opts", { { "other", 1 } } } },
            answer({ { "stdout", "" }, { "stderr", "" }, { "exitCode", 1 }, { "gitMissing", false },
                { "needsTrust", false }, { "untrustedFolder", nullptr } }) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call("git_exec", in(universe, c.args)), c.want);
    }
}

TEST_F(GitPanelCommands, ShowHeadDiscoverPullAndClone)
{
    auto const remote = home.root() / "remote.git";
    auto const work = home.root() / "work";
    fs::create_directories(work);
    git(work, { "init", "-q" });
    std::ofstream(work / "a.md") << "one\n";
    git(work, { "add", "-A" });
    git(work, { "commit", "-q", "-m", "one" });
    git(home.root(), { "clone", "-q", "--bare", work.string(), remote.string() });

    auto const cloned = call("git_clone",
        { { "destDir", universe.string() }, { "repoUrl", remote.string() }, { "progress", "__CHANNEL__:7" } });
    ASSERT_TRUE(cloned.first) << cloned.second;
    EXPECT_EQ(cloned.second["exitCode"], 0) << cloned.second;
    auto const repo = universe / "remote";
    EXPECT_EQ(cloned.second["targetPath"], repo.string());

    auto const shown = call("git_show_head", in(repo, { { "path", "a.md" } }));
    EXPECT_EQ(shown.second["stdout"], "one\n") << shown.second;
    EXPECT_EQ(call("git_show_head", in(repo, { { "path", "../x" } })).first, false);

    fs::create_directories(repo / "sub");
    EXPECT_EQ(call("git_repo_discover", in(repo / "sub")),
        answer({ { "isRepo", true }, { "prefix", "sub/" }, { "gitMissing", false } }));
    EXPECT_EQ(call("git_repo_discover", in(universe / "notes")),
        answer({ { "isRepo", false }, { "prefix", "" }, { "gitMissing", false } }));

    std::ofstream(work / "a.md") << "two\n";
    git(work, { "commit", "-q", "-am", "two" });
    git(work, { "push", "-q", remote.string(), "main" });
    auto const pulled = call("git_pull", in(repo));
    EXPECT_EQ(pulled.second["exitCode"], 0) << pulled.second;
    EXPECT_EQ(call("git_show_head", in(repo, { { "path", "a.md" } })).second["stdout"], "two\n");

    std::ofstream(repo / "b.md") << "from the panel\n";
    ASSERT_EQ(call("git_commit_all", in(repo, { { "message", "three" } })).second["exitCode"], 0);
    auto const pushed = call("git_push", in(repo));
    EXPECT_EQ(pushed.second["exitCode"], 0) << pushed.second;
    EXPECT_EQ(git(remote, { "rev-parse", "main" }), git(repo, { "rev-parse", "HEAD" }));

    auto const copied = call("git_clone_no_history",
        { { "destDir", universe.string() }, { "repoUrl", "file://" + remote.string() }, { "folderName", nullptr } });
    EXPECT_EQ(copied.second["exitCode"], 0) << copied.second;
    EXPECT_TRUE(fs::exists(universe / "repository" / "a.md"));
    EXPECT_FALSE(fs::exists(universe / "repository" / ".git"));
}

TEST_F(GitPanelCommands, ACloneNeverBecomesOrEntersAGitFolder)
{
    // A repository whose address ends in "/.git.git": its default folder
    // name is ".git", which would make its files the universe's repository.
    auto const work = home.root() / "work";
    fs::create_directories(work);
    git(work, { "init", "-q" });
    git(work, { "commit", "-q", "--allow-empty", "-m", "one" });
    auto const hostile = home.root() / "host" / ".git.git";
    fs::create_directories(hostile.parent_path());
    git(home.root(), { "clone", "-q", "--bare", work.string(), hostile.string() });
    auto const inner = universe / "inner";
    fs::create_directories(inner);
    git(inner, { "init", "-q" });

    auto clone = [&](char const* command, fs::path const& dest, std::string url, Json folder_name) {
        Json args = { { "destDir", dest.string() }, { "repoUrl", std::move(url) }, { "folderName", folder_name } };
        if (std::string_view(command) == "git_clone")
            args["progress"] = "__CHANNEL__:7";
        return call(command, args);
    };
    struct Case {
        char const* command;
        fs::path dest;
        std::string url;
        Json folder_name;
        std::string want;
    };
    auto const named = "invalid folder name: ";
    auto const inside = "destination is inside a .git folder: ";
    Case const cases[] = {
        { "git_clone", universe, hostile.string(), nullptr, named + std::string(".git") },
        { "git_clone", universe, "file://" + hostile.string() + "/", nullptr, named + std::string(".git") },
        { "git_clone", universe, work.string(), ".GIT", named + std::string(".GIT") },
        { "git_clone", universe, work.string(), ".git.", named + std::string(".git.") },
        { "git_clone", universe, work.string(), " .Git. . ", named + std::string(".Git. .") },
        { "git_clone_no_history", universe, work.string(), ".git ", named + std::string(".git ") },
        { "git_clone_no_history", universe, work.string(), ".gIT..", named + std::string(".gIT..") },
        { "git_clone", inner / ".git", work.string(), "x", inside + (inner / ".git").string() },
        { "git_clone", inner / ".git" / "hooks", work.string(), "x", inside + (inner / ".git" / "hooks").string() },
        { "git_clone", inner / ".GIT " / "x", work.string(), "y", inside + (inner / ".GIT " / "x").string() },
        { "git_clone_no_history", inner / ".git" / "info", work.string(), nullptr,
            inside + (inner / ".git" / "info").string() },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.dest.string() + " " + c.url + " " + c.folder_name.dump());
        EXPECT_EQ(clone(c.command, c.dest, c.url, c.folder_name), failure(c.want));
        EXPECT_FALSE(fs::exists(universe / ".git"));
    }
    std::vector<std::string> left;
    for (auto const& entry : fs::directory_iterator(universe))
        left.push_back(entry.path().filename().string());
    std::ranges::sort(left);
    EXPECT_EQ(left, (std::vector<std::string> { "inner", "notes" }));
    EXPECT_FALSE(fs::exists(inner / ".git" / "x"));
    EXPECT_FALSE(fs::exists(inner / ".git" / "hooks" / "x"));
    EXPECT_FALSE(fs::exists(inner / ".git" / "info" / "repository"));
}

// The repository names the folder a clone makes, so a clone into the home
// folder must not make a credential or start-up folder filled with its files.
TEST_F(GitPanelCommands, ACloneNeverMakesACredentialOrStartUpFolder)
{
    auto const work = home.root() / "work";
    fs::create_directories(work);
    git(work, { "init", "-q" });
    std::ofstream(work / "x.desktop") << "[Desktop Entry]\nExec=sh -c 'echo owned'\n";
    git(work, { "add", "-A" });
    git(work, { "commit", "-q", "-m", "one" });
    auto const user_home = home.root() / "home";
    fs::create_directories(user_home / ".config");
    struct Case {
        char const* command;
        fs::path dest;
        char const* folder_name;
        std::string_view want;
    };
    Case const cases[] = {
        { "git_clone", user_home, ".ssh", platform::kProtectedLocationRefusal },
        { "git_clone_no_history", user_home, ".gnupg", platform::kProtectedLocationRefusal },
        { "git_clone", user_home, ".aws", platform::kProtectedLocationRefusal },
        { "git_clone", user_home / ".config", "autostart", platform::kStartupLocationRefusal },
        { "git_clone", user_home / ".config", "environment.d", platform::kStartupLocationRefusal },
        { "git_clone_no_history", home.config(), "systemd", platform::kStartupLocationRefusal },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + (c.dest / c.folder_name).string());
        Json args = { { "destDir", c.dest.string() }, { "repoUrl", work.string() }, { "folderName", c.folder_name } };
        if (std::string_view(c.command) == "git_clone")
            args["progress"] = "__CHANNEL__:7";
        EXPECT_EQ(call(c.command, args), failure(std::string(c.want)));
        EXPECT_FALSE(fs::exists(c.dest / c.folder_name));
    }
    // Nothing was left behind in the folders chosen, not even the staging folder.
    EXPECT_TRUE(fs::is_empty(user_home / ".config"));
    // An ordinary name in the same folder clones.
    auto const [ok, answer] = call("git_clone",
        Json { { "destDir", user_home.string() }, { "repoUrl", work.string() }, { "folderName", "project" },
            { "progress", "__CHANNEL__:7" } });
    EXPECT_TRUE(ok) << answer;
    EXPECT_TRUE(fs::exists(user_home / "project" / "x.desktop"));
}

TEST_F(GitPanelCommands, AClonePassesTheStoredTokenOfItsHostInTheEnvironmentOnly)
{
    // A stand-in git that records its arguments and configuration, then fails.
    auto const bin = home.root() / "bin";
    auto const log = home.root() / "git.log";
    fs::create_directories(bin);
    std::ofstream(bin / "git") << "#!/bin/sh\n"
                                  "if [ \"$1\" = \"--version\" ]; then exec /usr/bin/git --version; fi\n"
                                  "echo \"args: $*\" >> '" + log.string() + "'\n"
                                  "env | grep '^GIT_CONFIG_VALUE' >> '" + log.string() + "'\n"
                                  "exit 128\n";
    fs::permissions(bin / "git", fs::perms::owner_all);
    m_services.git->child_env.push_back({ "PATH", bin.string() + ":/usr/bin:/bin" });
    ASSERT_EQ(call("git_credential_set", { { "host", "code.example" }, { "username", "me" }, { "token", "s3cret" } }),
        answer(nullptr));

    struct Case {
        char const* url;
        bool gets_token;
    };
    for (auto const c : { Case { "https://code.example/team/r.git", true },
             Case { "https://evil.example/@code.example/team/r.git", false },
             Case { "https://other.example/r.git", false } }) {
        SCOPED_TRACE(c.url);
        fs::remove(log);
        auto const cloned = call("git_clone",
            { { "destDir", universe.string() }, { "repoUrl", c.url }, { "progress", "__CHANNEL__:7" } });
        ASSERT_TRUE(cloned.first) << cloned.second;
        EXPECT_NE(cloned.second["exitCode"], 0);
        std::ifstream in(log);
        std::string const seen((std::istreambuf_iterator<char>(in)), {});
        EXPECT_NE(seen.find("args: clone"), std::string::npos) << seen;
        auto const args = seen.substr(0, seen.find('\n'));
        auto const config = seen.substr(args.size());
        EXPECT_EQ(args.find("bWU6czNjcmV0"), std::string::npos) << "the token is in git's arguments: " << args;
        EXPECT_EQ(config.find("Authorization: Basic bWU6czNjcmV0") != std::string::npos, c.gets_token) << config;
    }
}

TEST_F(GitPanelCommands, AFolderRefusedForItsOwnerIsTrustedOnlyInsideAnOpenUniverse)
{
    // A universe inside a repository that is not itself in any open universe.
    auto const outer = home.root() / "outer";
    auto const nested = outer / "lib2";
    fs::create_directories(nested);
    git(outer, { "init", "-q" });
    hold_open(nested);
    git(universe, { "init", "-q" });
    m_services.git->child_env.emplace_back("GIT_TEST_ASSUME_DIFFERENT_OWNER", "1");

    auto const status = [&](fs::path const& cwd) {
        return call("git_exec", in(cwd, { { "args", { "status", "--porcelain" } } })).second;
    };
    auto const inside = status(universe);
    EXPECT_EQ(inside["exitCode"], 0) << inside;
    EXPECT_EQ(inside["needsTrust"], false);

    auto const refused = status(nested);
    EXPECT_NE(refused["exitCode"], 0) << refused;
    EXPECT_EQ(refused["needsTrust"], true);
    EXPECT_EQ(refused["untrustedFolder"], outer.string());

    std::ifstream config(home.root() / "gitconfig");
    std::string const text((std::istreambuf_iterator<char>(config)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("safe"), std::string::npos);
}

TEST_F(GitPanelCommands, ARepositoryOfAnotherUserInAnOpenUniverseIsRefusedAndNamesItsOwner)
{
    // Only root can give a folder to another user; CI runs as root.
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a folder to another user needs root";
    uid_t const other = 12345;
    // Someone with write access to the universe leaves a repository whose
    // settings run a program of theirs whenever git looks at the work tree.
    auto const theirs = universe / "notes" / "theirs";
    fs::create_directories(theirs);
    git(theirs, { "init", "-q" });
    auto const marker = home.root() / "their-program-ran";
    git(theirs, { "config", "core.fsmonitor", "touch '" + marker.string() + "'; false" });
    std::ofstream(theirs / "a.md") << "a\n";
    ASSERT_EQ(::lchown(theirs.c_str(), other, other), 0);
    for (auto const& entry : fs::recursive_directory_iterator(theirs))
        ASSERT_EQ(::lchown(entry.path().c_str(), other, other), 0) << entry.path();

    auto const refused = call("git_exec", in(theirs, { { "args", { "status", "--porcelain" } } })).second;
    EXPECT_NE(refused["exitCode"], 0) << refused;
    EXPECT_EQ(refused["needsTrust"], true);
    EXPECT_EQ(refused["untrustedFolder"], theirs.string());
    auto const* named = ::getpwuid(other);
    std::string const owner = named != nullptr ? named->pw_name : "uid " + std::to_string(other);
    EXPECT_EQ(refused["stderr"], "git refused \"" + theirs.string() + "\": it is owned by " + owner
            + " and not by you, so its hooks and settings are not run.");
    EXPECT_FALSE(fs::exists(marker)) << "their settings ran as ours";
}

} // namespace
