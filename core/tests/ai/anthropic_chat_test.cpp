#include "ai/anthropic_chat.h"

#include "ai/chat_turn.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quorval::ai {
namespace {

// Compared without regard to key order: the body is free-form JSON.
nlohmann::json anthropic_unordered(Json const& value)
{
    return nlohmann::json::parse(value.dump());
}

nlohmann::json anthropic_unordered(std::vector<Json> const& values)
{
    auto array = nlohmann::json::array();
    for (auto const& value : values)
        array.push_back(anthropic_unordered(value));
    return array;
}

ChatPart anthropic_text(std::string text)
{
    return TextPart { .text = std::move(text), .turn_context = false };
}
ChatPart anthropic_context(std::string text)
{
    return TextPart { .text = std::move(text), .turn_context = true };
}
ChatPart anthropic_image(std::string media_type, std::string url)
{
    return ImagePart { .media_type = std::move(media_type), .url = std::move(url) };
}
ChatPart anthropic_call(std::string id, std::string name, char const* args)
{
    return ToolCallPart { .tool_call_id = std::move(id), .tool_name = std::move(name), .args = Json::parse(args) };
}
ChatPart anthropic_result(std::string id, char const* content, bool is_error = false)
{
    return ToolResultPart { .tool_call_id = std::move(id), .content = Json::parse(content), .is_error = is_error };
}

struct AnthropicBlockCase {
    char const* name;
    ChatPart part;
    char const* want; // The blocks, as a JSON array.
};

TEST(AnthropicBlocks, EachPartKindBecomesItsContentBlock)
{
    AnthropicBlockCase const cases[] = {
        { "text", anthropic_text("Hi"), R"([{"type":"text","text":"Hi"}])" },
        { "empty text gives nothing", anthropic_text(""), "[]" },
        { "turn-context text is a text", anthropic_context("ctx"), R"([{"type":"text","text":"ctx"}])" },
        { "data URL: the part's media type, everything after the first comma",
            anthropic_image("image/jpeg", "data:image/png;base64,AAA,B"),
            R"([{"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"AAA,B"}}])" },
        { "data URL without a comma is sent as a URL", anthropic_image("image/png", "data:image/png;base64"),
            R"([{"type":"image","source":{"type":"url","url":"data:image/png;base64"}}])" },
        { "web address", anthropic_image("image/png", "https://example.org/a.png"),
            R"([{"type":"image","source":{"type":"url","url":"https://example.org/a.png"}}])" },
        { "tool call keeps its arguments", anthropic_call("toolu_1", "search", R"({"q":"x","n":[1,2]})"),
            R"([{"type":"tool_use","id":"toolu_1","name":"search","input":{"q":"x","n":[1,2]}}])" },
        { "string result", anthropic_result("toolu_1", R"("found 3")"),
            R"([{"type":"tool_result","tool_use_id":"toolu_1","content":"found 3"}])" },
        { "failed result is marked", anthropic_result("toolu_1", R"("boom")", true),
            R"([{"type":"tool_result","tool_use_id":"toolu_1","content":"boom","is_error":true}])" },
        { "object result is its compact JSON, keys sorted", anthropic_result("t", R"({"b":1,"a":[true,null]})"),
            R"([{"type":"tool_result","tool_use_id":"t","content":"{\"a\":[true,null],\"b\":1}"}])" },
        { "number result", anthropic_result("t", "42"), R"([{"type":"tool_result","tool_use_id":"t","content":"42"}])" },
        { "content blocks: text and image, with the image's defaults",
            anthropic_result("t",
                R"({"_contentBlocks":[{"type":"text","text":"see"},{"type":"image","dataBase64":"QUJD"},
                    {"type":"image","mediaType":"image/gif"},{"type":"text","text":7},{"type":"audio"},"x",{"text":"no type"}]})"),
            R"([{"type":"tool_result","tool_use_id":"t","content":[
                {"type":"text","text":"see"},
                {"type":"image","source":{"type":"base64","media_type":"image/png","data":"QUJD"}},
                {"type":"image","source":{"type":"base64","media_type":"image/gif","data":""}},
                {"type":"text","text":""}]}])" },
        { "content blocks that give nothing fall back to the JSON text",
            anthropic_result("t", R"({"_contentBlocks":[{"type":"audio"}]})"),
            R"([{"type":"tool_result","tool_use_id":"t","content":"{\"_contentBlocks\":[{\"type\":\"audio\"}]}"}])" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ChatPart> const parts { c.part };
        EXPECT_EQ(anthropic_unordered(to_anthropic_blocks(parts)), nlohmann::json::parse(c.want));
    }
}

