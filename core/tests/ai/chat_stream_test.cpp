// The model servers' answers: UTF-8 across pieces, the two stream readers,
// the failure texts of a refused answer, and one request against a loopback
// server (refused, absent, silent and cancelled, or never sent at all).
#include <gtest/gtest.h>

#include "ai/chat_stream.h"
#include "base/utf8.h"
#include "support/fake_http_server.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using quorval::Json;
using quorval::testing::FakeHttpServer;
using namespace quorval::ai;
using namespace std::chrono_literals;

// The expected text is the one-shot decoding of the same bytes, so the test fixes no replacement
// count itself. It only demands that cutting the stream changes nothing.
TEST(Utf8StreamDecoder, AnySplitGivesTheWholeStreamsDecoding)
{
    // Two-, three- and four-byte characters, a stray continuation byte, a
    // sequence broken off by ASCII and one cut off by the end.
    std::string const bytes = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x80z\xE2\x82q\xF0\x9F\x98";
    auto const whole = quorval::utf8_lossy(bytes);
    // Both cuts run from 0 to the full 18 bytes, so a piece may be empty and a character may be
    // spread over three feeds. With cut 2 and second 2, for example, the middle feed is empty and
    // falls inside the two-byte character.
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
        for (std::size_t second = cut; second <= bytes.size(); ++second) {
            SCOPED_TRACE(std::to_string(cut) + "," + std::to_string(second));
            Utf8StreamDecoder decoder;
            auto text = decoder.feed(std::string_view(bytes).substr(0, cut));
            text += decoder.feed(std::string_view(bytes).substr(cut, second - cut));
            text += decoder.feed(std::string_view(bytes).substr(second));
            // The text is complete only after finish(). The last three bytes begin a four-byte
            // character that no later piece completes, so the decoder can't settle them while more
            // input might come.
            text += decoder.finish();
            ASSERT_EQ(text, whole);
        }
    }
}

