#include "commands/ai/ai_area.h"

#include "areas/area_setup.h"
#include "ai/agent_runner.h"
#include "ai/chat_turn.h"
#include "base/json_record.h"
#include "commands/ai/cli_tools_endpoint.h"
#include "dispatch/dispatcher.h"

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace quorval {

namespace {

Reply ai_chat_start_body(AiArea const& area, CommandCall& call)
{
    // A request that cannot be read fails the command before anything is
    // registered or sent on the channel.
    auto const args = QV_TRY(call.arg_read_by("args", ai::read_chat_start_args));
    auto const channel = QV_TRY(call.channel("channel"));
    ai::ChatEnvironment const env {
        .state = area.chat.get(),
        .clock = area.services.clock,
        .start_cli_tools = [endpoint = area.cli_tools](std::vector<ai::ChatTool> const& tools) {
            return start_cli_tools_endpoint(*endpoint, tools);
        },
    };
    ai::ChatEventSink const sink = [&channel](Json const& message) {
        // A window that went away stops hearing the turn; the turn runs to
        // its end and unregisters.
        (void)channel.send(message);
    };
    ai::run_chat_turn(args, sink, env);
    return Json(nullptr);
}

Reply ai_chat_cancel_body(AiArea const& area, CommandCall& call)
{
    auto const stream_id = QV_TRY(call.arg<std::string>("streamId"));
    (void)area.chat->active_chat_streams.cancel(stream_id);
    return Json(nullptr);
}

Reply ai_chat_tool_result_body(AiArea const& area, CommandCall& call)
{
    auto const id = QV_TRY(call.arg<std::string>("id"));
    auto const ok = QV_TRY(call.arg<bool>("ok"));
    auto payload = QV_TRY(call.arg<std::string>("payload"));
    complete_cli_tool_call(*area.cli_tools, id, ok, std::move(payload));
    return Json(nullptr);
}

// Whether an agent program is installed: its path on the agent search path,
// or null.
Reply ai_find_agent_cli_body(CommandCall& call)
{
    auto const command = QV_TRY(call.arg<std::string>("command"));
    return json::encode(ai::find_agent_cli(command));
}

} // namespace

void register_chat_commands(AreaSetup& setup, AiArea const& area)
{
    auto& dispatcher = setup.dispatcher();
    auto bind = [&](auto body) { return [area, body](CommandCall& call) { return body(area, call); }; };
    dispatcher.set_handler(CommandId::ai_chat_start, bind(ai_chat_start_body));
    dispatcher.set_handler(CommandId::ai_chat_cancel, bind(ai_chat_cancel_body));
    dispatcher.set_handler(CommandId::ai_find_agent_cli, ai_find_agent_cli_body);
    dispatcher.set_handler(CommandId::ai_chat_tool_result, bind(ai_chat_tool_result_body));
}

} // namespace quorval
