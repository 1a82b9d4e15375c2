// The loopback servers' router and listener: routing by path and method,
// the order layers run in, the body and query readers' refusals, and a real
// listener that answers over HTTP, notices a client that went away, keeps
// answering while a crowd of clients holds connections open without finishing
// a request, and ends a refused or overlong request's connection.
#include "server/http_router.h"
#include "server/local_server.h"

#include "tests/support/client_crowd.h"
#include "tests/support/loopback_http.h"
#include "tests/support/loopback_socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <thread>
#include <vector>

namespace quorval {
namespace {

// Path, method and nothing else: query, headers and body stay empty until a test fills them in,
// and no socket is involved, so the router and the readers can be called directly.
http::Request request(std::string method, std::string path)
{
    http::Request made;
    made.method = std::move(method);
    made.path = std::move(path);
    return made;
}

http::Handler answer(std::string body)
{
    // The text is captured by value because the handler is kept by a router long after this call's
    // argument is gone.
    return [body](http::Request const&) { return http::text_response(200, body); };
}

// A layer that notes its name on the way in and on the answer on the way out.
http::Layer tracing(std::string name, std::string& trace)
{
    // The name is copied into the layer but the trace is held by reference, so the string must
    // outlive every router the layer is put on. Code before `next` runs on the way in, code after
    // it once the inner layers and the handler have answered.
    return [name, &trace](http::Request const& in, http::Handler const& next) {
        trace += name + ">";
        auto out = next(in);
        out.body += "<" + name;
        return out;
    };
}

TEST(HttpRouter, RoutesByPathThenMethod)
{
    http::Router router;
    // The second registration adds a method to the same path rather than replacing the first,
    // which the GET and POST rows below check by their different bodies.
    router.get("/a", answer("get a")).post("/a", answer("post a"));
    struct Case {
        char const* method;
        char const* path;
        int status;
        char const* body;
    };
    // HEAD has no handler of its own and gets GET's, body included at this level. A known path
    // with an unregistered method gives 405, an unknown path 404, and "/a/" counts as a different
    // path from "/a".
    for (auto const& c : std::initializer_list<Case> {
             { "GET", "/a", 200, "get a" },
             { "HEAD", "/a", 200, "get a" },
             { "POST", "/a", 200, "post a" },
             { "PUT", "/a", 405, "" },
             { "GET", "/a/", 404, "" },
             { "GET", "/b", 404, "" },
         }) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        auto const reply = router.handle(request(c.method, c.path));
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
    }
    // Two methods were registered but three are listed: HEAD comes along with GET. The text is
    // compared whole, so the order of the names and the missing spaces matter too.
    EXPECT_EQ(router.handle(request("PUT", "/a")).header("allow"), "GET,HEAD,POST");
}

TEST(HttpRouter, LayersRunOutsideInAndRouteLayersSkipTheFallback)
{
    std::string trace;
    http::Router inner;
    // The layer is put on before the merge, while "/data" is the one route in this router, so
    // "auth" goes with that route and not with the fallback.
    inner.get("/data", answer("data")).route_layer(tracing("auth", trace));
    http::Router open;
    open.get("/status", answer("status")).merge(std::move(inner));
    // Each further layer wraps what is already there, so the one added last is the outermost:
    // "cors" is entered before "guard", and "guard" before "auth".
    open.layer(tracing("guard", trace)).layer(tracing("cors", trace));
    http::Router outer;
    // The merge brings along the layered fallback of `open` as well as its routes, while
    // "/import", registered on `outer` itself, stays outside those layers.
    outer.get("/import", answer("import")).merge(std::move(open));

    auto data = outer.handle(request("GET", "/data"));
    EXPECT_EQ(trace, "cors>guard>auth>");
    // Answers unwind in the opposite order to requests. The handler gives "data", then auth, the
    // innermost, appends first and cors last.
    EXPECT_EQ(data.body, "data<auth<guard<cors");

    // The layers append to one shared string, so it is emptied before each request to show that
    // request's path alone.
    trace.clear();
    auto missing = outer.handle(request("GET", "/nowhere"));
    // An unmatched path still goes through the two layers put on the whole router but not through
    // the route layer, hence no "auth>".
    EXPECT_EQ(trace, "cors>guard>");
    EXPECT_EQ(missing.status, 404);

    trace.clear();
    auto wrong_method = outer.handle(request("POST", "/data"));
    EXPECT_EQ(trace, "cors>guard>auth>") << "a 405 passes the path's layers";
    EXPECT_EQ(wrong_method.status, 405);

    trace.clear();
    EXPECT_EQ(outer.handle(request("GET", "/import")).body, "import");
    EXPECT_EQ(trace, "");
}

TEST(HttpBodyReader, RefusesWhatIsNotAcceptableJson)
{
    // A status of 0 marks a body that must be accepted; otherwise it is the refusal's status, and
    // `starts` the fixed beginning of its text. A null content type leaves the header out
    // altogether, which differs from sending it empty.
    struct Case {
        char const* content_type;
        std::string body;
        int status;
        char const* starts;
    };
    for (auto const& c : std::initializer_list<Case> {
             { nullptr, "{}", 415, "Expected request with `Content-Type: application/json`" },
             { "text/plain", "{}", 415, "Expected request with `Content-Type: application/json`" },
             { "application/json", "{", 400, "Failed to parse the request body as JSON: " },
             { "application/json", std::string(40, ' '), 413, "Failed to buffer the request body: " },
             { "application/json; charset=utf-8", "{\"a\":1}", 0, "" },
             { "application/vnd.api+json", "[1]", 0, "" },
         }) {
        SCOPED_TRACE(c.content_type == nullptr ? "none" : c.content_type);
        auto made = request("POST", "/x");
        if (c.content_type != nullptr)
            made.headers.emplace_back("Content-Type", c.content_type);
        made.body = c.body;
        // The limit is 32 bytes. Forty spaces are neither valid JSON nor within the limit, and the
        // expected 413 instead of 400 shows that size is judged before the text is parsed.
        auto const read = http::read_json_body(made, 32);
        if (c.status == 0) {
            EXPECT_TRUE(read.has_value());
            continue;
        }
        // Stops the test here because the checks below read `error()`, which may be used only when
        // no value is held.
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().status, c.status);
        // Just the beginning is compared, since what follows the colon is detail about the
        // particular failure.
        EXPECT_TRUE(read.error().body.starts_with(c.starts)) << read.error().body;
    }
}

