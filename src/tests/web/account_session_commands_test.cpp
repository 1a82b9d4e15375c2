// The session the front end stores with set_session_token, seen where it
// matters: the Authorization header git sends to the account's own host on a
// pull, with real git against a loopback git-http-backend.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "git/git_runner.h"
#include "support/git_http_backend.h"
#include "support/temp_home.h"
#include "support/test_git.h"
#include "tests/support/command_fixture.h"

namespace quorval {
namespace {

namespace fs = std::filesystem;

class AccountSessionCommands : public test::CommandFixture {
protected:
    AccountSessionCommands()
    {
        auto services = test::make_test_services(runtime);
        test::use_private_git_config(services, home.root());
        m_services = services;
        bind(services);
        fs::create_directories(universe);
        hold_open(universe);
    }

    void SetUp() override
    {
        if (!test::git_is_installed())
            GTEST_SKIP() << "git is not installed";
        if (!test::GitHttpBackend::available())
            GTEST_SKIP() << "git-http-backend is not installed";
    }

    void git(fs::path const& cwd, std::vector<std::string> args)
    {
        auto ran = git::run_git(*m_services.git, cwd, std::move(args), std::nullopt, std::chrono::seconds(20));
        EXPECT_TRUE(ran && ran->exit_code == 0) << (ran ? ran->err : ran.error());
    }

    test::TempHome home;
    fs::path universe = home.root() / "lib";
    AppServices m_services;
};

TEST_F(AccountSessionCommands, APullCarriesTheStoredTokenToTheSiteOnly)
{
    test::GitHttpBackend host(home.root() / "served");
    host.create_repository("notes.git");
    auto const work = home.root() / "work";
    git(home.root(), { "clone", "-q", host.url("notes.git"), work.string() });
    std::ofstream(work / "a.md") << "one\n";
    git(work, { "add", "-A" });
    git(work, { "commit", "-q", "-m", "one" });
    git(work, { "push", "-q", "origin", "main" });
    auto const repo = universe / "notes";
    git(universe, { "clone", "-q", host.url("notes.git"), repo.string() });

    Json const null;
    struct Case {
        char const* name;
        Json token;
        Json site_url;
        std::string sent; // The Authorization header on every request of the pull.
    };
    Case const cases[] = {
        { "padded token and site with slashes", "  tok-7 \n", " " + host.base_url() + "///  ", "Bearer tok-7" },
        { "a blank token signs out", "   ", host.base_url(), "" },
        { "no site signs out", "tok-8", null, "" },
        { "both again", "tok-9", host.base_url(), "Bearer tok-9" },
        { "null token", null, host.base_url(), "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call("set_session_token", { { "token", c.token }, { "siteUrl", c.site_url } }), answer(nullptr));
        auto const before = host.requests().size();
        auto const pulled = call("git_pull", { { "cwd", repo.string() } });
        EXPECT_EQ(pulled.second.value("exitCode", -1), 0) << pulled.second;
        auto const requests = host.requests();
        ASSERT_GT(requests.size(), before);
        for (auto i = before; i < requests.size(); ++i)
            EXPECT_EQ(requests[i].header("Authorization"), c.sent) << requests[i].path;
    }
}

TEST_F(AccountSessionCommands, TheSessionIsTakenOnlyWhole)
{
    struct Case {
        Json token;
        Json site_url;
        std::optional<git::AccountSession> want;
    };
    Json const null;
    Case const cases[] = {
        { "\ttok ", "https://site.example/ ", git::AccountSession { "tok", "https://site.example" } },
        { "tok", "http://localhost:3000//", git::AccountSession { "tok", "http://localhost:3000" } },
        { "tok", "http://site.example", std::nullopt },
        { "tok", "ftp://site.example", std::nullopt },
        { "tok", " / ", std::nullopt },
        { " ", "https://site.example", std::nullopt },
        { null, null, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.token.dump() + " " + c.site_url.dump());
        EXPECT_EQ(call("set_session_token", { { "token", "before" }, { "siteUrl", "https://before.example" } }), answer(nullptr));
        EXPECT_EQ(call("set_session_token", { { "token", c.token }, { "siteUrl", c.site_url } }), answer(nullptr));
        auto const stored = m_services.git->sessions.current();
        EXPECT_EQ(stored.has_value(), c.want.has_value());
        if (stored && c.want) {
            EXPECT_EQ(stored->token, c.want->token);
            EXPECT_EQ(stored->site_url, c.want->site_url);
        }
    }
}

} // namespace
} // namespace quorval
