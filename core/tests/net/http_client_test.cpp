/*
 * Exercises HttpClient over loopback connections: user agent, statuses, time limits, redirects,
 * decoding, body caps, cancellation and multipart forms. A typical test sets up a route, sends a
 * request, checks the result for a value or an error kind, and then reads the server's recorded
 * requests to see what really went over the wire. Two small socket servers supply behaviour the
 * fake server is not used for: closing a connection without an answer, and staying silent. Where
 * time matters, server delays and client limits are kept well apart, so that only the limit under
 * test explains the outcome.
 */
#include <gtest/gtest.h>

#include "net/http_client.h"
#include "net/service_urls.h"
#include "support/fake_http_server.h"
#include "support/gzip_maker.h"
#include "support/loopback_listener.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <mutex>
#include <algorithm>
#include <vector>

using namespace quorval::net;
using quorval::testing::FakeHttpServer;
using quorval::testing::http_fixture;
using namespace std::chrono_literals;

namespace {

// The 5 second default keeps a hanging request from blocking the whole run. Each call builds a
// client of its own, so a test that needs two requests on one client has to hold on to the
// returned object.
HttpClient test_client(std::chrono::milliseconds timeout = 5s)
{
    HttpClientOptions options;
    options.timeout = timeout;
    return HttpClient(options);
}

TEST(HttpClientUserAgent, DefaultOptionsSendTheProgramsUserAgent)
{
    FakeHttpServer server;
    server.serve("/ping", "pong", "text/plain");

    HttpClient const client;
    auto const response = client.get(server.url("/ping"));

    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->body, "pong");
    // An ASSERT, because the next line indexes the list. It also shows that one get leads to
    // exactly one request.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("User-Agent"), "orvantis/1.0 (+https://orvantis.app)");
    EXPECT_EQ(client.timeout(), 60s);
}

TEST(HttpClientUserAgent, ContactClientCarriesTheTrimmedEmail)
{
    FakeHttpServer server;
    server.serve("/ping", "pong", "text/plain");

    // Two leading spaces and a trailing tab surround the address; neither may reach the header.
    // The limit passed here replaces the 60 second default.
    auto const client = shared_http_client("  someone@example.org\t", 30s);
    ASSERT_TRUE(client.get(server.url("/ping")).has_value());

    EXPECT_EQ(server.requests().at(0).header("User-Agent"), "orvantis/1.0 (mailto:someone@example.org)");
    EXPECT_EQ(client.timeout(), 30s);
}

TEST(HttpClientUserAgent, BlankOrMissingEmailGivesTheDefaultUserAgent)
{
    struct Case {
        std::optional<std::string_view> email;
        std::string_view want;
    };
    // A value made of nothing but spaces trims to nothing and then counts as missing. The last row
    // has an em space in front and a plain space behind, and only the address between them is
    // used.
    Case const cases[] = {
        { std::nullopt, kDefaultUserAgent },
        { "", kDefaultUserAgent },
        { "   ", kDefaultUserAgent },
        { "\u00a0\u3000", kDefaultUserAgent }, // Unicode spaces are trimmed too.
        { "\u2003a@b.org ", "orvantis/1.0 (mailto:a@b.org)" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.email.value_or("<none>"));
        EXPECT_EQ(contact_user_agent(c.email), c.want);
    }
}

TEST(HttpClientIdentity, EachContactClientIsNewAndCopiesShareOne)
{
    auto const client = shared_http_client("a@b.org", 30s);
    auto const copy = client;
    EXPECT_TRUE(copy == client);
    // Equality means the same underlying client, not equal settings: the same email and limit
    // passed again give a client that compares unequal.
    EXPECT_FALSE(shared_http_client("a@b.org", 30s) == client);
}

TEST(HttpClientStatus, NonSuccessStatusesAreAnswersNotErrors)
{
    FakeHttpServer server;
    for (int status : { 200, 204, 301, 404, 429, 500 }) {
        // The status is captured by value, since the handler runs long after the loop variable is
        // gone.
        server.route("GET", "/status/" + std::to_string(status), [status](auto const&, httplib::Response& response) {
            response.status = status;
            // A 204 answer has no body by definition, so its route sets none and the check below
            // expects an empty one.
            if (status != 204)
                response.set_content("status " + std::to_string(status), "text/plain");
        });
    }
    struct Case {
        int status;
        bool success;
    };
    // Success means the 2xx range here: 204 counts, while the 301 does not, although it arrives as
    // a normal answer.
    Case const cases[] = { { 200, true }, { 204, true }, { 301, false }, { 404, false }, { 429, false }, { 500, false } };
    auto const client = test_client();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.status);
        HttpRequest request;
        request.url = server.url("/status/" + std::to_string(c.status));
        // Makes the client hand back a redirect status as the answer instead of treating it as a
        // hop.
        request.redirects = FollowRedirects::No;
        auto const response = client.send(request);
        ASSERT_TRUE(response.has_value()) << response.error().message;
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(response->is_success(), c.success);
        EXPECT_EQ(response->body, c.status == 204 ? "" : "status " + std::to_string(c.status));
    }
}

TEST(HttpClientTimeout, RequestOverItsLimitFailsWithTimeout)
{
    FakeHttpServer server;
    server.route("GET", "/slow", [](auto const&, httplib::Response& response) {
        std::this_thread::sleep_for(700ms);
        response.set_content("late", "text/plain");
    });

    auto const started = std::chrono::steady_clock::now();
    auto const response = test_client(150ms).get(server.url("/slow"));
    auto const took = std::chrono::steady_clock::now() - started;

    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, HttpErrorKind::Timeout);
    EXPECT_TRUE(response.error().is_timeout());
    // The bound is under the server's 700 ms delay, so a client that waited for the answer and
    // only then reported a timeout would fail here.
    EXPECT_LT(took, 650ms);
}

