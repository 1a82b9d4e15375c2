#include "commands/ai/ai_area.h"

#include "areas/area_list.h"
#include "areas/area_setup.h"
#include "commands/ai/cli_tools_endpoint.h"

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
    register_chat_commands(setup.dispatcher(), area);
    register_model_list_commands(setup.dispatcher(), area);
    register_clipboard_commands(setup.dispatcher(), area);
}

} // namespace quorval
