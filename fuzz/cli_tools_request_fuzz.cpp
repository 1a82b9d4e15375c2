// The agent programs' tool endpoint on hostile bytes: the first byte picks
// what the rest is, a POST body (even) or the window's payload text of a tool
// result (odd). Properties: a body is answered with a notification, one
// JSON-RPC reply carrying either a result or an error, or a call of a listed
// tool; text that is not JSON is a parse error; a tool result always has at
// least one block, each a text or an image block, and falls back to the
// whole text as its one block; every reply writes as JSON text.
#include "fuzz_target.h"

#include "base/json_strict.h"
#include "base/utf8.h"
#include "mcp/cli_tools_protocol.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace {

using namespace quorval;

std::vector<mcp::McpToolDefinition> const& cli_fuzz_tools()
{
    static std::vector<mcp::McpToolDefinition> const tools = mcp::mcp_tool_definitions({
        mcp::McpToolInfo { .name = "search", .description = "d", .input_schema = Json::object(), .read_only = true },
        mcp::McpToolInfo { .name = "", .description = "", .input_schema = nullptr, .read_only = false },
    });
    return tools;
}

void check_cli_fuzz_reply(Json const& reply)
{
    fuzz::check(reply.is_object() && reply.value("jsonrpc", "") == "2.0", "a reply is JSON-RPC 2.0");
    fuzz::check(reply.contains("id"), "a reply carries an id");
    fuzz::check(reply.contains("result") != reply.contains("error"), "a reply has a result or an error");
    (void)reply.dump();
}

void check_cli_fuzz_body(std::string_view body)
{
    auto const outcome = mcp::answer_cli_tools_request(body, cli_fuzz_tools(), "0.0.0");
    bool const readable = json::parse_strict(body, json::DuplicateKeys::LastWins).has_value();
    if (auto const* reply = std::get_if<mcp::CliRpcReply>(&outcome)) {
        check_cli_fuzz_reply(reply->reply);
        if (!readable)
            fuzz::check(reply->reply["error"]["code"] == -32700, "unreadable text is a parse error");
        return;
    }
    fuzz::check(readable, "only readable JSON is a notification or a call");
    if (auto const* call = std::get_if<mcp::CliRpcToolCall>(&outcome)) {
        fuzz::check(call->name == "search" || call->name.empty(), "a call names a listed tool");
        (void)call->arguments.dump();
        (void)call->id.dump();
    }
}

void check_cli_fuzz_payload(bool is_error, std::string const& payload)
{
    auto const reply = mcp::cli_tool_call_result(Json(1), is_error, payload);
    check_cli_fuzz_reply(reply);
    auto const& result = reply["result"];
    fuzz::check(result["isError"] == is_error, "the error flag is kept");
    auto const& content = result["content"];
    fuzz::check(content.is_array() && !content.empty(), "a tool result has a block");
    for (auto const& block : content) {
        auto const type = block.value("type", "");
        fuzz::check(type == "text" || type == "image", "every block is a text or an image");
    }
    auto const parsed = json::parse_strict(payload, json::DuplicateKeys::LastWins);
    bool const has_blocks = parsed && parsed->is_object() && parsed->contains("_contentBlocks")
        && (*parsed)["_contentBlocks"].is_array();
    if (!has_blocks)
        fuzz::check(content.size() == 1 && content[0]["text"] == payload, "plain text is one block holding it whole");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size < 1)
        return 0;
    std::string_view const rest(reinterpret_cast<char const*>(data + 1), size - 1);
    if ((data[0] & 1) == 0)
        check_cli_fuzz_body(rest);
    else
        // The window's payload arrives as a JSON string, so it is text.
        check_cli_fuzz_payload((data[0] & 2) != 0, utf8_lossy(rest));
    return 0;
}
