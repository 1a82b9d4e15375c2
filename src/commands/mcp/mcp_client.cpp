/*
 * Lets the window connect to MCP servers, call their tools and disconnect. All three commands work
 * on one McpClientArea, whose registry maps a server id to its open connection. Connecting files a
 * connection under the id and answers with the server's tools; a call looks the id up and sends a
 * tools/call request over what it finds. A call therefore needs an earlier successful connect with
 * the same id. The registry is closed when the program exits.
 */
#include "commands/mcp/mcp_client.h"

#include "ai/agent_runner.h"
#include "areas/area_setup.h"
#include "base/json_record.h"
#include "base/log.h"
#include "dispatch/dispatcher.h"
#include "mcp/mcp_client.h"
#include "mcp/tool_info.h"
#include "services/app_services.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <utility>

namespace quorval {

template <>
struct json::Record<mcp::McpClientConfig> {
    // Maps the JSON keys to the members; only bearerToken and bearer_token are spelled
    // differently.
    static constexpr auto description = json::describe<mcp::McpClientConfig>("McpClientConfig",
        json::ArrayForm::Allowed, json::field("id", &mcp::McpClientConfig::id),
        json::field("transport", &mcp::McpClientConfig::transport),
        json::field("command", &mcp::McpClientConfig::command), json::field("args", &mcp::McpClientConfig::args),
        json::field("env", &mcp::McpClientConfig::env), json::field("url", &mcp::McpClientConfig::url),
        json::field("bearerToken", &mcp::McpClientConfig::bearer_token));
};

template <>
struct json::Record<mcp::McpClientCallArgs> {
    // args is passed on to the tool as it came, while serverId only picks the connection and is
    // not sent.
    static constexpr auto description = json::describe<mcp::McpClientCallArgs>("McpClientCallArgs",
        json::ArrayForm::Allowed, json::field("serverId", &mcp::McpClientCallArgs::server_id),
        json::field("tool", &mcp::McpClientCallArgs::tool), json::field("args", &mcp::McpClientCallArgs::args));
};

namespace {

constexpr std::string_view kMcpClientLogTarget = "orvantis_lib::commands::mcp_client";

// One instance lives for the whole run, shared by the three handlers and the exit step.
struct McpClientArea {
    mcp::McpClientRegistry registry;
    std::shared_ptr<rt::Clock> clock;
};

// A failed connect leaves the id unregistered, so a later mcp_client_call on it answers that the
// server isn't connected. The log entries name the id, transport and outcome; the env and bearer
// token of the config are not among their fields.
Reply mcp_client_connect(McpClientArea& area, CommandCall& call)
{
    auto const config = QV_TRY(call.arg<mcp::McpClientConfig>("config"));
    // What was registered under the id goes first, whether or not the new
    // connection comes up: a reconnect never leaves the old child running.
    area.registry.remove(config.id);
    mcp::McpClientOpenOptions options;
    options.app_version = QV_VERSION;
    options.search_path = ai::agent_cli_search_path();
    options.clock = area.clock;
    auto opened = mcp::mcp_client_open(config, options);
    if (!opened) {
        log::info(kMcpClientLogTarget, "MCP server did not connect",
            { { "server", config.id }, { "transport", config.transport }, { "error", opened.error() } });
        return std::unexpected(Json(std::move(opened).error()));
    }
    log::info(kMcpClientLogTarget, "MCP server connected",
        { { "server", config.id }, { "transport", config.transport }, { "tools", opened->tools.size() } });
    // Only the connection is moved out of opened; its tools stay in place for the reply below.
    area.registry.insert(config.id, std::move(opened->connection));
    return json::encode(opened->tools);
}

// An unknown id and a failed request both come back as an error reply with a plain text.
Reply mcp_client_call(McpClientArea& area, CommandCall& call)
{
    auto const args = QV_TRY(call.arg<mcp::McpClientCallArgs>("call"));
    auto connection = area.registry.find(args.server_id);
    if (!connection)
        return std::unexpected(Json("This server isn't connected."));
    // Builds the params of the MCP request: tool "add" with args {"x":1} gives
    // {"arguments":{"x":1},"name":"add"}.
    Json params = Json::object();
    params["arguments"] = args.args;
    params["name"] = args.tool;
    auto result = mcp::mcp_client_request(*connection, "tools/call", params, mcp::kMcpCallLimit);
    if (!result)
        return std::unexpected(Json(std::move(result).error()));
    return json::encode(mcp::McpToolCallAnswer { std::move(*result) });
}

// Answers null without saying whether the id was registered.
Reply mcp_client_disconnect(McpClientArea& area, CommandCall& call)
{
    auto const id = QV_TRY(call.arg<std::string>("serverId"));
    area.registry.remove(id);
    return Json(nullptr);
}

} // namespace

void register_mcp_client_commands(AreaSetup& setup)
{
    auto area = setup.state<McpClientArea>();
    // Set before the handlers are bound, because mcp_client_connect passes it to every connection
    // it opens.
    area->clock = setup.services().clock;
    auto& dispatcher = setup.dispatcher();
    dispatcher.set_handler(CommandId::mcp_client_connect, [area](CommandCall& call) { return mcp_client_connect(*area, call); });
    dispatcher.set_handler(CommandId::mcp_client_call, [area](CommandCall& call) { return mcp_client_call(*area, call); });
    dispatcher.set_handler(
        CommandId::mcp_client_disconnect, [area](CommandCall& call) { return mcp_client_disconnect(*area, call); });
    // Every server child ends with the program, also one that a running
    // call still holds.
    setup.own("mcp clients", [area] { area->registry.close_all(); });
}

} // namespace quorval
