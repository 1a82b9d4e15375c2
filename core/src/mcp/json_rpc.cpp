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

} // namespace quorval::mcp
