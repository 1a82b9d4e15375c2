#include "commands/ai/ai_area.h"

#include "areas/area_list.h"
#include "areas/area_setup.h"

#include <memory>

namespace quorval {

void register_ai_area(AreaSetup& setup)
{
    AiArea const area {
        .services = setup.services(),
        .chat = setup.state<ai::ChatState>([] { return std::make_shared<ai::ChatState>(); }),
    };
    register_chat_commands(setup.dispatcher(), area);
    register_model_list_commands(setup.dispatcher(), area);
}

} // namespace quorval