// A limit that runs out after the final answer's head keeps that status on
// the error; one that runs out before it, or on a redirect's head, does not.
TEST(HttpClientTimeout, ABodyCutShortKeepsTheFinalStatusOnTheError)
{
    FakeHttpServer server;
    server.route("GET", "/cut", [](auto const&, httplib::Response& response) {
        response.status = 206;
        // The first call sends 4 bytes at offset 0, which gets the head and a piece out. The
        // second, at offset 4, sleeps past the client's 250 ms limit in the middle of the body.
        response.set_chunked_content_provider("text/plain", [](std::size_t offset, httplib::DataSink& sink) {
            if (offset > 0) {
                std::this_thread::sleep_for(700ms);
                sink.done();
                return true;
            }
            sink.write("part", 4);
            return true;
        });
    });
    // The 302 comes first in this chain, so an error that kept the first status seen would report
    // 302 instead of 206.
    server.route("GET", "/to-cut", [](auto const&, httplib::Response& response) { response.set_redirect("/cut", 302); });
    server.route("GET", "/late", [](auto const&, httplib::Response& response) {
        std::this_thread::sleep_for(700ms);
        response.set_content("late", "text/plain");
    });
    struct Case {
        char const* path;
        std::optional<int> status;
    };
    // Neither "/cut" nor "/to-cut" finishes within 250 ms, but both deliver the final head.
    // "/late" sends nothing for 700 ms, so there is no status to keep.
    Case const cases[] = { { "/cut", 206 }, { "/to-cut", 206 }, { "/late", std::nullopt } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        auto const response = test_client(250ms).get(server.url(c.path));
        ASSERT_FALSE(response.has_value());
        EXPECT_EQ(response.error().kind, HttpErrorKind::Timeout);
        EXPECT_EQ(response.error().status, c.status);
    }
}

TEST(HttpClientTimeout, RequestLimitOverridesTheClients)
{
    FakeHttpServer server;
    server.route("GET", "/slow", [](auto const&, httplib::Response& response) {
        std::this_thread::sleep_for(300ms);
        response.set_content("late", "text/plain");
    });
    HttpRequest request;
    request.url = server.url("/slow");
    // The answer takes 300 ms: too long for the client's 50 ms, well inside these 5 seconds.
    // Success therefore proves that the request's own limit was the one applied.
    request.timeout = 5s;

    auto const response = test_client(50ms).send(request);

    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->body, "late");
}

// A limit of zero is no limit, not an instant one; the connect limit stays.
TEST(HttpClientTimeout, ZeroLimitLetsAnAnswerTakeItsTime)
{
    FakeHttpServer server;
    server.route("GET", "/slow", [](auto const&, httplib::Response& response) {
        std::this_thread::sleep_for(1200ms);
        response.set_content("late", "text/plain");
    });
    // Zero is tried in both places. When it is set on the request, the client has a 50 ms limit,
    // so the 1200 ms answer gets through only if zero overrides that limit and is not read as
    // "unset".
    for (bool per_request : { false, true }) {
        SCOPED_TRACE(per_request);
        HttpRequest request;
        request.url = server.url("/slow");
        if (per_request)
            request.timeout = kNoHttpTimeout;
        auto const response = test_client(per_request ? 50ms : kNoHttpTimeout).send(request);
        ASSERT_TRUE(response.has_value()) << response.error().message;
        EXPECT_EQ(response->body, "late");
    }
}

TEST(HttpClientRedirects, FollowsHttpRedirectsAndKeepsTheLastAnswersHeaders)
{
    FakeHttpServer server;
    server.route("GET", "/old", [](auto const&, httplib::Response& response) {
        // Set on the redirect alone, to show below that headers of an earlier hop do not mix with
        // those of the final answer.
        response.set_header("X-Hop", "first");
        response.set_redirect("/new", 302);
    });
    server.route("GET", "/new", [](auto const&, httplib::Response& response) {
        response.set_header("X-Final", "yes");
        response.set_content("arrived", "text/plain");
    });

    auto const response = test_client().get(server.url("/old"));

    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "arrived");
    // The response's address is where the chain ended, not the one that was asked for.
    EXPECT_EQ(response->url, server.url("/new"));
    // The route sends "X-Final" and the lookup uses lower case, so header names are matched
    // without regard to case.
    EXPECT_EQ(response->header("x-final"), "yes");
    EXPECT_FALSE(response->header("X-Hop").has_value());
}

// Secrets go to the origin they were written for: a redirect to another
// origin (here another port of the same host) arrives without them, while a
// redirect within the origin keeps them.
TEST(HttpClientRedirects, AuthorizationAndCookieNeverFollowToAnotherOrigin)
{
    // Declared before first, so it outlives the server whose handlers hold a reference to it.
    FakeHttpServer other;
    other.serve("/landing", "elsewhere", "text/plain");
    FakeHttpServer first;
    for (char const* method : { "GET", "POST" }) {
        first.route(method, "/away", [&other](auto const&, httplib::Response& response) {
            response.set_redirect(other.url("/landing"), 302);
        });
    }
    // A path alone is resolved against the current address, so this hop stays within the origin.
    first.route("GET", "/near", [](auto const&, httplib::Response& response) {
        response.set_redirect("/landing", 307);
    });
    first.serve("/landing", "here", "text/plain");

    for (char const* method : { "GET", "POST" }) {
        SCOPED_TRACE(method);
        HttpRequest request;
        request.method = method;
        request.url = first.url("/away");
        request.headers = { { "Authorization", "Bearer s3cret" }, { "Cookie", "session=s3cret" } };
        auto const away = test_client().send(request);
        ASSERT_TRUE(away.has_value()) << away.error().message;
        EXPECT_EQ(away->body, "elsewhere");
        auto const seen = other.requests();
        ASSERT_FALSE(seen.empty());
        // The last entry is the one to check, because by the second round the list also holds the
        // request from the GET round.
        EXPECT_EQ(seen.back().header("Authorization"), "");
        EXPECT_EQ(seen.back().header("Cookie"), "");
    }

    HttpRequest near;
    near.url = first.url("/near");
    near.headers = { { "Authorization", "Bearer s3cret" }, { "Cookie", "session=s3cret" } };
    auto const kept = test_client().send(near);
    ASSERT_TRUE(kept.has_value()) << kept.error().message;
    EXPECT_EQ(kept->body, "here");
    auto const seen = first.requests();
    ASSERT_FALSE(seen.empty());
    // Confirms that the last request is the one after the redirect. The "/near" request carries
    // the secrets too, so looking at that one would prove nothing.
    EXPECT_EQ(seen.back().path, "/landing");
    EXPECT_EQ(seen.back().header("Authorization"), "Bearer s3cret");
    EXPECT_EQ(seen.back().header("Cookie"), "session=s3cret");
}

