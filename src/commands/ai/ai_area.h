// The AI chat commands, bound in one place: the chat turn's commands, the
// model lists and the clipboard and paste commands each have their own
// registration, which register_ai_area calls.
#pragma once

#include "ai/chat_turn.h"
#include "services/app_services.h"

#include <memory>

namespace quorval {

class AreaSetup;
class CliToolsEndpoint;

/// What the chat and model-list commands work with: the services, the chat
/// state the area keeps (the running turns' cancel flags and the context
/// lengths Ollama reported) and the agent programs' tool endpoint.
struct AiArea {
    AppServices services;
    std::shared_ptr<ai::ChatState> chat;
    std::shared_ptr<CliToolsEndpoint> cli_tools;
};

void register_chat_commands(AreaSetup& setup, AiArea const& area);
void register_model_list_commands(AreaSetup& setup, AiArea const& area);
void register_clipboard_commands(AreaSetup& setup, AiArea const& area);

} // namespace quorval
