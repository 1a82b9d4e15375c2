/*
 * Sends real HTTP requests through an httplib client to a FakeHttpServer and checks which handler
 * answers and what the server records. Each test sets up its own server, so routes and recorded
 * requests don't carry over between tests. Handlers are registered before the requests they should
 * answer, and the request log is read only after the client has its responses.
 */
#include "support/fake_http_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>

namespace quorval::testing {
namespace {

FakeHttpServer::Handler answer_with(std::string body)
{
    // The lambda isn't mutable, so its captured text stays intact and one handler can answer
    // repeatedly, as "short prefix" does below.
    return [body = std::move(body)](httplib::Request const&, httplib::Response& response) {
        response.set_content(body, "text/plain");
    };
}

struct RouteCase {
    char const* method;
    char const* path;
    int want_status;
    char const* want_body;
};

TEST(FakeHttpServer, TakesExactRoutesThenTheLongestPrefixThenTheFallback)
{
    FakeHttpServer server;
    server.route("GET", "/a/b", answer_with("exact"));
    server.route_prefix("GET", "/a/", answer_with("short prefix"));
    // Registered after the shorter "/a/", yet it must win for "/a/b/c": length decides here, not
    // registration order.
    server.route_prefix("GET", "/a/b/", answer_with("long prefix"));
    server.route_prefix("POST", "/", answer_with("any post"));
    server.fallback([](httplib::Request const&, httplib::Response& response) {
        response.status = 418;
        response.set_content("fallback", "text/plain");
    });
    RouteCase const cases[] = {
        { "GET", "/a/b", 200, "exact" },
        { "GET", "/a/b/c", 200, "long prefix" },
        { "GET", "/a/x", 200, "short prefix" },
        { "GET", "/a", 418, "fallback" }, // A prefix is matched as text, "/a/" is not "/a".
        { "POST", "/a/b", 200, "any post" },
        { "PUT", "/a/b", 418, "fallback" }, // Routes are per method.
        { "HEAD", "/a/b", 200, "" },        // Answered by the GET route, without a body.
    };
    httplib::Client client(server.base_url());
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        httplib::Request request;
        request.method = c.method;
        request.path = c.path;
        auto const answer = client.send(request);
        // A failed connection gives an empty result, so the test must stop here before
        // dereferencing it.
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.want_status);
        EXPECT_EQ(answer->body, c.want_body);
    }

    // With the exact route gone, "/a/b" falls to "/a/"; the longer "/a/b/" can't match because the
    // path lacks its final slash.
    server.unroute("GET", "/a/b");
    auto const after = client.Get("/a/b");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, "short prefix");
}

TEST(FakeHttpServer, AnswersUnroutedRequestsNotFoundWithoutAFallback)
{
    FakeHttpServer server;
    auto const answer = httplib::Client(server.base_url()).Get("/nothing");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 404);
}

TEST(FakeHttpServer, TheGateAnswersFirstAndTheHeadersItSetsStayOnTheRoutesAnswer)
{
    FakeHttpServer server;
    server.route("GET", "/page", answer_with("routed"));
    server.set_gate([](httplib::Request const& request, httplib::Response& response) {
        if (request.get_header_value("Authorization").empty()) {
            response.status = 401;
            response.set_content("refused", "text/plain");
            // True ends the request with the gate's answer; false below passes the same response
            // on to the route, which keeps the header already set.
            return true;
        }
        response.set_header("Backoff", "30");
        return false;
    });
    httplib::Client client(server.base_url());

    auto const refused = client.Get("/page?first=1");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    EXPECT_EQ(refused->body, "refused");

    auto const let_through = client.Get("/page?second=2", { { "Authorization", "Bearer x" } });
    ASSERT_TRUE(let_through);
    EXPECT_EQ(let_through->status, 200);
    EXPECT_EQ(let_through->body, "routed");
    EXPECT_EQ(let_through->get_header_value("Backoff"), "30");

    // The gate's refusals are recorded like every other request.
    auto const seen = server.requests();
    // Guards the indexing below, which would run past the end if a request went unrecorded.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/page?first=1");
    EXPECT_EQ(seen[1].query, "second=2");
    EXPECT_EQ(seen[1].header("Authorization"), "Bearer x");
    // Equality is allowed, since two quick requests may get the same clock reading.
    EXPECT_LE(seen[0].arrived, seen[1].arrived);
    server.clear_requests();
    EXPECT_TRUE(server.requests().empty());
}

} // namespace
} // namespace quorval::testing
