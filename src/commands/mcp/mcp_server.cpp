#include "commands/mcp/mcp_server.h"

#include "areas/area_list.h"
#include "areas/area_setup.h"

#include "base/log.h"
#include "dispatch/dispatcher.h"

namespace quorval {

static Reply mcp_stop(CommandCall& call)
{
    auto& server = call.state<McpServer>();
    std::function<void()> stop;
    {
        std::lock_guard lock(server.stop_mutex);
        stop = std::exchange(server.stop, {});
    }
    if (stop) {
        stop();
        log::info("orvantis_lib::commands::mcp_server", "MCP server stopped");
    }
    std::map<std::string, std::function<void(ToolCallReply)>> abandoned;
    {
        std::lock_guard lock(server.pending_mutex);
        abandoned.swap(server.pending);
    }
    return Json(nullptr);
}

static Reply mcp_deliver_result(CommandCall& call)
{
    auto id = QV_TRY(call.arg<std::string>("id"));
    auto ok = QV_TRY(call.arg<bool>("ok"));
    auto payload = QV_TRY(call.arg<std::string>("payload"));
    auto& server = call.state<McpServer>();
    std::function<void(ToolCallReply)> deliver;
    {
        std::lock_guard lock(server.pending_mutex);
        auto it = server.pending.find(id);
        if (it != server.pending.end()) {
            deliver = std::move(it->second);
            server.pending.erase(it);
        }
    }
    if (deliver)
        deliver(ToolCallReply { ok, std::move(payload) });
    return Json(nullptr);
}

void register_mcp_area(AreaSetup& setup)
{
    (void)setup.shell_state<McpServer>();
    auto& dispatcher = setup.dispatcher();
    dispatcher.set_handler(CommandId::mcp_stop, mcp_stop);
    dispatcher.set_handler(CommandId::mcp_deliver_result, mcp_deliver_result);
}

} // namespace quorval
