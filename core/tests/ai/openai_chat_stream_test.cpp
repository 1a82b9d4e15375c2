// Whole OpenAI and OpenRouter turns against the loopback fake, through the
// shared request step, stream reader and error texts.
#include "ai/openai_chat.h"

#include "base/log_output.h"
#include "support/openai_fake.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace quorval::ai {
namespace {

using testing::FakeOpenAiServer;
using testing::OpenAiChunks;
using testing::OpenAiFlavour;

// One turn of a provider against a base address, with the messages it sent.
struct TurnRun {
    // Checked separately from sent, because a turn can fail after some messages have already gone
    // out.
    ChatOutcome<> outcome;
    std::vector<std::string> sent; // Each message as compact JSON.
};

// Runs one whole turn and hands back both its result and its messages. The sink holds a reference
// to the local run, so it must not be called after this function returns; the tests rely on every
// message having been sent by the time stream_openai_chat comes back.
TurnRun run_turn(ChatStartArgs const& args)
{
    TurnRun run;
    // Each value is turned to text as it arrives, so the tests compare order, key order and
    // spacing exactly. An extra message or a reordered key fails them.
    ChatEventSink const sink = [&run](Json const& value) { run.sent.push_back(value.dump()); };
    ChatEnvironment const env;
    ChatTurn turn { args, sink, rt::CancellationToken(), env };
    run.outcome = stream_openai_chat(turn);
    return run;
}

// Gives a turn that can succeed as it stands: one user message, a usable key and no fallbacks or
// tools. Tests change single fields from there.
ChatStartArgs turn_args(std::string provider, std::string base_url)
{
    ChatStartArgs args;
    args.stream_id = "s1";
    args.provider = std::move(provider);
    args.base_url = std::move(base_url);
    // The spaces around the key are deliberate: the Authorization header is expected without them,
    // so each turn using this default also goes through the trimming.
    args.api_key = " sk-live-secret ";
    args.model = "gpt-4o-mini";
    args.messages = { ChatMessage { "user", { TextPart { "hi" } } } };
    return args;
}

// Follows a plain answer from the request on the wire to the messages sent and the log record. The
// two text pieces stay two deltas, and the usage follows them as a message of its own.
TEST(OpenAiTurn, AnOpenAiAnswerStreamsItsTextAndUsageAndLogsWithoutTheKey)
{
    FakeOpenAiServer server;
    OpenAiChunks const chunks;
    server.script(chunks.answer({ "Hel", "lo" }, 9, 3));
    // Must exist before the turn runs, since the request is logged during the turn.
    log::ScopedCapture capture;

    // The added slash checks how the address is joined: the request path and the logged url must
    // both come out with a single slash before chat/completions.
    auto const run = run_turn(turn_args("openai", server.base_url() + "/"));

    ASSERT_TRUE(run.outcome.has_value()) << run.outcome.error().message;
    EXPECT_EQ(run.sent,
        (std::vector<std::string> { R"({"type":"delta","text":"Hel"})", R"({"type":"delta","text":"lo"})",
            R"({"type":"usage","inputTokens":9,"outputTokens":3})" }));
    auto const requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, server.completions_path());
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-live-secret");
    // An OpenAI request must not carry the referer that OpenRouter requests do; an absent header
    // is expected to read as an empty string.
    EXPECT_EQ(requests[0].header("HTTP-Referer"), "");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(nlohmann::json::parse(requests[0].body)["model"], "gpt-4o-mini");

    auto const records = capture.sink().find("POST chat completion", ai::kChatLogTarget);
    ASSERT_EQ(records.size(), 1u);
    auto const& record = records[0];
    EXPECT_EQ(record.level, log::Level::Info);
    // Vectors compare element by element, so the order of the fields counts as well as their
    // values. The record says that a key is present through has_key, without its text, and counts
    // one message and no fallbacks.
    std::vector<log::Field> const want_fields { { "provider", "openai" }, { "model", "gpt-4o-mini" },
        { "fallbacks", std::size_t(0) }, { "url", server.base_url() + "/chat/completions" }, { "has_key", true },
        { "messages", std::size_t(1) } };
    EXPECT_EQ(record.fields, want_fields);
    // Looks through everything captured during the turn, not just the request record. Searching
    // for the start of the key also finds a shortened copy of it, in a message or in a field.
    for (auto const& any : capture.sink().records()) {
        EXPECT_EQ(any.message.find("sk-live"), std::string::npos);
        for (auto const& field : any.fields)
            EXPECT_EQ(field.value.find("sk-live"), std::string::npos) << field.name;
    }
}