TEST(AnthropicBlocks, SplitKeepsOrderAndPutsContextLast)
{
    std::vector<ChatPart> const parts { anthropic_context("c1"), anthropic_text("a"), anthropic_context("c2"),
        anthropic_call("t", "n", "{}") };
    auto const split = split_turn_context(parts);
    ASSERT_EQ(split.turn_context.size(), 2u);
    EXPECT_EQ(std::get<TextPart>(split.turn_context[0]).text, "c1");
    EXPECT_EQ(std::get<TextPart>(split.turn_context[1]).text, "c2");
    ASSERT_EQ(split.rest.size(), 2u);
    EXPECT_EQ(std::get<TextPart>(split.rest[0]).text, "a");
    EXPECT_TRUE(std::holds_alternative<ToolCallPart>(split.rest[1]));
}

struct AnthropicMarkCase {
    char const* name;
    char const* blocks;
    std::size_t limit;
    int marked; // Index of the marked block, -1 for none.
};

constexpr AnthropicMarkCase kAnthropicMarkCases[] = {
    { "last block", R"([{"type":"text"},{"type":"text"}])", 2, 1 },
    { "a trailing thinking block is passed over", R"([{"type":"text"},{"type":"thinking"}])", 2, 0 },
    { "redacted thinking too", R"([{"type":"text"},{"type":"thinking"},{"type":"redacted_thinking"}])", 9, 0 },
    { "only thinking: nothing", R"([{"type":"thinking"},{"type":"redacted_thinking"}])", 2, -1 },
    { "the limit hides later blocks", R"([{"type":"text"},{"type":"text"},{"type":"text"}])", 1, 0 },
    { "a limit of 0 marks nothing", R"([{"type":"text"}])", 0, -1 },
    { "no blocks", "[]", 5, -1 },
    { "a block without a string type counts", R"([{"type":"text"},{"type":7},{"type":"thinking"}])", 3, 1 },
};

TEST(AnthropicCacheMarks, MarkCacheBreakpointSkipsThinkingWithinTheLimit)
{
    for (auto const& c : kAnthropicMarkCases) {
        SCOPED_TRACE(c.name);
        std::vector<Json> blocks;
        for (auto const& block : Json::parse(c.blocks))
            blocks.push_back(block);
        mark_cache_breakpoint(blocks, c.limit);
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(blocks[i].contains("cache_control"), static_cast<int>(i) == c.marked);
        }
        if (c.marked >= 0) {
            EXPECT_EQ(blocks[c.marked]["cache_control"].dump(), R"({"type":"ephemeral"})");
        }
    }
}

TEST(AnthropicCacheMarks, AMarkReplacesAnEarlierValue)
{
    std::vector<Json> blocks { Json::parse(R"({"type":"text","cache_control":{"type":"persistent","ttl":"1h"}})") };
    mark_cache_breakpoint(blocks, 1);
    EXPECT_EQ(blocks[0]["cache_control"].dump(), R"({"type":"ephemeral"})");
}

ChatMessage anthropic_message(std::string role, std::vector<ChatPart> parts)
{
    return ChatMessage { .role = std::move(role), .parts = std::move(parts) };
}

// A message's text blocks as "text" or "text*" when marked, one string a
// message: enough to see where the marks went.
std::vector<std::string> anthropic_mark_map(Json const& messages)
{
    std::vector<std::string> out;
    for (auto const& message : messages) {
        std::string line = message["role"].get<std::string>() + ":";
        for (auto const& block : message["content"]) {
            line += " ";
            line += block["type"] == "text" ? block["text"].get<std::string>() : block["type"].get<std::string>();
            if (block.contains("cache_control"))
                line += "*";
        }
        out.push_back(line);
    }
    return out;
}

struct AnthropicTranscriptCase {
    char const* name;
    std::vector<ChatMessage> transcript;
    std::vector<std::string> want;
};

