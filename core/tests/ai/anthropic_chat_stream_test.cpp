// Whole Anthropic turns against the loopback fake of the Messages API: the
// request as the server receives it, and the stream messages the window gets.
#include "ai/anthropic_chat.h"

#include "ai/chat_turn.h"
#include "base/clock.h"
#include "base/log_output.h"
#include "support/anthropic_fake.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace quorval::ai {
namespace {

using testing::FakeAnthropic;

struct AnthropicStreamRun {
    ChatOutcome<> outcome;
    std::vector<std::string> messages; // Each stream message as compact JSON.
};

AnthropicStreamRun anthropic_stream_run(ChatStartArgs const& args)
{
    std::mutex mutex;
    std::vector<std::string> messages;
    ChatEventSink const sink = [&](Json const& message) {
        std::lock_guard lock(mutex);
        messages.push_back(message.dump());
    };
    ChatState state;
    ChatEnvironment const env { .state = &state, .clock = rt::system_clock() };
    ChatTurn turn { .args = args, .sink = sink, .cancel = {}, .env = env };
    auto outcome = stream_anthropic_chat(turn);
    std::lock_guard lock(mutex);
    return { std::move(outcome), messages };
}

ChatStartArgs anthropic_stream_args(FakeAnthropic const& fake)
{
    ChatStartArgs args;
    args.stream_id = "s1";
    args.provider = "anthropic";
    args.base_url = fake.base_url() + "/";
    args.api_key = std::string(" ") + FakeAnthropic::kApiKey + " ";
    args.model = FakeAnthropic::kModel;
    args.messages = { ChatMessage { .role = "user", .parts = { TextPart { .text = "Find cats", .turn_context = false } } } };
    return args;
}

TEST(AnthropicStream, AWholeAnswerReachesTheWindowInOrder)
{
    FakeAnthropic fake;
    // "é" is cut between two pieces; the text after message_stop is never read.
    auto const cafe = FakeAnthropic::text_delta(1, "Café");
    auto const cut = cafe.find("\xc3") + 1;
    fake.set_pieces({ FakeAnthropic::message_start(25, 1), FakeAnthropic::thinking_start(0),
        FakeAnthropic::thinking_delta(0, "Hmm"), FakeAnthropic::signature_delta(0, "EqQBCkgIAR"),
        FakeAnthropic::block_stop(0), FakeAnthropic::text_start(1), FakeAnthropic::ping(), cafe.substr(0, cut),
        cafe.substr(cut), FakeAnthropic::block_stop(1), FakeAnthropic::tool_use_start(2, "toolu_1", "search"),
        FakeAnthropic::input_json_delta(2, ""), FakeAnthropic::input_json_delta(2, "{\"q\": \"ca"),
        FakeAnthropic::input_json_delta(2, "ts\"}"), FakeAnthropic::block_stop(2),
        FakeAnthropic::message_delta("tool_use", 80), FakeAnthropic::message_stop(), FakeAnthropic::text_delta(3, "late") });
    auto args = anthropic_stream_args(fake);
    args.system = "Be brief.";
    args.tools = { { .name = "search", .description = "Searches the library",
        .input_schema = Json::parse(R"({"type":"object","properties":{"q":{"type":"string"}}})"), .read_only = true } };

    auto const run = anthropic_stream_run(args);
    ASSERT_TRUE(run.outcome.has_value()) << run.outcome.error().message;
    EXPECT_EQ(run.messages,
        (std::vector<std::string> { R"({"type":"usage","inputTokens":25,"outputTokens":1})",
            R"({"type":"reasoning","text":"Hmm"})", R"({"type":"delta","text":"Café"})",
            R"({"type":"tool-call","toolCallId":"toolu_1","toolName":"search","args":{"q":"cats"}})",
            R"({"type":"usage","outputTokens":80})" }));

    auto const requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/v1/messages");
    EXPECT_EQ(requests[0].header("x-api-key"), FakeAnthropic::kApiKey);
    EXPECT_EQ(requests[0].header("anthropic-version"), "2023-06-01");
    EXPECT_TRUE(requests[0].header("Content-Type").starts_with("application/json"));
    auto const body = fake.last_body();
    EXPECT_EQ(body["tools"], nlohmann::json::parse(R"([{"name":"search","description":"Searches the library",
        "input_schema":{"type":"object","properties":{"q":{"type":"string"}}},"cache_control":{"type":"ephemeral"}}])"));
    EXPECT_EQ(body["system"], nlohmann::json::parse(R"([{"type":"text","text":"Be brief.","cache_control":{"type":"ephemeral"}}])"));
}

