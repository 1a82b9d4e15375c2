// What the agent programs' tool endpoint says, without the server around it:
// the tool definitions a chat's session lists, the answer to one JSON-RPC
// body, and the tool result made of the window's answer. The listener
// (src/commands/ai/cli_tools_endpoint.h) adds the sessions and the waiting.
#pragma once

#include "base/json.h"
#include "mcp/tool_info.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorval::mcp {

/// The body was a notification (no "id", or no object at all): 202 with an
/// empty body, nothing else happens.
struct CliRpcNotification { };

/// A JSON-RPC reply to send at once.
struct CliRpcReply {
    Json reply;
    /// The request was "initialize" or "tools/list": the agent program has
    /// found its tools.
    bool connects = false;
};

/// A "tools/call" of a listed tool: the window must run it.
struct CliRpcToolCall {
    Json id;
    std::string name;
    /// The request's "arguments" whatever its JSON type; {} when absent.
    Json arguments;
};

using CliRpcOutcome = std::variant<CliRpcNotification, CliRpcReply, CliRpcToolCall>;

/// Answers one POST body of an authorised request. `tool_definitions` is
/// what mcp_tool_definitions made for the session; `app_version` goes into
/// the initialize result's serverInfo. Never throws, whatever the bytes.
[[nodiscard]] CliRpcOutcome answer_cli_tools_request(std::string_view body,
    std::span<McpToolDefinition const> tool_definitions, std::string_view app_version);

/// The reply to a "tools/call" with the window's text: the blocks of its
/// "_contentBlocks" when it is such an object and one of them converts,
/// else one text block holding the whole text.
[[nodiscard]] Json cli_tool_call_result(Json const& id, bool is_error, std::string_view text);

/// One element of "_contentBlocks" as an MCP content block; none for a
/// block of another type (or no object).
[[nodiscard]] std::optional<McpContentBlock> to_mcp_content_block(Json const& block);

} // namespace quorval::mcp
