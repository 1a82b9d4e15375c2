// The JSON-RPC 2.0 replies both of the program's MCP endpoints send: a result
// for a request that was served, an error for one that was not; and the
// result of the initialize request both of them answer.
#pragma once

#include "base/json.h"
#include "base/json_record_fields.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorval::mcp {

/// {"jsonrpc":"2.0","id":<the request's id, as received>,"result":<result>}
[[nodiscard]] Json mcp_rpc_result(Json const& id, Json result);

/// {"jsonrpc":"2.0","id":<id, null where the request could not be read>,
/// "error":{"code":<code>,"message":<message>}}
[[nodiscard]] Json mcp_rpc_error(Json const& id, std::int64_t code, std::string_view message);

/// The protocol revision an initialize result offers: the one the client
/// asked for ("params.protocolVersion") when it is a revision these servers
/// speak ("2025-03-26" or "2025-06-18"), else "2025-06-18". A client on the
/// older revision is then answered in its own instead of being told to
/// speak one it may not know.
[[nodiscard]] std::string_view mcp_offered_protocol_version(Json const& params);

/// What an endpoint says of its tools; an endpoint whose list never changes
/// while a client is connected says nothing.
struct McpToolsCapability {
    std::optional<bool> list_changed;
};

struct McpServerCapabilities {
    McpToolsCapability tools;
};

struct McpServerInfo {
    std::string name;
    std::string version;
};

/// The result of an initialize request.
struct McpInitializeResult {
    std::string protocol_version;
    McpServerCapabilities capabilities;
    McpServerInfo server_info;
    std::optional<std::string> instructions;
};

} // namespace quorval::mcp

namespace quorval::json {

template <>
struct Record<mcp::McpToolsCapability> {
    static constexpr auto description = describe<mcp::McpToolsCapability>("McpToolsCapability",
        ArrayForm::Refused, field("listChanged", &mcp::McpToolsCapability::list_changed, Written::WhenSet));
};

template <>
struct Record<mcp::McpServerCapabilities> {
    static constexpr auto description = describe<mcp::McpServerCapabilities>("McpServerCapabilities",
        ArrayForm::Refused, field("tools", &mcp::McpServerCapabilities::tools));
};

template <>
struct Record<mcp::McpServerInfo> {
    static constexpr auto description = describe<mcp::McpServerInfo>("McpServerInfo", ArrayForm::Refused,
        field("name", &mcp::McpServerInfo::name), field("version", &mcp::McpServerInfo::version));
};

/// Instructions are left out when the endpoint gives none.
template <>
struct Record<mcp::McpInitializeResult> {
    using S = mcp::McpInitializeResult;
    static constexpr auto description = describe<S>("McpInitializeResult", ArrayForm::Refused,
        field("protocolVersion", &S::protocol_version), field("capabilities", &S::capabilities),
        field("serverInfo", &S::server_info), field("instructions", &S::instructions, Written::WhenSet));
};

} // namespace quorval::json
