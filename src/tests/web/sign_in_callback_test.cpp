// The sign-in reply listener as the browser meets it: real loopback
// connections, the exact bytes answered, requests that are not the reply,
// a request line that comes in pieces, and a connection that never speaks.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "commands/web/account_sign_in.h"
#include "server/sign_in_callback.h"
#include "tests/support/client_crowd.h"
#include "tests/support/loopback_socket.h"

namespace quorval {
namespace {

using namespace std::chrono_literals;

// Starts a listener on a loopback port, plays the browser with raw sockets, and compares both the
// bytes answered and the result the waiting side ends with. An attempt waits on its own thread
// while the test sends to its port; finish() then joins that thread and hands over the result. A
// wrong path or method leaves the attempt waiting, while a complete GET for the callback path ends
// it, with a code or a failure. The state below ties a reply to its attempt. The remaining tests
// check the page, the request line and the sign-in link without a socket.
constexpr char const* kExpectedState = "st4te-Of_this-attempt1";

// A client socket to the listener; -1 when the connection is refused.
int sign_in_connect(std::uint16_t port) { return test::connect_loopback(port); }

// MSG_NOSIGNAL turns a write to a closed connection into an error the assertion can report, where
// SIGPIPE would end the whole test program. The assertion leaves only this helper; the caller goes
// on.
void sign_in_send(int fd, std::string const& bytes) { ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }

// Everything the listener sends until it closes its side (at most 10 s).
std::string sign_in_read_all(int fd) { return test::read_until_closed(fd, 10s).bytes; }

std::string sign_in_exchange(std::uint16_t port, std::string const& request)
{
    int const fd = sign_in_connect(port);
    EXPECT_GE(fd, 0);
    if (fd < 0)
        return {};
    sign_in_send(fd, request);
    auto answer = sign_in_read_all(fd);
    ::close(fd);
    return answer;
}

// The whole answer is compared, so header order and spelling matter. With an empty body the
// headers stay and the length is 0.
std::string sign_in_expected_bytes(std::string_view status, std::string const& body)
{
    return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
        + std::to_string(body.size()) + "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n" + body;
}

// One attempt on a fresh listener, waited for on a thread the test owns.
class SignInAttempt {
public:
    // Binds before the thread starts, so port is readable as soon as the constructor is done. The
    // thread reaches the listener and cancel through this object, which therefore has to stay in
    // place until the thread is joined.
    explicit SignInAttempt(std::chrono::steady_clock::duration limit = 20s)
    {
        auto bound = SignInCallbackListener::bind();
        EXPECT_TRUE(bound.has_value()) << bound.error();
        m_listener.emplace(std::move(*bound));
        port = m_listener->port();
        m_thread = std::thread([this, limit] {
            m_result = wait_for_sign_in_reply(
                *m_listener, kExpectedState, account_sign_in_texts(), *rt::system_clock(), limit, cancel);
        });
    }
    // A std::thread destroyed while joinable ends the program, so a test that returns early still
    // waits here.
    ~SignInAttempt() { finish(); }

    // Joining first is what makes m_result readable without a lock, since the thread writes it.
    // Later calls skip the join and give the same result again.
    Result<std::string> const& finish()
    {
        if (m_thread.joinable())
            m_thread.join();
        return m_result;
    }

