// The chat request reader's rules and the exact form of every stream message.
#include <gtest/gtest.h>

#include "ai/chat_types.h"
#include "base/json_record.h"
#include "mcp/tool_info.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <variant>

namespace {

using quorval::Json;
using namespace quorval::ai;

// A request with none of the optional keys. The tests patch a fresh copy, so no row can affect
// another.
Json minimal_request()
{
    return Json::parse(R"({"streamId":"s1","provider":"ollama","baseUrl":"","model":"m",
        "messages":[{"role":"user","parts":[{"kind":"text","text":"hi"}]}]})");
}

TEST(ReadChatStartArgs, AbsentOptionalKeysGiveEmptyListsAndNoValues)
{
    // The first round leaves the optional keys out and the second sets four of them to null, and
    // both must read the same. The tools and fallbackModels keys aren't in the null round because
    // a null list is refused, as the table below shows.
    for (auto const& extra : { Json::object(),
             Json { { "apiKey", nullptr }, { "system", nullptr }, { "temperature", nullptr }, { "rootPath", nullptr } } }) {
        SCOPED_TRACE(extra.dump());
        auto request = minimal_request();
        request.update(extra);
        auto const args = read_chat_start_args(request);
        ASSERT_TRUE(args.has_value()) << args.error();
        EXPECT_EQ(args->stream_id, "s1");
        EXPECT_TRUE(args->fallback_models.empty());
        EXPECT_TRUE(args->tools.empty());
        // True only if all four optionals are empty, since a single value would make the whole
        // expression true.
        EXPECT_FALSE(args->api_key || args->system || args->temperature || args->root_path);
        ASSERT_EQ(args->messages.size(), 1u);
        ASSERT_EQ(args->messages[0].parts.size(), 1u);
        EXPECT_EQ(std::get<TextPart>(args->messages[0].parts[0]).text, "hi");
    }
}

// One row of the reader's rules, run against a fresh minimal request. Its error is compared as a
// whole, so the wording is part of what is fixed.
struct ReadCase {
    std::string_view name;
    std::string_view patch; // Merged into the minimal request.
    std::string_view error; // Empty: reads.
    std::string_view drop = {}; // A key taken out of the minimal request.
};

// Parts are written as the whole "messages" value so each row shows one part.
constexpr ReadCase kReadCases[] = {
    { "null tools", R"({"tools":null})", "invalid type: null, expected a sequence" },
    { "null fallbacks", R"({"fallbackModels":null})", "invalid type: null, expected a sequence" },
    { "fallback not a string", R"({"fallbackModels":["a",3]})", "invalid type: integer `3`, expected a string" },
    { "temperature as text", R"({"temperature":"1"})", "invalid type: string \"1\", expected f32" },
    { "missing stream id", "{}", "missing field `streamId`", "streamId" },
    { "missing messages", "{}", "missing field `messages`", "messages" },
    { "kind after the text", R"({"messages":[{"role":"user","parts":[{"text":"a","kind":"text","turnContext":true}]}]})", "" },
    { "hyphenated kind", R"({"messages":[{"role":"user","parts":[{"kind":"tool-call","toolCallId":"c","toolName":"t","args":{}}]}]})",
        "unknown variant `tool-call`, expected one of `text`, `image`, `tool_call`, `tool_result`" },
    { "tag under type", R"({"messages":[{"role":"user","parts":[{"type":"text","text":"a"}]}]})", "missing field `kind`" },
    { "result without isError", R"({"messages":[{"role":"tool","parts":[{"kind":"tool_result","toolCallId":"c","content":"ok"}]}]})", "" },
    { "result without content", R"({"messages":[{"role":"tool","parts":[{"kind":"tool_result","toolCallId":"c"}]}]})",
        "missing field `content`" },
    { "null turn context", R"({"messages":[{"role":"user","parts":[{"kind":"text","text":"a","turnContext":null}]}]})",
        "invalid type: null, expected a boolean" },
    { "tool with null schema", R"({"tools":[{"name":"t","description":"d","inputSchema":null}]})", "" },
    { "tool without schema", R"({"tools":[{"name":"t","description":"d"}]})", "missing field `inputSchema`" },
    { "tool with null flag", R"({"tools":[{"name":"t","description":"d","inputSchema":{},"readOnly":null}]})",
        "invalid type: null, expected a boolean" },
};

TEST(ReadChatStartArgs, RefusesWrongTypesAndUnknownKindsWithTheReadersMessage)
{
    // The rows separate absent from null. A missing isError or turnContext is accepted, but a null
    // turnContext or readOnly is refused. For a tool's inputSchema it is the reverse: null is a
    // legal value, while leaving the key out is an error.
    for (auto const& c : kReadCases) {
        SCOPED_TRACE(c.name);
        auto request = minimal_request();
        auto const patch = Json::parse(c.patch);
        // Replaces whole top-level values and merges nothing deeper, so a patch with "messages"
        // must spell out the complete list.
        for (auto const& [key, value] : patch.items())
            request[key] = value;
        // Comes after the patch, so the named key is certain to be missing when the request is
        // read.
        if (!c.drop.empty())
            request.erase(std::string(c.drop));
        auto const args = read_chat_start_args(request);
        if (c.error.empty()) {
            EXPECT_TRUE(args.has_value()) << args.error();
            continue;
        }
        ASSERT_FALSE(args.has_value());
        EXPECT_EQ(args.error(), c.error);
    }
}

