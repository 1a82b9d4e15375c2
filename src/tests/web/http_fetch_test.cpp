// The generic fetch through the dispatcher against loopback servers: what
// goes out (the method, the headers as given and only the client's defaults
// besides, the body without a type of its own), what is refused before
// anything is sent, and how every answer, or its absence, comes back.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json_record.h"
#include "base/text.h"
#include "commands/web/http_fetch.h"
#include "commands/web/share_transfer.h"
#include "support/fake_http_server.h"
#include "support/gzip_maker.h"
#include "support/loopback_listener.h"
#include "tests/support/command_fixture.h"

namespace quorval {

void PrintTo(HttpFetchResult const& result, std::ostream* out)
{
    *out << http_fetch_result_json(HttpFetchResult(result)).dump();
}

namespace {

using testing::FakeHttpServer;
using namespace std::chrono_literals;

// A loopback server that writes one canned answer to every connection and
// keeps each request exactly as it arrived (head and body): for methods and
// repeated header lines that cpp-httplib would refuse or fold together, and
// for a status line with a reason phrase of the test's choosing.
class FetchRawServer {
public:
    explicit FetchRawServer(std::string answer)
        : m_answer(std::move(answer))
        , m_listener(test::listen_on_loopback(8))
    {
        m_thread = std::thread([this] { serve(); });
    }
    FetchRawServer(FetchRawServer const&) = delete;
    FetchRawServer& operator=(FetchRawServer const&) = delete;
    ~FetchRawServer()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_listener.socket);
    }

    std::string url(std::string const& path) const { return "http://127.0.0.1:" + std::to_string(m_listener.port) + path; }

    std::vector<std::string> requests() const
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_requests.clear();
    }

private:
    // Every wait is bounded, so a client that stops talking cannot keep the
    // owner's join waiting.
    static bool wait_readable(int fd, int ms)
    {
        pollfd p { fd, POLLIN, 0 };
        return ::poll(&p, 1, ms) > 0;
    }

    static std::string read_request(int fd)
    {
        std::string data;
        char buffer[4096];
        std::size_t body_length = 0;
        std::size_t head_end = std::string::npos;
        while (head_end == std::string::npos || data.size() < head_end + 4 + body_length) {
            if (!wait_readable(fd, 2000))
                break;
            auto const n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            data.append(buffer, static_cast<std::size_t>(n));
            if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
                auto const lower = text::ascii_lower(data.substr(0, head_end));
                if (auto const at = lower.find("\r\ncontent-length:"); at != std::string::npos)
                    body_length = std::stoul(lower.substr(at + 17));
            }
        }
        return data;
    }

    void serve()
    {
        while (!m_stop) {
            if (!wait_readable(m_listener.socket, 20))
                continue;
            int const connection = ::accept(m_listener.socket, nullptr, nullptr);
            if (connection < 0)
                continue;
            auto request = read_request(connection);
            {
                std::lock_guard lock(m_mutex);
                m_requests.push_back(std::move(request));
            }
            (void)::send(connection, m_answer.data(), m_answer.size(), MSG_NOSIGNAL);
            ::close(connection);
        }
    }

    std::string m_answer;
    test::LoopbackListener m_listener;
    std::atomic<bool> m_stop { false };
    mutable std::mutex m_mutex;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};

std::string fetch_test_request_line(std::string const& request) { return request.substr(0, request.find("\r\n")); }

// The header lines of a request as sent, names in lower case, in order.
std::vector<std::pair<std::string, std::string>> fetch_test_header_lines(std::string const& request)
{
    std::vector<std::pair<std::string, std::string>> lines;
    auto const head = request.substr(0, request.find("\r\n\r\n"));
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos) {
        auto const next = head.find("\r\n", at + 2);
        auto const line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
        auto const colon = line.find(':');
        lines.emplace_back(text::ascii_lower(line.substr(0, colon)),
            std::string(text::trim_ascii_space(line.substr(colon + 1))));
        at = next;
    }
    return lines;
}

std::string fetch_test_body(std::string const& request)
{
    auto const end = request.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : request.substr(end + 4);
}

class HttpFetchCommandTest : public test::CommandFixture {
protected:
    HttpFetchCommandTest() { bind(test::make_test_services(runtime)); }

