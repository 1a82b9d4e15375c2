// Two devices' universes, clones of one bare remote, kept in step by
// quorval-cli's autocommit: commit and first push, fast-forward, a clean
// merge, a conflict that changes nothing, and the same with a git that
// is too old to merge in memory.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/old_git_shim.h"
#include "support/temp_home.h"
#include "support/test_git.h"
#include "support/text_files.h"
#include "tests/support/cli_session.h"

using namespace quorval;
namespace fs = std::filesystem;
using CliJson = nlohmann::json;

namespace {

class GitSyncCli : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        if (!test::git_is_installed())
            GTEST_SKIP() << "git is not installed";
        test::write_test_git_config(
            home.root() / "gitconfig", "[user]\n\tname = T\n\temail = t@example.org\n[init]\n\tdefaultBranch = main\n");
        environment = "GIT_CONFIG_GLOBAL=" + (home.root() / "gitconfig").string()
            + " GIT_CONFIG_NOSYSTEM=1 HOME=" + home.root().string();
        if (GetParam()) {
            auto const bin = home.root() / "old-git";
            fs::create_directories(bin);
            std::ofstream(bin / "git") << test::kGit237Shim;
            fs::permissions(bin / "git", fs::perms::owner_all);
            environment += " PATH=" + bin.string() + ":\"$PATH\"";
        }
        git(home.root(), "init -q --bare -b main " + remote.string());
        fs::create_directories(a);
        git(a, "init -q -b main");
        git(a, "remote add origin " + remote.string());
    }

    std::string git(fs::path const& cwd, std::string const& args)
    {
        auto const command = "cd '" + cwd.string() + "' && GIT_CONFIG_GLOBAL='" + (home.root() / "gitconfig").string()
            + "' GIT_CONFIG_NOSYSTEM=1 git " + args + " 2>/dev/null";
        std::string out;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char chunk[4096];
            for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
                out.append(chunk, got);
            ::pclose(pipe);
        }
        return out;
    }

    static void write(fs::path const& path, std::string const& text)
    {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

    static CliJson ok(CliJson answer)
    {
        EXPECT_TRUE(answer.is_object() && answer.contains("ok")) << answer.dump();
        return answer.is_object() && answer.contains("ok") ? answer["ok"] : CliJson();
    }

    /// Opens the universe and switches autocommit on with a long interval, so
    /// after its first cycle the loop leaves the repository to the test.
    void open_with_autocommit(test::CliSession& cli, fs::path const& root)
    {
        ok(cli.request("universe_lock_acquire", { { "rootPath", root.string() }, { "force", true } }));
        auto settings = ok(cli.request("universe_settings_get", { { "args", { { "rootPath", root.string() } } } }));
        settings["git_autocommit"]["enabled"] = true;
        settings["git_autocommit"]["interval_minutes"] = 600;
        settings["git_autocommit"]["commit_message"] = "sync";
        ok(cli.request("universe_settings_set",
            { { "args", { { "rootPath", root.string() }, { "settings", settings } } } }));
    }

    CliJson now(test::CliSession& cli, fs::path const& root)
    {
        return cli.request("universe_git_autocommit_now", { { "args", { { "rootPath", root.string() } } } });
    }

    /// The kinds of the "universe:autocommit" events for `root` since the last take.
    std::vector<std::string> kinds(test::CliSession& cli, fs::path const& root)
    {
        for (auto& event : cli.take_events("universe:autocommit"))
            m_events.push_back(std::move(event));
        std::vector<std::string> out;
        std::vector<CliJson> kept;
        for (auto& event : m_events) {
            if (event["rootPath"] == root.string()) {
                auto kind = event["kind"].get<std::string>();
                if (event.contains("pushed"))
                    kind += event["pushed"] == true ? " pushed" : " local";
                out.push_back(kind);
                last[kind] = event;
            } else {
                kept.push_back(std::move(event));
            }
        }
        m_events = std::move(kept);
        return out;
    }

    test::TempHome home;
    std::string environment;
    fs::path remote = home.root() / "remote.git";
    fs::path a = home.root() / "a";
    fs::path b = home.root() / "b";
    std::map<std::string, CliJson> last;

private:
    std::vector<CliJson> m_events;
};

using CliKinds = std::vector<std::string>;