TEST(ReadChatStartArgs, ReadsEveryPartKindAndTheToolFlag)
{
    auto request = minimal_request();
    // Written as an integer on purpose: a whole number must be accepted and read as 1.0f.
    request["temperature"] = 1;
    request["apiKey"] = "k";
    // The role is one that no provider is known for, to show that the reader passes roles through
    // unchecked. The first part has its text before its kind, so the reader can't depend on the
    // kind coming first.
    request["messages"] = Json::parse(R"([{"role":"narrator","parts":[
        {"text":"ctx","kind":"text","turnContext":true},
        {"kind":"image","mediaType":"image/png","url":"data:image/png;base64,AA=="},
        {"kind":"tool_call","toolCallId":"c1","toolName":"search","args":{"q":"x"}},
        {"kind":"tool_result","toolCallId":"c1","content":{"_contentBlocks":[]},"isError":true}]}])");
    request["tools"] = Json::parse(R"([{"name":"search","description":"d","inputSchema":{"type":"object"},"readOnly":true}])");
    auto const args = read_chat_start_args(request);
    ASSERT_TRUE(args.has_value()) << args.error();
    EXPECT_EQ(args->temperature, 1.0f);
    EXPECT_EQ(args->api_key, "k");
    auto const& message = args->messages.at(0);
    EXPECT_EQ(message.role, "narrator");
    // The parts must keep their order, since each std::get below expects one kind at a fixed index
    // and throws if another kind is there.
    ASSERT_EQ(message.parts.size(), 4u);
    EXPECT_TRUE(std::get<TextPart>(message.parts[0]).turn_context);
    EXPECT_EQ(std::get<ImagePart>(message.parts[1]).media_type, "image/png");
    EXPECT_EQ(std::get<ToolCallPart>(message.parts[2]).args, Json({ { "q", "x" } }));
    auto const& result = std::get<ToolResultPart>(message.parts[3]);
    EXPECT_TRUE(result.is_error);
    // A tool result's content may be structured. It is kept as JSON and not turned into text,
    // which the plain "ok" in the table above couldn't show.
    EXPECT_TRUE(result.content.contains("_contentBlocks"));
    ASSERT_EQ(args->tools.size(), 1u);
    EXPECT_TRUE(args->tools[0].read_only);
    EXPECT_EQ(args->tools[0].input_schema, Json({ { "type", "object" } }));
}

// An event and the exact text it must be written as.
struct EventCase {
    ChatStreamEvent event;
    std::string_view want;
};

TEST(ChatEventJson, WritesTypeFirstAndTheVariantsKeysInOrder)
{
    // Missing values are treated in two ways: an error always writes status and body, as null if
    // need be, while a usage event leaves out a count it doesn't have, down to a bare type. The
    // arguments z and a stay in the order given, unsorted. The type is spelled "tool-call" here,
    // although a request's part uses "tool_call", and the reader refuses the hyphen.
    EventCase const cases[] = {
        { DeltaEvent { "Hel" }, R"({"type":"delta","text":"Hel"})" },
        { ReasoningEvent { "hm" }, R"({"type":"reasoning","text":"hm"})" },
        { ErrorEvent { "Cancelled", std::nullopt, std::nullopt }, R"({"type":"error","message":"Cancelled","status":null,"body":null})" },
        { ErrorEvent { "HTTP 502 - x", 502, "x" }, R"({"type":"error","message":"HTTP 502 - x","status":502,"body":"x"})" },
        { UsageEvent { std::nullopt, 12 }, R"({"type":"usage","outputTokens":12})" },
        { UsageEvent { 3, 4 }, R"({"type":"usage","inputTokens":3,"outputTokens":4})" },
        { UsageEvent {}, R"({"type":"usage"})" },
        { ToolCallEvent { "c", "t", Json { { "z", 1 }, { "a", 2 } } }, R"({"type":"tool-call","toolCallId":"c","toolName":"t","args":{"z":1,"a":2}})" },
        { InlineToolCallEvent { "c", "t", nullptr }, R"({"type":"inline-tool-call","toolCallId":"c","toolName":"t","args":null})" },
        { ModelEvent { "m" }, R"({"type":"model","model":"m"})" },
        { DoneEvent {}, R"({"type":"done"})" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.want);
        // The comparison is on the written text because the order of the keys is part of the form
        // being checked.
        EXPECT_EQ(quorval::json::encode(c.event).dump(), c.want);
    }
}

TEST(WindowToolList, WritesEveryKeyInOrderAlsoAFalseHint)
{
    // The first tool's false hint must be written out, not dropped as a default, and a null schema
    // stays null. The names run b, a to show that the list isn't sorted. The key is readOnlyHint
    // here, whereas a chat request's tools carry readOnly.
    std::vector<quorval::mcp::McpToolInfo> const tools = {
        { "b", "second", Json { { "type", "object" } }, false },
        { "a", "first", nullptr, true },
    };
    EXPECT_EQ(quorval::json::encode(tools).dump(),
        R"([{"name":"b","description":"second","inputSchema":{"type":"object"},"readOnlyHint":false},)"
        R"({"name":"a","description":"first","inputSchema":null,"readOnlyHint":true}])");
}

} // namespace
