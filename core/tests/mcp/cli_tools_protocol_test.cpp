/*
 * Feeds raw request bodies to answer_cli_tools_request and compares what comes back as text: a
 * finished reply, a notification to acknowledge, or a tool call left for the window. The second
 * half of such a call is cli_tool_call_result, which turns the tool's payload into the reply. The
 * tool definitions are passed in with the request, and two helpers build them and flatten an
 * outcome to one string. Expectations are exact JSON text, so key order counts as much as the
 * values.
 */
#include "mcp/cli_tools_protocol.h"

#include "base/json_record.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace quorval::mcp {
namespace {

// One tool is read-only with an object schema, the other is not read-only and has a null schema,
// so both forms of each member reach the encoder.
std::vector<McpToolDefinition> cli_protocol_tools()
{
    return mcp_tool_definitions({
        McpToolInfo { .name = "search", .description = "Finds papers", .input_schema = Json::parse(R"({"type":"object","required":["q"]})"), .read_only = true },
        McpToolInfo { .name = "tag", .description = "Tags a paper", .input_schema = nullptr, .read_only = false },
    });
}

// The reply as compact text, or "202" for a notification, or
// "call <id> <name> <arguments>" for a call the window must run.
std::string cli_protocol_outcome_text(CliRpcOutcome const& outcome)
{
    if (std::holds_alternative<CliRpcNotification>(outcome))
        return "202";
    // The id is dumped as JSON, so a text id keeps its quotes and a numeric one has none. A
    // changed id type therefore shows up in the compared string.
    if (auto const* call = std::get_if<CliRpcToolCall>(&outcome))
        return "call " + call->id.dump() + " " + call->name + " " + call->arguments.dump();
    // A reply is what remains at this point. For an alternative not handled above, std::get
    // throws, so an unexpected outcome can't pass as a reply.
    return std::get<CliRpcReply>(outcome).reply.dump();
}

TEST(CliToolsProtocol, DefinitionsKeepTheChatsOrderSchemaAndReadOnlyHint)
{
    EXPECT_EQ(json::encode(cli_protocol_tools()).dump(),
        R"([{"name":"search","description":"Finds papers","inputSchema":{"type":"object","required":["q"]},)"
        R"("annotations":{"readOnlyHint":true}},)"
        R"({"name":"tag","description":"Tags a paper","inputSchema":null,"annotations":{"readOnlyHint":false}}])");
}

TEST(CliToolsProtocol, AnswersEachKindOfBody)
{
    struct Case {
        char const* body;
        std::string want;
        // Set for the initialize and tools/list rows alone; pings, errors and handed-over calls
        // expect false.
        bool connects = false;
    };
    // The rows also fix which check wins. Text after a complete object is a parse error, and an
    // array is refused as a batch even with no entries. A body without an id is a notification
    // even when it asks for tools/call, while an id that is present but null still gets a reply.
    // Method and tool names match by exact case. Absent arguments become {}, an explicit null
    // stays null, and of a repeated key the last value stays, so q given as a and then b arrives
    // as b.
    Case const cases[] = {
        { "", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})" },
        { "{\"id\":1,", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})" },
        { R"({"id":1,"method":"ping"} x)", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})" },
        { "[]", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Batch requests are not supported"}})" },
        { R"([{"id":1,"method":"ping"}])", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Batch requests are not supported"}})" },
        { "5", "202" },
        { R"("ping")", "202" },
        { R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "202" },
        { R"({"method":"tools/call","params":{"name":"search"}})", "202" },
        { R"({"id":null,"method":"ping"})", R"({"jsonrpc":"2.0","id":null,"result":{}})" },
        { R"({"id":{"k":[1]},"method":"ping","params":7})", R"({"jsonrpc":"2.0","id":{"k":[1]},"result":{}})" },
        { R"({"id":2,"method":"Ping"})", R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Method not found"}})" },
        { R"({"id":2,"method":5})", R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Method not found"}})" },
        { R"({"id":2})", R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Method not found"}})" },
        { R"({"id":3,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
            R"({"jsonrpc":"2.0","id":3,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},)"
            R"("serverInfo":{"name":"quorval","version":"9.8.7"}}})",
            true },
        { R"({"id":3,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})",
            R"({"jsonrpc":"2.0","id":3,"result":{"protocolVersion":"2025-03-26","capabilities":{"tools":{}},)"
            R"("serverInfo":{"name":"quorval","version":"9.8.7"}}})",
            true },
        { R"({"id":"l","method":"tools/list","params":{"cursor":"x"}})",
            R"({"jsonrpc":"2.0","id":"l","result":{"tools":)" + json::encode(cli_protocol_tools()).dump() + "}}", true },
        { R"({"id":4,"method":"tools/call"})", R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"Unknown tool: "}})" },
        { R"({"id":4,"method":"tools/call","params":["search"]})", R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"Unknown tool: "}})" },
        { R"({"id":4,"method":"tools/call","params":{"name":7}})", R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"Unknown tool: "}})" },
        { R"({"id":4,"method":"tools/call","params":{"name":"Search"}})", R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"Unknown tool: Search"}})" },
        { R"({"id":5,"method":"tools/call","params":{"name":"search"}})", R"(call 5 search {})" },
        { R"({"id":5,"method":"tools/call","params":{"name":"tag","arguments":null}})", R"(call 5 tag null)" },
        { R"({"id":"c","method":"tools/call","params":{"name":"search","arguments":{"q":"a","q":"b"}}})", R"(call "c" search {"q":"b"})" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body);
        // The version passed here comes back in serverInfo of the initialize replies.
        auto const outcome = answer_cli_tools_request(c.body, cli_protocol_tools(), "9.8.7");
        EXPECT_EQ(cli_protocol_outcome_text(outcome), c.want);
        // A notification or a tool call holds no CliRpcReply, so the pointer is null and counts as
        // not connecting.
        auto const* reply = std::get_if<CliRpcReply>(&outcome);
        EXPECT_EQ(reply != nullptr && reply->connects, c.connects);
    }
}

