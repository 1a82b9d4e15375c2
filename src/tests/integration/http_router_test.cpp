// The loopback servers' router and listener: routing by path and method,
// the order layers run in, the body and query readers' refusals, and a real
// listener that answers over HTTP, notices a client that went away, and keeps
// answering while other clients hold connections open without finishing a request.
#include "server/http_router.h"
#include "server/local_server.h"

#include "tests/support/loopback_http.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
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

http::Request request(std::string method, std::string path)
{
    http::Request made;
    made.method = std::move(method);
    made.path = std::move(path);
    return made;
}

http::Handler answer(std::string body)
{
    return [body](http::Request const&) { return http::text_response(200, body); };
}

// A layer that notes its name on the way in and on the answer on the way out.
http::Layer tracing(std::string name, std::string& trace)
{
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
    router.get("/a", answer("get a")).post("/a", answer("post a"));
    struct Case {
        char const* method;
        char const* path;
        int status;
        char const* body;
    };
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
    EXPECT_EQ(router.handle(request("PUT", "/a")).header("allow"), "GET,HEAD,POST");
}

TEST(HttpRouter, LayersRunOutsideInAndRouteLayersSkipTheFallback)
{
    std::string trace;
    http::Router inner;
    inner.get("/data", answer("data")).route_layer(tracing("auth", trace));
    http::Router open;
    open.get("/status", answer("status")).merge(std::move(inner));
    open.layer(tracing("guard", trace)).layer(tracing("cors", trace));
    http::Router outer;
    outer.get("/import", answer("import")).merge(std::move(open));

    auto data = outer.handle(request("GET", "/data"));
    EXPECT_EQ(trace, "cors>guard>auth>");
    EXPECT_EQ(data.body, "data<auth<guard<cors");

    trace.clear();
    auto missing = outer.handle(request("GET", "/nowhere"));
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
        auto const read = http::read_json_body(made, 32);
        if (c.status == 0) {
            EXPECT_TRUE(read.has_value());
            continue;
        }
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().status, c.status);
        EXPECT_TRUE(read.error().body.starts_with(c.starts)) << read.error().body;
    }
}

TEST(HttpQueryReader, DecodesPairsAndRefusesRepeatedNames)
{
    auto made = request("GET", "/search");
    made.query = "q=graph+neur%C3%A9&limit=5";
    auto const pairs = http::read_query_pairs(made);
    ASSERT_TRUE(pairs.has_value());
    ASSERT_EQ(pairs->size(), 2u);
    EXPECT_EQ((*pairs)[0].second, "graph neuré");

    made.query = "limit=1&limit=2";
    auto const repeated = http::read_query_pairs(made);
    ASSERT_FALSE(repeated.has_value());
    EXPECT_EQ(repeated.error().status, 400);
    EXPECT_TRUE(repeated.error().body.starts_with("Failed to deserialize query string: ")) << repeated.error().body;
}

TEST(LocalServer, AnswersOverHttpAndSeesAClientLeave)
{
    std::atomic<bool> saw_client_leave = false;
    http::Router router;
    router.get("/hello", [](http::Request const& in) {
        auto out = http::json_response(200, Json { { "b", 1 }, { "a", in.header("X-Test").value_or("") } },
            http::Keys::Sorted);
        out.set_header("vary", "Origin");
        return out;
    });
    router.get("/wait", [&](http::Request const& in) {
        auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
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
    options.guard = [](http::Request const& in) -> std::optional<http::Response> {
        if (in.header("host").value_or("").starts_with("evil"))
            return http::empty_response(403);
        return std::nullopt;
    };
    auto server = http::LocalServer::bind(options, std::move(router));
    ASSERT_TRUE(server.has_value()) << server.error();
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

    std::string const big(100, 'x');
    auto too_big = test::http_request("POST", base + "/hello", { "Content-Type: application/json" }, &big);
    EXPECT_EQ(too_big.status, 413);
    EXPECT_TRUE(too_big.body.starts_with("Failed to buffer the request body: ")) << too_big.body;

    auto left = test::http_request("GET", base + "/wait", {}, nullptr, 300);
    EXPECT_EQ(left.status, 0) << "the client gave up first";
    for (int i = 0; i < 200 && !saw_client_leave; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(saw_client_leave);

    auto taken = http::LocalServer::bind({ .port = (*server)->port() }, http::Router {});
    ASSERT_FALSE(taken.has_value()) << "a second listener on a port in use";
    EXPECT_TRUE(taken.error().starts_with("bind 127.0.0.1:" + std::to_string((*server)->port()) + ": "))
        << taken.error();

    (*server)->stop();
    serving.join();
}

// Client sockets held open to a loopback port, closed when it goes.
struct HeldConnections {
    std::vector<int> sockets;
    HeldConnections() = default;
    HeldConnections(HeldConnections const&) = delete;
    HeldConnections& operator=(HeldConnections const&) = delete;
    ~HeldConnections()
    {
        for (int fd : sockets)
            ::close(fd);
    }
    // Connects and sends `sent` (possibly nothing), then goes quiet.
    [[nodiscard]] bool open(int port, std::string_view sent)
    {
        int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        sockets.push_back(fd);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0)
            return false;
        return sent.empty() || ::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(sent.size());
    }
};

TEST(LocalServer, QuietConnectionsNeitherStallOtherRequestsNorStop)
{
    struct Case {
        std::string_view name;
        std::string_view sent; // What each quiet client sends before it stops.
    };
    constexpr Case kCases[] = {
        { "connected, nothing sent", "" },
        { "half a request header", "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: sl" },
    };
    constexpr int kQuietClients = 100;
    using Clock = std::chrono::steady_clock;
    for (auto const& c : kCases) {
        SCOPED_TRACE(c.name);
        http::Router router;
        router.get("/status", answer("ok"));
        auto server = http::LocalServer::bind({}, std::move(router));
        ASSERT_TRUE(server.has_value()) << server.error();
        std::thread serving([&] { EXPECT_TRUE((*server)->serve().has_value()); });
        HeldConnections quiet;
        for (int i = 0; i < kQuietClients; ++i)
            EXPECT_TRUE(quiet.open((*server)->port(), c.sent)) << "client " << i;
        // Let the listener take every quiet connection before the request that must get through.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));

        auto const asked = Clock::now();
        auto status = test::http_request("GET", "http://127.0.0.1:" + std::to_string((*server)->port()) + "/status",
            {}, nullptr, 3000);
        auto const answered_in = Clock::now() - asked;
        EXPECT_EQ(status.status, 200) << status.error;
        EXPECT_EQ(status.body, "ok");
        EXPECT_LT(answered_in, std::chrono::seconds(1));

        auto const stopping = Clock::now();
        (*server)->stop();
        serving.join();
        EXPECT_LT(Clock::now() - stopping, std::chrono::seconds(1)) << "stop waited out the quiet clients";
    }
}

} // namespace
} // namespace quorval