TEST(AnthropicCacheMarks, TranscriptMarksGoBeforeTheTurnContextAndOnTheLastSentMessage)
{
    AnthropicTranscriptCase const cases[] = {
        { "no turn context: one mark, on the last block of the last message",
            { anthropic_message("system", { anthropic_text("ignored") }),
                anthropic_message("user", { anthropic_text("q1") }),
                anthropic_message("assistant", { anthropic_text("a1"), anthropic_call("t", "n", "{}") }) },
            { "user: q1", "assistant: a1 tool_use*" } },
        { "last message with context: before the context, and at the nearest plain user message",
            { anthropic_message("user", { anthropic_text("q1") }), anthropic_message("assistant", { anthropic_text("a1") }),
                anthropic_message("user", { anthropic_result("t", R"("r")") }),
                anthropic_message("user", { anthropic_context("ctx"), anthropic_text("q2") }) },
            { "user: q1*", "assistant: a1", "user: tool_result", "user: q2* ctx" } },
        { "a last message of context only gets no mark; the earlier user message still does",
            { anthropic_message("user", { anthropic_text("q1") }), anthropic_message("assistant", { anthropic_text("a1") }),
                anthropic_message("user", { anthropic_context("ctx") }) },
            { "user: q1*", "assistant: a1", "user: ctx" } },
        { "context followed by an answer: before the context, and on the answer's last block",
            { anthropic_message("user", { anthropic_text("q1"), anthropic_context("ctx") }),
                anthropic_message("assistant", { anthropic_text("a1"), anthropic_text("a2") }) },
            { "user: q1* ctx", "assistant: a1 a2*" } },
        { "an empty message is not sent, and the context search skips it",
            { anthropic_message("user", { anthropic_text("q1") }), anthropic_message("assistant", { anthropic_text("") }),
                anthropic_message("user", { anthropic_context("") }) },
            { "user: q1*" } },
        { "an empty last message does not take the last mark",
            { anthropic_message("user", { anthropic_text("q1"), anthropic_context("ctx") }),
                anthropic_message("assistant", { anthropic_text("a1") }), anthropic_message("user", {}) },
            { "user: q1* ctx", "assistant: a1*" } },
        { "no messages", {}, {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const messages = to_anthropic_messages(c.transcript);
        EXPECT_EQ(anthropic_mark_map(messages), c.want);
        for (auto const& message : messages)
            EXPECT_FALSE(message["content"].empty());
    }
}

TEST(AnthropicCacheMarks, PreparedMessagesCountTheirRegularBlocks)
{
    auto const prepared = prepare_anthropic_messages(
        { anthropic_message("user", { anthropic_context("c"), anthropic_text("a"), anthropic_text(""), anthropic_text("b") }) });
    ASSERT_EQ(prepared.size(), 1u);
    EXPECT_TRUE(prepared[0].has_turn_context);
    EXPECT_EQ(prepared[0].regular_block_count, 2u);
    EXPECT_EQ(anthropic_message_object(prepared[0]).dump(),
        R"({"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b","cache_control":{"type":"ephemeral"}},{"type":"text","text":"c"}]})");
}

ChatStartArgs anthropic_args()
{
    ChatStartArgs args;
    args.stream_id = "s1";
    args.provider = "anthropic";
    args.base_url = "https://api.anthropic.com/v1";
    args.api_key = "  sk-ant-secret \n";
    args.model = " claude-x ";
    args.messages = { anthropic_message("user", { anthropic_text("hi") }) };
    return args;
}

TEST(AnthropicRequest, UrlHeadersAndBody)
{
    auto args = anthropic_args();
    args.base_url = "https://api.anthropic.com/v1//";
    args.system = "Be brief.";
    args.temperature = 0.7f;
    args.fallback_models = { "other" };
    args.root_path = "/u";
    args.tools = { { .name = "a", .description = "da", .input_schema = Json::object(), .read_only = true },
        { .name = "b", .description = "db", .input_schema = Json::object(), .read_only = false } };
    auto const request = build_anthropic_request(args);
    ASSERT_TRUE(request.has_value()) << request.error().message;
    EXPECT_EQ(request->url, "https://api.anthropic.com/v1/messages");
    EXPECT_TRUE(request->carries_secret);
    EXPECT_EQ(request->headers, (std::vector<net::HttpHeader> { { "x-api-key", "sk-ant-secret" },
                                    { "anthropic-version", "2023-06-01" } }));

    // Keys sorted at every depth, the temperature widened from its 32 bits.
    EXPECT_TRUE(request->body.starts_with(
        R"({"max_tokens":8192,"messages":[{"content":[{"cache_control":{"type":"ephemeral"},"text":"hi","type":"text"}],"role":"user"}],"model":" claude-x ","stream":true,"system":[{"cache_control":{"type":"ephemeral"},"text":"Be brief.","type":"text"}],"temperature":0.699999988079071,"tools":[)"))
        << request->body;
    auto const body = nlohmann::json::parse(request->body);
    EXPECT_EQ(body.size(), 7u);
    ASSERT_EQ(body["tools"].size(), 2u);
    EXPECT_FALSE(body["tools"][0].contains("cache_control"));
    EXPECT_EQ(body["tools"][1]["cache_control"], nlohmann::json::parse(R"({"type":"ephemeral"})"));
    EXPECT_EQ(body["tools"][1]["name"], "b");
}

struct AnthropicOptionalBodyCase {
    char const* name;
    std::optional<std::string> system;
    std::optional<float> temperature;
    char const* want_system;      // nullptr: no "system" key.
    char const* want_temperature; // nullptr: no "temperature" key.
};

TEST(AnthropicRequest, SystemAndTemperatureOnlyWhenGiven)
{
    AnthropicOptionalBodyCase const cases[] = {
        { "neither", std::nullopt, std::nullopt, nullptr, nullptr },
        { "empty system is left out", std::string(), 1.0f, nullptr, "1.0" },
        { "blank system is sent as it is", std::string(" "), 0.0f, R"([{"type":"text","text":" ","cache_control":{"type":"ephemeral"}}])", "0.0" },
        { "a temperature that is not finite is null", std::nullopt, std::numeric_limits<float>::infinity(), nullptr, "null" },
        { "NaN too", std::nullopt, std::numeric_limits<float>::quiet_NaN(), nullptr, "null" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto args = anthropic_args();
        args.system = c.system;
        args.temperature = c.temperature;
        auto const request = build_anthropic_request(args);
        ASSERT_TRUE(request.has_value());
        auto const body = nlohmann::json::parse(request->body);
        EXPECT_FALSE(body.contains("tools"));
        if (c.want_system)
            EXPECT_EQ(body["system"], nlohmann::json::parse(c.want_system));
        else
            EXPECT_FALSE(body.contains("system"));
        if (!c.want_temperature) {
            EXPECT_FALSE(body.contains("temperature"));
            continue;
        }
        auto const at = request->body.find("\"temperature\":");
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(request->body.substr(at + 14, std::string_view(c.want_temperature).size()), c.want_temperature);
    }
}

TEST(AnthropicRequest, AKeyIsRequired)
{
    std::optional<std::string> const keys[] = { std::nullopt, std::string(), std::string(" \t\n") };
    for (auto const& key : keys) {
        auto args = anthropic_args();
        args.api_key = key;
        auto const request = build_anthropic_request(args);
        ASSERT_FALSE(request.has_value());
        EXPECT_EQ(request.error(), chat_failure("API key required for anthropic"));
    }
}

// ---- Events -----------------------------------------------------------

std::string anthropic_count_text(std::optional<std::uint64_t> count)
{
    return count ? std::to_string(*count) : "-";
}

std::string anthropic_describe(ChatStreamEvent const& event)
{
    if (auto const* delta = std::get_if<DeltaEvent>(&event))
        return "delta:" + delta->text;
    if (auto const* reasoning = std::get_if<ReasoningEvent>(&event))
        return "reasoning:" + reasoning->text;
    if (auto const* usage = std::get_if<UsageEvent>(&event))
        return "usage:" + anthropic_count_text(usage->input_tokens) + "/" + anthropic_count_text(usage->output_tokens);
    if (auto const* call = std::get_if<ToolCallEvent>(&event))
        return "tool-call:" + call->tool_call_id + ":" + call->tool_name + ":" + anthropic_unordered(call->args).dump();
    return "unexpected";
}

struct AnthropicEventCase {
    char const* name;
    std::vector<char const*> events; // The data of each event, in order.
    std::vector<std::string> want;   // Every message, "done" where a batch said done.
};

TEST(AnthropicEvents, EachEventGivesItsMessages)
{
    AnthropicEventCase const cases[] = {
        { "usage at the start and the end",
            { R"({"type":"message_start","message":{"id":"m","usage":{"input_tokens":25,"output_tokens":1}}})",
                R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":80}})" },
            { "usage:25/1", "usage:-/80" } },
        { "usage counts that are not unsigned integers are absent",
            { R"({"type":"message_start","message":{"usage":{"input_tokens":-1,"output_tokens":2.5}}})",
                R"({"type":"message_start","message":{"usage":{"input_tokens":"3","output_tokens":4}}})",
                R"({"type":"message_start"})", R"({"type":"message_delta","usage":{"output_tokens":null}})",
                R"({"type":"message_delta"})" },
            { "usage:-/4" } },
        { "text and thinking deltas",
            { R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})",
                R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"Hmm"}})",
                R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"EqQB"}})",
                R"({"type":"content_block_stop","index":0})",
                R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})",
                R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"Hel"}})",
                R"({"type":"content_block_delta","index":1,"delta":{"type":"citations_delta","text":"lo"}})",
                R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":""}})",
                R"({"type":"content_block_delta","index":1,"delta":{"type":"thinking_delta","text":"via text"}})",
                R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","thinking":"no text key"}})",
                R"({"type":"content_block_delta","index":1,"delta":{"text":null,"thinking":"text key wins"}})",
                R"({"type":"content_block_delta","index":1})", R"({"type":"content_block_delta","delta":"x"})",
                R"({"type":"content_block_stop","index":1})" },
            { "reasoning:Hmm", "delta:Hel", "delta:lo", "reasoning:via text", "delta:no text key" } },
        { "a tool call is sent when its block stops, its pieces joined",
            { R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_1","name":"search","input":{}}})",
                R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":""}})",
                R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"q\": \"ca"}})",
                R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"ts\"}"}})",
                R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"lost"}})",
                R"({"type":"content_block_stop","index":1})", R"({"type":"content_block_stop","index":1})" },
            { R"(tool-call:toolu_1:search:{"q":"cats"})" } },
        { "arguments: none is {}, broken is a parse error; calls go out in the order they stop",
            { R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"a","name":"x"}})",
                R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"b","name":"y"}})",
                R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"c","name":"z"}})",
                R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"q\":"}})",
                R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":" \n "}})",
                R"({"type":"content_block_stop","index":1})", R"({"type":"content_block_stop","index":0})",
                R"({"type":"content_block_stop","index":2})" },
            { "tool-call:b:y:{}", R"(tool-call:a:x:{"_parse_error":"{\"q\":"})", "tool-call:c:z:{}" } },
        { "a tool block without an index is block 0; odd id and name are empty; a later start replaces",
            { R"({"type":"content_block_start","content_block":{"type":"tool_use","id":"old","name":"old"}})",
                R"({"type":"content_block_start","index":-1,"content_block":{"type":"tool_use","id":5}})",
                R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"[1]"}})",
                R"({"type":"content_block_stop","index":"0"})" },
            { "tool-call:::[1]" } },
        { "a tool block that never stops is never sent",
            { R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"a","name":"x"}})",
                R"({"type":"message_stop"})" },
            { "done" } },
        { "keep-alives, unknown types and values without a type give nothing",
            { R"({"type": "ping"})", R"({"type":"server_tool_whatever"})", "[1,2]", "\"message_stop\"",
                R"({"type":7})", R"({"message":"no type"})", "null" },
            {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        AnthropicStreamState state;
        std::vector<std::string> got;
        for (auto const* data : c.events) {
            SCOPED_TRACE(data);
            auto const batch = handle_anthropic_event(state, data);
            ASSERT_TRUE(batch.has_value()) << batch.error().message;
            for (auto const& event : batch->events)
                got.push_back(anthropic_describe(event));
            if (batch->done)
                got.push_back("done");
        }
        EXPECT_EQ(got, c.want);
    }
}