TEST(Utf8StreamDecoder, AFaultAnywhereInALongAsciiRunIsReplaced)
{
    // ASCII runs are checked eight bytes at a time: a bad or valid non-ASCII
    // sequence at each offset of such a word, and across two of them, must
    // still be seen.
    for (std::string const sequence : { "\x80", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xC3(", "\xFF" }) {
        // Offsets 0 to 24 put the sequence at each position of three eight-byte words. At offset 7
        // a two-byte character has its first byte in one word and its second in the next. The 24
        // letters behind it show that decoding picks up again after the sequence.
        for (std::size_t at = 0; at <= 24; ++at) {
            SCOPED_TRACE(std::to_string(at) + " " + std::to_string(sequence.size()));
            auto const bytes = std::string(at, 'a') + sequence + std::string(24, 'b');
            Utf8StreamDecoder decoder;
            auto text = decoder.feed(bytes);
            text += decoder.finish();
            ASSERT_EQ(text, quorval::utf8_lossy(bytes));
        }
    }
}

// A handler that records each event's data and answers it with a delta; the
// data "[DONE]" ends the answer and "fail" fails the turn.
struct Recording {
    std::vector<std::string> data;
    std::vector<Json> sent;
    // The sink and the handler both capture this, so a Recording has to stay where it is and
    // outlive the reader that uses them. A copy's sink would still write into the original.
    ChatEventSink sink = [this](Json const& m) { sent.push_back(m); };
    EventHandler handler()
    {
        return [this](std::string_view d) -> ChatOutcome<EventBatch> {
            // The data is noted before the verdict, so an input that fails the turn still shows up
            // in data although it yields no event.
            data.emplace_back(d);
            if (d == "fail")
                return std::unexpected(chat_failure("handler said no"));
            EventBatch batch;
            batch.done = d == "[DONE]";
            // The "[DONE]" batch carries a delta as well. Each input that doesn't fail therefore
            // gives exactly one event, which lets a test compare the number of sent messages with
            // the number of inputs.
            batch.events.push_back(DeltaEvent { std::string(d) });
            return batch;
        };
    }
};

// One row for either reader: the pieces are fed in order, and done tells whether a feed is
// expected to report the end of the answer.
struct StreamCase {
    char const* name;
    std::vector<std::string> pieces;
    std::vector<std::string> want; // The handler's inputs in order.
    bool done = false;
};

TEST(EventStreamReader, CutsEventsAsTheStreamSays)
{
    // Only one space after the colon is dropped, so two spaces leave " a". Several data lines join
    // with a line feed, and carriage returns before the line feed don't reach the data. An event
    // with an empty value never reaches the handler. At the end of the body, a data line that had
    // its line break is still handed over, while "data: [DONE]" without one is dropped, so that
    // row expects done to stay false.
    StreamCase const cases[] = {
        { "space after the colon or not", { "data: a\n\ndata:a\n\ndata:  a\n\n" }, { "a", "a", " a" } },
        { "two data lines", { "data: a\ndata: b\n\n" }, { "a\nb" } },
        { "crlf and two cr", { "data: a\r\n\r\ndata: b\r\r\n\n" }, { "a", "b" } },
        { "comments and fields", { ": ping\nevent: x\nid: 3\ndata: a\nretry: 5\n\n:\n\n" }, { "a" } },
        { "event ended by the body", { "data: a\n" }, { "a" } },
        { "last line without break", { "data: a\n\ndata: [DONE]" }, { "a" } },
        { "split everywhere", { "da", "ta: h\xC3", "\xA9", "\n", "\n" }, { "h\xC3\xA9" } },
        { "done stops reading", { "data: [DONE]\n\ndata: late\n\n" }, { "[DONE]" }, true },
        { "empty data value", { "data:\n\ndata: b\n\n" }, { "b" } },
        { "short line", { "data\n\n" }, {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Recording r;
        EventStreamReader reader(r.handler(), r.sink);
        bool done = false;
        for (auto const& piece : c.pieces) {
            auto const fed = reader.feed(piece);
            ASSERT_TRUE(fed.has_value()) << fed.error().message;
            // The assignment is intended: it keeps the reader's done flag for the checks below and
            // stops feeding once it is set.
            if ((done = *fed))
                break;
        }
        // finish() stands for the end of the body, so it is called only when the stream didn't end
        // itself. The row "event ended by the body" gets its "a" from this call.
        if (!done) {
            ASSERT_TRUE(reader.finish().has_value());
        }
        EXPECT_EQ(done, c.done);
        EXPECT_EQ(r.data, c.want);
        // A handler call alone isn't enough: the reader must also have passed each batch's event
        // on to the sink.
        ASSERT_EQ(r.sent.size(), c.want.size());
    }
}

TEST(NdjsonReader, HandsOverEveryLineAndAnUnendedLast)
{
    // Unlike the event stream reader, this one leaves framing leftovers to the handler: the
    // carriage return stays in {"b":2}\r, and blank lines arrive as empty strings. finish() hands
    // over the unended last line, with a cut character turned into one U+FFFD (EF BF BD).
    StreamCase const cases[] = {
        { "lines and a last one", { "{\"a\":1}\n{\"b\"", ":2}\r\n{\"c\":3}" }, { "{\"a\":1}", "{\"b\":2}\r", "{\"c\":3}" } },
        { "blank lines reach the handler", { "\n\n" }, { "", "" } },
        { "done drops the rest", { "[DONE]\nx\ny" }, { "[DONE]" }, true },
        { "split character", { "\xE2\x82", "\xAC\n" }, { "\xE2\x82\xAC" } },
        { "cut character at the end", { "x\xE2\x82" }, { "x\xEF\xBF\xBD" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Recording r;
        NdjsonReader reader(r.handler(), r.sink);
        bool done = false;
        for (auto const& piece : c.pieces) {
            auto const fed = reader.feed(piece);
            ASSERT_TRUE(fed.has_value()) << fed.error().message;
            if ((done = *fed))
                break;
        }
        if (!done) {
            ASSERT_TRUE(reader.finish().has_value());
        }
        EXPECT_EQ(done, c.done);
        EXPECT_EQ(r.data, c.want);
    }
}

TEST(StreamReaders, AHandlerFailureAndAnEndlessLineFailTheTurn)
{
    Recording r;
    EventStreamReader events(r.handler(), r.sink);
    // All three events come in one feed. The first is handled, the second fails, and the third
    // must not reach the handler even though its bytes are already there.
    auto const failed = events.feed("data: a\n\ndata: fail\n\ndata: b\n\n");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), chat_failure("handler said no"));
    EXPECT_EQ(r.data, (std::vector<std::string> { "a", "fail" }));

    std::string const piece(1024 * 1024, 'x');
    // Round 0 drives the line reader and round 1 the event stream reader, under the same line
    // limit.
    for (int framing = 0; framing < 2; ++framing) {
        SCOPED_TRACE(framing);
        Recording s;
        EventStreamReader sse(s.handler(), s.sink);
        NdjsonReader lines(s.handler(), s.sink);
        // This is a successful outcome holding false. The loop condition below tests whether there
        // is a value at all, not the value, so it goes on until a feed fails.
        ChatOutcome<bool> fed = false;
        // Opens a data line, so that the pieces that follow lengthen one and the same line.
        if (framing == 1)
            (void)sse.feed("data: ");
        // The last round may start with sent equal to the limit, so the bytes fed are sure to pass
        // it. A reader without a limit would leave the loop with a value and fail the next check.
        for (std::size_t sent = 0; fed && sent <= kMaxStreamLineBytes; sent += piece.size())
            fed = framing == 0 ? lines.feed(piece) : sse.feed(piece);
        ASSERT_FALSE(fed.has_value());
        EXPECT_TRUE(fed.error().message.starts_with("Stream error: ")) << fed.error().message;
        // No part of the unfinished line may have reached the handler.
        EXPECT_TRUE(s.data.empty());
    }
}

TEST(ProviderHttpError, BuildsTheMessageFromTheBody)
{
    struct Case {
        std::uint16_t status;
        std::string body;
        std::string message;
    };
    // A non-empty message in the JSON is preferred, followed by the provider's name and raw text
    // where given. Otherwise the first line of the body is quoted, as for the empty message and
    // for an "error" that is a plain string. Raw text is cut to 200 characters and a quoted body
    // to 400: one two-byte character plus 399 letters makes 400 characters in 401 bytes.
    Case const cases[] = {
        { 502, R"({"error":{"message":"Provider returned error","metadata":{"provider_name":"ExampleCloud","raw":"model overloaded"}}})",
            "HTTP 502 - Provider returned error (via ExampleCloud): model overloaded" },
        { 502, "Bad Gateway", "HTTP 502 - Bad Gateway" },
        { 500, "first line\r\nsecond line", "HTTP 500 - first line" },
        { 401, "{\"error\":{\"message\":\"\"}}\n", "HTTP 401 - {\"error\":{\"message\":\"\"}}" },
        { 400, R"({"message":"bad model"})", "HTTP 400 - bad model" },
        { 429, R"({"error":"slow down"})", R"(HTTP 429 - {"error":"slow down"})" },
        { 503, R"({"error":{"message":"m","metadata":{"raw":")" + std::string(300, 'r') + "\"}}}",
            "HTTP 503 - m: " + std::string(200, 'r') },
        { 404, "", "HTTP 404 - " },
        { 500, std::string(450, 'x') + "\n", "HTTP 500 - " + std::string(400, 'x') },
        // Characters, not bytes, are counted.
        { 500, "\xC3\xA9" + std::string(450, 'x'), "HTTP 500 - \xC3\xA9" + std::string(399, 'x') },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 60));
        auto const failure = provider_http_error(c.status, c.body);
        EXPECT_EQ(failure.message, c.message);
        EXPECT_EQ(failure.status, c.status);
        // Cutting by bytes is good enough here because each body in the table is shorter than 2000
        // bytes, so the whole body is expected back. The longer bodies are checked below.
        EXPECT_EQ(failure.body, c.body.substr(0, 2000));
    }
    // The body and the raw text are cut by characters too, never inside one.
    auto const repeated = [](std::string_view character, int times) {
        std::string out;
        for (int i = 0; i < times; ++i)
            out += character;
        return out;
    };
    // 2500 two-byte characters are 5000 bytes, of which 2000 characters, or 4000 bytes, must
    // remain. A limit counted in bytes would keep only 1000 of them.
    auto const long_body = provider_http_error(500, repeated("\xC3\xA9", 2500));
    EXPECT_EQ(long_body.body, repeated("\xC3\xA9", 2000));
    auto const long_raw = provider_http_error(
        503, R"({"error":{"message":"m","metadata":{"raw":")" + repeated("\xE2\x82\xAC", 300) + "\"}}}");
    EXPECT_EQ(long_raw.message, "HTTP 503 - m: " + repeated("\xE2\x82\xAC", 200));
}

