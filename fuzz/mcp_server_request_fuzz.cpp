// The MCP server's reading of one request body on hostile bytes: it never
// throws, every reply is a JSON-RPC reply that serialises, and a tool call
// it hands to the window names a tool of the catalogue.
#include "fuzz_target.h"

#include "base/json_record.h"
#include "mcp/mcp_server_protocol.h"

#include <nlohmann/json.hpp>

#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using quorval::Json;
    using quorval::mcp::McpRpcAnswer;
    static std::vector<quorval::mcp::McpToolInfo> const catalog = [] {
        auto read = quorval::mcp::read_mcp_catalog(Json::parse(
            R"([{"name":"search","description":"d","inputSchema":{"type":"object"},"write":false},
                {"name":"tag","description":"d","inputSchema":{},"write":true}])"));
        return read.value_or(std::vector<quorval::mcp::McpToolInfo> {});
    }();
    std::string_view const body(reinterpret_cast<char const*>(data), size);
    auto const answer = quorval::mcp::answer_mcp_rpc_body(body, catalog, "0.0.0");
    switch (answer.kind) {
    case McpRpcAnswer::Kind::Reply:
        quorval::fuzz::check(answer.reply.is_object() && answer.reply["jsonrpc"] == "2.0"
                && (answer.reply.contains("result") != answer.reply.contains("error")),
            "a reply is one JSON-RPC result or error");
        (void)answer.reply.dump(-1, ' ', false, Json::error_handler_t::strict);
        break;
    case McpRpcAnswer::Kind::Notification:
        break;
    case McpRpcAnswer::Kind::ToolCall:
        quorval::fuzz::check(answer.call.name == "search" || answer.call.name == "tag", "a call names a known tool");
        (void)answer.call.arguments.dump(-1, ' ', false, Json::error_handler_t::strict);
        break;
    case McpRpcAnswer::Kind::ToolList:
        quorval::fuzz::check(false, "the listing is left to the caller only when it asks");
        break;
    }
    // The catalogue reader gets the same bytes as a catalogue.
    if (auto parsed = quorval::json::parse(body); parsed.has_value()) {
        auto const read = quorval::mcp::read_mcp_catalog(*parsed);
        quorval::fuzz::check(read.has_value() || !read.error().empty(), "a refusal says why");
    }
    return 0;
}