// curl strips only the headers it knows as credentials; a key sent as
// x-api-key or api-key must not reach another origin either, so such a
// request stops at that redirect. Within the origin the key goes along.
TEST(HttpClientRedirects, KeyHeadersNeverFollowToAnotherOrigin)
{
    FakeHttpServer other;
    other.serve("/landing", "elsewhere", "text/plain");
    FakeHttpServer first;
    first.route("POST", "/away", [&other](auto const&, httplib::Response& response) {
        // A 307 keeps the method and the body, which is why the landing route inside the origin is
        // set up for POST.
        response.set_redirect(other.url("/landing"), 307);
    });
    first.route("POST", "/near", [](auto const&, httplib::Response& response) {
        response.set_redirect("/landing", 307);
    });
    first.route("POST", "/landing", [](auto const&, httplib::Response& response) {
        response.set_content("here", "text/plain");
    });

    // One name is in lower case and one has capitals, so the check for key headers has to ignore
    // case.
    for (char const* header : { "x-api-key", "Api-Key" }) {
        SCOPED_TRACE(header);
        HttpRequest away;
        away.method = "POST";
        away.url = first.url("/away");
        away.body = "{}";
        away.headers = { { header, "s3cret" } };
        auto const refused = test_client().send(away);
        ASSERT_FALSE(refused.has_value());
        // Error messages tend to end up in logs, so the key's value must not be part of the text.
        EXPECT_EQ(refused.error().message.find("s3cret"), std::string::npos);
        // The list is not cleared between rounds, so it being empty shows that no round reached
        // the other origin, not even without the key.
        EXPECT_TRUE(other.requests().empty());

        // Copying the refused request keeps its header, method and body, so the address is the
        // only difference between the two outcomes.
        HttpRequest near = away;
        near.url = first.url("/near");
        auto const kept = test_client().send(near);
        ASSERT_TRUE(kept.has_value()) << kept.error().message;
        EXPECT_EQ(kept->body, "here");
        auto const seen = first.requests();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().path, "/landing");
        EXPECT_EQ(seen.back().header(header), "s3cret");
    }
}

// The hook sees every request of a chain with the address its connection
// reached, and a refusal stops the chain before anything reaches that
// address. Both servers listen on loopback, so each hop's address is
// 127.0.0.1 and the first one is told to every later hop.
TEST(HttpClientRedirects, ConnectedAddressHookSeesEachHopAndCanStopIt)
{
    FakeHttpServer other;
    other.serve("/landing", "elsewhere", "text/plain");
    FakeHttpServer first;
    first.route("GET", "/away", [&other](auto const&, httplib::Response& response) {
        response.set_redirect(other.url("/landing"), 302);
    });

    std::vector<ConnectedAddress> seen;
    HttpRequest request;
    request.url = first.url("/away");
    // Returning std::nullopt lets the hop go on; returning a string refuses it, and that string
    // becomes the error's message.
    request.on_connected = [&seen](ConnectedAddress const& address) -> std::optional<std::string> {
        seen.push_back(address);
        return std::nullopt;
    };
    auto const followed = test_client().send(request);
    ASSERT_TRUE(followed.has_value()) << followed.error().message;
    EXPECT_EQ(followed->body, "elsewhere");
    ASSERT_EQ(seen.size(), 2u);
    // Hops count from 0 for the first request, so the one redirect gives hops 0 and 1. The ports
    // differ and show which server each connection reached.
    EXPECT_EQ(seen[0].hop, 0u);
    EXPECT_EQ(seen[0].ip, "127.0.0.1");
    EXPECT_EQ(seen[0].port, first.port());
    EXPECT_EQ(seen[1].hop, 1u);
    EXPECT_EQ(seen[1].port, other.port());
    EXPECT_EQ(seen[1].first_ip, "127.0.0.1");

    // The chain that was followed left a request here, which would make the final check for an
    // empty list fail.
    other.clear_requests();
    request.on_connected = [](ConnectedAddress const& address) -> std::optional<std::string> {
        // Accepts the first server and refuses the next, so the refusal falls on a redirected hop
        // with a connection already made.
        if (address.hop == 0)
            return std::nullopt;
        return "hop to " + address.ip + " refused";
    };
    auto const refused = test_client().send(request);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, HttpErrorKind::Stopped);
    EXPECT_EQ(refused.error().message, "hop to 127.0.0.1 refused");
    EXPECT_TRUE(other.requests().empty());
}