// Covers what OpenRouter adds: comment lines between the data, a model name to report, extra
// headers and a model list. The model message comes first and appears once, although the stream
// has many chunks.
TEST(OpenAiTurn, AnOpenRouterAnswerReportsTheModelOnceAndItsCallsInIndexOrder)
{
    FakeOpenAiServer server("/api/v1");
    OpenAiChunks const chunks("vendor/model-a", OpenAiFlavour::OpenRouter);
    // Call 1 starts before call 0, and the arguments of call 0 come as two pieces with those of
    // call 1 between them. Pieces therefore have to be joined by index: {"q": and "graphs"} make
    // {"q":"graphs"} for call_a, which is then sent ahead of call_b.
    server.script({ OpenAiChunks::processing_comment(), chunks.role(), OpenAiChunks::processing_comment(),
        chunks.tool_call_start(1, "call_b", "read_note"), chunks.tool_call_start(0, "call_a", "search"),
        chunks.tool_call_arguments(0, "{\"q\":"), chunks.tool_call_arguments(1, "{}"),
        chunks.tool_call_arguments(0, "\"graphs\"}"), chunks.finish("tool_calls"), chunks.usage(20, 5),
        OpenAiChunks::done() });
    auto args = turn_args("openrouter", server.base_url());
    args.model = "vendor/model-a";
    // With a fallback two models remain, so the body below holds "models" and no "model".
    args.fallback_models = { "vendor/model-b" };

    auto const run = run_turn(args);

    ASSERT_TRUE(run.outcome.has_value()) << run.outcome.error().message;
    EXPECT_EQ(run.sent,
        (std::vector<std::string> { R"({"type":"model","model":"vendor/model-a"})",
            R"({"type":"tool-call","toolCallId":"call_a","toolName":"search","args":{"q":"graphs"}})",
            R"({"type":"tool-call","toolCallId":"call_b","toolName":"read_note","args":{}})",
            R"({"type":"usage","inputTokens":20,"outputTokens":5})" }));
    auto const requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("HTTP-Referer"), "https://orvantis.app");
    EXPECT_EQ(requests[0].header("X-Title"), "Quorval");
    auto const body = nlohmann::json::parse(requests[0].body);
    EXPECT_EQ(body["models"], nlohmann::json::array({ "vendor/model-a", "vendor/model-b" }));
    EXPECT_FALSE(body.contains("model"));
}

// An error can arrive inside a response whose HTTP status was a success. The text sent before it
// stays sent, the chunk after it is not turned into a message, and the turn as a whole fails.
TEST(OpenAiTurn, AnUpstreamErrorInsideTheStreamEndsTheTurnAfterWhatWasSent)
{
    FakeOpenAiServer server("/api/v1");
    OpenAiChunks const chunks("vendor/model-a", OpenAiFlavour::OpenRouter);
    // Longer than the 200 characters the error message keeps. The message must end after 200 of
    // the 260, while the failure's body keeps all of them.
    std::string const raw(260, 'r');
    server.script({ chunks.text("par"), chunks.upstream_error("Provider returned error", "ExampleCloud", raw),
        chunks.text("never"), OpenAiChunks::done() });

    auto const run = run_turn(turn_args("openrouter", server.base_url()));

    ASSERT_FALSE(run.outcome.has_value());
    auto const& failure = run.outcome.error();
    EXPECT_EQ(failure.message, "HTTP 200 - Provider returned error (via ExampleCloud): " + raw.substr(0, 200));
    // This is the status of the HTTP response itself; the 502 reported by the upstream provider is
    // found only in the body.
    EXPECT_EQ(failure.status, 200);
    ASSERT_TRUE(failure.body.has_value());
    EXPECT_EQ(nlohmann::json::parse(*failure.body),
        nlohmann::json({ { "code", 502 }, { "message", "Provider returned error" },
            { "metadata", { { "provider_name", "ExampleCloud" }, { "raw", raw } } } }));
    EXPECT_EQ(run.sent,
        (std::vector<std::string> { R"({"type":"model","model":"vendor/model-a"})",
            R"({"type":"delta","text":"par"})" }));
}