    std::uint16_t port = 0;
    WakeAllSignal cancel;

private:
    std::optional<SignInCallbackListener> m_listener;
    Result<std::string> m_result;
    std::thread m_thread;
};

TEST(SignInReplyPage, IsOneLineWithTheTextsEscaped)
{
    // An ampersand is escaped even where it already begins an entity, so the reader sees the text
    // as it was given. Quotes stay bare, which works because the texts stand between tags and not
    // in an attribute.
    EXPECT_EQ(sign_in_reply_page("A & <b>", "x > \"y\" 'z' &amp;"),
        "<!doctype html><meta charset=utf-8><meta name=viewport content=\"width=device-width\"><title>A &amp; "
        "&lt;b&gt;</title><style>body{font:15px/1.5 -apple-system,system-ui,sans-serif;max-width:28rem;margin:18vh "
        "auto;padding:0 1rem;color:#222}@media(prefers-color-scheme:dark){body{background:#161616;color:#ddd}}"
        "h1{font-size:1.2rem}</style><h1>A &amp; &lt;b&gt;</h1><p>x &gt; \"y\" 'z' &amp;amp;</p>");
}

TEST(SignInRequestTarget, IsTheSecondWordOfAGetLine)
{
    struct Case {
        std::string_view head;
        std::string_view want;
    };
    // Blanks and tabs in any number part the words, and the version may be missing. The search
    // stops at the end of the first line, so a path on the second is not taken, and the method
    // counts only in capitals.
    Case const cases[] = {
        { "GET /callback?code=1 HTTP/1.1\r\nHost: x\r\n\r\n", "/callback?code=1" },
        { "GET\t /a  HTTP/1.1", "/a" },
        { "GET /only", "/only" },
        { "GET\r\n/callback HTTP/1.1\r\n", "" },
        { "get /callback HTTP/1.1\r\n", "" },
        { "POST /callback HTTP/1.1\r\n", "" },
        { "GET", "" },
        { "", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.head);
        EXPECT_EQ(sign_in_request_target(c.head), c.want);
    }
}

TEST(SignInCallbackListener, ReplyTableAndRequestsThatAreNotTheReply)
{
    auto const texts = account_sign_in_texts();
    struct Case {
        char const* name;
        std::string request;
        std::optional<std::string> code; // Else the failure below.
        std::string failure;
    };
    std::string const state = std::string("state=") + kExpectedState;
    // The rows pin down the order of the checks: state first, so a foreign state hides
    // access_denied; then error, so access_denied wins over code=c; then the code. In the second
    // row %2B gives a plus and a bare + gives a blank, so a%2Bb+c is read as "a+b c".
    Case const cases[] = {
        { "a code", "GET /callback?" + state + "&code=c0de HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "c0de", "" },
        { "escaped and literal plus", "GET /callback?code=a%2Bb+c&" + state + " HTTP/1.1\r\n\r\n", "a+b c", "" },
        { "the last code counts", "GET /callback?code=one&" + state + "&code=two HTTP/1.1\r\n\r\n", "two", "" },
        { "invalid UTF-8 is replaced", "GET /callback?code=%FFx&" + state + " HTTP/1.1\r\n\r\n", "\xEF\xBF\xBDx", "" },
        { "no state", "GET /callback?code=c0de HTTP/1.1\r\n\r\n", std::nullopt,
            "The sign-in reply didn't match this sign-in. Try again." },
        { "another state, even with an error", "GET /callback?state=other&error=access_denied HTTP/1.1\r\n\r\n",
            std::nullopt, "The sign-in reply didn't match this sign-in. Try again." },
        { "state named in another case", "GET /callback?State=" + std::string(kExpectedState) + "&code=x HTTP/1.1\r\n\r\n",
            std::nullopt, "The sign-in reply didn't match this sign-in. Try again." },
        { "access denied", "GET /callback?" + state + "&error=access_denied&code=c HTTP/1.1\r\n\r\n", std::nullopt,
            "Sign-in cancelled." },
        { "another error", "GET /callback?error=server_error&" + state + " HTTP/1.1\r\n\r\n", std::nullopt,
            "The sign-in didn't finish (server_error)." },
        { "empty code", "GET /callback?" + state + "&code= HTTP/1.1\r\n\r\n", std::nullopt,
            "The website sent no sign-in code." },
        { "no code", "GET /callback?" + state + " HTTP/1.1\r\n\r\n", std::nullopt, "The website sent no sign-in code." },
    };
    std::string const not_found = sign_in_expected_bytes("404 Not Found", "");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        SignInAttempt attempt;
        // A browser's idle pre-connection, open the whole time, holds up nothing.
        int const idle = sign_in_connect(attempt.port);
        ASSERT_GE(idle, 0);
        auto const asked = std::chrono::steady_clock::now();
        EXPECT_EQ(sign_in_exchange(attempt.port, "GET /favicon.ico HTTP/1.1\r\n\r\n"), not_found);
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s); // Not behind the idle connection's 5 s.
        // State and code are right here and in the next request, so the method and the path alone
        // have to keep them from ending the attempt.
        EXPECT_EQ(sign_in_exchange(attempt.port, "POST /callback?" + state + "&code=c0de HTTP/1.1\r\n\r\n"), not_found);
        EXPECT_EQ(sign_in_exchange(attempt.port, "GET /callbackx?" + state + "&code=c0de HTTP/1.1\r\n\r\n"), not_found);

        // The request line may come in more than one piece.
        int const fd = sign_in_connect(attempt.port);
        ASSERT_GE(fd, 0);
        // Nine characters are "GET /call", so the cut falls inside the path. The pause gives the
        // listener time to read the first piece by itself; without it both could arrive together.
        sign_in_send(fd, c.request.substr(0, 9));
        std::this_thread::sleep_for(20ms);
        sign_in_send(fd, c.request.substr(9));
        // The browser gets 200 and a page in either case; a failure shows only in the text, which
        // is also the error the attempt ends with.
        auto const body = c.code ? sign_in_reply_page(texts.signed_in_title, texts.signed_in_message)
                                 : sign_in_reply_page(texts.failed_title, c.failure);
        EXPECT_EQ(sign_in_read_all(fd), sign_in_expected_bytes("200 OK", body));
        ::close(fd);

        auto const& result = attempt.finish();
        if (c.code) {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(*result, *c.code);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), c.failure);
        }
        // The listener is closed once the attempt is over.
        EXPECT_EQ(sign_in_read_all(idle), "");
        ::close(idle);
        EXPECT_EQ(sign_in_connect(attempt.port), -1);
    }
}

