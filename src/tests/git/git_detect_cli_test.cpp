// The git panel's detection, remote setup and sync status commands, called
// as a page calls them, on real repositories in a temporary folder.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "git/autocommit_loops.h"
#include "git/git_runner.h"
#include "support/temp_home.h"
#include "support/test_git.h"
#include "tests/support/command_fixture.h"

using namespace quorval;
namespace fs = std::filesystem;

namespace {

class UniverseGitCommands : public test::CommandFixture {
protected:
    UniverseGitCommands()
    {
        auto services = test::make_test_services(runtime);
        test::write_test_git_config(home.root() / "gitconfig");
        services.git->child_env = { { "GIT_CONFIG_GLOBAL", (home.root() / "gitconfig").string() },
            { "GIT_CONFIG_NOSYSTEM", "1" }, { "HOME", home.root().string() }, { "GIT_AUTHOR_NAME", "T" },
            { "GIT_AUTHOR_EMAIL", "t@example.org" }, { "GIT_COMMITTER_NAME", "T" },
            { "GIT_COMMITTER_EMAIL", "t@example.org" } };
        m_services = services;
        bind(services);
        fs::create_directories(universe);
        fs::create_directories(plain);
        hold_open(universe);
        hold_open(plain);
    }

    void SetUp() override
    {
        if (!test::git_is_installed())
            GTEST_SKIP() << "git is not installed";
        ASSERT_TRUE(git({ "init", "-q", "-b", "main" }));
    }

    bool git(std::vector<std::string> args)
    {
        auto ran = git::run_git(*m_services.git, universe, std::move(args), std::nullopt, std::chrono::seconds(20));
        return ran && ran->exit_code == 0;
    }

    std::string git_out(std::vector<std::string> args)
    {
        auto ran = git::run_git(*m_services.git, universe, std::move(args), std::nullopt, std::chrono::seconds(20));
        return ran ? ran->out : std::string();
    }

    Json with_root(fs::path const& root, Json more = Json::object())
    {
        more["rootPath"] = root.string();
        return Json { { "args", std::move(more) } };
    }