// Tool calls are held back until something ends them, so a stream that stops early could lose
// them, and one with several endings could send them twice. Each row must give exactly one call.
TEST(OpenAiTurn, CallsOfAStreamThatEndsWithoutDoneOrAFinishAreStillSentOnce)
{
    OpenAiChunks const chunks;
    struct Case {
        char const* name;
        std::vector<std::string> script;
    };
    // Only the first row sends argument text. In the other two the arguments stay blank and become
    // an empty object, which is why all three rows expect the same message.
    Case const cases[] = {
        { "the body just ends", { chunks.tool_call_start(0, "c1", "search"), chunks.tool_call_arguments(0, "{}") } },
        { "a finish, then the body ends",
            { chunks.tool_call_start(0, "c1", "search"), chunks.finish("tool_calls") } },
        { "[DONE] without a finish", { chunks.tool_call_start(0, "c1", "search"), OpenAiChunks::done() } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each row keeps one row's script and requests away from the next.
        FakeOpenAiServer server;
        server.script(c.script);
        auto const run = run_turn(turn_args("openai", server.base_url()));
        ASSERT_TRUE(run.outcome.has_value()) << run.outcome.error().message;
        EXPECT_EQ(run.sent,
            (std::vector<std::string> {
                R"({"type":"tool-call","toolCallId":"c1","toolName":"search","args":{}})" }));
    }
}

// Broken JSON is not skipped. The text "a" from before it remains sent, "b" after it does not
// appear, and the failure has neither status nor body, unlike an upstream error, which has both.
TEST(OpenAiTurn, BadChunkDataEndsTheTurnEvenAfterText)
{
    FakeOpenAiServer server;
    OpenAiChunks const chunks;
    // The middle entry is written by hand as a complete event: a data line closed by a blank line,
    // whose JSON breaks at the unmatched bracket.
    server.script({ chunks.text("a"), "data: {\"choices\":[}\n\n", chunks.text("b") });

    auto const run = run_turn(turn_args("openai", server.base_url()));

    ASSERT_FALSE(run.outcome.has_value());
    EXPECT_TRUE(run.outcome.error().message.starts_with("Invalid SSE JSON: ")) << run.outcome.error().message;
    EXPECT_EQ(run.outcome.error().status, std::nullopt);
    EXPECT_EQ(run.outcome.error().body, std::nullopt);
    EXPECT_EQ(run.sent, (std::vector<std::string> { R"({"type":"delta","text":"a"})" }));
}

// Both checks happen before anything is sent: the key must hold more than spaces, and the address
// must be one the key may go to.
TEST(OpenAiTurn, NoRequestLeavesWithoutAKeyOrToAnAddressThatMayNotCarryIt)
{
    FakeOpenAiServer server;
    // An answer stands ready, so a request that left by mistake could complete the turn and fail
    // the assertion that it did not succeed.
    server.script(OpenAiChunks().answer({ "x" }));
    struct Case {
        char const* name;
        std::optional<std::string> key;
        std::string base_url;
        std::string want_start;
    };
    Case const cases[] = {
        { "a key of spaces", "   ", server.base_url(), "API key required for openai" },
        { "no key", std::nullopt, server.base_url(), "API key required for openai" },
        // Documentation addresses: never reached, refused before sending.
        { "plain http to a public address", "sk-1", "http://203.0.113.7/v1", "The API key is only sent" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto args = turn_args("openai", c.base_url);
        args.api_key = c.key;
        auto const run = run_turn(args);
        ASSERT_FALSE(run.outcome.has_value());
        EXPECT_TRUE(run.outcome.error().message.starts_with(c.want_start)) << run.outcome.error().message;
        // The refusal must not repeat the key. This matters for the third row, the one with a real
        // key text.
        EXPECT_EQ(run.outcome.error().message.find("sk-1"), std::string::npos);
        EXPECT_TRUE(run.sent.empty());
    }
    // Vouches for the two rows without a usable key, which point at this server; the third row
    // goes to another address and is judged by its error text.
    EXPECT_TRUE(server.requests().empty());
}

// The text comes from error.message in the JSON body, with the HTTP status put in front. Nothing
// reaches the sink.
TEST(OpenAiTurn, ARefusedRequestFailsWithTheServersMessage)
{
    FakeOpenAiServer server;
    server.refuse(401, R"({"error":{"message":"Incorrect API key provided.","type":"invalid_request_error"}})");

    auto const run = run_turn(turn_args("openai", server.base_url()));

    ASSERT_FALSE(run.outcome.has_value());
    EXPECT_EQ(run.outcome.error().message, "HTTP 401 - Incorrect API key provided.");
    EXPECT_EQ(run.outcome.error().status, 401);
    EXPECT_TRUE(run.sent.empty());
}

// The model and its fallbacks form one list, trimmed and without blanks or repeats. From "a" with
// " a ", "" and "b" remain a and b, so "models" is sent. From " a " with "a" one remains, so
// "model" is sent instead, with its spaces untouched. A blank model leaves b, c and d, with b in
// first place.
TEST(OpenAiRequestShared, OpenRouterSendsTheCleanedModelListOnlyWhenTwoModelsRemain)
{
    struct Case {
        char const* name;
        std::string model;
        std::vector<std::string> fallbacks;
        char const* want_model; // nullptr: no "model".
        char const* want_models; // nullptr: no "models".
        // Models left after the first one: two for b, c and d, none when a single model remains.
        std::size_t want_fallbacks;
    };
    Case const cases[] = {
        { "blanks and repeats dropped", "a", { " a ", "", "b" }, nullptr, R"(["a","b"])", 1 },
        { "a fallback equal to the model", " a ", { "a" }, " a ", nullptr, 0 },
        { "a blank model starts with the first fallback", " ", { "b", "c", "d" }, nullptr, R"(["b","c","d"])", 2 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The request is built but not sent, so no server is needed at this address.
        auto args = turn_args("openrouter", "https://openrouter.ai/api/v1");
        args.model = c.model;
        args.fallback_models = c.fallbacks;
        auto const request = build_openai_request(args);
        ASSERT_TRUE(request.has_value());
        auto const body = nlohmann::json::parse(request->http.body);
        if (c.want_model)
            EXPECT_EQ(body.at("model"), c.want_model);
        else
            EXPECT_FALSE(body.contains("model"));
        if (c.want_models)
            EXPECT_EQ(body.at("models"), nlohmann::json::parse(c.want_models));
        else
            EXPECT_FALSE(body.contains("models"));
        EXPECT_EQ(request->fallbacks, c.want_fallbacks);
    }
}

// An empty tool list must leave the key out altogether, not send an empty array. With a tool,
// input_schema goes out under the name "parameters".
TEST(OpenAiRequestShared, ToolsGoAsFunctionsWithTheirSchemasAndNotWhenThereAreNone)
{
    auto args = turn_args("openai", "https://api.example.com/v1");
    auto const without = nlohmann::json::parse(build_openai_request(args)->http.body);
    EXPECT_FALSE(without.contains("tools"));

    ChatTool tool;
    tool.name = "search";
    tool.description = "Searches the library.";
    tool.input_schema = Json::parse(R"({"type":"object","properties":{"q":{"type":"string"}}})");
    // Set so that the exact comparison below shows it stays out of the request.
    tool.read_only = true;
    args.tools = { tool };
    auto const with = nlohmann::json::parse(build_openai_request(args)->http.body);
    EXPECT_EQ(with.at("tools"), nlohmann::json::parse(R"([{"type":"function","function":{"name":"search",
        "description":"Searches the library.","parameters":{"type":"object","properties":{"q":{"type":"string"}}}}}])"));
}

} // namespace
} // namespace quorval::ai
