// The account's browser sign-in through quorval-cli as a page calls it. The
// system browser is played by the opener program named in QUORVAL_OPENER:
// curl, or headless Chromium, started in the background as a desktop
// launcher starts a browser, follows the sign-in page of a loopback fake
// website, whose 302 sends it on to the program's one-shot listener.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "base/pkce.h"
#include "base/url.h"
#include "server/sign_in_callback.h"
#include "support/fake_http_server.h"
#include "support/temp_home.h"
#include "support/text_files.h"
#include "tests/support/cli_session.h"
#include "tests/support/client_crowd.h"
#include "tests/support/loopback_http.h"

namespace quorval {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SignInCliJson = nlohmann::json;

// Waits (at most `limit`) until `path` exists.
bool sign_in_cli_wait_for(fs::path const& path, std::chrono::milliseconds limit)
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (!fs::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The opener: each address it is given goes on a line of "calls"; a file
// "status" makes it fail with that status, a file "silent" makes it open
// nothing; otherwise it starts `browser` on the address in the background,
// which writes the page to "page-<n>" and then "done-<n>".
fs::path write_browser_opener(fs::path const& folder, std::string const& browser)
{
    auto const program = folder / "opener";
    test::write_text(program,
        "#!/bin/sh\n"
        "here=$(dirname \"$0\")\n"
        "printf '%s\\n' \"$2\" >> \"$here/calls\"\n"
        "[ -f \"$here/status\" ] && exit $(cat \"$here/status\")\n"
        "[ -f \"$here/silent\" ] && exit 0\n"
        "n=$(wc -l < \"$here/calls\" | tr -d ' ')\n"
        "{ "
            + browser
            + " \"$2\" > \"$here/page-$n\" 2> \"$here/browser-$n.log\"; echo $? > \"$here/done-$n\"; } "
              "</dev/null >/dev/null 2>&1 &\n"
              "exit 0\n");
    fs::permissions(program, fs::perms::owner_all);
    return program;
}

// The account's website: its sign-in page redirects the browser to the
// redirect URI it was given, with the query the test chose ("{state}"
// stands for the state the page was given).
class FakeAccountSite {
public:
    FakeAccountSite()
    {
        m_server.route("GET", "/base/app/sign-in", [this](httplib::Request const& request, httplib::Response& response) {
            std::string query;
            {
                std::lock_guard lock(m_mutex);
                query = m_reply_query;
            }
            auto const state = request.get_param_value("state");
            if (auto const at = query.find("{state}"); at != std::string::npos)
                query.replace(at, 7, state);
            response.status = 302;
            response.set_header("Location", request.get_param_value("redirect_uri") + "?" + query);
        });
    }
    void reply_with(std::string query)
    {
        std::lock_guard lock(m_mutex);
        m_reply_query = std::move(query);
    }
    std::string site() const { return m_server.base_url() + "/base//"; }
    std::vector<testing::FakeHttpServer::Request> requests() const { return m_server.requests(); }

private:
    testing::FakeHttpServer m_server;
    std::mutex m_mutex;
    std::string m_reply_query;
};

class AccountSignInCli : public ::testing::Test {
protected:
    explicit AccountSignInCli(std::string const& browser = "curl -s -L --max-time 20")
        : opener(write_browser_opener(tools, browser))
        , cli("QUORVAL_SECRETS=memory QUORVAL_OPENER='" + opener.string() + "'")
    {
    }

    SignInCliJson sign_in(std::string const& site) { return cli.request("account_browser_sign_in", { { "site", site } }, 60s); }
    std::vector<std::string> calls() const
    {
        std::vector<std::string> lines;
        std::ifstream in(tools / "calls");
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    // The page the browser of the `n`th call (from 1) was shown.
    std::string page(std::size_t n)
    {
        EXPECT_TRUE(sign_in_cli_wait_for(tools / ("done-" + std::to_string(n)), 25s)) << "the browser did not finish";
        return test::read_text(tools / ("page-" + std::to_string(n)));
    }

    test::TempHome home;
    fs::path tools = home.root() / "tools";
    fs::path opener;
    FakeAccountSite site;
    test::CliSession cli;
};

TEST_F(AccountSignInCli, TheBrowsersRedirectSettlesTheAttempt)
{
    // A cancel while no attempt waits is lost; the next attempt is not affected.
    EXPECT_EQ(cli.request("account_cancel_browser_sign_in", SignInCliJson::object()).value("ok", SignInCliJson("none")), nullptr);

    std::string const failed = "Quorval sign-in didn't finish";
    struct Case {
        char const* query;
        char const* failure; // Null: the code "c0de+ x" comes back.
    };
    Case const cases[] = {
        { "code=c0de%2B+x&state={state}", nullptr },
        { "code=c0de", "The sign-in reply didn't match this sign-in. Try again." },
        { "state={state}&error=access_denied", "Sign-in cancelled." },
        { "error=temporarily_unavailable&state={state}", "The sign-in didn't finish (temporarily_unavailable)." },
        { "state={state}&code=", "The website sent no sign-in code." },
    };
    std::size_t n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.query);
        ++n;
        site.reply_with(c.query);
        auto const answer = sign_in(site.site());
        if (!c.failure) {
            ASSERT_TRUE(answer.contains("ok")) << answer.dump();
            auto const& result = answer["ok"];
            ASSERT_EQ(result.size(), 3u) << result.dump();
            auto it = result.begin();
            EXPECT_EQ(it.key(), "code");
            EXPECT_EQ((++it).key(), "codeVerifier");
            EXPECT_EQ((++it).key(), "redirectUri");
            EXPECT_EQ(result["code"], "c0de+ x");
            auto const verifier = result["codeVerifier"].get<std::string>();
            auto const redirect = result["redirectUri"].get<std::string>();
            EXPECT_EQ(verifier.size(), 64u);
            EXPECT_TRUE(redirect.starts_with("http://127.0.0.1:") && redirect.ends_with("/callback")) << redirect;

            // What the website was asked, in this order.
            auto const requests = site.requests();
            ASSERT_EQ(requests.size(), 1u);
            auto const& asked = requests[0];
            EXPECT_EQ(asked.path, "/base/app/sign-in");
            EXPECT_TRUE(asked.query.starts_with("redirect_uri=http%3A%2F%2F127.0.0.1%3A")) << asked.query;
            auto const state = asked.params.find("state")->second;
            EXPECT_EQ(asked.query,
                "redirect_uri=" + std::string("http%3A%2F%2F127.0.0.1%3A") + redirect.substr(17, redirect.size() - 26)
                    + "%2Fcallback&state=" + state + "&code_challenge=" + pkce_challenge(verifier)
                    + "&code_challenge_method=S256");
            EXPECT_EQ(state.size(), 22u);
            EXPECT_EQ(page(n), sign_in_reply_page("You're signed in to Quorval", "You can close this tab and go back to the app."));
        } else {
            EXPECT_EQ(answer.value("error", ""), c.failure) << answer.dump();
            EXPECT_EQ(page(n), sign_in_reply_page(failed, c.failure));
        }
    }
    EXPECT_EQ(calls().size(), std::size(cases));
}

TEST_F(AccountSignInCli, CancelBadSitesAndAFailingBrowser)
{
    struct Case {
        char const* site;
        char const* error;
    };
    Case const refused[] = {
        { "site.example", "The Quorval server address isn't a valid URL." },
        { "ftp://site.example", "The Quorval server address isn't a web address." },
        { "http://site.example", "The Quorval server address must use https (plain http only on this computer)." },
    };
    for (auto const& c : refused) {
        SCOPED_TRACE(c.site);
        EXPECT_EQ(sign_in(c.site).value("error", ""), c.error);
    }
    EXPECT_TRUE(calls().empty());

    // A browser that never comes back: the attempt waits until cancelled.
    test::write_text(tools / "silent", "");
    auto const waiting = cli.send("account_browser_sign_in", { { "site", site.site() } });
    ASSERT_TRUE(sign_in_cli_wait_for(tools / "calls", 20s));
    SignInCliJson answer;
    // The attempt listens for the cancel a moment after the opener returns;
    // a cancel before then is lost, so it is repeated until one lands.
    for (int i = 0; i < 50 && answer.is_null(); ++i) {
        auto const cancelled = cli.request("account_cancel_browser_sign_in", SignInCliJson::object());
        EXPECT_EQ(cancelled.value("ok", SignInCliJson("none")), nullptr);
        answer = cli.answer(waiting, 200ms);
    }
    EXPECT_EQ(answer.value("error", ""), "Sign-in cancelled.") << answer.dump();
    fs::remove(tools / "silent");

    test::write_text(tools / "status", "3\n");
    auto const error = sign_in(site.site()).value("error", "");
    ASSERT_EQ(calls().size(), 2u);
    EXPECT_EQ(error, "Couldn't open the browser: The opener could not open \"" + calls()[1] + "\" (it ended with status 3).");
    EXPECT_TRUE(calls()[1].starts_with(site.site().substr(0, site.site().size() - 2) + "/app/sign-in?redirect_uri="));
}

TEST_F(AccountSignInCli, ACrowdOnTheListenerDoesNotDelayTheBrowsersReply)
{
    // The browser is played by the test, so the crowd is in place first.
    test::write_text(tools / "silent", "");
    site.reply_with("code=c0de&state={state}");
    auto const waiting = cli.send("account_browser_sign_in", { { "site", site.site() } });
    ASSERT_TRUE(sign_in_cli_wait_for(tools / "calls", 20s));
    auto const address = calls().at(0);
    std::string redirect;
    if (auto const parsed = Url::parse(address)) {
        for (auto const& [name, value] : form_pairs(parsed->query.value_or("")))
            if (name == "redirect_uri")
                redirect = value;
    }
    auto const listener = Url::parse(redirect);
    ASSERT_TRUE(listener && listener->port) << address;

    test::ClientCrowd crowd(static_cast<int>(*listener->port), "", test::Pace::Silent);
    ASSERT_TRUE(crowd.ready()) << crowd.error();
    auto const redirected = test::http_request("GET", address);
    ASSERT_EQ(redirected.status, 302) << redirected.error;
    test::HttpReply reply;
    auto const took
        = test::time_taken([&] { reply = test::http_request("GET", redirected.header("location"), {}, nullptr, 5000); });
    EXPECT_EQ(reply.status, 200) << reply.error;
    // A listener that waited on any of the crowd would answer no sooner.
    EXPECT_LT(took, kSignInConnectionLimit);
    auto const answer = cli.answer(waiting, 30s);
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_EQ(answer["ok"]["code"], "c0de");
}

std::string headless_chromium_command()
{
    if (std::system("command -v chromium > /dev/null 2>&1") != 0)
        return {};
    // Chromium refuses its sandbox to the root user.
    return std::string("timeout 20 chromium --headless=new") + (::geteuid() == 0 ? " --no-sandbox" : "")
        + " --disable-gpu --no-first-run --no-default-browser-check --user-data-dir=\"$here/profile\" --dump-dom";
}

class AccountSignInChromium : public AccountSignInCli {
protected:
    AccountSignInChromium() : AccountSignInCli(headless_chromium_command().empty() ? "false" : headless_chromium_command()) { }
};

TEST_F(AccountSignInChromium, ARealBrowserFollowsTheRedirectAndShowsThePage)
{
    if (headless_chromium_command().empty())
        GTEST_SKIP() << "chromium is not installed";
    site.reply_with("state={state}&code=from-chromium");
    auto const answer = sign_in(site.site());
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_EQ(answer["ok"]["code"], "from-chromium");
    auto const dom = page(1);
    EXPECT_NE(dom.find("<h1>You're signed in to Quorval</h1><p>You can close this tab and go back to the app.</p>"),
        std::string::npos)
        << dom << test::read_text(tools / "browser-1.log");
}

} // namespace
} // namespace quorval
