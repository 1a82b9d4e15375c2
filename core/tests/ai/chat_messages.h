// Chat messages as the chat tests write them: a role with its parts, or a
// user's plain text.
#pragma once

#include "ai/chat_types.h"

#include <string>
#include <utility>
#include <vector>

namespace quorval::testing {

inline ai::ChatPart text(std::string value) { return ai::TextPart { std::move(value) }; }

inline ai::ChatMessage message(std::string role, std::vector<ai::ChatPart> parts)
{
    return ai::ChatMessage { std::move(role), std::move(parts) };
}

inline ai::ChatMessage user_text(std::string value) { return message("user", { text(std::move(value)) }); }

} // namespace quorval::testing