// Runs send_and_stream against a local server with a recording handler. GoogleTest builds a new
// fixture for each test, so the token, the recording and the routes start fresh.
class SendAndStream : public ::testing::Test {
protected:
    ChatOutcome<> send(std::string url, std::vector<quorval::net::HttpHeader> headers = {}, bool secret = false)
    {
        ChatTurn turn { .args = m_args, .sink = m_recording.sink, .cancel = m_cancel, .env = m_env };
        ChatHttpRequest request { .url = std::move(url), .headers = std::move(headers), .body = "{}",
            .carries_secret = secret };
        return send_and_stream(turn, request, StreamFraming::ServerSentEvents, m_recording.handler());
    }

    ChatStartArgs m_args;
    ChatState m_state;
    // Points at m_state, which is declared earlier and so is destroyed later than the environment
    // that refers to it.
    ChatEnvironment m_env { .state = &m_state };
    Recording m_recording;
    quorval::rt::CancellationToken m_cancel;
    FakeHttpServer m_server;
};

TEST_F(SendAndStream, StreamsTheEventsOfAnAcceptedAnswer)
{
    m_server.route("POST", "/chat", [](httplib::Request const&, httplib::Response& response) {
        response.set_content("data: a\n\ndata: [DONE]\n\ndata: never\n\n", "text/event-stream");
    });
    auto const sent = send(m_server.url("/chat"), { { "x-api-key", "k" } });
    ASSERT_TRUE(sent.has_value()) << sent.error().message;
    EXPECT_EQ(m_recording.data, (std::vector<std::string> { "a", "[DONE]" }));
    auto const seen = m_server.requests();
    ASSERT_EQ(seen.size(), 1u);
    // The test passes only x-api-key, so the content type must have been added on the way out.
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].header("x-api-key"), "k");
    EXPECT_EQ(seen[0].body, "{}");
}

