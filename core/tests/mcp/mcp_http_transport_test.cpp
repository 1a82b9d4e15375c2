// The streamable-HTTP side of the MCP client: cutting event streams, reading
// replies, and whole exchanges against a loopback server that answers as an
// MCP server does (JSON bodies, event streams, refusals, session ids).
#include "mcp/mcp_http_transport.h"

#include "base/utf8_stream.h"
#include "support/fake_http_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorval::mcp {
namespace {

using quorval::testing::FakeHttpServer;
using namespace std::chrono_literals;

// The call does two things: it returns the complete events and cuts them out of the buffer it was
// given, leaving the unfinished tail. So each case names both the events and the rest. An event is
// complete at a blank line: "data: a\n\ndata: b" gives "a" and leaves "data: b" for a later call.
TEST(SplitSseEvents, CutsCompleteEventsAndKeepsTheRest)
{
    struct Case {
        std::string_view buffer;
        std::vector<std::string> events;
        std::string_view rest;
    };
    // Several data lines of one event are joined with "\n", and the other fields are dropped. An
    // event whose data line is empty still counts, as one empty string, while an event with no
    // data line gives nothing at all.
    Case const cases[] = {
        { "data: a\n\n", { "a" }, "" },
        { "data:a\n\n", { "a" }, "" },           // No blank after the colon.
        { "data:  a\n\n", { " a" }, "" },        // Only one blank is dropped.
        { "data: a\ndata: b\n\n", { "a\nb" }, "" },
        { "data: a\r\n\r\ndata: b\r\n\r\n", { "a", "b" }, "" },
        { "event: message\nid: 7\n: comment\ndata: x\nretry: 5\n\n", { "x" }, "" },
        { "event: ping\n\n", {}, "" },           // No data lines, no event.
        { "data: a\n\ndata: b", { "a" }, "data: b" },
        { "data: a\rdata: b\n\n", { "a\rdata: b" }, "" }, // A lone "\r" is no line break.
        { "Data: a\n\ndata\n\n", {}, "" },       // Field name in lower case, colon required.
        { "data:\n\n", { "" }, "" },
        { "data: a\r", {}, "data: a\r" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.buffer);
        // A copy, because the call edits its argument and the case has to stay as written for the
        // trace.
        std::string buffer(c.buffer);
        EXPECT_EQ(split_sse_events(buffer), c.events);
        EXPECT_EQ(buffer, c.rest);
    }
}

// Runs one stream through the decoder and the splitter in three pieces, as network reads might
// deliver it. The events and the leftover tail must not depend on where the cuts fall.
TEST(McpSseSplitter, EverySplitOfTheStreamGivesTheSameEvents)
{
    // "\r\n" pairs and a multi-byte character cut at every point.
    std::string const stream = "data: h\xC3\xA9llo\r\n\r\nevent: x\r\ndata: {\"id\":1}\r\ndata: \xF0\x9F\x98\x80\r\n\r\ndata: tail";
    // The second event has two data lines, so its parts are joined by "\n", and its "event: x"
    // line leaves no trace. The closing "data: tail" has no blank line after it and must stay in
    // rest().
    std::vector<std::string> const want { "h\xC3\xA9llo", "{\"id\":1}\n\xF0\x9F\x98\x80" };
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        // The first cut visits each byte offset; the second goes in steps of five from there,
        // which keeps the number of runs down. It starts at the first cut, so the middle piece is
        // empty once per round, and feeding nothing must change nothing.
        for (std::size_t cut2 = cut; cut2 <= stream.size(); cut2 += 5) {
            SCOPED_TRACE(std::to_string(cut) + "/" + std::to_string(cut2));
            McpSseSplitter splitter;
            Utf8StreamDecoder decoder;
            std::vector<std::string> events;
            // One decoder and one splitter have to serve all three pieces, since both carry state.
            // A cut inside \xC3\xA9 leaves a lone first byte that must wait for the next feed, and
            // a cut inside "\r\n" leaves a "\r" that is not yet a line end.
            splitter.feed(decoder.feed(std::string_view(stream).substr(0, cut)), events);
            splitter.feed(decoder.feed(std::string_view(stream).substr(cut, cut2 - cut)), events);
            splitter.feed(decoder.feed(std::string_view(stream).substr(cut2)), events);
            EXPECT_EQ(events, want);
            EXPECT_EQ(splitter.rest(), "data: tail");
        }
    }
}

