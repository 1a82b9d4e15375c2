// The loopback MCP server's answers to one JSON-RPC message, without a
// socket: reading the window's tool catalogue, ping, initialize, tools/list,
// and the checks a tools/call passes before the server hands it to the
// window. The listener around it (src/commands/mcp) only adds the waiting.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "mcp/json_rpc.h"
#include "mcp/tool_info.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace quorval::mcp {

/// Reads the catalogue the window installs: a list of {"name", "description",
/// "inputSchema", "write"} (other keys ignored), each tool's `read_only` the
/// negation of "write". One entry of the wrong shape refuses the whole list,
/// with the shared record reader's message.
[[nodiscard]] Result<std::vector<McpToolInfo>> read_mcp_catalog(Json const& value);

/// The "result" of a tools/call reply: one text block and the error flag.
[[nodiscard]] McpToolResult mcp_tool_text_result(std::string_view text, bool is_error);

/// The "result" of an initialize reply; `params` only chooses the revision.
[[nodiscard]] McpInitializeResult mcp_initialize_result(Json const& params, std::string_view app_version);

/// The catalogue as tools/list gives it: one definition an entry, in catalogue order.
[[nodiscard]] McpToolListResult mcp_tool_list_result(std::vector<McpToolInfo> const& catalog);

/// A tools/call that named a tool of the catalogue: the window runs it.
struct McpToolCallRequest {
    Json id;            ///< The request's id, as received.
    std::string name;
    Json arguments;     ///< An empty object when the request gave none.
};

/// A tool call as the window hears it ("mcp:tool-call"): the server's own id
/// for the call, which the window's answer names.
struct McpToolCallEvent {
    std::string id;
    std::string name;
    Json arguments;
};

/// What the server does with one POST body.
struct McpRpcAnswer {
    enum class Kind {
        Reply,        ///< Send `reply` (HTTP 200, JSON).
        Notification, ///< Send 202 with an empty body.
        ToolCall,     ///< Hand `call` to the window and answer its result.
        ToolList,     ///< Answer the catalogue's listing for `call.id` (ListingBy::Caller only).
    };
    Kind kind = Kind::Reply;
    Json reply;
    McpToolCallRequest call;
};

/// Who writes the tools/list result: this function, or a caller that keeps
/// the catalogue's listing written once (agents list far more often than the
/// window replaces the catalogue, and a large listing costs more to build and
/// write than the rest of the request).
enum class ListingBy : bool { Reply, Caller };

/// Answers one body by the catalogue as it stands for this request.
[[nodiscard]] McpRpcAnswer answer_mcp_rpc_body(std::string_view body, std::vector<McpToolInfo> const& catalog,
    std::string_view app_version, ListingBy listing = ListingBy::Reply);

} // namespace quorval::mcp

namespace quorval::json {

template <>
struct Record<mcp::McpToolCallEvent> {
    using S = mcp::McpToolCallEvent;
    static constexpr auto description = describe<S>("McpToolCallEvent", ArrayForm::Refused, field("id", &S::id),
        field("name", &S::name), field("arguments", &S::arguments));
};

} // namespace quorval::json
