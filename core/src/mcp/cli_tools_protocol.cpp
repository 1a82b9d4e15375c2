/*
 * Turns one JSON-RPC body into one of three outcomes and, as a separate step, the window's text
 * into the reply to a tool call. A body is sorted by its shape, its id and then its method: ping,
 * initialize and tools/list are answered at once, while a call of a listed tool goes back to the
 * caller with its id, name and arguments. cli_tool_call_result later needs that same id to pair
 * the reply with the request. Nothing is kept between calls, so tools/list is answered even when
 * no initialize came before it.
 */
#include "mcp/cli_tools_protocol.h"

#include "base/json_record.h"
#include "base/json_strict.h"
#include "mcp/json_rpc.h"

#include <algorithm>
#include <utility>

namespace quorval::mcp {

namespace {

constexpr std::int64_t kCliRpcParseError = -32700;
constexpr std::int64_t kCliRpcInvalidRequest = -32600;
constexpr std::int64_t kCliRpcMethodNotFound = -32601;
constexpr std::int64_t kCliRpcInvalidParams = -32602;

// A chat's tools stay as they were when its session began.
McpInitializeResult cli_tools_initialize_result(Json const& params, std::string_view app_version)
{
    return {
        .protocol_version = std::string(mcp_offered_protocol_version(params)),
        .capabilities = {},
        .server_info = { .name = "quorval", .version = std::string(app_version) },
        .instructions = std::nullopt,
    };
}

// A member copied as it stands; null when the object lacks it.
Json cli_block_member(Json const& block, char const* key)
{
    auto const found = block.find(key);
    return found == block.end() ? Json(nullptr) : *found;
}

// Checks the name against the given definitions before the call can become a CliRpcToolCall.
// Params that are no object and a name that is no string both leave the name empty, so they
// normally end in the same "Unknown tool: " error as a wrong name.
CliRpcOutcome answer_cli_tools_call(Json const& id, Json const& params,
    std::span<McpToolDefinition const> tool_definitions)
{
    std::string name;
    if (params.is_object()) {
        auto const given = params.find("name");
        if (given != params.end() && given->is_string())
            name = given->get<std::string>();
    }
    bool const listed = std::ranges::any_of(
        tool_definitions, [&](McpToolDefinition const& tool) { return tool.name == name; });
    if (!listed)
        return CliRpcReply { .reply = mcp_rpc_error(id, kCliRpcInvalidParams, "Unknown tool: " + name) };
    Json arguments = Json::object();
    if (auto const given = params.find("arguments"); given != params.end())
        arguments = *given;
    return CliRpcToolCall { .id = id, .name = std::move(name), .arguments = std::move(arguments) };
}

} // namespace

CliRpcOutcome answer_cli_tools_request(std::string_view body, std::span<McpToolDefinition const> tool_definitions,
    std::string_view app_version)
{
    // Keys given twice keep the last value: arguments travel on to the window
    // as a plain value.
    auto parsed = json::parse_strict(body, json::DuplicateKeys::LastWins);
    if (!parsed)
        return CliRpcReply { .reply = mcp_rpc_error(Json(nullptr), kCliRpcParseError, "Parse error") };
    Json const& message = *parsed;
    // Has to come before the object test below, which would take an array for a notification and
    // leave the sender of a batch without a reply.
    if (message.is_array())
        return CliRpcReply { .reply = mcp_rpc_error(Json(nullptr), kCliRpcInvalidRequest,
                                 "Batch requests are not supported") };
    if (!message.is_object())
        return CliRpcNotification {};
    // Presence alone decides: a request with "id":null is still answered, and the null is sent
    // back as its id.
    auto const id_member = message.find("id");
    if (id_member == message.end())
        return CliRpcNotification {};
    Json const& id = *id_member;
    std::string method;
    if (auto const given = message.find("method"); given != message.end() && given->is_string())
        method = given->get<std::string>();
    Json params = nullptr;
    if (auto const given = message.find("params"); given != message.end())
        params = *given;

    if (method == "ping")
        return CliRpcReply { .reply = mcp_rpc_result(id, Json::object()) };
    if (method == "initialize")
        return CliRpcReply {
            .reply = mcp_rpc_result(id, json::encode(cli_tools_initialize_result(params, app_version))),
            .connects = true,
        };
    if (method == "tools/list") {
        McpToolListResult const listing { { tool_definitions.begin(), tool_definitions.end() } };
        return CliRpcReply { .reply = mcp_rpc_result(id, json::encode(listing)), .connects = true };
    }
    if (method == "tools/call")
        return answer_cli_tools_call(id, params, tool_definitions);
    // Reached only by requests with an id; an unknown notification has already returned above and
    // gets no error. A missing or non-string method is an empty string by now and ends here too.
    return CliRpcReply { .reply = mcp_rpc_error(id, kCliRpcMethodNotFound, "Method not found") };
}

std::optional<McpContentBlock> to_mcp_content_block(Json const& block)
{
    if (!block.is_object())
        return std::nullopt;
    auto const type = block.find("type");
    if (type == block.end() || !type->is_string())
        return std::nullopt;
    // get_ref needs the string test above. The reference points into the block, so no copy is made
    // for the comparison.
    auto const& kind = type->get_ref<std::string const&>();
    if (kind == "text")
        return McpContentBlock { .type = "text", .text = cli_block_member(block, "text") };
    // The window's keys dataBase64 and mediaType move to data and mime_type. If one is missing the
    // member becomes null, and the block still counts as converted.
    if (kind == "image")
        return McpContentBlock { .type = "image", .data = cli_block_member(block, "dataBase64"),
            .mime_type = cli_block_member(block, "mediaType") };
    return std::nullopt;
}

Json cli_tool_call_result(Json const& id, bool is_error, std::string_view text)
{
    McpToolResult result;
    result.is_error = is_error;
    if (auto parsed = json::parse_strict(text, json::DuplicateKeys::LastWins); parsed && parsed->is_object()) {
        auto const blocks = parsed->find("_contentBlocks");
        if (blocks != parsed->end() && blocks->is_array()) {
            for (auto const& block : *blocks) {
                if (auto converted = to_mcp_content_block(block))
                    result.content.push_back(std::move(*converted));
            }
        }
    }
    // Covers text that is no JSON, JSON without usable blocks and an empty list. For example
    // {"_contentBlocks":[{"type":"audio"}]} converts nothing, so the agent receives that whole
    // string as text; with a text block beside the audio one, only the text block is sent and the
    // other is dropped.
    if (result.content.empty())
        result.content.push_back({ .type = "text", .text = Json(std::string(text)) });
    return mcp_rpc_result(id, json::encode(result));
}

} // namespace quorval::mcp
