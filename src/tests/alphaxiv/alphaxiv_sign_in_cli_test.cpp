// The alphaXiv browser sign-in as the front end calls it, against the
// loopback fake of alphaXiv. Through quorval-cli the system browser is
// played by the opener program named in QUORVAL_OPENER: curl, started in
// the background as a desktop starts a browser, follows authorize's 302 to
// the program's loopback listener; or nothing, and the test speaks to the
// listener itself (404s, a silent connection, the split request line,
// cancel). Through the dispatcher with a manual clock, the ten minutes.
#include "alphaxiv/account.h"
#include "alphaxiv/sign_in.h"
#include "base/clock.h"
#include "base/pkce.h"
#include "base/url.h"
#include "net/service_urls.h"
#include "platform/credential_store.h"
#include "server/sign_in_callback.h"
#include "support/alphaxiv_fake.h"
#include "support/temp_home.h"
#include "support/text_files.h"
#include "tests/support/cli_session.h"
#include "tests/support/client_crowd.h"
#include "tests/support/command_fixture.h"
#include "tests/support/loopback_http.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace quorval {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using AxSignInJson = nlohmann::json;
using AxSignInForm = std::vector<std::pair<std::string, std::string>>;

// Replies are compared with these bytes whole, so the order of the headers counts too. The
// connection closes after the reply, which is what lets read_all return.
constexpr char kAxSignIn404[] = "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\n"
                                "Content-Length: 0\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n";