TEST_F(SendAndStream, ARefusedAnswerFailsWithItsStatusAndBody)
{
    m_server.route("POST", "/chat", [](httplib::Request const&, httplib::Response& response) {
        response.status = 500;
        response.set_content("boom\nmore", "text/plain");
    });
    auto const sent = send(m_server.url("/chat"));
    ASSERT_FALSE(sent.has_value());
    // The message quotes only the first line, while the failure's body keeps both.
    EXPECT_EQ(sent.error(), (ChatFailure { .message = "HTTP 500 - boom", .body = "boom\nmore", .status = 500 }));
    EXPECT_TRUE(m_recording.data.empty());
}

TEST_F(SendAndStream, NoServerIsARequestFailure)
{
    std::string url;
    {
        // The server lives only in this inner scope. After it, url still names the address, but
        // that server has stopped listening there.
        FakeHttpServer gone;
        url = gone.url("/chat");
    }
    auto const sent = send(url);
    ASSERT_FALSE(sent.has_value());
    EXPECT_TRUE(sent.error().message.starts_with("Request failed: ")) << sent.error().message;
    // Without an answer there is no HTTP status, so the field is empty rather than zero.
    EXPECT_EQ(sent.error().status, std::nullopt);
    EXPECT_TRUE(m_recording.data.empty());
}