    test::TempHome home;
    fs::path universe = home.root() / "lib";
    fs::path plain = home.root() / "plain";
    AppServices m_services;
};

TEST_F(UniverseGitCommands, DetectAnswersTheRecordOrItsDefaults)
{
    auto const none = call("universe_git_detect", with_root(plain));
    EXPECT_EQ(none, answer(Json::parse(R"({"isGitRepo":false,"hasRemote":false,"hasUpstream":false,"branch":"",)"
                                       R"("remoteName":"","remoteUrl":"","remotes":[]})")));
    EXPECT_FALSE(fs::exists(plain / ".gitignore"));

    // A branch without a commit has no name git will tell yet.
    ASSERT_TRUE(git({ "commit", "-q", "--allow-empty", "-m", "first" }));
    ASSERT_TRUE(git({ "remote", "add", "origin", "https://me:secret@host.example/r.git" }));
    auto const [ok, found] = call("universe_git_detect", with_root(universe));
    ASSERT_TRUE(ok) << found.dump();
    EXPECT_EQ(found["isGitRepo"], true);
    EXPECT_EQ(found["branch"], "main");
    EXPECT_EQ(found["remoteUrl"], "https://host.example/r.git");
    EXPECT_EQ(found["remotes"].dump(), R"([{"name":"origin","url":"https://host.example/r.git"}])");
    EXPECT_TRUE(fs::exists(universe / ".gitignore"));
}

TEST_F(UniverseGitCommands, ARootOutsideTheOpenUniversesRunsNothing)
{
    auto const outside = home.root() / "other";
    fs::create_directories(outside);
    for (auto const* command : { "universe_git_detect", "universe_git_set_remote", "universe_git_sync_status" }) {
        SCOPED_TRACE(command);
        auto const [ok, answer_json] = call(command, with_root(outside, { { "name", "o" }, { "url", "u" } }));
        EXPECT_FALSE(ok) << answer_json.dump();
    }
    EXPECT_FALSE(fs::exists(outside / ".gitignore"));
}

TEST_F(UniverseGitCommands, SetRemoteRefusesWithItsSentences)
{
    struct Case {
        char const* name;
        fs::path root;
        Json args;
        std::string want;
    };
    Case const cases[] = {
        { "name with a hyphen first, URL bad too", universe, { { "name", "-o" }, { "url", "a b" } },
            "Invalid remote name." },
        { "URL with an inner blank", universe, { { "name", "origin" }, { "url", "https://h/a b.git" } },
            "Invalid remote URL." },
        { "not a repository", plain, { { "name", "origin" }, { "url", "https://h/r.git" } },
            "Not a git repository." },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call("universe_git_set_remote", with_root(c.root, c.args)), failure(c.want));
    }
    EXPECT_EQ(git_out({ "remote" }), "");
}

TEST_F(UniverseGitCommands, SetRemoteRefusesRemoteHelperAddressesAsCloneDoes)
{
    ASSERT_TRUE(git({ "remote", "add", "origin", "https://h.example/r.git" }));
    // fd::0 would leave the next pull waiting on its own standard input.
    std::string const addresses[] = {
        "ext::/tmp/quorval-helper.sh", "EXT::sh", "fd::0", "Fd::3,4", "\tExt::id ", "origin::https://h.example/r.git",
    };
    for (auto const& address : addresses) {
        SCOPED_TRACE(address);
        auto const want = "only https, ssh, git and file repository URLs can be cloned: "
            + std::string(text::trim_ascii_space(address));
        for (auto const* name : { "origin", "other" }) {
            EXPECT_EQ(call("universe_git_set_remote", with_root(universe, { { "name", name }, { "url", address } })),
                failure(want));
        }
    }
    EXPECT_EQ(git_out({ "remote", "-v" }),
        "origin\thttps://h.example/r.git (fetch)\norigin\thttps://h.example/r.git (push)\n");
}

TEST_F(UniverseGitCommands, MergeWithResolutionsOutsideARepositoryRunsNothing)
{
    auto const args = with_root(plain, { { "head", std::string(40, 'a') }, { "upstream", std::string(40, 'b') },
                                           { "resolutions", Json::array() } });
    EXPECT_EQ(call("universe_git_merge_resolved", args), failure("Not a git repository."));
    EXPECT_FALSE(fs::exists(plain / ".git"));
}

TEST_F(UniverseGitCommands, SetRemoteAddsOrRepointsBothDirections)
{
    auto const [added_ok, added] = call("universe_git_set_remote",
        with_root(universe, { { "name", "  origin " }, { "url", "\thttps://me:pw@h.example/first.git " } }));
    ASSERT_TRUE(added_ok) << added.dump();
    EXPECT_EQ(added["remoteName"], "origin");
    EXPECT_EQ(added["remoteUrl"], "https://h.example/first.git");
    EXPECT_EQ(git_out({ "remote", "get-url", "origin" }), "https://me:pw@h.example/first.git\n");

    ASSERT_TRUE(git({ "remote", "set-url", "--push", "origin", "https://h.example/elsewhere.git" }));
    auto const [set_ok, set] = call(
        "universe_git_set_remote", with_root(universe, { { "name", "origin" }, { "url", "https://h.example/new.git" } }));
    ASSERT_TRUE(set_ok) << set.dump();
    EXPECT_EQ(set["remotes"].dump(), R"([{"name":"origin","url":"https://h.example/new.git"}])");
    EXPECT_EQ(git_out({ "remote", "-v" }),
        "origin\thttps://h.example/new.git (fetch)\norigin\thttps://h.example/new.git (push)\n");
}

TEST_F(UniverseGitCommands, SyncStatusShowsTheRecordAndRefusesBadArguments)
{
    std::ofstream(universe / "a.md") << "a";
    ASSERT_TRUE(git({ "add", "-A" }));
    ASSERT_TRUE(git({ "commit", "-q", "-m", "first" }));

    auto const [plain_ok, unregistered] = call("universe_git_sync_status", with_root(universe));
    ASSERT_TRUE(plain_ok) << unregistered.dump();
    EXPECT_EQ(unregistered["isGit"], true);
    EXPECT_EQ(unregistered["state"], "noUpstream");
    EXPECT_EQ(unregistered["autoSync"], false);
    EXPECT_TRUE(unregistered["lastError"].is_null());

    universe::GitAutocommitSettings on;
    on.enabled = true;
    // Registered without a loop, whose cycle would clear the errors set here.
    m_services.autocommit->set_cycle({});
    m_services.autocommit->start(app, universe.string(), on);
    m_services.autocommit->report_push_failed(app, universe.string(), "rejected");
    m_services.autocommit->report_commit_failed(app, universe.string(), "cannot commit");
    auto const [ok, registered] = call("universe_git_sync_status", with_root(universe));
    ASSERT_TRUE(ok) << registered.dump();
    EXPECT_EQ(registered["autoSync"], true);
    EXPECT_EQ(registered["lastError"], "cannot commit");
    EXPECT_EQ(registered["errorKind"], "commit");
    m_services.autocommit->stop(universe.string());

    for (auto const* bad : { R"({"peerHeads": null})", R"({"peerHeads": [1]})", R"({"peerHeads": "abcdef0"})" }) {
        SCOPED_TRACE(bad);
        auto const [bad_ok, refused] = call("universe_git_sync_status", with_root(universe, Json::parse(bad)));
        EXPECT_FALSE(bad_ok) << refused.dump();
    }
    EXPECT_FALSE(call("universe_git_sync_status", R"({"args": {}})").first);
}

} // namespace
