/*
 * Checks the steps of an OpenAI-style chat turn one at a time, without a network: messages, tool
 * calls and tool results become request JSON, a whole request is built, and stream chunks become
 * events. The request tests start from one valid set of arguments and change a few fields. The
 * chunk tests pass one state through a series of chunks, because call fragments and the reported
 * model carry over from one to the next. Much is compared as exact text, so key order matters:
 * request bodies are sorted, while event arguments keep the order they came in.
 */
#include "ai/openai_chat.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <variant>
#include <vector>

namespace quorval::ai {
namespace {

ChatMessage message_of(std::string role, std::vector<ChatPart> parts)
{
    return ChatMessage { std::move(role), std::move(parts) };
}

ToolCallPart call_part(std::string id, std::string name, Json args)
{
    return ToolCallPart { std::move(id), std::move(name), std::move(args) };
}

// The error flag is off by default; the message table sets it once to show that the text sent is
// the same either way.
ToolResultPart result_part(std::string id, Json content, bool is_error = false)
{
    return ToolResultPart { std::move(id), std::move(content), is_error };
}

// One message and what it must turn into. The expectation is an array because a single message can
// give several objects, one for each tool result.
struct MessageFormCase {
    char const* name;
    ChatMessage message;
    char const* want; // The appended objects, as a JSON array.
};

// The forms are tried in a fixed order: tool results first, then tool calls, then an array if
// there is an image, and otherwise one joined text. Whatever the chosen form has no place for is
// dropped, such as the text "ignored" beside two results.
TEST(OpenAiMessages, EachMessageTakesTheFirstFormItsPartsAllow)
{
    // In the row with a call between texts, "Look" and "ing" still join to "Looking", the image is
    // left out, and the role changes from user to assistant. Arguments are sent as a string of
    // JSON, not as an object, hence the escaped quotes.
    MessageFormCase const cases[] = {
        { "texts are joined with nothing between",
            message_of("user", { TextPart { "Hel", false }, TextPart { "lo", true } }),
            R"([{"role":"user","content":"Hello"}])" },
        { "no parts give an empty text", message_of("assistant", {}), R"([{"role":"assistant","content":""}])" },
        { "a role the program does not know passes through", message_of("moderator", { TextPart { "x" } }),
            R"([{"role":"moderator","content":"x"}])" },
        { "text and images become an array in part order, an empty text included",
            message_of("user",
                { ImagePart { "image/png", "data:image/png;base64,AAA=" }, TextPart { "" },
                    TextPart { "what is this?" } }),
            R"([{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,AAA="}},
                {"type":"text","text":""},{"type":"text","text":"what is this?"}]}])" },
        { "tool calls make an assistant object whatever the role, images left out",
            message_of("user",
                { TextPart { "Look" }, ImagePart { "image/png", "data:," }, call_part("c1", "search", { { "q", "x" } }),
                    TextPart { "ing" } }),
            R"([{"role":"assistant","content":"Looking","tool_calls":[
                {"id":"c1","type":"function","function":{"name":"search","arguments":"{\"q\":\"x\"}"}}]}])" },
        { "tool calls without text carry a null content",
            message_of("assistant", { call_part("c1", "a", Json::object()), call_part("c2", "b", Json::array()) }),
            R"([{"role":"assistant","content":null,"tool_calls":[
                {"id":"c1","type":"function","function":{"name":"a","arguments":"{}"}},
                {"id":"c2","type":"function","function":{"name":"b","arguments":"[]"}}]}])" },
        { "tool results win over everything else in the message, one object each",
            message_of("assistant",
                { call_part("c1", "a", Json::object()), result_part("c1", "first", true), TextPart { "ignored" },
                    result_part("c2", 7) }),
            R"([{"role":"tool","tool_call_id":"c1","content":"first"},
                {"role":"tool","tool_call_id":"c2","content":"7"}])" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Objects already in the list stay in front of the appended ones.
        auto const kept = nlohmann::json::parse(R"({"role":"system","content":"kept"})");
        auto messages = nlohmann::json::array({ kept });
        to_openai_messages(c.message, messages);
        auto want = nlohmann::json::parse(c.want);
        // The expected array lists just the new objects, so the one already present is put in
        // front before comparing; this fails if the function clears the list or inserts at its
        // start.
        want.insert(want.begin(), kept);
        EXPECT_EQ(messages, want);
    }
}

