/*
 * Turns one JSON-RPC body into a decision about what the server does next, leaving the sending and
 * waiting to the caller. The body is parsed, broken input and notifications are sorted out, and
 * the method name then picks the answer. A tools/call is checked against the catalogue and comes
 * back as a call for the caller to hand on, not as a result. The catalogue is read beforehand and
 * passed in with each body, so nothing is kept between calls.
 */
#include "mcp/mcp_server_protocol.h"

#include "base/json_record.h"
#include "mcp/json_rpc.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace quorval::mcp {

namespace {

// One catalogue entry as the window sends it; only the listing and the
// tool-call lookup read it, through McpToolInfo.
struct McpServerToolMeta {
    std::string name;
    std::string description;
    Json input_schema;
    bool write = false;
};

constexpr std::string_view kMcpServerInstructions
    = "These tools act on the user's currently open research universe in the running desktop app. Read tools run "
      "immediately; write tools prompt the user for approval in-app before running.";

Result<McpToolInfo> mcp_server_read_tool(Json const& value)
{
    using json::field;
    using M = McpServerToolMeta;
    auto meta = QV_TRY(json::decode_struct<M>(value, "McpToolMeta", json::ArrayForm::Allowed, field("name", &M::name),
        field("description", &M::description), field("inputSchema", &M::input_schema), field("write", &M::write)));
    return McpToolInfo { std::move(meta.name), std::move(meta.description), std::move(meta.input_schema), !meta.write };
}

McpRpcAnswer mcp_server_reply(Json reply)
{
    McpRpcAnswer answer;
    answer.reply = std::move(reply);
    return answer;
}

McpRpcAnswer mcp_server_tool_call(Json const& id, Json const* params, std::vector<McpToolInfo> const& catalog)
{
    // Absent params, params that are not an object and a missing name all become null here, so the
    // one test below answers them along with a name that is empty or not text.
    Json const* name = params != nullptr && params->is_object() ? json::find_member(*params, "name") : nullptr;
    if (name == nullptr || !name->is_string() || name->get_ref<std::string const&>().empty())
        return mcp_server_reply(mcp_rpc_error(id, -32602, "Missing tool name"));
    auto const& tool_name = name->get_ref<std::string const&>();
    bool known = false;
    for (auto const& tool : catalog) {
        // The match is exact, case included. Only presence counts; read_only plays no part in this
        // check.
        if (tool.name == tool_name) {
            known = true;
            break;
        }
    }
    if (!known)
        return mcp_server_reply(mcp_rpc_error(id, -32602, "Unknown tool: " + tool_name));
    McpRpcAnswer answer;
    answer.kind = McpRpcAnswer::Kind::ToolCall;
    answer.call.id = id;
    answer.call.name = tool_name;
    // Dereferencing params needs no test here, because the name was found inside it.
    Json const* arguments = json::find_member(*params, "arguments");
    // The arguments go to the window as sent, whatever their type; a key given
    // twice keeps its last value, as any JSON reader would read it.
    answer.call.arguments = arguments == nullptr ? Json::object() : json::without_duplicate_keys(*arguments);
    return answer;
}

} // namespace

Result<std::vector<McpToolInfo>> read_mcp_catalog(Json const& value)
{
    if (!value.is_array())
        return std::unexpected(json::invalid_type(value, "a sequence"));
    std::vector<McpToolInfo> catalog;
    catalog.reserve(value.size());
    // The first entry that fails returns its error from here, and the entries read so far go with
    // the local list, so no partial catalogue gets out.
    for (auto const& entry : value)
        catalog.push_back(QV_TRY(mcp_server_read_tool(entry)));
    return catalog;
}

McpToolResult mcp_tool_text_result(std::string_view text, bool is_error)
{
    McpToolResult result;
    result.content.push_back({ .type = "text", .text = Json(std::string(text)) });
    result.is_error = is_error;
    return result;
}

McpInitializeResult mcp_initialize_result(Json const& params, std::string_view app_version)
{
    return {
        .protocol_version = std::string(mcp_offered_protocol_version(params)),
        // The window replaces the catalogue while agents are connected.
        .capabilities = { .tools = { .list_changed = true } },
        .server_info = { .name = "quorval", .version = std::string(app_version) },
        .instructions = std::string(kMcpServerInstructions),
    };
}

McpToolListResult mcp_tool_list_result(std::vector<McpToolInfo> const& catalog)
{
    return { mcp_tool_definitions(catalog) };
}

McpRpcAnswer answer_mcp_rpc_body(std::string_view body, std::vector<McpToolInfo> const& catalog,
    std::string_view app_version, ListingBy listing)
{
    auto const parsed = json::parse(body);
    // No id can be read from text that does not parse, so the reply carries null in its place, as
    // JSON-RPC asks.
    if (!parsed.has_value())
        return mcp_server_reply(mcp_rpc_error(Json(nullptr), -32700, "Parse error"));
    Json const& message = *parsed;
    if (message.is_array())
        return mcp_server_reply(mcp_rpc_error(Json(nullptr), -32600, "Batch requests are not supported"));
    Json const* id = message.is_object() ? json::find_member(message, "id") : nullptr;
    // Decided before the method is read, so a tools/call without an id is not handed on and gets
    // no JSON-RPC reply.
    if (id == nullptr) {
        McpRpcAnswer answer;
        answer.kind = McpRpcAnswer::Kind::Notification;
        return answer;
    }
    // An id was found, which proves the message is an object, so its other members can be looked
    // up directly.
    Json const* method_value = json::find_member(message, "method");
    // A missing or non-text method becomes an empty string, matches no branch below and ends as
    // "Method not found" under the request's id.
    std::string const method = method_value != nullptr && method_value->is_string() ? method_value->get<std::string>() : "";
    Json const* params = json::find_member(message, "params");
    Json const request_id = json::without_duplicate_keys(*id);
    if (method == "ping")
        return mcp_server_reply(mcp_rpc_result(request_id, Json::object()));
    if (method == "initialize")
        return mcp_server_reply(mcp_rpc_result(
            request_id, json::encode(mcp_initialize_result(params != nullptr ? *params : Json(nullptr), app_version))));
    // Has to stand before the general tools/list branch, which would otherwise take this case and
    // build the listing the caller already keeps. Only the id is filled in.
    if (method == "tools/list" && listing == ListingBy::Caller) {
        McpRpcAnswer answer;
        answer.kind = McpRpcAnswer::Kind::ToolList;
        answer.call.id = request_id;
        return answer;
    }
    if (method == "tools/list")
        return mcp_server_reply(mcp_rpc_result(request_id, json::encode(mcp_tool_list_result(catalog))));
    if (method == "tools/call")
        return mcp_server_tool_call(request_id, params, catalog);
    // Reached by method names that match no branch above; the comparison is exact, so "Ping" ends
    // here too.
    return mcp_server_reply(mcp_rpc_error(request_id, -32601, "Method not found"));
}

} // namespace quorval::mcp
