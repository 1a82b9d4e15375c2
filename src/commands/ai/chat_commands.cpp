#include "commands/ai/ai_area.h"

namespace quorval {

void register_chat_commands(Dispatcher&, AiArea const&) { }

} // namespace quorval