    /// The reply of `http_fetch`; `init` is left out when it is discarded.
    HttpFetchResult fetch(std::string const& url, Json init = Json::value_t::discarded)
    {
        Json args = { { "url", url } };
        if (!init.is_discarded())
            args["init"] = std::move(init);
        auto const [ok, value] = call("http_fetch", std::move(args));
        EXPECT_TRUE(ok) << value.dump();
        auto decoded = json::decode<HttpFetchResult>(value);
        EXPECT_TRUE(decoded.has_value()) << value.dump();
        return decoded.value_or(HttpFetchResult {});
    }
};

constexpr std::string_view kRawOk = "HTTP/1.1 200 Fine Thanks\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

TEST_F(HttpFetchCommandTest, MethodIsUpperCasedAndAnythingButATokenIsGet)
{
    FetchRawServer server { std::string(kRawOk) };
    struct Case {
        char const* init; // JSON; nullptr leaves `init` out.
        char const* sent;
    };
    Case const cases[] = {
        { nullptr, "GET" },
        { "null", "GET" },
        { "{}", "GET" },
        { R"({"method":null})", "GET" },
        { R"({"method":"post"})", "POST" },
        { R"({"method":"delete"})", "DELETE" },
        { R"({"method":"purge"})", "PURGE" },
        { R"({"method":""})", "GET" },
        { R"({"method":"GE T"})", "GET" },
        { R"({"method":"gét"})", "GET" },
        // Full case mapping: the long s upper-cases to a plain "S".
        { R"({"method":"ſet"})", "SET" },
        { R"(["patch",null,null])", "PATCH" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.init ? c.init : "(no init)");
        server.clear();
        auto const result = c.init ? fetch(server.url("/m"), Json::parse(c.init)) : fetch(server.url("/m"));
        EXPECT_EQ(result, (HttpFetchResult { true, 200, "OK", "ok" }));
        auto const seen = server.requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(fetch_test_request_line(seen[0]), std::string(c.sent) + " /m HTTP/1.1");
    }
}

// Without init only the client's defaults go out: no user agent, "*/*" as
// Accept, no body and no type.
TEST_F(HttpFetchCommandTest, NoInitSendsOnlyTheClientsDefaults)
{
    FetchRawServer server { std::string(kRawOk) };
    (void)fetch(server.url("/d"));
    auto const seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    std::vector<std::string> names;
    for (auto const& [name, value] : fetch_test_header_lines(seen[0])) {
        names.push_back(name);
        if (name == "accept")
            EXPECT_EQ(value, "*/*");
    }
    EXPECT_EQ(names, (std::vector<std::string> { "host", "accept", "accept-encoding" }));
    EXPECT_EQ(fetch_test_body(seen[0]), "");
}

TEST_F(HttpFetchCommandTest, HeadersAndBodyGoOutAsGiven)
{
    FetchRawServer server { std::string(kRawOk) };
    using Lines = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        char const* init;
        Lines wanted; // Among the lines sent, in this order.
        char const* unwanted_name; // No line of this name is sent.
        char const* body;
    };
    Case const cases[] = {
        // The front end's Accept replaces the default.
        { R"({"headers":{"Accept":"text/html","X-Trace":"a b"}})", { { "accept", "text/html" }, { "x-trace", "a b" } },
            "user-agent", "" },
        // Names that differ only in case are two lines.
        { R"({"headers":{"X-Dup":"one","x-dup":"two"}})", { { "x-dup", "one" }, { "x-dup", "two" } }, "user-agent", "" },
        { R"({"headers":{"X-Empty":""}})", { { "x-empty", "" } }, "user-agent", "" },
        // A body the front end sent untyped goes without a type.
        { R"({"method":"post","body":"a=1&b=2"})", { { "content-length", "7" } }, "content-type", "a=1&b=2" },
        { R"({"method":"post"})", {}, "content-type", "" },
        { R"({"method":"PUT","body":"{\"k\":\"é\"}","headers":{"Content-Type":"application/json"}})",
            { { "content-type", "application/json" } }, "user-agent", "{\"k\":\"é\"}" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.init);
        server.clear();
        auto const result = fetch(server.url("/h"), Json::parse(c.init));
        EXPECT_EQ(result.status, 200);
        auto const seen = server.requests();
        ASSERT_EQ(seen.size(), 1u);
        auto const lines = fetch_test_header_lines(seen[0]);
        auto from = lines.begin();
        for (auto const& want : c.wanted) {
            from = std::find(from, lines.end(), want);
            EXPECT_NE(from, lines.end()) << want.first << ": " << want.second << "\n" << seen[0];
        }
        EXPECT_FALSE(std::ranges::any_of(lines, [&](auto const& line) { return line.first == c.unwanted_name; }))
            << seen[0];
        EXPECT_EQ(std::ranges::count_if(lines, [](auto const& line) { return line.first == "accept"; }), 1) << seen[0];
        EXPECT_EQ(fetch_test_body(seen[0]), c.body);
    }
}

