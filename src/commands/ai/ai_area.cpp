#include "commands/ai/ai_area.h"

#include "ai/agent_runner.h"
#include "areas/area_list.h"
#include "areas/area_setup.h"
#include "base/log.h"
#include "commands/ai/cli_tools_endpoint.h"

#include <chrono>
#include <memory>

namespace quorval {

void register_ai_area(AreaSetup& setup)
{
    auto cli_tools = setup.state<CliToolsEndpoint>([&setup] {
        return std::make_shared<CliToolsEndpoint>(
            CliToolsEndpoint::Options { .clock = setup.services().clock, .app_version = QV_VERSION });
    });
    // The listener opens at the first agent-program chat with tools and
    // serves until exit, which stops it and joins its thread.
    setup.own("cli tools endpoint", [cli_tools] { cli_tools->stop(); });
    AiArea const area {
        .services = setup.services(),
        .chat = setup.state<ai::ChatState>([] { return std::make_shared<ai::ChatState>(); }),
        .cli_tools = std::move(cli_tools),
    };
    // Running turns end at exit by the path a cancel takes: an agent program
    // and its process group get SIGTERM, then SIGKILL, and the run's folder
    // goes. Handed over after the endpoint, so this runs before it stops.
    setup.own("chat turns", [chat = area.chat] {
        if (!chat->active_chat_streams.cancel_all_and_wait(std::chrono::seconds(8)))
            log::warn("orvantis_lib::ai::chat", "chat turns still running at exit");
    });
    // A run folder a killed or crashed program left holds a chat's token.
    setup.on_shell_setup([](shell::Shell&) { ai::sweep_abandoned_agent_run_folders(); });
    register_chat_commands(setup, area);
    register_model_list_commands(setup, area);
    register_clipboard_commands(setup, area);
}

} // namespace quorval
