#include "ai/chat_turn.h"

namespace quorval::ai {

ChatOutcome<> stream_codex_chat(ChatTurn& turn)
{
    return std::unexpected(chat_failure("The provider \"" + turn.args.provider + "\" is not available in this build yet."));
}

} // namespace quorval::ai