// A header line that could end early and start another never leaves, nor a
// header that would frame the request on the shared connection: the reply
// says which header and why, without its value, and no request is made.
TEST_F(HttpFetchCommandTest, HeaderNamesMustBeTokensValuesHoldNoLineBreakAndFramingIsTheClients)
{
    FetchRawServer server { std::string(kRawOk) };
    std::string const bad_name_tail = ": a header name is one or more letters, digits or !#$%&'*+-.^_`|~";
    std::string const bad_value_tail = ": a header value may not hold a carriage return, a line feed or NUL";
    std::string const framing_tail = " may not be set: the connection sets it itself";
    struct Case {
        Json headers;
        std::string status_text;
    };
    Case const cases[] = {
        { { { "Bad Name", "v" } }, "invalid header name \"Bad Name\"" + bad_name_tail },
        { { { "", "v" } }, "invalid header name \"\"" + bad_name_tail },
        { { { "X:Y", "v" } }, "invalid header name \"X:Y\"" + bad_name_tail },
        { { { "Zähler", "v" } }, "invalid header name \"Zähler\"" + bad_name_tail },
        { { { "X-A", "s3cret\nInjected: 1" } }, "invalid value of header \"X-A\"" + bad_value_tail },
        { { { "X-A", "s3cret\rInjected: 1" } }, "invalid value of header \"X-A\"" + bad_value_tail },
        { { { "X-A", std::string("s3cret\0tail", 11) } }, "invalid value of header \"X-A\"" + bad_value_tail },
        // One bad header stops the whole request, good ones with it.
        { { { "Good", "yes" }, { "X-B", "a\r\nb" } }, "invalid value of header \"X-B\"" + bad_value_tail },
        // What frames the request on the shared connection, in any case.
        { { { "Content-Length", "0" } }, "header \"Content-Length\"" + framing_tail },
        { { { "transfer-encoding", "chunked" } }, "header \"transfer-encoding\"" + framing_tail },
        { { { "CONNECTION", "close" } }, "header \"CONNECTION\"" + framing_tail },
        { { { "Host", "127.0.0.1" } }, "header \"Host\"" + framing_tail },
        { { { "TE", "trailers" } }, "header \"TE\"" + framing_tail },
        { { { "Upgrade", "websocket" } }, "header \"Upgrade\"" + framing_tail },
        { { { "Expect", "100-continue" } }, "header \"Expect\"" + framing_tail },
        { { { "Keep-Alive", "timeout=5" } }, "header \"Keep-Alive\"" + framing_tail },
        { { { "Trailer", "X-A" } }, "header \"Trailer\"" + framing_tail },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.status_text);
        auto const result = fetch(server.url("/x"), Json { { "headers", c.headers } });
        EXPECT_EQ(result, (HttpFetchResult { false, 0, c.status_text, "" }));
    }
    EXPECT_TRUE(server.requests().empty());
}

// A small compressed answer that unpacks past the fetch's cap: the reply
// keeps the status and says the body was too large, and the program never
// holds the unpacked body.
TEST_F(HttpFetchCommandTest, ABodyPastTheCapKeepsItsStatusAndSaysItWasTooLarge)
{
    auto const packed = test::gzip_bytes(std::string(kHttpFetchMaxBodyBytes + 1, 'a'));
    ASSERT_LT(packed.size(), 1u << 20);
    FetchRawServer server { "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: "
        + std::to_string(packed.size()) + "\r\nConnection: close\r\n\r\n" + packed };
    EXPECT_EQ(fetch(server.url("/bomb")),
        (HttpFetchResult { false, 200, "response body larger than " + std::to_string(kHttpFetchMaxBodyBytes) + " bytes",
            "" }));
}