TEST(HttpClientRedirects, RefusesSchemesOtherThanHttpAndHttps)
{
    FakeHttpServer server;
    for (std::string target : { "file:///etc/hostname", "ftp://127.0.0.1/x", "gopher://127.0.0.1/x" }) {
        // The route is named after the text before the colon, so the file target is served at
        // "/to/file". The target is captured by value because the loop's string is gone when the
        // handler runs.
        server.route("GET", "/to/" + target.substr(0, target.find(':')), [target](auto const&, httplib::Response& response) {
            response.set_redirect(target, 302);
        });
    }
    auto const client = test_client();
    // The last entry skips the redirect and asks for a file address directly, so the ban is
    // checked for the first request as well as for hops.
    for (std::string const& url : { server.url("/to/file"), server.url("/to/ftp"), server.url("/to/gopher"), std::string("file:///etc/hostname") }) {
        SCOPED_TRACE(url);
        auto const response = client.get(url);
        ASSERT_FALSE(response.has_value());
        EXPECT_EQ(response.error().kind, HttpErrorKind::UnsupportedProtocol) << response.error().message;
        // The error names the address the caller asked for, not the redirect's target that was
        // refused.
        EXPECT_EQ(response.error().url, url);
    }
}

TEST(HttpClientRedirects, HttpsOnlyRedirectsRefuseAPlainHttpHop)
{
    // The first address may be plain http (the loopback fake is); only where
    // a redirect leads is restricted.
    FakeHttpServer server;
    server.route("GET", "/hop", [&server](auto const&, httplib::Response& response) {
        response.set_redirect(server.url("/plain"), 302);
    });
    server.serve("/plain", "plain", "text/plain");

    HttpRequest request;
    request.url = server.url("/hop");
    request.redirect_schemes = RedirectSchemes::HttpsOnly;
    auto const refused = test_client().send(request);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, HttpErrorKind::UnsupportedProtocol) << refused.error().message;

    // The request still says HttpsOnly, so its success shows that the restriction does not touch
    // the first address.
    request.url = server.url("/plain");
    auto const direct = test_client().send(request);
    ASSERT_TRUE(direct.has_value()) << direct.error().message;
    EXPECT_EQ(direct->body, "plain");
}

TEST(HttpClientRedirects, RedirectLoopStopsAndNotFollowingReturnsTheRedirect)
{
    FakeHttpServer server;
    server.route("GET", "/loop", [](auto const&, httplib::Response& response) { response.set_redirect("/loop", 302); });

    auto const looped = test_client().get(server.url("/loop"));
    ASSERT_FALSE(looped.has_value());
    EXPECT_EQ(looped.error().kind, HttpErrorKind::TooManyRedirects);

    HttpRequest request;
    request.url = server.url("/loop");
    // The same route that loops above now gives one plain 302 answer. Its Location is passed on as
    // the server wrote it, not turned into a full address.
    request.redirects = FollowRedirects::No;
    auto const single = test_client().send(request);
    ASSERT_TRUE(single.has_value()) << single.error().message;
    EXPECT_EQ(single->status, 302);
    EXPECT_EQ(single->header("Location"), "/loop");
}

class HttpClientCompression : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The handler holds its own copy of the compressed bytes, so it does not depend on the
        // fixture's member staying alive or unchanged.
        m_server.route("GET", "/hello.txt", [gzipped = m_gzipped](auto const&, httplib::Response& response) {
            // Sent compressed whatever the request offered, as some servers do.
            response.set_header("Content-Encoding", "gzip");
            response.set_content(gzipped, "application/octet-stream");
        });
    }

    // Both tests send the same request and differ only in the decoding mode, so differences in the
    // outcome come from that mode.
    HttpResult fetch(ContentDecoding decoding)
    {
        HttpRequest request;
        request.url = m_server.url("/hello.txt");
        request.decoding = decoding;
        return test_client().send(request);
    }

    std::string m_gzipped = http_fixture("hello.txt.gz");
    FakeHttpServer m_server;
};

TEST_F(HttpClientCompression, KeepsTheBodyAsSentWhenDecodingIsOff)
{
    auto const response = fetch(ContentDecoding::Off);

    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->body, m_gzipped);
    // With decoding off, the body handed back is exactly the bytes sent, so the announced length
    // is true for it and is passed on.
    EXPECT_EQ(response->content_length, m_gzipped.size());
    // Off also means that compression is not offered to the server; this one compresses
    // regardless.
    EXPECT_TRUE(m_server.requests().at(0).header("Accept-Encoding").empty());
}

TEST_F(HttpClientCompression, DecodesAndDropsTheAnnouncedLengthWhenDecodingIsOn)
{
    auto const response = fetch(ContentDecoding::On);

    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->body, "a body that travelled compressed\n");
    // The announced length counts the compressed bytes, so it is not passed on.
    EXPECT_FALSE(response->content_length.has_value());
    // Only the parsed content_length is dropped. The raw header list still shows what the server
    // sent, so a caller who reads it must not take it for the size of the decoded body.
    EXPECT_EQ(response->header("Content-Length"), std::to_string(m_gzipped.size()));
}

TEST(HttpClientBody, AnnouncedLengthOfAPlainBody)
{
    FakeHttpServer server;
    server.serve_fixture("/works/10.1000/xyz123", "crossref_work.json");

    auto const response = test_client().get(server.url("/works/10.1000/xyz123"));

    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->body, http_fixture("crossref_work.json"));
    EXPECT_EQ(response->header("Content-Type"), "application/json");
}