// A lone 0xff byte is not valid UTF-8, so these arguments have no JSON text. The call itself is
// still sent, with {} in place of the arguments.
TEST(OpenAiMessages, ToolCallArgumentsThatCannotBeWrittenGoAsAnEmptyObject)
{
    auto const calls = to_openai_tool_calls({ call_part("c1", "a", Json { { "q", std::string("\xff") } }) });
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["function"]["arguments"], "{}");
    // Parts that are not calls are passed over, so a message without calls gives an empty list.
    EXPECT_TRUE(to_openai_tool_calls({ TextPart { "no calls" } }).empty());
}

// One tool result content and the single string it must be sent as.
struct ResultTextCase {
    char const* name;
    Json content;
    std::string want;
};

// A tool result is sent as one string. A string goes unchanged, an array under _contentBlocks
// gives its pieces joined by line breaks, and other values go as JSON with sorted keys.
TEST(OpenAiToolResult, ContentBlocksGiveTheirTextsAndOtherValuesTheirJson)
{
    // Made a std::string so that it can be appended to other text; the wording itself stays with
    // the constant.
    std::string const notice(kOpenAiOmittedImageText);
    // An empty text is a piece, but a block without a usable text is not: of the six blocks in the
    // third row only "" and "b" count, giving a line break and then b. If no piece is left, as
    // with the lone audio block, the whole value is sent, so its content is not lost. A string
    // that is not valid UTF-8 cannot be written as JSON and gives an empty text.
    ResultTextCase const cases[] = {
        { "a string as it is", "  two\nlines ", "  two\nlines " },
        { "a text and an image block", Json::parse(R"({"_contentBlocks":[{"type":"text","text":"found"},
            {"type":"image","mediaType":"image/png","dataBase64":"AAA="}]})"),
            "found\n" + notice },
        { "empty texts still count, unusable blocks give nothing",
            Json::parse(R"({"_contentBlocks":[{"type":"text","text":""},{"type":"text","text":5},"loose",
                {"text":"no type"},{"type":"audio"},{"type":"text","text":"b"}]})"),
            "\nb" },
        { "blocks that give no piece send the whole value, keys sorted",
            Json::parse(R"({"_contentBlocks":[{"type":"audio"}],"extra":1})"),
            R"({"_contentBlocks":[{"type":"audio"}],"extra":1})" },
        { "a blocks key that is not an array is plain content", Json::parse(R"({"z":1,"_contentBlocks":"x"})"),
            R"({"_contentBlocks":"x","z":1})" },
        { "an object's keys go sorted", Json::parse(R"({"b":1,"a":[true,null]})"), R"({"a":[true,null],"b":1})" },
        { "a number", 2.5, "2.5" },
        { "false", false, "false" },
        { "null", nullptr, "null" },
        { "a value that cannot be written gives nothing", Json { { "bad", std::string("\xc3") } }, "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(openai_tool_result_text(c.content), c.want);
    }
}

// A valid set of arguments with no system text, temperature, fallbacks or tools set here. The
// address is not contacted, since these tests stop at building the request.
ChatStartArgs start_args(std::string provider)
{
    ChatStartArgs args;
    args.stream_id = "s1";
    args.provider = std::move(provider);
    args.base_url = "http://127.0.0.1:9/v1";
    args.api_key = "sk-test";
    args.model = "m";
    args.messages = { message_of("user", { TextPart { "hi" } }) };
    return args;
}

// Blank covers more than ASCII spaces: the last row adds U+3000, the ideographic space, to a tab
// and a line break. A key like that is treated as missing, and the error names the provider.
TEST(OpenAiRequest, ABlankOrMissingKeyStopsTheTurnBeforeAnythingIsBuilt)
{
    struct Case {
        char const* provider;
        std::optional<std::string> key;
    };
    Case const cases[] = {
        { "openai", std::nullopt },
        { "openai", "" },
        { "openrouter", "   " },
        { "openrouter", "\t\n\u3000" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.provider) + " [" + c.key.value_or("<none>") + "]");
        auto args = start_args(c.provider);
        args.api_key = c.key;
        auto const request = build_openai_request(args);
        ASSERT_FALSE(request.has_value());
        // Compares the whole failure rather than its message alone, so any other detail in it
        // would show up here.
        EXPECT_EQ(request.error(), chat_failure(std::string("API key required for ") + c.provider));
    }
}

