#include "ai/chat_turn.h"

namespace quorval::ai {

ChatOutcome<> stream_anthropic_chat(ChatTurn&)
{
    return std::unexpected(chat_failure("This provider isn't available in this build yet."));
}

} // namespace quorval::ai