TEST_F(SendAndStream, ACancelEndsASilentStreamAtOnce)
{
    struct Stall {
        std::mutex mutex;
        std::condition_variable changed;
        bool released = false;
    };
    // Shared ownership keeps the mutex and the condition variable alive for the server's
    // callbacks, however long those hold on to them.
    auto const stall = std::make_shared<Stall>();
    m_server.route("POST", "/chat", [stall](httplib::Request const&, httplib::Response& response) {
        response.set_chunked_content_provider("text/event-stream", [stall](std::size_t offset, httplib::DataSink& sink) {
            // The first call sends one event of 9 bytes. The next has offset 9 and blocks, which
            // leaves the client waiting on an open but silent connection. The ten-second limit
            // keeps a failing run from hanging for good.
            if (offset == 0) {
                sink.write("data: a\n\n", 9);
                return true;
            }
            std::unique_lock lock(stall->mutex);
            stall->changed.wait_for(lock, 10s, [&] { return stall->released; });
            sink.done();
            return true;
        });
    });
    // Written by the canceller thread and read here only after join(), which orders the two
    // accesses without a lock.
    std::chrono::steady_clock::time_point cancelled_at;
    std::thread canceller([this, &cancelled_at] {
        std::this_thread::sleep_for(300ms);
        cancelled_at = std::chrono::steady_clock::now();
        m_cancel.cancel();
    });
    auto const sent = send(m_server.url("/chat"));
    auto const ended = std::chrono::steady_clock::now();
    // The join comes before the first ASSERT, because a failing ASSERT returns from the test and
    // destroying a joinable std::thread terminates the program.
    canceller.join();
    {
        std::lock_guard lock(stall->mutex);
        // Set under the mutex and followed by the notify, so the blocked callback can't miss it
        // and needn't wait out its ten seconds.
        stall->released = true;
    }
    stall->changed.notify_all();
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error(), cancelled_failure());
    // Measured from the cancel, not from the start of the request, so the 300 ms wait before it
    // doesn't count.
    EXPECT_LT(ended - cancelled_at, 250ms);
    EXPECT_EQ(m_recording.data, (std::vector<std::string> { "a" }));
}

TEST_F(SendAndStream, AKeyForPlainHttpToAPublicHostIsNeverSent)
{
    int clients = 0;
    // Counts the clients built. Zero after the first send shows that the refusal comes before a
    // client even exists, not merely before the bytes go out.
    m_env.build_client = [&clients](quorval::net::HttpClientOptions options) {
        ++clients;
        return quorval::net::HttpClient::create(std::move(options));
    };
    auto const sent = send("http://93.184.216.34/v1/chat", { { "Authorization", "Bearer k" } }, true);
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error(), chat_failure(*refuse_key_destination("http://93.184.216.34/v1/chat")));
    EXPECT_EQ(clients, 0);

    // The same key to this computer goes out.
    m_server.route("POST", "/chat", [](httplib::Request const&, httplib::Response& response) {
        response.set_content("data: [DONE]\n\n", "text/event-stream");
    });
    EXPECT_TRUE(send(m_server.url("/chat"), { { "Authorization", "Bearer k" } }, true).has_value());
    EXPECT_EQ(clients, 1);
}

} // namespace
