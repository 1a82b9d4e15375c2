/*
 * Builds the JSON-RPC reply envelopes and picks the protocol revision for an initialize result;
 * the functions share no state.
 */
#include "mcp/json_rpc.h"

#include <string>
#include <utility>

namespace quorval::mcp {

Json mcp_rpc_result(Json const& id, Json result)
{
    Json reply = Json::object();
    reply["jsonrpc"] = "2.0";
    reply["id"] = id;
    reply["result"] = std::move(result);
    return reply;
}

Json mcp_rpc_error(Json const& id, std::int64_t code, std::string_view message)
{
    Json error = Json::object();
    error["code"] = code;
    error["message"] = std::string(message);
    Json reply = Json::object();
    reply["jsonrpc"] = "2.0";
    reply["id"] = id;
    reply["error"] = std::move(error);
    return reply;
}

// Falls back rather than fails: params that are no object, a missing member and an unknown
// revision such as "1.0" all yield "2025-06-18".
std::string_view mcp_offered_protocol_version(Json const& params)
{
    constexpr std::string_view kLatest = "2025-06-18";
    constexpr std::string_view kSpoken[] = { "2025-03-26", kLatest };
    if (!params.is_object())
        return kLatest;
    auto const asked = params.find("protocolVersion");
    if (asked == params.end() || !asked->is_string())
        return kLatest;
    for (auto const version : kSpoken) {
        // Returns the constant, not the client's string, so the view stays valid after params is
        // gone.
        if (asked->get_ref<std::string const&>() == version)
            return version;
    }
    return kLatest;
}

} // namespace quorval::mcp