TEST(HttpClientBody, HeadRequestAnnouncesTheLengthWithoutABody)
{
    FakeHttpServer server;
    server.serve("/paper.pdf", std::string(1234, 'x'), "application/pdf");
    HttpRequest request;
    request.method = "HEAD";
    request.url = server.url("/paper.pdf");

    auto const response = test_client().send(request);

    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status, 200);
    EXPECT_TRUE(response->body.empty());
    // The length describes the body a GET would bring. The client must neither wait for those 1234
    // bytes nor treat their absence as a broken transfer.
    EXPECT_EQ(response->content_length, 1234u);
    EXPECT_EQ(server.requests().at(0).method, "HEAD");
}

TEST(HttpClientBody, PostSendsMethodHeadersAndBody)
{
    FakeHttpServer server;
    server.route("POST", "/login", [](httplib::Request const& request, httplib::Response& response) {
        // Echoing the body with a prefix shows through the response that the server received it,
        // and the recorded request then shows the headers.
        response.set_content("got " + request.body, "text/plain");
    });
    HttpRequest request;
    request.method = "POST";
    request.url = server.url("/login");
    request.headers = { { "Content-Type", "application/json" }, { "Authorization", "Bearer t0ken" } };
    request.body = R"({"id":"x"})";

    auto const response = test_client().send(request);

    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->body, R"(got {"id":"x"})");
    auto const seen = server.requests().at(0);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.header("Authorization"), "Bearer t0ken");
    EXPECT_EQ(seen.header("Content-Type"), "application/json");
}

// curl types a body the request left untyped as a form; Untyped sends it
// with no Content-Type at all, and a type the request gives goes as given.
TEST(HttpClientBody, UntypedBodyGoesWithoutCurlsFormType)
{
    FakeHttpServer server;
    for (char const* method : { "POST", "PUT" }) {
        server.route(method, "/echo", [](httplib::Request const& request, httplib::Response& response) {
            response.set_content(request.body, "text/plain");
        });
    }
    struct Case {
        char const* method;
        UntypedBody untyped;
        std::vector<HttpHeader> headers;
        char const* content_type;
    };
    // The first row shows curl's form type when nothing is changed, and the next two show it gone
    // for POST and PUT. The last gives its type under a lower-case name, and that type must
    // survive although the request says Untyped.
    Case const cases[] = {
        { "POST", UntypedBody::Form, {}, "application/x-www-form-urlencoded" },
        { "POST", UntypedBody::Untyped, {}, "" },
        { "PUT", UntypedBody::Untyped, {}, "" },
        { "POST", UntypedBody::Untyped, { { "content-type", "text/csv" } }, "text/csv" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.content_type);
        // Each round reads the entry at index 0, so requests from earlier rounds have to go first.
        server.clear_requests();
        HttpRequest request;
        request.method = c.method;
        request.url = server.url("/echo");
        request.body = "a=1&b=2";
        request.headers = c.headers;
        request.untyped_body = c.untyped;
        auto const response = test_client().send(request);
        ASSERT_TRUE(response.has_value()) << response.error().message;
        EXPECT_EQ(response->body, "a=1&b=2");
        auto const seen = server.requests().at(0);
        EXPECT_EQ(seen.header("Content-Type"), c.content_type);
        // The lookup above expects an empty string when no type was sent, which does not tell an
        // absent header from an empty one. Counting the entries does, and it also rules out a
        // duplicate.
        EXPECT_EQ(seen.headers.count("Content-Type"), *c.content_type ? 1u : 0u);
    }
}

// A loopback server that keeps its connections open and answers every GET,
// but takes any other request and closes the connection without a word, as
// a server does that stores a request and then loses the connection.
class HttpClientSilentCloser {
public:
    HttpClientSilentCloser()
    {
        auto const listener = quorval::test::listen_on_loopback(8);
        m_socket = listener.socket;
        m_port = listener.port;
        // Started last, because serve() reads m_socket, which has to be set before the thread
        // runs.
        m_thread = std::thread([this] { serve(); });
    }
    ~HttpClientSilentCloser()
    {
        // The order matters: stop and join the accepting thread first, so that m_connections can
        // no longer grow while it is walked, then join the connections, and close the listening
        // socket once nobody polls it.
        m_stop = true;
        m_thread.join();
        for (auto& connection : m_connections)
            connection.join();
        ::close(m_socket);
    }
    std::string url(std::string const& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }
    int others_received() const { return m_others; }

private:
    void serve()
    {
        while (!m_stop) {
            pollfd listening { m_socket, POLLIN, 0 };
            // Waits at most 50 ms at a time so that m_stop is noticed soon; a plain blocking
            // accept could hold up the destructor indefinitely. Errors are handled like a quiet
            // interval.
            if (::poll(&listening, 1, 50) <= 0)
                continue;
            int const client = ::accept(m_socket, nullptr, nullptr);
            // Each connection gets a thread of its own, so one that is kept open does not keep a
            // second from being accepted. A request sent again would come in on such a fresh
            // connection.
            if (client >= 0)
                m_connections.emplace_back([this, client] { answer(client); });
        }
    }
    // Serves one connection until it ends. The buffer lives across reads, because a request's head
    // may arrive in several pieces or share a read with the next request.
    void answer(int client)
    {
        std::string buffer;
        char chunk[4096];
        while (!m_stop) {
            pollfd readable { client, POLLIN, 0 };
            if (::poll(&readable, 1, 50) <= 0)
                continue;
            auto const got = ::read(client, chunk, sizeof chunk);
            if (got <= 0)
                break;
            buffer.append(chunk, static_cast<std::size_t>(got));
            auto const end = buffer.find("\r\n\r\n");
            if (end == std::string::npos)
                continue;
            // Decided once the head is complete. Any method but GET is counted and the connection
            // is then closed with no reply, whether or not the body has been read.
            if (!buffer.starts_with("GET ")) {
                // Counted before the connection closes, so a client that has seen the close finds
                // the request already in the count.
                ++m_others;
                break;
            }
            // Drops the head together with its 4 byte blank-line ending. A GET here has no body,
            // so whatever remains is the start of the next request.
            buffer.erase(0, end + 4);
            // The length of 2 matches "ok" and tells the client where the answer ends, so it can
            // keep the connection for another request.
            std::string const reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok";
            if (::write(client, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size()))
                break;
        }
        ::close(client);
    }