// Shows which inputs are cleaned and which go out as given. The key loses its surrounding white
// space and the address both trailing slashes, but the model keeps its spaces, and a system text
// of one space is still sent. The fallback is ignored, as OpenAI gets no model list.
TEST(OpenAiRequest, OpenAiSendsTheSortedBodyWithTheTrimmedKeyAndNoOpenRouterExtras)
{
    auto args = start_args("openai");
    args.base_url = "https://api.example.com/v1//";
    args.api_key = "  sk-secret \n";
    args.model = " gpt-x ";
    args.fallback_models = { "other" };
    args.system = " ";
    args.temperature = 0.7f;
    auto const request = build_openai_request(args);
    ASSERT_TRUE(request.has_value()) << request.error().message;
    EXPECT_EQ(request->http.url, "https://api.example.com/v1/chat/completions");
    // The full list is compared, so an OpenRouter header slipping into an OpenAI request fails
    // here.
    EXPECT_EQ(request->http.headers, (std::vector<net::HttpHeader> { { "Authorization", "Bearer sk-secret" } }));
    EXPECT_TRUE(request->http.carries_secret);
    // Compared as text, not parsed, because the sorted key order is part of what is checked. The
    // system text comes ahead of the user's message.
    EXPECT_EQ(request->http.body,
        R"({"messages":[{"content":" ","role":"system"},{"content":"hi","role":"user"}],"model":" gpt-x ",)"
        R"("stream":true,"stream_options":{"include_usage":true},"temperature":0.699999988079071})");
    // Counts the system message as well: one for the system text and one from the user.
    EXPECT_EQ(request->message_count, 2u);
    EXPECT_EQ(request->fallbacks, 0u);
}

// The counterpart of the OpenAI case: a "usage" object in the body, a "models" list in place of
// "model", and two more headers after the key. An empty system text adds no message, unlike the
// single space above, so the count is one.
TEST(OpenAiRequest, OpenRouterAddsUsageTheModelListAndItsHeaders)
{
    auto args = start_args("openrouter");
    args.base_url = "https://openrouter.ai/api/v1";
    args.model = "a";
    args.fallback_models = { "b" };
    args.system = "";
    auto const request = build_openai_request(args);
    ASSERT_TRUE(request.has_value()) << request.error().message;
    EXPECT_EQ(request->http.url, "https://openrouter.ai/api/v1/chat/completions");
    EXPECT_EQ(request->http.headers,
        (std::vector<net::HttpHeader> { { "Authorization", "Bearer sk-test" },
            { "HTTP-Referer", "https://orvantis.app" }, { "X-Title", "Quorval" } }));
    EXPECT_EQ(request->http.body,
        R"({"messages":[{"content":"hi","role":"user"}],"models":["a","b"],"stream":true,)"
        R"("stream_options":{"include_usage":true},"usage":{"include":true}})");
    EXPECT_EQ(request->message_count, 1u);
    EXPECT_EQ(request->fallbacks, 1u);
}

TEST(OpenAiRequest, TheTemperatureGoesOutWidenedFromItsThirtyTwoBits)
{
    struct Case {
        float temperature;
        char const* want;
    };
    Case const cases[] = {
        { 0.2f, "0.20000000298023224" },
        { 1.0f, "1.0" },
        { 0.0f, "0.0" },
        { std::numeric_limits<float>::infinity(), "null" },
        { std::numeric_limits<float>::quiet_NaN(), "null" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.want);
        auto args = start_args("openai");
        args.temperature = c.temperature;
        auto const request = build_openai_request(args);
        ASSERT_TRUE(request.has_value());
        // The closing brace makes the match exact, so that "1.0" cannot match the start of a
        // longer number. It works because "temperature" sorts last among the keys of this body; a
        // later key, such as "tools", would break the search.
        EXPECT_NE(request->http.body.find(std::string("\"temperature\":") + c.want + "}"), std::string::npos)
            << request->http.body;
    }
}