TEST(HttpQueryReader, DecodesPairsAndRefusesRepeatedNames)
{
    auto made = request("GET", "/search");
    // Covers both escapes of a query: "+" becomes a space, and the two bytes %C3%A9 become the one
    // UTF-8 letter é.
    made.query = "q=graph+neur%C3%A9&limit=5";
    auto const pairs = http::read_query_pairs(made);
    ASSERT_TRUE(pairs.has_value());
    ASSERT_EQ(pairs->size(), 2u);
    EXPECT_EQ((*pairs)[0].second, "graph neuré");

    // A repeated name is refused outright, so neither the first nor the last value quietly wins.
    made.query = "limit=1&limit=2";
    auto const repeated = http::read_query_pairs(made);
    ASSERT_FALSE(repeated.has_value());
    EXPECT_EQ(repeated.error().status, 400);
    EXPECT_TRUE(repeated.error().body.starts_with("Failed to deserialize query string: ")) << repeated.error().body;
}

TEST(LocalServer, AnswersOverHttpAndSeesAClientLeave)
{
    // Atomic because the handler sets it on a thread of the server's while the test's own thread
    // polls it.
    std::atomic<bool> saw_client_leave = false;
    http::Router router;
    router.get("/hello", [](http::Request const& in) {
        // The keys are given as b, a and expected back as a, b, so the reply shows the sorting.
        // The client below sends "x-test" while this asks for "X-Test": header names match
        // whatever their case.
        auto out = http::json_response(200, Json { { "b", 1 }, { "a", in.header("X-Test").value_or("") } },
            http::Keys::Sorted);
        out.set_header("vary", "Origin");
        return out;
    });
    router.get("/wait", [&](http::Request const& in) {
        auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Ten seconds bound the wait, so the handler returns even if the departure is never
        // noticed and cannot hold the server for good.
        while (std::chrono::steady_clock::now() < until) {
            if (in.is_client_gone()) {
                saw_client_leave = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return http::empty_response(204);
    });
    http::LocalServer::Options options;
    options.max_body = 64;
    // An empty optional lets the request through to the router; a response is sent in its place.
    options.guard = [](http::Request const& in) -> std::optional<http::Response> {
        if (in.header("host").value_or("").starts_with("evil"))
            return http::empty_response(403);
        return std::nullopt;
    };
    auto server = http::LocalServer::bind(options, std::move(router));
    ASSERT_TRUE(server.has_value()) << server.error();
    // `serve` does not return until `stop` is called, so it needs a thread of its own while the
    // test acts as the client.
    std::thread serving([&] { EXPECT_TRUE((*server)->serve().has_value()); });
    auto const base = "http://127.0.0.1:" + std::to_string((*server)->port());

    auto hello = test::http_request("GET", base + "/hello", { "x-test: yes" });
    EXPECT_EQ(hello.status, 200);
    EXPECT_EQ(hello.body, R"({"a":"yes","b":1})");
    EXPECT_EQ(hello.header("content-type"), "application/json");
    EXPECT_EQ(hello.header("vary"), "Origin");

    auto evil = test::http_request("GET", base + "/hello", { "Host: evil.example" });
    EXPECT_EQ(evil.status, 403);
    EXPECT_EQ(evil.body, "");

    // 100 bytes against a limit of 64. "/hello" has no POST route, so getting 413 and not 405 also
    // shows that the limit is applied ahead of the routing.
    std::string const big(100, 'x');
    auto too_big = test::http_request("POST", base + "/hello", { "Content-Type: application/json" }, &big);
    EXPECT_EQ(too_big.status, 413);
    EXPECT_TRUE(too_big.body.starts_with("Failed to buffer the request body: ")) << too_big.body;

    // The client's own limit is 300 ms, far less than the handler's ten seconds, so it hangs up
    // while the handler is still polling.
    auto left = test::http_request("GET", base + "/wait", {}, nullptr, 300);
    EXPECT_EQ(left.status, 0) << "the client gave up first";
    // Gives the server up to 200 x 20 ms, about four seconds, to notice, and stops as soon as the
    // flag is set.
    for (int i = 0; i < 200 && !saw_client_leave; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(saw_client_leave);

    // The first listener is still open at this point, which is what makes the second bind fail;
    // the message must name the address it tried.
    auto taken = http::LocalServer::bind({ .port = (*server)->port() }, http::Router {});
    ASSERT_FALSE(taken.has_value()) << "a second listener on a port in use";
    EXPECT_TRUE(taken.error().starts_with("bind 127.0.0.1:" + std::to_string((*server)->port()) + ": "))
        << taken.error();

    (*server)->stop();
    // Joined before `server` goes out of scope, because the thread uses it through a reference.
    serving.join();
}

// A router with a plain answer at /status, served until the object goes.
class ServedRouter {
public:
    // The counter is optional. When given, it must outlive this object, since the upload handler
    // keeps the bare pointer; the tests declare it first for that reason.
    explicit ServedRouter(http::LocalServer::Options options = {}, std::atomic<int>* handled = nullptr)
    {
        http::Router router;
        router.get("/status", answer("ok"));
        router.post("/upload", [handled](http::Request const&) {
            if (handled != nullptr)
                ++*handled;
            return http::text_response(200, "taken");
        });
        auto bound = http::LocalServer::bind(std::move(options), std::move(router));
        if (!bound) {
            // A constructor cannot use the ASSERT macros, so a failed bind is recorded as a test
            // failure and the object is left without a server: `port` then gives 0 and `stop` does
            // nothing.
            ADD_FAILURE() << bound.error();
            return;
        }
        m_server = std::move(*bound);
        // The thread keeps `this`, so the server pointer is set before it starts, and copying is
        // deleted below.
        m_serving = std::thread([this] { EXPECT_TRUE(m_server->serve().has_value()); });
    }
    ~ServedRouter() { stop(); }
    ServedRouter(ServedRouter const&) = delete;
    ServedRouter& operator=(ServedRouter const&) = delete;

    // Runs twice when a test stops the server itself, as the destructor calls it again; the
    // `joinable` check keeps the second call from joining a finished thread.
    void stop()
    {
        if (m_server)
            m_server->stop();
        if (m_serving.joinable())
            m_serving.join();
    }
    [[nodiscard]] int port() const { return m_server ? m_server->port() : 0; }
    [[nodiscard]] std::string url(std::string_view path) const
    {
        return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
    }

private:
    std::unique_ptr<http::LocalServer> m_server;
    std::thread m_serving;
};

TEST(LocalServer, ACrowdOfQuietOrSlowClientsNeitherStallsOtherRequestsNorTheStop)
{
    struct Case {
        std::string_view name;
        std::string_view opening; // What each client of the crowd sends first.
        test::Pace pace;
    };
    Case const cases[] = {
        { "connected, nothing sent", "", test::Pace::Silent },
        { "half a request header", "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: sl", test::Pace::Silent },
        { "a header a byte at a time", "GET /status HTTP/1.1\r\nX-Slow: ", test::Pace::Drip },
        { "a body a byte at a time", "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n",
            test::Pace::Drip },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> handled = 0;
        ServedRouter server({}, &handled);
        test::ClientCrowd crowd(server.port(), std::string(c.opening), c.pace);
        // Nothing is measured until the crowd reports itself ready; otherwise the status request
        // might be timed before the connections it is meant to compete with exist.
        ASSERT_TRUE(crowd.ready()) << crowd.error();

        test::HttpReply status;
        auto const took = test::time_taken([&] { status = test::http_request("GET", server.url("/status"), {}, nullptr, 5000); });
        EXPECT_EQ(status.status, 200) << status.error;
        EXPECT_EQ(status.body, "ok");
        // A server that waited on any of the crowd would take at least its
        // time for a silent client, however fast the machine.
        auto const silent_limit = http::LocalServer::Options {}.read_timeout;
        EXPECT_LT(took, silent_limit);
        // The upload declares 100000 bytes and gets them one at a time, so its handler, which runs
        // on a complete request, must not have been reached.
        EXPECT_EQ(handled.load(), 0) << "no slow body came in whole";

        // Stopped explicitly while `crowd` is still in scope and holding its connections. Left to
        // the destructor, the stop would come after the crowd had gone and the timing would show
        // nothing.
        EXPECT_LT(test::time_taken([&] { server.stop(); }), silent_limit) << "stop waited out the crowd";
    }
}

TEST(LocalServer, ARequestThatDoesNotArriveWholeInTimeIsClosedUnserved)
{
    struct Case {
        std::string_view name;
        std::string_view opening;
    };
    Case const cases[] = {
        { "the head", "GET /status HTTP/1.1\r\nX-Slow: " },
        { "a body read whole", "POST /upload HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> handled = 0;
        // Each byte comes well within the read limit; only the deadline ends it.
        ServedRouter server({ .read_timeout = std::chrono::seconds(5), .request_deadline = std::chrono::milliseconds(300) },
            &handled);
        int const fd = test::connect_loopback(server.port());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, c.opening.data(), c.opening.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.opening.size()));
        // A byte every tenth of a second until the server ends the connection.
        bool closed = false;
        // Up to 150 rounds of 100 ms, hence the 15 s in the message below. With a 300 ms deadline
        // the loop should end after a few rounds.
        for (int i = 0; i < 150 && !closed; ++i) {
            // Serves as the pause between two bytes as well as the check for a close.
            auto const ended = test::read_until_closed(fd, std::chrono::milliseconds(100));
            closed = ended.closed;
            EXPECT_FALSE(ended.bytes.starts_with("HTTP/1.1 200")) << "the slow request was served";
            char const byte = 'x';
            // A failed send also means that the server has closed its end. MSG_NOSIGNAL turns what
            // would be a SIGPIPE, fatal to the test program, into an error return.
            if (!closed && ::send(fd, &byte, 1, MSG_NOSIGNAL) < 0)
                closed = true;
        }
        ::close(fd);
        EXPECT_TRUE(closed) << "the slow request was still open after 15 s";
        EXPECT_EQ(handled.load(), 0);
    }
}

TEST(LocalServer, ARefusalEndsItsConnectionAfterTheAnswer)
{
    http::LocalServer::Options options;
    options.max_body = 64;
    // Judges by the header's presence alone, so a case picks whether it is refused here or further
    // in by sending the header or not.
    options.guard = [](http::Request const& in) -> std::optional<http::Response> {
        if (!in.header("authorization"))
            return http::empty_response(401);
        return std::nullopt;
    };
    ServedRouter server(options);
    struct Case {
        std::string_view name;
        std::string sent;
        std::string_view status_line;
    };
    // Valid and authorised, so if the server went on reading the connection this would earn a
    // second answer, which the last check in the loop looks for.
    std::string const next = "GET /status HTTP/1.1\r\nAuthorization: yes\r\n\r\n";
    Case const cases[] = {
        // The body the guard left unread is not taken for the next request,
        // and neither is the request that follows.
        { "refused by the guard", "POST /upload HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello" + next, "HTTP/1.1 401 " },
        { "a body past the limit",
            "POST /upload HTTP/1.1\r\nAuthorization: yes\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x') + next,
            "HTTP/1.1 413 " },
        { "a path nobody serves", "GET /nowhere HTTP/1.1\r\nAuthorization: yes\r\n\r\n" + next, "HTTP/1.1 404 " },
        // The client goes on sending after the refusal: the answer still
        // arrives whole, not lost to a reset connection.
        { "refused mid-body", "POST /upload HTTP/1.1\r\nContent-Length: 60000\r\n\r\n" + std::string(30000, 'y'),
            "HTTP/1.1 401 " },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        int const fd = test::connect_loopback(server.port());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.sent.size()));
        // Reads until the server closes, so the text holds everything sent on the connection and
        // not just the first answer.
        auto const answer = test::read_until_closed(fd, std::chrono::seconds(10));
        ::close(fd);
        EXPECT_TRUE(answer.closed) << "the connection stayed open";
        EXPECT_TRUE(answer.bytes.starts_with(c.status_line)) << answer.bytes;
        // The line breaks on both sides make this match a whole header line rather than part of
        // another one.
        EXPECT_NE(answer.bytes.find("\r\nConnection: close\r\n"), std::string::npos) << answer.bytes;
        // The search starts at 1 to pass over the status line that opens the first answer.
        EXPECT_EQ(answer.bytes.find("HTTP/1.1", 1), std::string::npos) << "a second answer: " << answer.bytes;
    }
}

} // namespace
} // namespace quorval