// The presence of an "error" member decides, even when its value is null or a result stands beside
// it. Its message is used if it is a string, an empty one included; any other shape gives a fixed
// sentence. A message that is not an object, such as an array, counts as having no result.
TEST(McpReplyResult, ErrorComesBeforeResult)
{
    struct Case {
        char const* message;
        char const* result; // Null: an error with `error`.
        char const* error;
    };
    Case const cases[] = {
        { R"({"id":1,"result":{"ok":true}})", R"({"ok":true})", nullptr },
        { R"({"id":1,"result":null})", "null", nullptr },
        { R"({"id":1,"result":[1]})", "[1]", nullptr },
        { R"({"error":{"code":-1,"message":"No such tool"},"result":{}})", nullptr, "No such tool" },
        { R"({"error":{"message":""}})", nullptr, "" },
        { R"({"error":null})", nullptr, "The server reported an error." },
        { R"({"error":{"message":5}})", nullptr, "The server reported an error." },
        { R"({"error":"bad"})", nullptr, "The server reported an error." },
        { R"({"id":1})", nullptr, "The server sent a response with no result." },
        { R"([{"result":1}])", nullptr, "The server sent a response with no result." },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.message);
        auto const outcome = mcp_reply_result(Json::parse(c.message));
        // The pointer and the JSON value are different things here: the text "null" is a
        // successful result holding JSON null, while a null pointer means that a failure is
        // expected.
        if (c.result != nullptr) {
            // GoogleTest evaluates the streamed text only when the assertion fails, so error() is
            // not read on a success.
            ASSERT_TRUE(outcome.has_value()) << outcome.error();
            EXPECT_EQ(outcome->dump(), c.result);
        } else {
            ASSERT_FALSE(outcome.has_value());
            EXPECT_EQ(outcome.error(), c.error);
        }
    }
}