TEST_F(HttpFetchCommandTest, StatusComesWithItsStandardReasonPhrase)
{
    FakeHttpServer server;
    struct Case {
        int status;
        char const* status_text;
        bool ok;
    };
    Case const cases[] = {
        { 200, "OK", true },
        { 201, "Created", true },
        { 202, "Accepted", true },
        { 299, "", true },
        { 301, "Moved Permanently", false },
        { 404, "Not Found", false },
        { 418, "I'm a teapot", false },
        { 429, "Too Many Requests", false },
        { 500, "Internal Server Error", false },
        { 599, "", false },
    };
    for (auto const& c : cases) {
        server.route("GET", "/s/" + std::to_string(c.status), [status = c.status](auto const&, httplib::Response& response) {
            response.status = status;
            response.set_content("body of " + std::to_string(status), "text/plain");
        });
    }
    for (auto const& c : cases) {
        SCOPED_TRACE(c.status);
        auto const result = fetch(server.url("/s/" + std::to_string(c.status)));
        EXPECT_EQ(result, (HttpFetchResult { c.ok, c.status, c.status_text, "body of " + std::to_string(c.status) }));
    }
    // The server's own phrase does not count; the keys keep their order.
    FetchRawServer raw { std::string(kRawOk) };
    auto const [ok, value] = call("http_fetch", Json { { "url", raw.url("/") } });
    EXPECT_TRUE(ok);
    EXPECT_EQ(value.dump(), R"({"ok":true,"status":200,"statusText":"OK","body":"ok"})");
}

TEST_F(HttpFetchCommandTest, BodyIsDecodedWithTheCharsetOfItsContentType)
{
    FakeHttpServer server;
    struct Case {
        char const* path;
        std::string bytes;
        char const* content_type;
        std::string text;
    };
    Case const cases[] = {
        { "/latin1", "caf\xe9 \xbd", "text/plain; charset=ISO-8859-1", "café ½" },
        { "/quoted", "na\xefve", "text/html; charset=\"latin1\"", "naïve" },
        { "/utf8", "caf\xc3\xa9", "text/plain; charset=utf-8", "café" },
        { "/none", "caf\xc3\xa9", "application/octet-stream", "café" },
        { "/broken", "a\xff" "b", "text/plain", "a\xef\xbf\xbd" "b" },
    };
    for (auto const& c : cases)
        server.serve(c.path, c.bytes, c.content_type);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(fetch(server.url(c.path)), (HttpFetchResult { true, 200, "OK", c.text }));
    }
}

TEST_F(HttpFetchCommandTest, RedirectsAreFollowedUpToTen)
{
    FakeHttpServer server;
    // /hop/<n> sends on to /hop/<n-1>; /hop/0 answers.
    server.route_prefix("GET", "/hop/", [](httplib::Request const& request, httplib::Response& response) {
        auto const left = std::stoi(request.path.substr(5));
        if (left == 0) {
            response.status = 201;
            response.set_content("landed", "text/plain");
            return;
        }
        response.set_redirect("/hop/" + std::to_string(left - 1), left % 2 ? 302 : 307);
    });
    EXPECT_EQ(fetch(server.url("/hop/1")), (HttpFetchResult { true, 201, "Created", "landed" }));
    EXPECT_EQ(fetch(server.url("/hop/10")), (HttpFetchResult { true, 201, "Created", "landed" }));
    auto const looped = fetch(server.url("/hop/11"));
    EXPECT_EQ(looped.status, 0);
    EXPECT_FALSE(looped.ok);
    EXPECT_NE(looped.statusText.find("redirect"), std::string::npos) << looped.statusText;
    EXPECT_EQ(looped.body, "");
}

// Both servers are on loopback, so the hop to another origin is a chain that
// began on this computer and may stay there; what may not follow it are the
// credentials written for the first origin.
TEST_F(HttpFetchCommandTest, ARedirectToAnotherOriginLeavesAuthorizationAndCookieBehind)
{
    FakeHttpServer other;
    other.serve("/landing", "elsewhere", "text/plain");
    FakeHttpServer first;
    first.route("GET", "/away", [&other](auto const&, httplib::Response& response) {
        response.set_redirect(other.url("/landing"), 302);
    });
    auto const result = fetch(first.url("/away"),
        Json { { "headers", { { "Authorization", "Bearer s3cret" }, { "Cookie", "sid=s3cret" }, { "X-Plain", "kept" } } } });
    EXPECT_EQ(result, (HttpFetchResult { true, 200, "OK", "elsewhere" }));
    ASSERT_EQ(first.requests().size(), 1u);
    EXPECT_EQ(first.requests()[0].header("Authorization"), "Bearer s3cret");
    auto const seen = other.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("Authorization"), "");
    EXPECT_EQ(seen[0].header("Cookie"), "");
    EXPECT_EQ(seen[0].header("X-Plain"), "kept");
}