TEST(SignInCallbackListener, ASilentConnectionIsDroppedAndTheAttemptGoesOn)
{
    SignInAttempt attempt;
    int const silent = sign_in_connect(attempt.port);
    ASSERT_GE(silent, 0);
    sign_in_send(silent, "GET /callback?state=");
    auto const started = std::chrono::steady_clock::now();
    EXPECT_EQ(sign_in_read_all(silent), "");
    auto const waited = std::chrono::steady_clock::now() - started;
    // The upper bound lies under the 10 s after which the reader gives up, so passing means that
    // the listener closed the connection. The empty answer alone would not tell the two apart.
    EXPECT_GE(waited, 4500ms);
    EXPECT_LT(waited, 9s);
    ::close(silent);
    auto const reply = sign_in_exchange(
        attempt.port, std::string("GET /callback?code=late&state=") + kExpectedState + " HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    ASSERT_TRUE(attempt.finish().has_value());
    EXPECT_EQ(*attempt.finish(), "late");
}

TEST(SignInCallbackListener, ACrowdOfSilentOrSlowConnectionsDoesNotDelayTheReply)
{
    struct Case {
        char const* name;
        char const* opening;
        test::Pace pace;
    };
    Case const cases[] = {
        { "connected, nothing sent", "", test::Pace::Silent },
        { "a request line a byte at a time", "GET /callback?state=", test::Pace::Drip },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        SignInAttempt attempt;
        test::ClientCrowd crowd(attempt.port, c.opening, c.pace);
        // The crowd has to be in place before the clock starts, or the reply might be timed
        // without it.
        ASSERT_TRUE(crowd.ready()) << crowd.error();
        std::string reply;
        auto const took = test::time_taken([&] {
            reply = sign_in_exchange(
                attempt.port, std::string("GET /callback?code=c0de&state=") + kExpectedState + " HTTP/1.1\r\n\r\n");
        });
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
        // A listener that waited on any of the crowd would answer no sooner.
        EXPECT_LT(took, kSignInConnectionLimit);
        ASSERT_TRUE(attempt.finish().has_value()) << attempt.finish().error();
        EXPECT_EQ(*attempt.finish(), "c0de");
    }
}

TEST(SignInCallbackListener, ACancelEndsTheWaitAndOneWithNobodyWaitingIsLost)
{
    {
        SignInAttempt attempt(300ms);
        EXPECT_EQ(attempt.finish(), Result<std::string>(std::unexpected("The sign-in took too long. Try again.")));
        EXPECT_EQ(sign_in_connect(attempt.port), -1);
    }
    WakeAllSignal unused;
    unused.notify_all();
    // With 30 s to wait, an end within 2 s can't be the time limit; it has to be the cancel.
    SignInAttempt attempt(30s);
    // The waiter subscribes soon after the thread starts; until then a
    // notification is lost, so it is repeated.
    std::atomic<bool> over { false };
    // Gives up after 200 rounds of 10 ms, about 2 s. From here to join() only EXPECT is used: an
    // ASSERT that returned early would destroy a joinable thread and end the program.
    std::thread cancelling([&attempt, &over] {
        for (int i = 0; i < 200 && !over; ++i) {
            attempt.cancel.notify_all();
            std::this_thread::sleep_for(10ms);
        }
    });
    auto const started = std::chrono::steady_clock::now();
    auto const result = attempt.finish();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    over = true;
    cancelling.join();
    EXPECT_EQ(result, Result<std::string>(std::unexpected("Sign-in cancelled.")));
    EXPECT_EQ(sign_in_connect(attempt.port), -1);
}

TEST(BuildSignInUrl, TrailingSlashesAndRefusedSites)
{
    PkcePair const pair { "verifier", "chal-lenge_", "st4te" };
    // Only the challenge and the state of the pair go into the link; the verifier is left out. The
    // redirect's : and / are escaped, so it stays one value.
    auto const want = "https://site.example/base/app/sign-in?redirect_uri=http%3A%2F%2F127.0.0.1%3A4242%2Fcallback"
                      "&state=st4te&code_challenge=chal-lenge_&code_challenge_method=S256";
    for (auto const* site : { "https://site.example/base/", "https://site.example/base///" }) {
        SCOPED_TRACE(site);
        EXPECT_EQ(build_sign_in_url(site, "http://127.0.0.1:4242/callback", pair), want);
    }
    struct Case {
        char const* site;
        char const* want;
    };
    Case const refused[] = {
        { "site.example", "The Quorval server address isn't a valid URL." },
        { "", "The Quorval server address isn't a valid URL." },
        { "ftp://site.example", "The Quorval server address isn't a web address." },
        { "http://site.example", "The Quorval server address must use https (plain http only on this computer)." },
        { "http://192.168.1.2:8080", "The Quorval server address must use https (plain http only on this computer)." },
    };
    for (auto const& c : refused) {
        SCOPED_TRACE(c.site);
        EXPECT_EQ(build_sign_in_url(c.site, "http://127.0.0.1:1/callback", pair), Result<std::string>(std::unexpected(c.want)));
    }
    EXPECT_TRUE(build_sign_in_url("http://localhost:3000", "r", pair).has_value());
}

} // namespace
} // namespace quorval
