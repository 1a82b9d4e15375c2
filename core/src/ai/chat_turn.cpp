#include "ai/chat_turn.h"

namespace quorval::ai {

ChatFailure chat_failure(std::string message)
{
    return ChatFailure { .message = std::move(message), .body = std::nullopt, .status = std::nullopt };
}

ChatFailure cancelled_failure()
{
    return chat_failure("Cancelled");
}

} // namespace quorval::ai