TEST(AnthropicEvents, DataThatIsNotJsonFails)
{
    AnthropicStreamState state;
    for (char const* data : { "{", "", "data: {}", "{\"type\":\"ping\"} x" }) {
        SCOPED_TRACE(data);
        auto const batch = handle_anthropic_event(state, data);
        ASSERT_FALSE(batch.has_value());
        EXPECT_TRUE(batch.error().message.starts_with("Invalid SSE JSON: ")) << batch.error().message;
        EXPECT_GT(batch.error().message.size(), std::string_view("Invalid SSE JSON: ").size());
        EXPECT_EQ(batch.error().status, std::nullopt);
        EXPECT_EQ(batch.error().body, std::nullopt);
    }
}

TEST(AnthropicEvents, AnErrorEventFailsWithTheStatusZero)
{
    AnthropicStreamState state;
    auto const batch
        = handle_anthropic_event(state, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})");
    ASSERT_FALSE(batch.has_value());
    EXPECT_EQ(batch.error().status, std::optional<std::uint16_t>(0));
    ASSERT_TRUE(batch.error().body.has_value());
    EXPECT_EQ(nlohmann::json::parse(*batch.error().body),
        nlohmann::json::parse(R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"));
}

TEST(AnthropicEvents, ToolInputParseErrorHoldsTheText)
{
    EXPECT_EQ(tool_input_parse_error("{\"a\"").dump(), R"({"_parse_error":"{\"a\""})");
}

} // namespace
} // namespace quorval::ai
