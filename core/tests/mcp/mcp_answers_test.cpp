// The MCP server's and clients' answers on the wire, beside the envelopes
// their own tests hold: the initialize results of the app's two endpoints,
// the tool call handed to the window, the listings and the results, with
// each key in the order agents and the window have always read it.
#include "mcp/cli_tools_protocol.h"
#include "mcp/mcp_client.h"
#include "mcp/mcp_server_protocol.h"
#include "mcp/tool_info.h"

#include "base/json_record.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace quorval::mcp {
namespace {

// Holds one answer already encoded beside the text it must equal. The written side owns its string
// because dump returns a temporary, which a bare pointer would outlive; the expected side can
// point at a literal.
struct AnswerCase {
    char const* name;
    std::string written;
    char const* expected;
};

// Compares whole strings, not parsed JSON, so moving a key fails a row even where the values are
// equal.
TEST(McpAnswers, AreWrittenKeyForKeyAsAgentsAndTheWindowReadThem)
{
    // These initialisers go by position: name, description, schema, read-only flag. The first two
    // are both text, so swapping those members in McpToolInfo would still compile and show up only
    // in the rows below.
    std::vector<McpToolInfo> const tools {
        { "search_library", "Finds papers",
            Json::parse(R"({"type":"object","required":["q"],"properties":{"q":{"type":"string"}}})"), true },
        { "add_tag", "Tags a paper", nullptr, false },
    };
    // Asks for the older spoken revision, which must come back as asked. The row that passes null
    // instead gets the newer one.
    Json const asked = Json::parse(R"({"protocolVersion":"2025-03-26","capabilities":{}})");
    // The same two tools are written in two shapes: the listing for agents nests readOnlyHint
    // under annotations, while the window's list keeps it beside the name. Content blocks are
    // converted, not passed through: dataBase64 becomes data, mediaType becomes mimeType, and the
    // extra member of the text block is dropped. An image lacking its members still gives a block
    // with nulls, whereas an unsupported type gives null for the entire block, so a caller has to
    // tell these two apart.
    AnswerCase const cases[] = {
        { "the server's initialize result", json::encode(mcp_initialize_result(asked, "1.1.117")).dump(),
            R"({"protocolVersion":"2025-03-26","capabilities":{"tools":{"listChanged":true}},"serverInfo":{"name":"quorval","version":"1.1.117"},"instructions":"These tools act on the user's currently open research universe in the running desktop app. Read tools run immediately; write tools prompt the user for approval in-app before running."})" },
        { "the server's initialize result for an unknown revision",
            json::encode(mcp_initialize_result(nullptr, "1.1.117")).dump(),
            R"({"protocolVersion":"2025-06-18","capabilities":{"tools":{"listChanged":true}},"serverInfo":{"name":"quorval","version":"1.1.117"},"instructions":"These tools act on the user's currently open research universe in the running desktop app. Read tools run immediately; write tools prompt the user for approval in-app before running."})" },
        { "the tool listing", json::encode(mcp_tool_list_result(tools)).dump(),
            R"({"tools":[{"name":"search_library","description":"Finds papers","inputSchema":{"type":"object","required":["q"],"properties":{"q":{"type":"string"}}},"annotations":{"readOnlyHint":true}},{"name":"add_tag","description":"Tags a paper","inputSchema":null,"annotations":{"readOnlyHint":false}}]})" },
        { "an empty tool listing", json::encode(mcp_tool_list_result({})).dump(), R"({"tools":[]})" },
        { "the window's tool list", json::encode(tools).dump(),
            R"([{"name":"search_library","description":"Finds papers","inputSchema":{"type":"object","required":["q"],"properties":{"q":{"type":"string"}}},"readOnlyHint":true},{"name":"add_tag","description":"Tags a paper","inputSchema":null,"readOnlyHint":false}])" },
        { "a text result", json::encode(mcp_tool_text_result("Tagged 1 paper.", false)).dump(),
            R"({"content":[{"type":"text","text":"Tagged 1 paper."}],"isError":false})" },
        { "a text block", json::encode(to_mcp_content_block(Json::parse(R"({"type":"text","text":"hi","extra":1})"))).dump(),
            R"({"type":"text","text":"hi"})" },
        { "an image block",
            json::encode(to_mcp_content_block(Json::parse(R"({"type":"image","dataBase64":"AAEC","mediaType":"image/png"})"))).dump(),
            R"({"type":"image","data":"AAEC","mimeType":"image/png"})" },
        { "an image block without its members", json::encode(to_mcp_content_block(Json::parse(R"({"type":"image"})"))).dump(),
            R"({"type":"image","data":null,"mimeType":null})" },
        { "a block of another type", json::encode(to_mcp_content_block(Json::parse(R"({"type":"audio"})"))).dump(),
            "null" },
        { "a tool call for the window",
            json::encode(McpToolCallEvent { "2f0c6f9e-8d4b-4c41-9d43-6f1c0b7e5a21", "add_tag",
                             Json::parse(R"({"paperId":"arxiv:2301.00001","tags":["to-read"]})") })
                .dump(),
            R"({"id":"2f0c6f9e-8d4b-4c41-9d43-6f1c0b7e5a21","name":"add_tag","arguments":{"paperId":"arxiv:2301.00001","tags":["to-read"]}})" },
        { "a call's result", json::encode(McpToolCallAnswer { Json::parse(R"({"content":[],"isError":false})") }).dump(),
            R"({"result":{"content":[],"isError":false}})" },
    };
    // Every row was encoded while the table was being built, so an exception from an encoder ends
    // the test before this loop and without a case name in the trace.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, so one run shows
        // each answer that changed.
        EXPECT_EQ(c.written, c.expected);
    }
}

} // namespace
} // namespace quorval::mcp