    int m_socket = -1;
    int m_port = 0;
    // Written by one thread and read by others without a lock, hence atomic, as is the counter
    // below.
    std::atomic<bool> m_stop = false;
    std::atomic<int> m_others = 0;
    std::vector<std::thread> m_connections; ///< Only the accepting thread adds to it.
    std::thread m_thread;
};

// curl sends a request again on a fresh connection when a reused one closes
// before any answer; a request that is not idempotent must go out only once,
// so that a server which stored it before the connection broke does not get it twice.
TEST(HttpClientBody, ARequestThatIsNotIdempotentIsNeverSentTwice)
{
    for (char const* method : { "POST", "PATCH" }) {
        SCOPED_TRACE(method);
        // A new server for each method starts the count at 0, so the expected 1 belongs to this
        // method alone.
        HttpClientSilentCloser server;
        auto client = test_client();
        // A GET on the same client leaves an idle connection behind. Without it the next request
        // would open a fresh one, and the case of a reused connection breaking would not arise.
        HttpRequest warm;
        warm.url = server.url("/warm");
        ASSERT_TRUE(client.send(warm).has_value()) << "the connection a later request could reuse";

        HttpRequest post;
        post.method = method;
        post.url = server.url("/notes");
        post.body = R"({"note":"once"})";
        auto const answer = client.send(post);

        EXPECT_FALSE(answer.has_value());
        // A silent second attempt would make this 2, even though the caller sees a failure either
        // way.
        EXPECT_EQ(server.others_received(), 1);
    }
}

TEST(HttpClientBody, StreamsToTheReceiverAndStopsWhenItSaysSo)
{
    FakeHttpServer server;
    std::string const big(200'000, 'x');
    server.serve("/big", big, "application/octet-stream");

    HttpRequest request;
    request.url = server.url("/big");
    std::optional<std::uint64_t> announced;
    std::string streamed;
    // The head comes before any piece of the body, and returning false from here would stop the
    // request. The announced length is stored for comparison with what arrives.
    request.on_head = [&](HttpResponseHead const& head) {
        announced = head.content_length;
        return head.status == 200;
    };
    request.on_body = [&](std::string_view piece) {
        streamed += piece;
        return true;
    };
    auto const whole = test_client().send(request);
    ASSERT_TRUE(whole.has_value()) << whole.error().message;
    // Pieces given to a receiver are not collected as well, so the response's own body stays
    // empty.
    EXPECT_TRUE(whole->body.empty());
    EXPECT_EQ(streamed, big);
    EXPECT_EQ(announced, big.size());

    // Only the body hook is replaced. The head is still accepted, so the stop comes from the first
    // piece and is reported as Stopped.
    request.on_body = [](std::string_view) { return false; };
    auto const stopped = test_client().send(request);
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().kind, HttpErrorKind::Stopped);
}