// A stream message in a short form, so that rows of expectations stay
// readable: "delta:Hel", "tool-call:c1/search/{"q":1}", "usage:9/-".
std::string describe(ChatStreamEvent const& event)
{
    // Has one overload for each kind of event, so a new kind added to the variant stops this from
    // compiling until it gets a short form here.
    struct Describe {
        std::string operator()(DeltaEvent const& e) const { return "delta:" + e.text; }
        std::string operator()(ReasoningEvent const& e) const { return "reasoning:" + e.text; }
        std::string operator()(ErrorEvent const& e) const { return "error:" + e.message; }
        std::string operator()(UsageEvent const& e) const
        {
            // A missing count is shown as "-", which keeps it apart from a reported zero.
            auto const count = [](std::optional<std::uint64_t> n) { return n ? std::to_string(*n) : "-"; };
            return "usage:" + count(e.input_tokens) + "/" + count(e.output_tokens);
        }
        std::string operator()(ToolCallEvent const& e) const
        {
            // The arguments are written in the order they hold, so a row can also notice reordered
            // keys.
            return "tool-call:" + e.tool_call_id + "/" + e.tool_name + "/" + e.args.dump();
        }
        std::string operator()(InlineToolCallEvent const& e) const { return "inline-tool-call:" + e.tool_call_id; }
        std::string operator()(ModelEvent const& e) const { return "model:" + e.model; }
        std::string operator()(DoneEvent const&) const { return "done"; }
    };
    return std::visit(Describe {}, event);
}

// A whole stream as a list of chunk texts, and the events of all chunks in one flat list. The
// provider matters because it decides whether a model is reported.
struct ChunkCase {
    char const* name;
    char const* provider;
    std::vector<std::string> chunks;
    std::vector<std::string> want; // Every chunk's messages; "|done" where a chunk ended the stream.
};

// Each row is one stream, read chunk by chunk. The rows mix good pieces with values of the wrong
// type, which must be passed over without ending the stream.
TEST(OpenAiChunks, ChunksBecomeTheTurnsMessagesInOrder)
{
    // In the second row, call 0 gets {"x": and then 1}, which join to {"x":1}; the empty id and
    // name in the later fragment must not replace c1 and a. In the fourth, "junk", the index -1
    // and the index "2" all count as call 0, whose text {"a" is not JSON and so comes out as a
    // parse error with an empty id and name. Counts of -1 and 1.5 are not usable, and with neither
    // left no usage event appears.
    ChunkCase const cases[] = {
        { "text, reasoning under both names, and nothing for empty pieces", "openai",
            {
                R"({"choices":[{"index":0,"delta":{"role":"assistant","content":""}}]})",
                R"({"choices":[{"delta":{"reasoning":"think","reasoning_content":"more","content":"Hi"}}]})",
                R"({"choices":[{"delta":{"reasoning":"","reasoning_content":7}},"odd",{"delta":{"content":"!"}}]})",
            },
            { "delta:Hi", "reasoning:think", "reasoning:more", "delta:!" } },
        { "fragments out of index order come out in index order at the finish", "openai",
            {
                R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"c2","type":"function","function":{"name":"b","arguments":""}}]}}]})",
                R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"a","arguments":"{\"x\":"}}]}}]})",
                R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"","function":{"name":"","arguments":"1}"}},{"index":1,"function":{"arguments":"[2]"}}]}}]})",
                R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})",
                "[DONE]",
            },
            { R"(tool-call:c1/a/{"x":1})", "tool-call:c2/b/[2]", "|done" } },
        { "calls are sent once; fragments after that are kept but never sent", "openai",
            {
                R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"a","arguments":"  "}}]},"finish_reason":"tool_calls"}]})",
                R"({"choices":[{"delta":{"tool_calls":[{"index":3,"id":"late","function":{"name":"z"}}]},"finish_reason":"tool_calls"}]})",
                "[DONE]",
            },
            { "tool-call:c1/a/{}", "|done" } },
        { "[DONE] sends calls no finish announced; a fragment that is not an object is call 0", "openai",
            {
                R"({"choices":[{"delta":{"tool_calls":["junk",{"index":-1,"function":{"arguments":"{\"a\""}},{"index":"2"}]}}]})",
                "[DONE]",
            },
            { R"(tool-call://{"_parse_error":"{\"a\""})", "|done" } },
        { "usage: the last chunk with empty choices, null usage, one count only", "openai",
            {
                R"({"choices":[{"delta":{"content":"a"}}],"usage":null})",
                R"({"choices":[],"usage":{"prompt_tokens":9,"completion_tokens":3,"total_tokens":12}})",
                R"({"usage":{"completion_tokens":4}})",
                R"({"usage":{"prompt_tokens":-1,"completion_tokens":1.5}})",
            },
            { "delta:a", "usage:9/3", "usage:-/4" } },
        { "OpenRouter reports the first model named, once, ahead of the chunk's text", "openrouter",
            {
                R"({"model":"","choices":[]})",
                R"({"model":"vendor/first","choices":[{"delta":{"content":"x"}}],"usage":{"prompt_tokens":1}})",
                R"({"model":"vendor/second","choices":[]})",
            },
            { "model:vendor/first", "delta:x", "usage:1/-" } },
        { "OpenAI never reports the model", "openai", { R"({"model":"gpt-x","choices":[]})" }, {} },
        { "values that are not objects are passed over", "openai", { "[1,2]", "42", "\"[DONE]\"", "null" }, {} },
        { "[DONE] without calls ends the stream with nothing", "openai", { "[DONE]" }, { "|done" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // One state serves all chunks of a row, since it gathers the call fragments and remembers
        // whether the calls and the model were sent. A new one for each row keeps the streams
        // apart.
        auto state = openai_stream_state(c.provider, 200);
        std::vector<std::string> got;
        for (auto const& chunk : c.chunks) {
            auto const batch = handle_openai_chunk(state, chunk);
            ASSERT_TRUE(batch.has_value()) << chunk << ": " << batch.error().message;
            for (auto const& event : batch->events)
                got.push_back(describe(event));
            // Added after the chunk's own events, so calls that [DONE] itself releases stand
            // before the mark.
            if (batch->done)
                got.push_back("|done");
        }
        EXPECT_EQ(got, c.want);
    }
}