// The id must be an integer equal to the one asked for, with no conversion: "3" and 3.0 are both
// refused for 3. Data that is not valid JSON gives an empty answer instead of an exception, so one
// broken event can be passed over.
TEST(McpSseReply, OnlyAnObjectWithThisIdIsTheReply)
{
    struct Case {
        char const* data;
        bool reply;
    };
    Case const cases[] = {
        { R"({"jsonrpc":"2.0","id":3,"result":{}})", true },
        { R"({"jsonrpc":"2.0","id":4,"result":{}})", false },
        { R"({"jsonrpc":"2.0","id":"3","result":{}})", false },
        { R"({"jsonrpc":"2.0","id":3.0,"result":{}})", false },
        { R"({"jsonrpc":"2.0","id":-3,"result":{}})", false },
        { R"({"jsonrpc":"2.0","method":"notifications/message"})", false },
        { R"([{"id":3}])", false },
        { R"({"id":3,)", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(mcp_sse_reply(c.data, 3).has_value(), c.reply) << c.data;
}

// A loopback MCP endpoint at /mcp whose answer the test sets per request.
class McpHttpExchange : public ::testing::Test {
protected:
    using Answer = std::function<void(httplib::Request const&, httplib::Response&)>;

    // Each request takes the front answer of the list, and the last one stays to serve any further
    // requests. With answers A, B and C, five requests get A, B, C, C, C. With no answers set, the
    // handler leaves the response as it is.
    void SetUp() override
    {
        server.route("POST", "/mcp", [this](httplib::Request const& request, httplib::Response& response) {
            Answer answer;
            {
                // Held only while the answer is picked. An answer may sleep or block for seconds,
                // and running it under the lock would stall answer_with and other requests.
                std::lock_guard lock(mutex);
                // Copied, not moved, since the last entry has to stay usable for the next request.
                answer = answers.empty() ? Answer() : answers.front();
                if (answers.size() > 1)
                    answers.erase(answers.begin());
            }
            if (answer)
                answer(request, response);
        });
    }

    // Replaces the whole list, so an answer that stayed from an earlier case can't serve the next
    // one.
    void answer_with(std::vector<Answer> next)
    {
        std::lock_guard lock(mutex);
        answers = std::move(next);
    }

    // Each call makes a fresh transport, with no session id yet and its own request numbering. By
    // default the first request has id 1, which the event streams in these tests rely on for their
    // matching reply.
    std::shared_ptr<McpHttpTransport> transport(std::optional<std::string> bearer = std::nullopt, McpHttpOptions options = {})
    {
        auto client = build_mcp_http_client();
        // EXPECT and not ASSERT: the fatal form returns without a value, which a function
        // returning a pointer can't do.
        EXPECT_TRUE(client.has_value());
        return std::make_shared<McpHttpTransport>(server.url("/mcp"), std::move(bearer), *client, std::move(options));
    }

    static Answer json_body(std::string body, int status = 200, std::string session = {})
    {
        // Captures by value, because the handler runs on a server thread after this function's
        // parameters are gone.
        return [=](httplib::Request const&, httplib::Response& response) {
            response.status = status;
            // An empty session means that the answer carries no session header at all, not one
            // with an empty value.
            if (!session.empty())
                response.set_header("Mcp-Session-Id", session);
            response.set_content(body, "application/json");
        };
    }

    // An event stream sent in the given pieces, each one flushed on its own.
    static Answer event_stream(std::vector<std::string> pieces)
    {
        return [=](httplib::Request const&, httplib::Response& response) {
            response.set_header("Mcp-Session-Id", "s-1");
            // The provider is called after the handler has returned, so it holds its own copy of
            // the pieces. It sends them all in a single call and therefore has no use for the
            // offset it is given.
            response.set_chunked_content_provider("text/event-stream", [pieces](std::size_t, httplib::DataSink& sink) {
                for (auto const& piece : pieces) {
                    sink.write(piece.data(), piece.size());
                    // The pause makes it likely that each piece reaches the client in a read of
                    // its own, so that replies cut in the middle are really put together from
                    // parts.
                    std::this_thread::sleep_for(5ms);
                }
                // Ends the chunked body. For the client this is the end of the stream, which
                // matters in the cases where no reply has come by then.
                sink.done();
                return true;
            });
        };
    }

    // Before the server, so that they outlast its handlers.
    std::mutex mutex;
    // Guarded by the mutex: the test thread replaces the list while server threads take from it.
    std::vector<Answer> answers;
    FakeHttpServer server;
};

// Follows one request per case from the server's answer to what the caller gets. A JSON body is
// taken as the reply whatever its id, 99 for request 1, whereas events in a stream are matched by
// id and the others are skipped. The long stream case also cuts the reply inside its JSON and
// between the two bytes of "é".
TEST_F(McpHttpExchange, EachOutcomeReachesTheCallerInItsWords)
{
    struct Case {
        char const* name;
        Answer answer;
        char const* result;       // Null: a failure.
        char const* error;        // Null with a null result: unauthorized.
    };
    Case const cases[] = {
        { "json reply, any id", json_body(R"({"jsonrpc":"2.0","id":99,"result":{"tools":[]}})"), R"({"tools":[]})", nullptr },
        { "json error", json_body(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found"}})"),
            nullptr, "Method not found" },
        { "401", json_body("{}", 401), nullptr, nullptr },
        { "403", json_body("{}", 403), nullptr, nullptr },
        { "404", json_body("{}", 404), nullptr, "The server answered with HTTP 404." },
        { "redirect not followed",
            [](httplib::Request const&, httplib::Response& response) {
                response.status = 307;
                response.set_header("Location", "http://127.0.0.1:1/elsewhere");
            },
            nullptr, "The server answered with HTTP 307." },
        { "unreadable json", json_body("{not json"), nullptr, nullptr },
        { "events with other ids first",
            event_stream({ "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\"}\n\n",
                "data: {\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"ping\"}\n\ndata: not json\n\n",
                "data: {\"jsonrpc\":\"2.0\",\"id\":77,\"result\":1}\n\n", "data: {\"jsonrpc\":\"2.0\",\"id\":1,",
                "\"result\":{\"text\":\"\xC3", "\xA9\"}}\n\n" }),
            R"({"text":"é"})", nullptr },
        { "stream ends without the reply", event_stream({ "data: {\"id\":2,\"result\":1}\n\n" }), nullptr,
            "The server closed the stream without answering." },
        { "unterminated last event", event_stream({ "data: {\"id\":1,\"result\":1}\n" }), nullptr,
            "The server closed the stream without answering." },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A list of one answer, so it would also serve a second request if the client made one.
        answer_with({ c.answer });
        // A new transport per case starts again at id 1. With a shared one, the stream that
        // replies to id 1 would no longer match by the time its case came up.
        auto http = transport();
        auto const outcome = mcp_http_request(*http, "tools/list", Json::object(), 10s);
        if (c.result != nullptr) {
            ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
            EXPECT_EQ(outcome->dump(), c.result);
            continue;
        }
        ASSERT_FALSE(outcome.has_value());
        // Picked out by name, because its two null fields would otherwise read as unauthorized.
        // Only the start of the message is compared, as the detail after the colon is not spelled
        // out in the case.
        if (std::string_view(c.name) == "unreadable json") {
            EXPECT_TRUE(outcome.error().message.starts_with("The server sent something unreadable: "))
                << outcome.error().message;
        } else if (c.error == nullptr) {
            EXPECT_TRUE(outcome.error().is_unauthorized());
        } else {
            EXPECT_EQ(outcome.error().message, c.error);
        }
    }
    // The redirect's target was never asked: it is not even a server.
    for (auto const& request : server.requests())
        EXPECT_EQ(request.path, "/mcp");
}

// Three requests and one notification go through one transport, so what each answer leaves behind
// shows in the next message: the session id it set and the request number that follows.
TEST_F(McpHttpExchange, SendsTheMcpHeadersAndFreshIds)
{
    // Served in this order, one per message. The last answer goes to the notification, which takes
    // a 202 as success.
    answer_with({ json_body(R"({"result":{}})", 200, "first"), json_body(R"({"result":{}})", 200, "second"),
        json_body(R"({"result":{}})", 200, "bad\x01id"), json_body(R"({"result":{}})", 202) });
    // Numbering starts at 5, so the three requests carry 5, 6 and 7.
    auto http = transport(std::string("tok-1"), McpHttpOptions { .first_id = 5 });
    Json params = Json::object();
    // Set as z, then a, while the body below has a before z: the members go out sorted by name, at
    // the top level as well.
    params["z"] = 1;
    params["a"] = 2;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(mcp_http_request(*http, "tools/list", params, 10s).has_value());
    ASSERT_TRUE(mcp_http_notify(*http, "notifications/initialized").has_value());

    auto const requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    // The session id of each accepted answer goes with the next message; one
    // with a control character is not taken.
    char const* const sessions[] = { "", "first", "second", "second" };
    // Message i shows the session id learned from answer i - 1. The first has none to send, and
    // the fourth repeats "second" because the third answer's id was refused without clearing the
    // one already held.
    for (std::size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(i);
        auto const& request = requests[i];
        EXPECT_EQ(request.header("Accept"), "application/json, text/event-stream");
        EXPECT_EQ(request.header("MCP-Protocol-Version"), "2025-03-26");
        EXPECT_EQ(request.header("Authorization"), "Bearer tok-1");
        EXPECT_EQ(request.header("Content-Type"), "application/json");
        EXPECT_EQ(request.header("Mcp-Session-Id"), sessions[i]);
    }
    EXPECT_EQ(requests[0].body, R"({"id":5,"jsonrpc":"2.0","method":"tools/list","params":{"a":2,"z":1}})");
    EXPECT_EQ(Json::parse(requests[2].body)["id"], 7);
    // A notification has no id, since no reply to it is expected, and with no parameters given the
    // "params" member is left out as well.
    EXPECT_EQ(requests[3].body, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    EXPECT_EQ(http->session_id(), "second");
}

// The token here is an optional that holds an empty string, not an empty optional. Both must send
// no header, instead of a "Bearer" with nothing after it.
TEST_F(McpHttpExchange, AnEmptyTokenSendsNoAuthorization)
{
    answer_with({ json_body(R"({"result":{}})") });
    auto http = transport(std::string());
    ASSERT_TRUE(mcp_http_request(*http, "ping", Json::object(), 10s).has_value());
    // Looks in the header map itself, since comparing a value with "" would not tell an absent
    // header from an empty one.
    EXPECT_FALSE(server.requests().at(0).headers.contains("Authorization"));
}

// The limit holds for both forms of answer, each with its own wording. The JSON body comes to 213
// bytes against a cap of 64. In the stream the first piece is only 24 bytes and fits; the 200 that
// follow take the same event past the cap, so the count has to run across pieces.
TEST_F(McpHttpExchange, AReplyOrEventPastTheCapFails)
{
    std::string const long_text(200, 'x');
    struct Case {
        Answer answer;
        char const* error;
    };
    Case const cases[] = {
        { json_body(R"({"result":")" + long_text + "\"}"),
            "The server sent something unreadable: the answer is longer than 64 bytes" },
        { event_stream({ "data: {\"id\":1,\"result\":\"", long_text, "\"}\n\n" }),
            "an event of the stream is longer than 64 bytes" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.error);
        answer_with({ c.answer });
        auto http = transport(std::nullopt, McpHttpOptions { .max_message_bytes = 64 });
        auto const outcome = mcp_http_request(*http, "tools/list", Json::object(), 10s);
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().message, c.error);
    }
    // Within the cap, the same event is the reply.
    answer_with({ event_stream({ "data: {\"id\":1,\"result\":\"", long_text, "\"}\n\n" }) });
    // Default options, whose cap is large enough for this event. That shows the failure above came
    // from the limit and not from the way the event was cut.
    auto http = transport();
    EXPECT_TRUE(mcp_http_request(*http, "tools/list", Json::object(), 10s).has_value());
}

// Whether a token may be sent depends on where it goes: plain HTTP to a public host name is
// refused, while HTTPS, loopback and private network addresses are accepted. A transport without a
// token has nothing to protect and passes for all four addresses.
TEST(McpHttpBearer, GoesOnlyWhereASecretMay)
{
    auto client = build_mcp_http_client();
    ASSERT_TRUE(client.has_value());
    struct Case {
        char const* url;
        bool refused;
    };
    Case const cases[] = {
        { "http://mcp.example.com/mcp", true },
        { "https://mcp.example.com/mcp", false },
        { "http://127.0.0.1:9/mcp", false },
        { "http://192.168.1.20/mcp", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        McpHttpTransport with_token(c.url, std::string("secret"), *client);
        // The function returns the refusal, so having a value means that the token must not be
        // sent.
        EXPECT_EQ(mcp_refuse_bearer_destination(with_token).has_value(), c.refused);
        McpHttpTransport without(c.url, std::nullopt, *client);
        EXPECT_FALSE(mcp_refuse_bearer_destination(without).has_value());
    }
    // Requests and notifications both fail for such a transport, so a caller need not ask
    // beforehand. The message must not contain the token, because error texts get shown to people.
    McpHttpTransport refused("http://mcp.example.com/mcp", std::string("secret"), *client);
    auto const outcome = mcp_http_request(refused, "initialize", Json::object(), 1s);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message.find("secret"), std::string::npos);
    EXPECT_FALSE(mcp_http_notify(refused, "notifications/initialized").has_value());
}

TEST_F(McpHttpExchange, TheLimitRunsOnTheTransportsClock)
{
    // The server holds the answer until the test lets it go; only the
    // manual clock can end the request. The hold is shared with the handler,
    // which may still be leaving it when the test ends.
    struct Hold {
        std::mutex mutex;
        std::condition_variable changed;
        bool released = false;
    };
    auto hold = std::make_shared<Hold>();
    // Captures the shared pointer by value, so the handler keeps the hold alive on its own.
    answer_with({ [hold](httplib::Request const&, httplib::Response& response) {
        std::unique_lock lock(hold->mutex);
        // Bounded by real time, so the handler also comes to an end if a failed assertion leaves
        // the test before the release.
        hold->changed.wait_for(lock, 10s, [&] { return hold->released; });
        response.set_content(R"({"result":{}})", "application/json");
    } });
    auto clock = std::make_shared<rt::ManualClock>();
    auto http = transport(std::nullopt, McpHttpOptions { .clock = clock });
    // Runs on another thread because the call blocks until the clock is moved, which this thread
    // has to do.
    auto pending = std::async(std::launch::async, [&] { return mcp_http_request(*http, "tools/call", Json::object(), 300s); });
    auto const arrived = std::chrono::steady_clock::now() + 5s;
    // Waits until the request has reached the server before touching the clock. If the clock moved
    // first, the 300 seconds would count from the later time and the advances below would fall
    // short.
    while (server.requests().empty() && std::chrono::steady_clock::now() < arrived)
        std::this_thread::sleep_for(2ms);
    // 299 of 300 seconds must not end the request. The one second added below brings the total to
    // exactly 300, and that is enough.
    clock->advance(299s);
    EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
    auto const advanced = std::chrono::steady_clock::now();
    clock->advance(1s);
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    // Measured in real time: the request must wake soon after the clock moves, long before the
    // handler's own ten seconds are over.
    EXPECT_LT(std::chrono::steady_clock::now() - advanced, 1s);
    auto const outcome = pending.get();
    {
        // The flag is set under the lock, so the handler can't miss the change between testing it
        // and going to sleep.
        std::lock_guard lock(hold->mutex);
        hold->released = true;
    }
    hold->changed.notify_all();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message, "The server didn't answer tools/call in time.");
}

// Nothing is expected to listen on port 1 of the loopback address, so the connection itself fails
// and there is no HTTP status to report. A request gives an error object with a message, a
// notification just a text.
TEST(McpHttpUnreachable, SaysTheServerCouldNotBeReached)
{
    auto client = build_mcp_http_client();
    ASSERT_TRUE(client.has_value());
    McpHttpTransport http("http://127.0.0.1:1/mcp", std::nullopt, *client);
    auto const outcome = mcp_http_request(http, "initialize", Json::object(), 10s);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(outcome.error().message.starts_with("Couldn't reach the server: ")) << outcome.error().message;
    auto const notified = mcp_http_notify(http, "notifications/initialized");
    ASSERT_FALSE(notified.has_value());
    EXPECT_FALSE(notified.error().empty());
}

} // namespace
} // namespace quorval::mcp