// The same call is accepted when search is among the definitions, so known tools come from the
// list passed in.
TEST(CliToolsProtocol, AnEmptyToolListKnowsNoTool)
{
    auto const outcome = answer_cli_tools_request(R"({"id":1,"method":"tools/call","params":{"name":"search"}})",
        mcp_tool_definitions({}), "1");
    EXPECT_EQ(cli_protocol_outcome_text(outcome),
        R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Unknown tool: search"}})");
}

TEST(CliToolsProtocol, ToolResultsTakeContentBlocksOrTheWholeText)
{
    struct Case {
        char const* payload;
        std::string want_content; // "whole": one text block holding the payload.
    };
    // Blocks are used only if the payload parses as a whole and at least one text or image block
    // remains. Four unusable entries fall back to the whole payload, but in a list with one text,
    // one audio and one image block just the audio is dropped. Extra members of a kept block, and
    // members beside the list, don't reach the reply.
    Case const cases[] = {
        { "done", "whole" },
        { "", "whole" },
        { R"("quoted")", "whole" },
        { R"({"answer":1})", "whole" },
        { R"({"_contentBlocks":"no"})", "whole" },
        { R"({"_contentBlocks":[]})", "whole" },
        { R"({"_contentBlocks":[{"type":"audio","data":"x"},3,{"type":7},{"text":"t"}]})", "whole" },
        { R"({"_contentBlocks":[{"type":"text","text":"hi"}]} trailing)", "whole" },
        { R"({"_contentBlocks":[{"type":"text","text":"hi","extra":1},{"type":"audio"},)"
          R"({"type":"image","dataBase64":"AAEC","mediaType":"image/jpeg"}],"other":true})",
            R"([{"type":"text","text":"hi"},{"type":"image","data":"AAEC","mimeType":"image/jpeg"}])" },
        // Members are copied unchecked; a missing one is null.
        { R"({"_contentBlocks":[{"type":"image"},{"type":"text","text":5}]})",
            R"([{"type":"image","data":null,"mimeType":null},{"type":"text","text":5}])" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.payload);
        // Both flags run over the same payload to show that isError changes nothing about how the
        // content is chosen.
        for (bool const is_error : { false, true }) {
            auto const reply = cli_tool_call_result(Json("r"), is_error, c.payload);
            // Building the block through Json escapes the payload as the reply must: a payload
            // with quotes of its own appears with backslashes before them.
            Json const whole = Json::array({ Json { { "type", "text" }, { "text", c.payload } } });
            std::string const content = c.want_content == "whole" ? whole.dump() : c.want_content;
            EXPECT_EQ(reply.dump(), R"({"jsonrpc":"2.0","id":"r","result":{"content":)" + content
                    + R"(,"isError":)" + (is_error ? "true" : "false") + "}}");
        }
    }
}

} // namespace
} // namespace quorval::mcp