TEST_P(GitSyncCli, TwoClonesStayInStep)
{
    test::CliSession cli(environment);
    write(a / "papers" / "smith2020" / "metadata.yaml", "title: One\n");
    open_with_autocommit(cli, a);
    EXPECT_EQ(ok(now(cli, a)), CliJson(nullptr));
    // The loop's first cycle and the command's: one commit of the paper and
    // one of the .gitignore block written after it, both pushed.
    EXPECT_EQ(ok(now(cli, a)), CliJson(nullptr));
    EXPECT_EQ(kinds(cli, a), (CliKinds { "committed pushed", "committed pushed" }));
    EXPECT_EQ(git(a, "rev-parse --abbrev-ref @{upstream}"), "origin/main\n");
    EXPECT_EQ(git(remote, "rev-parse main"), git(a, "rev-parse HEAD"));

    // The other device.
    git(home.root(), "clone -q " + remote.string() + " " + b.string());
    open_with_autocommit(cli, b);
    write(a / "papers" / "jones2021" / "metadata.yaml", "title: Two\n");
    EXPECT_EQ(ok(now(cli, a)), CliJson(nullptr));
    EXPECT_EQ(ok(now(cli, b)), CliJson(nullptr));
    EXPECT_EQ(kinds(cli, a), (CliKinds { "committed pushed" }));
    EXPECT_EQ(kinds(cli, b), (CliKinds { "pulled" }));
    EXPECT_TRUE(fs::exists(b / "papers" / "jones2021" / "metadata.yaml"));

    // Both devices change different files: one merge commit of both heads.
    write(a / "papers" / "a2022" / "metadata.yaml", "title: A\n");
    write(b / "papers" / "b2022" / "metadata.yaml", "title: B\n");
    EXPECT_EQ(ok(now(cli, a)), CliJson(nullptr));
    auto const a_head = git(a, "rev-parse HEAD");
    EXPECT_EQ(ok(now(cli, b)), CliJson(nullptr));
    EXPECT_EQ(kinds(cli, b), (CliKinds { "pulled", "committed pushed" }));
    auto const b_commit = git(b, "rev-parse HEAD^1");
    EXPECT_EQ(git(b, "log -1 --format=%P"), b_commit.substr(0, 40) + " " + a_head);
    EXPECT_EQ(git(b, "log -1 --format=%s"), "Merge remote-tracking branch 'origin/main'\n");
    EXPECT_EQ(git(remote, "rev-parse main"), git(b, "rev-parse HEAD"));

    // Both change one file: nothing moves, the conflict is announced and the sync pauses.
    EXPECT_EQ(ok(now(cli, a)), CliJson(nullptr));
    kinds(cli, a);
    write(a / "papers" / "smith2020" / "metadata.yaml", "title: One from a\n");
    write(b / "papers" / "smith2020" / "metadata.yaml", "title: One from b\n");
    EXPECT_EQ(ok(now(cli, a)), CliJson(nullptr));
    auto const b_before = git(b, "rev-parse HEAD");
    EXPECT_EQ(ok(now(cli, b)), CliJson(nullptr));
    EXPECT_EQ(kinds(cli, b), (CliKinds { "syncConflict", "committed local" }));
    EXPECT_EQ(last["syncConflict"]["files"], CliJson::array({ "papers/smith2020/metadata.yaml" }));
    EXPECT_EQ(last["syncConflict"]["upstream"].get<std::string>() + "\n", git(b, "rev-parse @{upstream}"));
    EXPECT_EQ(git(b, "rev-parse HEAD^1"), b_before) << "only b's own commit was added";
    EXPECT_EQ(git(b, "status --porcelain"), "");
    auto const status = ok(cli.request("universe_git_sync_status", { { "args", { { "rootPath", b.string() } } } }));
    EXPECT_EQ(status["paused"], true) << status.dump();
}

TEST_P(GitSyncCli, AUniverseWithItsOwnStartMeetsARemoteThatOnlyHasMaster)
{
    // Another device started the remote on master, with a history of its own.
    auto const seed = home.root() / "seed";
    fs::create_directories(seed);
    git(seed, "init -q -b master");
    write(seed / "readme.md", "elsewhere\n");
    git(seed, "add -A");
    git(seed, "commit -q -m start");
    git(seed, "push -q " + remote.string() + " master");
    auto const remote_master = git(remote, "rev-parse master");

    test::CliSession cli(environment);
    write(a / "papers" / "smith2020" / "metadata.yaml", "title: One\n");
    open_with_autocommit(cli, a);
    EXPECT_EQ(ok(now(cli, a)), CliJson(nullptr));
    auto const seen = kinds(cli, a);
    EXPECT_NE(std::ranges::find(seen, "syncConflict"), seen.end()) << ::testing::PrintToString(seen);
    EXPECT_EQ(last["syncConflict"]["files"], CliJson::array()) << "unrelated histories name no file";
    EXPECT_EQ(last["syncConflict"]["upstream"].get<std::string>() + "\n", remote_master);
    // The local main took the remote's name and tracks it; neither side moved.
    EXPECT_EQ(git(a, "symbolic-ref --short HEAD"), "master\n");
    EXPECT_EQ(git(a, "rev-parse --abbrev-ref @{upstream}"), "origin/master\n");
    EXPECT_EQ(git(remote, "rev-parse master"), remote_master);
    EXPECT_EQ(git(a, "merge-base HEAD @{upstream}"), "");
    EXPECT_FALSE(fs::exists(a / "readme.md"));
}

// Switched on by the settings command, with no session of the universe
// open, the loop still ends with the program: the exit has nothing left
// running that it must give up on.
TEST_P(GitSyncCli, ALoopWithoutASessionEndsWithTheProgram)
{
    auto const log = home.root() / "cli.log";
    {
        test::CliSession cli(environment, log.string());
        write(a / "papers" / "smith2020" / "metadata.yaml", "title: One\n");
        open_with_autocommit(cli, a);
        EXPECT_EQ(ok(now(cli, a)), CliJson(nullptr));
    }
    auto const logged = test::read_text(log);
    EXPECT_NE(logged.find("universe lock acquired"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("background jobs still running at exit"), std::string::npos) << logged;
}

INSTANTIATE_TEST_SUITE_P(, GitSyncCli, ::testing::Values(false, true),
    [](auto const& info) { return info.param ? "Git237" : "CurrentGit"; });

} // namespace
