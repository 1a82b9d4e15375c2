#include "commands/ai/ai_area.h"

namespace quorval {

void register_model_list_commands(Dispatcher&, AiArea const&) { }

} // namespace quorval