// The condition is tested before the deadline, so it runs at least once even with a limit of zero.
// The steady clock keeps the limit in real time, also in the test whose program runs on a manual
// clock.
bool ax_sign_in_wait_until(std::function<bool()> const& done, std::chrono::milliseconds limit)
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// A plain TCP connection to the listener, as a browser makes it.
class AxBrowserSocket {
public:
    // A failed connection is only recorded in connected and not reported as a test failure,
    // because the cancel test expects the port to refuse.
    explicit AxBrowserSocket(int port)
    {
        // Close-on-exec keeps the descriptor out of programs started meanwhile; a child holding a
        // copy would keep the connection open after the destructor.
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = ::connect(m_fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) == 0;
        // A read gives up after 15 s, so a listener that never closes cannot hang the test. That
        // is well above the 5 s after which a silent connection should be closed, so the two can
        // be told apart by time.
        timeval limit { .tv_sec = 15, .tv_usec = 0 };
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~AxBrowserSocket() { ::close(m_fd); }
    // The object owns its descriptor, and a copy would close the same number a second time, by
    // then perhaps belonging to another file.
    AxBrowserSocket(AxBrowserSocket const&) = delete;
    AxBrowserSocket& operator=(AxBrowserSocket const&) = delete;

    // MSG_NOSIGNAL turns a write to a closed connection into an error that the expectation
    // reports, instead of a signal that would end the whole test program.
    void send(std::string const& bytes) { EXPECT_EQ(::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }
    // Everything until the listener closes the connection.
    std::string read_all()
    {
        std::string out;
        char buffer[4096];
        for (;;) {
            auto const got = ::recv(m_fd, buffer, sizeof buffer, 0);
            // Zero is a normal close; a negative result is an error or the receive timeout. Each
            // ends the read with what has arrived so far, so a caller that needs to know which one
            // it was must measure the time.
            if (got <= 0)
                return out;
            out.append(buffer, static_cast<std::size_t>(got));
        }
    }

    bool connected = false;

private:
    int m_fd = -1;
};

// The opener: each address it is given goes on a line of "calls"; a file
// "status" makes it fail with that status, a file "silent" makes it open
// nothing; otherwise curl follows the address in the background and writes
// the page to "page-<n>", then "done-<n>".
fs::path ax_write_opener(fs::path const& folder)
{
    // The address is the script's second argument, and it is logged before the status and silent
    // files are looked at, so failed and silent openings are counted too. The number of logged
    // lines names the page file. The background part gives up the inherited input and output, so a
    // program reading the opener's output is not kept waiting for curl.
    auto const program = folder / "opener";
    test::write_text(program,
        "#!/bin/sh\n"
        "here=$(dirname \"$0\")\n"
        "printf '%s\\n' \"$2\" >> \"$here/calls\"\n"
        "[ -f \"$here/status\" ] && exit $(cat \"$here/status\")\n"
        "[ -f \"$here/silent\" ] && exit 0\n"
        "n=$(wc -l < \"$here/calls\" | tr -d ' ')\n"
        "{ curl -s -L --max-time 20 \"$2\" > \"$here/page-$n\" 2> \"$here/browser-$n.log\"; echo $? > \"$here/done-$n\"; } "
        "</dev/null >/dev/null 2>&1 &\n"
        "exit 0\n");
    // The script needs its execute bit before the program can start it as the opener.
    fs::permissions(program, fs::perms::owner_all);
    return program;
}

// The value of `name` in an address's query.
std::string ax_query_value(std::string const& url, std::string const& name)
{
    // The first match wins. An address that does not parse and a name that is missing both give an
    // empty string, so a test sees a failed comparison instead of a crash.
    auto const parsed = Url::parse(url);
    for (auto const& [key, value] : form_pairs(parsed ? parsed->query.value_or("") : ""))
        if (key == name)
            return value;
    return {};
}

// Gives 0 when the address does not parse or names no port, which is why tests check for a port
// above 0 before connecting.
int ax_port_of(std::string const& redirect_uri)
{
    auto const parsed = Url::parse(redirect_uri);
    return parsed && parsed->port ? static_cast<int>(*parsed->port) : 0;
}

class AlphaxivSignInCli : public ::testing::Test {
protected:
    // The opener is written before the session is set up, because the session's environment names
    // it together with the fake's address.
    AlphaxivSignInCli()
        : opener(ax_write_opener(tools))
        , cli("QUORVAL_SECRETS=memory QUORVAL_OPENER='" + opener.string() + "' QUORVAL_SERVICE_URLS='"
              + AxSignInJson { { "alphaxiv", fake.base_url() } }.dump() + "'")
    {
    }

    // The log is read afresh on each call, so it can be polled while the opener appends to it.
    // Before the first opening there is no file, and the result is an empty list.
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
        auto const done = tools / ("done-" + std::to_string(n));
        // The done file is written after curl has ended, so the page is complete once it exists.
        // The 25 s leave room for curl's own limit of 20 s.
        EXPECT_TRUE(ax_sign_in_wait_until([&] { return fs::exists(done); }, 25s)) << "the browser did not finish";
        return test::read_text(tools / ("page-" + std::to_string(n)));
    }
    // The address of the `n`th opener call, once it has come.
    std::string opened(std::size_t n)
    {
        EXPECT_TRUE(ax_sign_in_wait_until([&] { return calls().size() >= n; }, 20s)) << "the browser was not asked";
        auto const lines = calls();
        // After a timeout the list may be too short, so an empty string is returned instead of
        // indexing past its end.
        return lines.size() >= n ? lines[n - 1] : std::string();
    }

    // Members are built in this order and the order is needed: tools lies under home, the opener
    // is written into tools, and cli takes both the opener's path and the fake's address.
    test::TempHome home;
    fs::path tools = home.root() / "tools";
    fs::path opener;
    testing::AlphaxivFake fake;
    test::CliSession cli;
};

// The browser's page is compared whole, so a wrong title or message fails the test, not just a
// wrong status.
std::string const kAxSignedInPage
    = sign_in_reply_page(alphaxiv::kSignedInTitle, alphaxiv::kSignedInMessage);
AxSignInJson const kAxSignedInAccount = { { "method", "oauth" }, { "name", "Ada Lovelace" },
    { "email", "ada@example.org" }, { "remembered", true }, { "refused", false } };

TEST_F(AlphaxivSignInCli, TheBrowserSignInRegistersAuthorizesExchangesAndKeepsTheAccount)
{
    // A cancel while no sign-in waits is lost; the next sign-in is not affected.
    EXPECT_EQ(cli.ok("alphaxiv_cancel_sign_in"), nullptr);
    // One request covers the whole path: register, open the browser, wait for the callback,
    // exchange the code and fetch the account. It returns once the background curl has reached the
    // listener, so the records checked below are complete.
    EXPECT_EQ(cli.ok("alphaxiv_sign_in"), kAxSignedInAccount);

    // The authorization request, its members in order.
    auto const queries = fake.authorize_queries();
    ASSERT_EQ(queries.size(), 1u);
    std::vector<std::string> names;
    for (auto const& [name, value] : form_pairs(queries[0]))
        names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string> { "response_type", "client_id", "redirect_uri", "scope", "state",
                         "code_challenge", "code_challenge_method", "resource" }));
    // The address is rebuilt from the query the fake received and compared with the opener's log,
    // which shows that the browser was asked once, with exactly this address.
    auto const authorize = fake.base_url() + "/auth/oauth2/authorize?" + queries[0];
    EXPECT_EQ(calls(), (std::vector<std::string> { authorize }));
    auto const redirect = ax_query_value(authorize, "redirect_uri");
    // The port differs between runs, so it is read out of the address and put back. What is really
    // checked is the loopback host, the path and that nothing else is there.
    EXPECT_EQ(redirect, "http://127.0.0.1:" + std::to_string(ax_port_of(redirect)) + "/callback");
    EXPECT_EQ(ax_query_value(authorize, "response_type"), "code");
    EXPECT_EQ(ax_query_value(authorize, "client_id"), "client-1");
    EXPECT_EQ(ax_query_value(authorize, "scope"), "openid profile email offline_access");
    EXPECT_EQ(ax_query_value(authorize, "state").size(), 22u);
    EXPECT_EQ(ax_query_value(authorize, "code_challenge_method"), "S256");
    EXPECT_EQ(ax_query_value(authorize, "resource"), fake.base_url() + "/mcp/v1");

    // The registration for that same address.
    EXPECT_EQ(fake.registrations(), (std::vector<std::string> { alphaxiv::alphaxiv_registration_body(redirect) }));

    // The exchange: the code that came back, the same address and client,
    // a verifier whose S256 is the challenge (the fake checked it too).
    auto const forms = fake.token_forms();
    ASSERT_EQ(forms.size(), 1u);
    // The count is asserted, not just expected, because the lines below index up to the sixth
    // member.
    ASSERT_EQ(forms[0].size(), 6u);
    EXPECT_EQ(forms[0][0], (std::pair<std::string, std::string> { "grant_type", "authorization_code" }));
    EXPECT_EQ(forms[0][1], (std::pair<std::string, std::string> { "code", "code-1" }));
    EXPECT_EQ(forms[0][2], (std::pair<std::string, std::string> { "redirect_uri", redirect }));
    EXPECT_EQ(forms[0][3], (std::pair<std::string, std::string> { "client_id", "client-1" }));
    EXPECT_EQ(forms[0][4].first, "code_verifier");
    EXPECT_EQ(forms[0][4].second.size(), 64u);
    // Hashing the verifier again ties this exchange to the authorization request: only the program
    // that made the challenge can send a verifier that fits it.
    EXPECT_EQ(pkce_challenge(forms[0][4].second), ax_query_value(authorize, "code_challenge"));
    EXPECT_EQ(forms[0][5], (std::pair<std::string, std::string> { "resource", fake.base_url() + "/mcp/v1" }));
    EXPECT_EQ(fake.code_grant_checks(), (std::vector<std::string> { "ok" }));
    EXPECT_EQ(fake.userinfo_bearers(), (std::vector<std::string> { "Bearer at-signed-in" }));
    // The page is fetched through a wait, as curl may still be finishing when the command has
    // already answered.
    EXPECT_EQ(page(1), kAxSignedInPage);

    // The account is the calls' credential now.
    EXPECT_EQ(cli.ok("alphaxiv_account"), kAxSignedInAccount);
    fake.tool_text("get_hot_feed", "hot");
    ASSERT_TRUE(cli.request("alphaxiv_call", { { "call", { { "tool", "get_hot_feed" }, { "args", AxSignInJson::object() } } } })
                    .contains("ok"));
    // The tool call carries the token from the exchange, so the sign-in takes effect in the same
    // session without a restart.
    EXPECT_EQ(fake.mcp_messages().back().authorization, "Bearer at-signed-in");

    // Signing out while alphaXiv does not answer the revocation takes at
    // most its 5 s and forgets the account all the same.
    fake.hold_revoke_requests();
    auto const started = std::chrono::steady_clock::now();
    EXPECT_EQ(cli.ok("alphaxiv_sign_out"), nullptr);
    auto const took = std::chrono::steady_clock::now() - started;
    // Released before the checks, so that the fake's held request does not outlast the
    // measurement.
    fake.release_revoke_requests();
    // The lower bound shows that the program really waited for the revocation, and the upper one
    // that it gave up. Both leave a margin around 5 s for timers and slow machines.
    EXPECT_GE(took, 4500ms);
    EXPECT_LT(took, 7s);
    // One revocation is sent, for rt-signed-in and not for the at-signed-in that the calls
    // carried.
    EXPECT_EQ(fake.revoke_forms(), (std::vector<AxSignInForm> { { { "token", "rt-signed-in" }, { "client_id", "client-1" } } }));
    EXPECT_EQ(cli.ok("alphaxiv_account"), nullptr);
}