TEST(HttpClientBody, BodyOverTheLimitFails)
{
    FakeHttpServer server;
    server.serve("/big", std::string(100'000, 'x'), "application/octet-stream");
    HttpRequest request;
    request.url = server.url("/big");
    // The cap is one hundredth of the body. Going over it is a failure; the caller does not get a
    // shortened body as if it were complete.
    request.max_body_bytes = 1000;

    auto const response = test_client().send(request);

    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, HttpErrorKind::TooLarge);
}

// The cap counts decoded bytes: 80 MiB of zeros arrive as some 80 KB of gzip.
// An answer read whole stops at the default cap unless its request names
// another; one streamed to the caller has none; the status stays known.
TEST(HttpClientBody, TheCapCountsDecodedBytesAndAWholeAnswerHasOneByDefault)
{
    FakeHttpServer server;
    auto const packed = test::gzip_bytes(std::string(80u << 20, '\0'));
    // The compressed size has to stay under 1 MiB, the smallest cap in the table. Otherwise a cap
    // that wrongly counted received bytes could also trip, and the rows would not tell the two
    // apart.
    ASSERT_LT(packed.size(), 1u << 20);
    server.route("GET", "/bomb", [&packed](auto const&, httplib::Response& response) {
        response.set_header("Content-Encoding", "gzip");
        response.set_content(packed, "application/octet-stream");
    });
    struct Case {
        char const* name;
        std::optional<std::uint64_t> cap;
        bool streamed;
        std::optional<std::string> message; // nullopt: the whole body arrives.
    };
    // The body is 80 MiB once decoded. That exceeds the default of 67108864 bytes, which is 64
    // MiB, and the 1 MiB cap, but not the 100 MiB one. The streamed row sets no cap and receives
    // everything.
    Case const cases[] = {
        { "default cap", std::nullopt, false, "response body larger than 67108864 bytes" },
        { "own smaller cap", 1u << 20, false, "response body larger than 1048576 bytes" },
        { "own larger cap", 100u << 20, false, std::nullopt },
        { "streamed", std::nullopt, true, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        HttpRequest request;
        request.url = server.url("/bomb");
        request.max_body_bytes = c.cap;
        std::uint64_t streamed = 0;
        // Setting a body receiver is all that makes an answer streamed, and that alone lifts the
        // default cap.
        if (c.streamed)
            request.on_body = [&streamed](std::string_view piece) {
                streamed += piece.size();
                return true;
            };
        auto const response = test_client().send(request);
        if (!c.message) {
            ASSERT_TRUE(response.has_value()) << response.error().message;
            EXPECT_EQ(c.streamed ? streamed : response->body.size(), 80u << 20);
            continue;
        }
        ASSERT_FALSE(response.has_value());
        EXPECT_EQ(response.error().kind, HttpErrorKind::TooLarge);
        EXPECT_EQ(response.error().message, *c.message);
        // The head had arrived before the cap was hit, so the error still carries the answer's
        // status.
        EXPECT_EQ(response.error().status, 200);
    }
}

// Both forms give the same text for every charset; the one that takes the
// body hands a valid UTF-8 body back without copying it.
TEST(HttpClientBody, ABodyAsTextIsTheSameTakenOrLookedAt)
{
    struct Case {
        char const* content_type;
        std::string body;
        std::string text;
    };
    // Without a charset the text is taken as UTF-8. A leading byte order mark is kept, an invalid
    // byte becomes the three-byte replacement character, and the ISO-8859-1 byte E9 turns into the
    // two bytes C3 A9.
    Case const cases[] = {
        { "text/plain", "caf\xC3\xA9", "caf\xC3\xA9" },
        { "text/plain; charset=\"UTF-8\"", "\xEF\xBB\xBFok", "\xEF\xBB\xBFok" },
        { "text/plain; charset=utf-8", "bad \xFF byte", "bad \xEF\xBF\xBD byte" },
        { "text/plain; charset=ISO-8859-1", "caf\xE9", "caf\xC3\xA9" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.content_type);
        HttpResponseHead head;
        head.headers.push_back({ "Content-Type", c.content_type });
        EXPECT_EQ(response_body_text(head, std::string_view(c.body)), c.text);
        // The form that takes the body may consume it, so it gets a copy and the table row stays
        // intact.
        auto taken = c.body;
        EXPECT_EQ(response_body_text(head, std::move(taken)), c.text);
    }
    HttpResponseHead plain;
    std::string big(1u << 20, 'x');
    // At 1 MiB the text lives on the heap, and moving a std::string hands over that buffer. The
    // same address afterwards therefore proves that the bytes were not copied.
    auto const* bytes = big.data();
    EXPECT_EQ(response_body_text(plain, std::move(big)).data(), bytes);
}

TEST(HttpClientCancel, CancelledTokenStopsTheRequest)
{
    FakeHttpServer server;
    server.route("GET", "/slow", [](auto const&, httplib::Response& response) {
        std::this_thread::sleep_for(500ms);
        response.set_content("late", "text/plain");
    });
    quorval::rt::CancellationToken token;
    HttpRequest request;
    request.url = server.url("/slow");
    request.cancel = token;
    // The thread holds its own copy of the token, and cancelling that copy has to reach the one in
    // the request. The lambda is mutable because a captured copy is const otherwise.
    std::thread canceller([token]() mutable {
        std::this_thread::sleep_for(50ms);
        token.cancel();
    });

    auto const response = test_client().send(request);
    // Joined before the first ASSERT, which may return early; a std::thread destroyed while
    // joinable ends the program.
    canceller.join();

    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, HttpErrorKind::Cancelled);
}

// Accepts connections and reads the requests, but never answers, as a server
// does that hangs; curl then sees no traffic at all.
class HttpClientSilentServer {
public:
    HttpClientSilentServer()
    {
        auto const listener = quorval::test::listen_on_loopback(8);
        m_socket = listener.socket;
        m_port = listener.port;
        m_thread = std::thread([this] { serve(); });
    }
    ~HttpClientSilentServer()
    {
        // serve() closes the client sockets itself when its loop ends, so after the join only the
        // listening socket is left to close.
        m_stop = true;
        m_thread.join();
        ::close(m_socket);
    }
    std::string url(std::string const& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }

private:
    // One thread looks after everything: entry 0 of the poll list is the listening socket, and the
    // accepted clients follow from entry 1.
    void serve()
    {
        std::vector<int> clients;
        char chunk[4096];
        while (!m_stop) {
            // Built anew in each round, so that a client accepted in one round is watched from the
            // next.
            std::vector<pollfd> watched { { m_socket, POLLIN, 0 } };
            for (int const client : clients)
                watched.push_back({ client, POLLIN, 0 });
            if (::poll(watched.data(), watched.size(), 50) <= 0)
                continue;
            if (watched[0].revents & POLLIN) {
                if (int const client = ::accept(m_socket, nullptr, nullptr); client >= 0)
                    clients.push_back(client);
            }
            // Walks the poll list, not the client list, because a client accepted just above has
            // no entry with poll results yet.
            for (std::size_t i = 1; i < watched.size(); ++i) {
                // The request is read and thrown away. Left unread, it would keep poll returning
                // at once instead of waiting its 50 ms.
                if (watched[i].revents & POLLIN)
                    (void)::read(watched[i].fd, chunk, sizeof chunk);
            }
        }
        // The connections stay open until the server stops, so the waiting client sees neither
        // data nor a close.
        for (int const client : clients)
            ::close(client);
    }

    int m_socket = -1;
    int m_port = 0;
    std::atomic<bool> m_stop = false;
    std::thread m_thread;
};

TEST(HttpClientCancel, CancelStopsASilentConnectionWithin250Milliseconds)
{
    HttpClientSilentServer server;
    quorval::rt::CancellationToken token;
    HttpRequest request;
    request.url = server.url("/hangs");
    request.cancel = token;
    std::chrono::steady_clock::time_point cancelled_at;
    std::thread canceller([token, &cancelled_at]() mutable {
        // By then the request should be connected and waiting on the silent server, which is the
        // state the cancel has to break.
        std::this_thread::sleep_for(300ms);
        // Taken just before the cancel, so the measured gap covers the whole way from the call to
        // the return. The test reads it only after join(), which makes the other thread's write
        // visible.
        cancelled_at = std::chrono::steady_clock::now();
        token.cancel();
    });

    // The client's limit is 10 seconds, so a return after about 300 ms cannot be a timeout.
    auto const response = test_client(10s).send(request);
    auto const returned_at = std::chrono::steady_clock::now();
    canceller.join();

    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, HttpErrorKind::Cancelled);
    EXPECT_LT(returned_at - cancelled_at, 250ms);
}