TEST(AnthropicStream, AnErrorEventEndsTheTurnAfterWhatCameBefore)
{
    FakeAnthropic fake;
    fake.set_pieces({ FakeAnthropic::message_start(3, 1), FakeAnthropic::text_start(0), FakeAnthropic::text_delta(0, "part"),
        FakeAnthropic::error_event("overloaded_error", "Overloaded"), FakeAnthropic::text_delta(0, "never") });
    auto const run = anthropic_stream_run(anthropic_stream_args(fake));
    EXPECT_EQ(run.messages,
        (std::vector<std::string> { R"({"type":"usage","inputTokens":3,"outputTokens":1})", R"({"type":"delta","text":"part"})" }));
    ASSERT_FALSE(run.outcome.has_value());
    EXPECT_EQ(run.outcome.error().message, "HTTP 0 - Overloaded");
    EXPECT_EQ(run.outcome.error().status, std::optional<std::uint16_t>(0));
    ASSERT_TRUE(run.outcome.error().body.has_value());
    EXPECT_EQ(nlohmann::json::parse(*run.outcome.error().body),
        nlohmann::json::parse(FakeAnthropic::error_body("overloaded_error", "Overloaded")));
}

TEST(AnthropicStream, ARefusedKeyFailsWithTheServersMessage)
{
    FakeAnthropic fake("sk-ant-another-key");
    auto const run = anthropic_stream_run(anthropic_stream_args(fake));
    EXPECT_TRUE(run.messages.empty());
    ASSERT_FALSE(run.outcome.has_value());
    EXPECT_EQ(run.outcome.error().message, "HTTP 401 - invalid x-api-key");
    EXPECT_EQ(run.outcome.error().status, std::optional<std::uint16_t>(401));
}

TEST(AnthropicStream, EmptyMessagesAreLeftOutAndTheMarksStayWithinTheLimit)
{
    FakeAnthropic fake;
    auto args = anthropic_stream_args(fake);
    args.system = "Be brief.";
    args.tools = { { .name = "a", .description = "A", .input_schema = Json::object(), .read_only = false } };
    args.messages = {
        ChatMessage { .role = "user", .parts = { TextPart { .text = "q1", .turn_context = false } } },
        ChatMessage { .role = "assistant", .parts = { TextPart { .text = "", .turn_context = false } } },
        ChatMessage { .role = "user",
            .parts = { TextPart { .text = "ctx", .turn_context = true }, TextPart { .text = "q2", .turn_context = false } } },
        ChatMessage { .role = "assistant", .parts = {} },
    };
    auto const run = anthropic_stream_run(args);
    ASSERT_TRUE(run.outcome.has_value()) << run.outcome.error().message;
    EXPECT_EQ(run.messages,
        (std::vector<std::string> { R"({"type":"usage","inputTokens":12,"outputTokens":1})", R"({"type":"delta","text":"Hello"})",
            R"({"type":"usage","outputTokens":5})" }));
    EXPECT_EQ(fake.last_body()["messages"].size(), 2u);
}

TEST(AnthropicStream, TheRequestIsLoggedWithoutTheKey)
{
    FakeAnthropic fake;
    log::ScopedCapture capture;
    auto const args = anthropic_stream_args(fake);
    (void)anthropic_stream_run(args);

    auto const found = capture.sink().find("POST chat completion", ai::kChatLogTarget);
    ASSERT_EQ(found.size(), 1u);
    auto const& record = found[0];
    EXPECT_EQ(record.level, log::Level::Info);
    ASSERT_EQ(record.fields.size(), 4u);
    EXPECT_EQ(record.fields[0], log::Field("provider", "anthropic"));
    EXPECT_EQ(record.fields[1], log::Field("model", FakeAnthropic::kModel));
    EXPECT_EQ(record.fields[2], log::Field("url", fake.base_url() + "/messages"));
    EXPECT_EQ(record.fields[3], log::Field("has_key", true));
    for (auto const& each : capture.sink().records()) {
        EXPECT_EQ(each.message.find(FakeAnthropic::kApiKey), std::string::npos);
        for (auto const& field : each.fields)
            EXPECT_EQ(field.value.find(FakeAnthropic::kApiKey), std::string::npos) << field.name;
    }
}

TEST(AnthropicStream, NoKeyNoRequest)
{
    FakeAnthropic fake;
    log::ScopedCapture capture;
    auto args = anthropic_stream_args(fake);
    args.api_key = "   ";
    auto const run = anthropic_stream_run(args);
    ASSERT_FALSE(run.outcome.has_value());
    EXPECT_EQ(run.outcome.error(), chat_failure("API key required for anthropic"));
    EXPECT_TRUE(run.messages.empty());
    EXPECT_TRUE(fake.requests().empty());
    EXPECT_TRUE(capture.sink().find("POST chat completion").empty());
}

} // namespace
} // namespace quorval::ai