// No answer at all: status 0, the error text, and nothing as the body.
TEST_F(HttpFetchCommandTest, NoResponseIsStatusZeroWithTheErrorText)
{
    int closed_port = 0;
    {
        FakeHttpServer gone;
        closed_port = gone.port();
    }
    std::string const closed = "http://127.0.0.1:" + std::to_string(closed_port) + "/";
    struct Case {
        std::string url;
        char const* mentions; // Part of the error text; empty: any non-empty text.
    };
    Case const cases[] = {
        { closed, "" },
        { "127.0.0.1:" + std::to_string(closed_port) + "/x", "scheme" },
        { "example.org/x", "scheme" },
        { "", "scheme" },
        { " " + closed, "scheme" },
        { "http://", "" },
        { "ftp://127.0.0.1:" + std::to_string(closed_port) + "/x", "" },
        { "file:///etc/hostname", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        auto const result = fetch(c.url);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.status, 0);
        EXPECT_FALSE(result.statusText.empty());
        EXPECT_NE(result.statusText.find(c.mentions), std::string::npos) << result.statusText;
        EXPECT_EQ(result.body, "");
    }
}

TEST_F(HttpFetchCommandTest, AnInitTheReaderRefusesFailsTheCall)
{
    struct Case {
        char const* init;
        char const* message;
    };
    Case const cases[] = {
        { R"({"method":5})", "invalid type: integer `5`, expected a string" },
        { R"({"headers":{"X":1}})", "invalid type: integer `1`, expected a string" },
        { R"({"headers":["X"]})", "invalid type: sequence, expected a map" },
        { R"({"body":"a","body":"b"})", "duplicate field `body`" },
        { R"("GET")", "invalid type: string \"GET\", expected struct HttpFetchInit" },
        { R"(["GET"])", "invalid length 1, expected struct HttpFetchInit with 3 elements" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.init);
        auto const [ok, value] = call("http_fetch", json::parse(R"({"url":"http://127.0.0.1:1/","init":)" + std::string(c.init) + "}").value());
        EXPECT_FALSE(ok);
        EXPECT_EQ(value, Json("invalid args `init` for command `http_fetch`: " + std::string(c.message)));
    }
    auto const [ok, value] = call("http_fetch", R"({"init":null})");
    EXPECT_FALSE(ok);
    EXPECT_NE(value.get<std::string>().find("missing"), std::string::npos) << value.dump();
}

// The area's fetch client: built once, 60 s for a whole request, and no
// user agent (NoInitSendsOnlyTheClientsDefaults sees none arrive).
TEST(HttpFetchClient, OneClientWithSixtySecondsAndNoUserAgent)
{
    WebClients clients;
    auto const first = clients.http_fetch_client();
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(first->timeout(), std::chrono::milliseconds(60'000));
    EXPECT_EQ(first->user_agent(), "");
    auto const again = clients.http_fetch_client();
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(*again == *first);
}

// The head arrived but the body did not within the client's limit: the
// status stands and the body is empty. A limit that runs out before the head
// is no answer at all. Runs the fetch on a client with a short limit.
TEST(HttpFetchTimeout, ABodyCutShortKeepsTheStatusAndNoHeadIsStatusZero)
{
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    auto hold = [&] {
        std::unique_lock lock(mutex);
        released.wait_for(lock, 10s, [&] { return release; });
    };
    FakeHttpServer server;
    server.route("GET", "/slow-body", [&](auto const&, httplib::Response& response) {
        response.status = 404;
        response.set_chunked_content_provider("text/plain", [&](std::size_t offset, httplib::DataSink& sink) {
            if (offset > 0) {
                hold();
                sink.done();
                return true;
            }
            sink.write("first part", 10);
            return true;
        });
    });
    server.route("GET", "/slow-head", [&](auto const&, httplib::Response& response) {
        hold();
        response.set_content("late", "text/plain");
    });
    net::HttpClientOptions options;
    options.user_agent.clear();
    options.timeout = 800ms;
    auto const client = net::HttpClient(options);

    EXPECT_EQ(http_fetch(client, server.url("/slow-body"), {}), (HttpFetchResult { false, 404, "Not Found", "" }));
    auto const headless = http_fetch(client, server.url("/slow-head"), {});
    EXPECT_EQ(headless.status, 0);
    EXPECT_FALSE(headless.statusText.empty());
    EXPECT_EQ(headless.body, "");
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();
}

} // namespace
} // namespace quorval
