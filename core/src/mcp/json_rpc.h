// The JSON-RPC 2.0 replies both of the program's MCP endpoints send: a result
// for a request that was served, an error for one that was not.
#pragma once

#include "base/json.h"

#include <nlohmann/json.hpp>

#include <cstdint>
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

} // namespace quorval::mcp