// Unlike valid JSON of an unexpected shape, which is passed over, text that does not parse is an
// error. Its message gives the place where parsing stopped.
TEST(OpenAiChunks, DataThatIsNotJsonEndsTheTurn)
{
    struct Case {
        char const* data;
        char const* want;
    };
    // Columns count from one: the first text is 11 characters long and ends too early at column
    // 11, and in " [DONE]" the D in column 3 is the first character that cannot start a value.
    // Empty data reports column 0.
    Case const cases[] = {
        { "{\"choices\":", "Invalid SSE JSON: EOF while parsing a value at line 1 column 11" },
        // Only the exact marker ends the stream; a padded one is just bad JSON.
        { " [DONE]", "Invalid SSE JSON: expected value at line 1 column 3" },
        { "", "Invalid SSE JSON: EOF while parsing a value at line 1 column 0" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.data);
        auto state = openai_stream_state("openai", 200);
        // A good chunk goes first to show that earlier success does not make a later bad chunk
        // acceptable.
        ASSERT_TRUE(handle_openai_chunk(state, R"({"choices":[{"delta":{"content":"a"}}]})").has_value());
        auto const batch = handle_openai_chunk(state, c.data);
        ASSERT_FALSE(batch.has_value());
        EXPECT_EQ(batch.error().message, c.want);
        EXPECT_EQ(batch.error(), chat_failure(c.want));
    }
}

// Arguments arrive as text written by a model and may be anything. Blank text means no arguments,
// valid JSON is taken even when it is not an object, and the rest is kept under _parse_error
// instead of failing the turn.
TEST(OpenAiToolArguments, BlankGivesAnObjectJsonItsValueAndTheRestAParseError)
{
    struct Case {
        std::string text;
        char const* want;
    };
    // Two objects in a row are not valid JSON, so the whole text goes into _parse_error; the first
    // object is not taken alone. The failing text is kept as it came, including the leading space
    // in the last row, and parsed objects keep b ahead of a.
    Case const cases[] = {
        { "", "{}" },
        { " \t\n", "{}" },
        { R"({"b":1,"a":{"c":[]}})", R"({"b":1,"a":{"c":[]}})" },
        { " [1, \"x\"] ", R"([1,"x"])" },
        { "42", "42" },
        { "\"text\"", "\"text\"" },
        { R"({"a":1}{"b":2})", R"({"_parse_error":"{\"a\":1}{\"b\":2}"})" },
        { " {\"a\": ", R"({"_parse_error":" {\"a\": "})" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_tool_arguments(c.text).dump(), c.want);
    }
}

} // namespace
} // namespace quorval::ai