TEST(HttpClientErrors, NothingListeningIsAConnectError)
{
    int port = 0;
    {
        // Borrows a free port from a server that is gone when the block ends, so a connection to
        // that port should be refused.
        FakeHttpServer closed;
        port = closed.port();
    }
    auto const response = test_client().get("http://127.0.0.1:" + std::to_string(port) + "/");

    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, HttpErrorKind::Connect);
    EXPECT_FALSE(response.error().message.empty());
}

TEST(HttpClientServiceUrls, ClientReachesAServiceThroughItsConfiguredBaseUrl)
{
    FakeHttpServer server;
    server.serve_fixture("/works/10.1000/xyz123", "crossref_work.json");
    ServiceUrls urls;
    // The base ends in a slash and the path below begins with one. The server must see a single
    // slash, so joining the two has to drop one.
    urls.set(Service::Crossref, server.base_url() + "/");

    auto const response = test_client().get(urls.url(Service::Crossref, "/works/10.1000/xyz123"));

    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(server.requests().at(0).path, "/works/10.1000/xyz123");
}


// A multipart form with a text part and streamed file parts, as a server
// reads it: names, file names, types and bytes; the streamed bytes asked
// for in pieces of at most 4 KiB, with and without a declared length.
TEST(HttpClientMultipart, TextAndStreamedPartsArriveWholeInPiecesOfAtMost4KiB)
{
    FakeHttpServer server;
    // The handler fills the list on a server thread while the test reads it on its own, so both
    // take this mutex.
    std::mutex seen_mutex;
    std::vector<std::tuple<std::string, std::string, std::string, std::string>> seen;
    server.route("POST", "/form", [&](httplib::Request const& request, httplib::Response& response) {
        std::lock_guard lock(seen_mutex);
        for (auto const& [name, part] : request.files)
            seen.emplace_back(name, part.filename, part.content_type, part.content);
        response.set_content("ok", "text/plain");
    });
    std::string bytes(10'000, '\0');
    // The period of 251 does not divide 4096, so every 4 KiB piece starts at a different value:
    // the first at 0, the second at 80. Pieces that were swapped, repeated or lost would change
    // the bytes.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i % 251);
    for (bool const declared : { true, false }) {
        SCOPED_TRACE(declared ? "with a length" : "without a length");
        // No request is under way here, so the list can be cleared without the mutex. The read
        // position and the largest size also start over for each round.
        seen.clear();
        std::size_t at = 0;
        std::size_t largest = 0;
        MultipartPart text;
        text.name = "note";
        text.data = "hello";
        MultipartPart file;
        file.name = "file";
        file.file_name = "a.bin";
        file.content_type = "application/octet-stream";
        // When the length is left unset, the end of the part is known only from the read callback
        // returning 0.
        if (declared)
            file.length = bytes.size();
        file.read = [&](std::span<char> buffer) -> std::expected<std::size_t, std::string> {
            largest = std::max(largest, buffer.size());
            // With full 4096 byte buffers the reads return 4096, 4096 and 1808 bytes, and 0 after
            // that, which marks the end.
            auto const n = std::min(buffer.size(), bytes.size() - at);
            std::copy_n(bytes.data() + at, n, buffer.data());
            at += n;
            return n;
        };
        HttpRequest request;
        request.method = "POST";
        request.url = server.url("/form");
        // The parts are copied into the vector, but the copied read callback still refers to the
        // local position and largest size, so the checks below see its updates.
        request.form = std::vector<MultipartPart> { text, file };
        auto const response = test_client().send(request);
        ASSERT_TRUE(response.has_value()) << response.error().message;
        EXPECT_EQ(response->status, 200);
        std::lock_guard lock(seen_mutex);
        ASSERT_EQ(seen.size(), 2u);
        // httplib keeps the parts sorted by name, so "file" comes before "note" although the text
        // part was sent first.
        EXPECT_EQ(seen[0], std::make_tuple(std::string("file"), std::string("a.bin"), std::string("application/octet-stream"), bytes));
        EXPECT_EQ(seen[1], std::make_tuple(std::string("note"), std::string(), std::string(), std::string("hello")));
        EXPECT_LE(largest, kMultipartReadBytes);
        // A largest size of 0 would mean that the callback was never given a usable buffer, and
        // the upper bound above would then hold without proving anything.
        EXPECT_GT(largest, 0u);
    }
}

TEST(HttpClientMultipart, AFailedReadFailsTheRequestWithItsText)
{
    FakeHttpServer server;
    server.route("POST", "/form", [](httplib::Request const&, httplib::Response& response) {
        response.set_content("ok", "text/plain");
    });
    MultipartPart file;
    file.name = "file";
    // The declared 100 bytes are never delivered, because the first read already fails.
    file.length = 100;
    file.read = [](std::span<char>) -> std::expected<std::size_t, std::string> {
        return std::unexpected(std::string("the disk went away"));
    };
    HttpRequest request;
    request.method = "POST";
    request.url = server.url("/form");
    request.form = std::vector<MultipartPart> { file };
    auto const response = test_client().send(request);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, HttpErrorKind::Other);
    // The callback's text reaches the caller unchanged. The route answers "ok" to any complete
    // form, so this message can only come from the failed read.
    EXPECT_EQ(response.error().message, "the disk went away");
}

} // namespace