TEST_F(AlphaxivSignInCli, EachFailureEndsTheSignInWithItsSentenceAndKeepsWhatWasHeld)
{
    using Answer = testing::AlphaxivFake::OauthAnswer;
    // What the browser shows can differ from what the command answers. The page is sent before the
    // code is exchanged, so a failed exchange still shows the signed-in page while the command
    // reports an error.
    enum class Shown { Nothing, SignedIn, Failure };
    // A row that shows Failure needs a sentence, since the expected page is built from it; a null
    // sentence is for rows that end signed in.
    struct Case {
        char const* what;
        std::function<void()> arrange;
        char const* sentence; // Null: signed in.
        Shown shown;
    };
    std::string const mismatch = "The sign-in reply didn't match this sign-in. Try again.";
    // The first row signs in, so the failures after it have an account to keep. A registration
    // counts by its client_id, not its status, so a 400 with one goes on. The state is checked
    // before the error: the row with a wrong state and access_denied answers the mismatch, not
    // "Sign-in cancelled."
    Case const cases[] = {
        { "a 400 registration with a client id", [&] { fake.script_registration(Answer { 400, R"({"client_id":"c-400"})" }); },
            nullptr, Shown::SignedIn },
        { "a registration error",
            [&] { fake.script_registration(Answer { 400, R"({"error":"invalid_redirect_uri","error_description":"Loopback only"})" }); },
            "alphaXiv: Loopback only", Shown::Nothing },
        { "an empty registration", [&] { fake.script_registration(Answer { 201, "" }); },
            "alphaXiv didn't register the app for sign-in.", Shown::Nothing },
        { "a registration that is not JSON", [&] { fake.script_registration(Answer { 502, "<html>Bad gateway</html>" }); },
            "alphaXiv didn't register the app for sign-in.", Shown::Nothing },
        { "no state", [&] { fake.script_authorize_reply("code={code}"); }, mismatch.c_str(), Shown::Failure },
        { "another state, with an error", [&] { fake.script_authorize_reply("code={code}&state=x{state}&error=access_denied"); },
            mismatch.c_str(), Shown::Failure },
        { "access denied", [&] { fake.script_authorize_reply("state={state}&error=access_denied"); }, "Sign-in cancelled.",
            Shown::Failure },
        { "another error", [&] { fake.script_authorize_reply("state={state}&error=server_error"); },
            "alphaXiv: server_error", Shown::Failure },
        { "an error with a description",
            [&] { fake.script_authorize_reply("error=server_error&error_description=Try+again+later&state={state}"); },
            "alphaXiv: Try again later", Shown::Failure },
        { "an empty code", [&] { fake.script_authorize_reply("state={state}&code="); }, "alphaXiv sent no sign-in code.",
            Shown::Failure },
        { "the code given twice", [&] { fake.script_authorize_reply("code=stale&code={code}&state={state}"); }, nullptr,
            Shown::SignedIn },
        { "tokens that do not read", [&] { fake.queue_token_answer({ 200, R"({"token_type":"Bearer"})" }); },
            "alphaXiv sent an unexpected sign-in reply.", Shown::SignedIn },
        { "a refused exchange", [&] { fake.queue_token_answer({ 400, R"({"error":"invalid_grant"})" }); },
            "alphaXiv: invalid_grant", Shown::SignedIn },
        { "a refusal that is not JSON", [&] { fake.queue_token_answer({ 400, "Bad request" }); },
            "alphaXiv didn't finish the sign-in.", Shown::SignedIn },
    };
    // Both counters run over the whole table, because the opener's log and the fake's forms are
    // never emptied between rows: n counts browser openings, exchanges counts token requests.
    std::size_t n = 0;
    std::size_t exchanges = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // Both scripts return to their defaults before each row, otherwise the answer arranged for
        // one row would also decide the next.
        fake.script_registration(std::nullopt);
        fake.script_authorize_reply("code={code}&state={state}");
        c.arrange();
        // Read before the attempt, so that a failed sign-in can be compared with what was there,
        // be it an account or null.
        auto const held = cli.ok("alphaxiv_account");
        auto const answer = cli.request("alphaxiv_sign_in", AxSignInJson::object(), 60s);
        if (!c.sentence) {
            EXPECT_EQ(answer.value("ok", AxSignInJson()), kAxSignedInAccount) << answer.dump();
        } else {
            EXPECT_EQ(answer.value("error", ""), c.sentence) << answer.dump();
            EXPECT_EQ(cli.ok("alphaxiv_account"), held);
        }
        if (c.shown != Shown::Nothing) {
            ++n;
            // On a failed callback the browser shows the same sentence that the command answers as
            // its error.
            EXPECT_EQ(page(n), c.shown == Shown::SignedIn ? kAxSignedInPage
                                                          : sign_in_reply_page(alphaxiv::kSignInFailedTitle, c.sentence));
        }
        // A failed registration must leave this count unchanged, as no browser is opened without a
        // client id.
        EXPECT_EQ(calls().size(), n);
        if (c.shown == Shown::SignedIn)
            ++exchanges;
        // A token request is made in just those rows whose page says signed in; a callback that
        // was turned down never leads to one.
        EXPECT_EQ(fake.token_forms().size(), exchanges);
    }
    auto const checks = fake.code_grant_checks();
    // Each exchange passed the fake's check, those with a scripted error included. This also
    // settles the row with two codes: the later one was sent, as "stale" would not have matched.
    EXPECT_EQ(checks, std::vector<std::string>(exchanges, "ok"));

    // A browser that cannot be opened ends the sign-in before any wait.
    test::write_text(tools / "status", "3");
    // The opener now exits with 3. Only the start of the message is compared, which leaves the
    // details after the colon open.
    EXPECT_TRUE(cli.error("alphaxiv_sign_in", AxSignInJson::object()).starts_with("Couldn't open the browser: "));
}

TEST_F(AlphaxivSignInCli, OnlyTheCallbackEndsTheWaitAndASilentConnectionIsClosedAfterFiveSeconds)
{
    // The opener logs the address and opens nothing, so the test can play the browser with
    // requests curl would not send.
    test::write_text(tools / "silent", "");
    // Sent without waiting for the answer, because the sign-in stays open until the callback
    // below; the id collects the answer at the end.
    auto const id = cli.send("alphaxiv_sign_in", AxSignInJson::object());
    auto const authorize = opened(1);
    auto const port = ax_port_of(ax_query_value(authorize, "redirect_uri"));
    auto const state = ax_query_value(authorize, "state");
    ASSERT_GT(port, 0);

    // Each request carries the right state, so only its method or path can be the reason for the
    // 404. The last one shows that the path must match whole and not just begin with /callback.
    for (auto const* request : { "POST /callback?code=c&state=STATE HTTP/1.1\r\nHost: x\r\n\r\n",
             "GET /other?code=c&state=STATE HTTP/1.1\r\n\r\n", "GET /callbackx?state=STATE HTTP/1.1\r\n\r\n" }) {
        SCOPED_TRACE(request);
        std::string text = request;
        // Each text must contain STATE, as replacing at a position that was not found throws.
        text.replace(text.find("STATE"), 5, state);
        AxBrowserSocket browser(port);
        ASSERT_TRUE(browser.connected);
        browser.send(text);
        EXPECT_EQ(browser.read_all(), kAxSignIn404);
    }

    // A connection that sends nothing is closed unanswered after 5 s, and
    // the wait goes on: the browser's request that follows, its line split
    // over two segments, is served.
    {
        AxBrowserSocket silent(port);
        ASSERT_TRUE(silent.connected);
        auto const since = std::chrono::steady_clock::now();
        // An empty result alone would not prove much, since the socket's own 15 s timeout gives
        // the same. The upper bound of 8 s shows that the listener closed the connection.
        EXPECT_EQ(silent.read_all(), "");
        auto const silent_for = std::chrono::steady_clock::now() - since;
        EXPECT_GE(silent_for, 4500ms);
        EXPECT_LT(silent_for, 8s);
    }
    // The fake is asked directly, without following the redirect, so its Location supplies a code
    // and state that belong to this sign-in.
    auto const redirected = test::http_request("GET", authorize);
    ASSERT_EQ(redirected.status, 302) << redirected.error;
    auto const location = redirected.header("location");
    // A request line takes the path and query only, so the scheme, host and port are cut off.
    auto const target = location.substr(location.find("/callback"));
    {
        AxBrowserSocket browser(port);
        ASSERT_TRUE(browser.connected);
        // The first part ends inside the path: "GET /callb" is sent, and "ack?" with the rest
        // follows. The listener has to collect the line before it judges it.
        browser.send("GET " + target.substr(0, 6));
        // Without the pause the two writes could arrive together and the split would not be
        // tested.
        std::this_thread::sleep_for(200ms);
        browser.send(target.substr(6) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        auto const reply = browser.read_all();
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
        EXPECT_TRUE(reply.ends_with("\r\n\r\n" + kAxSignedInPage)) << reply;
    }
    EXPECT_EQ(cli.answer(id, 30s).value("ok", AxSignInJson()), kAxSignedInAccount);
}

TEST_F(AlphaxivSignInCli, ACrowdOnTheListenerDoesNotDelayTheBrowsersReply)
{
    test::write_text(tools / "silent", "");
    auto const id = cli.send("alphaxiv_sign_in", AxSignInJson::object());
    auto const authorize = opened(1);
    auto const port = ax_port_of(ax_query_value(authorize, "redirect_uri"));
    ASSERT_GT(port, 0);

    // The crowd must be connected before the browser's request is timed, or that request could be
    // served ahead of it and prove nothing.
    test::ClientCrowd crowd(port, "GET /callback?state=", test::Pace::Drip);
    ASSERT_TRUE(crowd.ready()) << crowd.error();
    auto const redirected = test::http_request("GET", authorize);
    ASSERT_EQ(redirected.status, 302) << redirected.error;
    test::HttpReply reply;
    // Only the callback request is timed; fetching the redirect from the fake happens before and
    // does not count.
    auto const took
        = test::time_taken([&] { reply = test::http_request("GET", redirected.header("location"), {}, nullptr, 5000); });
    EXPECT_EQ(reply.status, 200) << reply.error;
    EXPECT_EQ(reply.body, kAxSignedInPage);
    // A listener that waited on any of the crowd would answer no sooner.
    EXPECT_LT(took, kSignInConnectionLimit);
    EXPECT_EQ(cli.answer(id, 30s).value("ok", AxSignInJson()), kAxSignedInAccount);
}

TEST_F(AlphaxivSignInCli, ACancelEndsAWaitingSignInAtOnce)
{
    test::write_text(tools / "silent", "");
    auto const id = cli.send("alphaxiv_sign_in", AxSignInJson::object());
    auto const port = ax_port_of(ax_query_value(opened(1), "redirect_uri"));
    {
        // A 404 proves the wait has begun: the listener serves only then.
        AxBrowserSocket browser(port);
        browser.send("GET / HTTP/1.1\r\n\r\n");
        ASSERT_EQ(browser.read_all(), kAxSignIn404);
    }
    auto const started = std::chrono::steady_clock::now();
    // The cancel goes through the same session while the sign-in is still unanswered, so it must
    // be handled beside the waiting command and not after it.
    EXPECT_EQ(cli.ok("alphaxiv_cancel_sign_in"), nullptr);
    // This is the same sentence as when access is denied in the browser, so the front end sees one
    // outcome for both.
    EXPECT_EQ(cli.answer(id, 10s).value("error", ""), "Sign-in cancelled.");
    // The time covers both answers, the cancel's and the sign-in's.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_FALSE(AxBrowserSocket(port).connected) << "the listener is closed with the wait";
    EXPECT_EQ(cli.ok("alphaxiv_account"), nullptr);
    // With no callback there was no code, so nothing may have been exchanged.
    EXPECT_TRUE(fake.token_forms().empty());
}

// The ten minutes run on the program's clock, here a manual one.
class AlphaxivSignInClock : public test::CommandFixture {
protected:
    AlphaxivSignInClock()
    {
        auto services = test::make_test_services(runtime, store);
        // The clock and the service address are set before bind, so the commands are bound to the
        // manual clock and the fake from the start.
        services.clock = clock;
        services.service_urls->set(net::Service::AlphaXiv, fake.base_url());
        bind(services);
    }

    // Shared with the program's services, so advancing it here moves the time the waiting sign-in
    // sees.
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::shared_ptr<platform::MemoryCredentialStore> store = std::make_shared<platform::MemoryCredentialStore>();
    testing::AlphaxivFake fake;
};

TEST_F(AlphaxivSignInClock, TenMinutesWithoutACallbackEndTheSignIn)
{
    // The sign-in runs on while the test goes ahead; result is checked later with waits in real
    // time.
    auto result = app.invoke("main", "alphaxiv_sign_in", Json::object());
    ASSERT_TRUE(ax_sign_in_wait_until([this] { return !opener_calls().empty(); }, 20s));
    // The recorded call starts with the opener's name and action, which are cut off to leave the
    // address.
    auto const authorize = opener_calls().front().substr(std::string("opener open_url ").size());
    auto const port = ax_port_of(ax_query_value(authorize, "redirect_uri"));
    {
        AxBrowserSocket browser(port);
        browser.send("GET /favicon.ico HTTP/1.1\r\n\r\n");
        // The reply proves that the wait has begun before the clock is moved. Had the clock moved
        // earlier, the ten minutes might start from the later time and 600 s would not end them.
        // It also shows that a stray request does not end the sign-in.
        ASSERT_EQ(browser.read_all(), kAxSignIn404);
    }
    clock->advance(std::chrono::seconds(599));
    // At 599 s the sign-in must still be open; the 200 ms of real time give a wait that ended too
    // early the chance to show itself.
    EXPECT_FALSE(result.wait_for(200ms));
    // This second makes 600, so the limit takes effect when ten minutes are reached and not only
    // after them.
    clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(result.wait_for(10s));
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.value(), Json("The sign-in took too long. Try again."));
    EXPECT_EQ(call("alphaxiv_account", "{}"), answer(Json(nullptr)));
}

} // namespace
} // namespace quorval
