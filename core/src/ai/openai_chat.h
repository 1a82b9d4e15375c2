// The chat turn against a server that speaks the OpenAI chat-completions
// protocol, and against OpenRouter, which adds fallback models, usage
// accounting, the answering model's name and upstream names in its errors.
// The transcript becomes OpenAI message objects, one streaming POST goes out,
// and each streamed chunk becomes the turn's messages. The pieces are public
// so that tests and the fuzz target reach them without a server.
#pragma once

#include "ai/chat_stream.h"
#include "ai/chat_turn.h"
#include "ai/chat_types.h"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::ai {

/// The image notice a tool result's image block turns into: these servers
/// take no images inside a tool message.
inline constexpr std::string_view kOpenAiOmittedImageText
    = "[image omitted: this provider can't receive images in tool results]";

/// Appends the message objects of one transcript message to `messages` (an
/// array): one "tool" object per tool result (everything else of such a
/// message is left out), else one "assistant" object with "tool_calls", else
/// one object whose "content" is the joined text or, with images, an array of
/// text and image_url entries.
void to_openai_messages(ChatMessage const& message, nlohmann::json& messages);

/// The "tool_calls" array of the message's tool calls, in part order; empty
/// without any. Arguments that cannot be written as JSON go as "{}".
[[nodiscard]] nlohmann::json to_openai_tool_calls(std::vector<ChatPart> const& parts);

/// The text a tool result is sent as: the text blocks of a "_contentBlocks"
/// array (images as kOpenAiOmittedImageText) joined by "\n"; failing any
/// block, a string as it is and any other value as compact JSON.
[[nodiscard]] std::string openai_tool_result_text(Json const& content);

/// The turn's one request, and what its log record counts.
struct OpenAiChatRequest {
    ChatHttpRequest http;
    std::size_t message_count = 0;
    /// The models after the first in OpenRouter's "models"; 0 without them.
    std::size_t fallbacks = 0;
};

/// The request for "openai" or "openrouter": "API key required for
/// <provider>" when the key is absent or blank, else the URL (the base
/// address without trailing "/" and "/chat/completions"), the key headers and
/// the JSON body with its keys sorted.
[[nodiscard]] ChatOutcome<OpenAiChatRequest> build_openai_request(ChatStartArgs const& args);

/// A tool call being put together from the stream's fragments.
struct PendingToolCall {
    std::string id;
    std::string name;
    std::string arguments;
};

/// What one turn's chunks build up.
struct OpenAiStreamState {
    /// By the call's index, which fragments may arrive in any order.
    std::map<std::uint64_t, PendingToolCall> pending_tool_calls;
    /// The streaming answer's status, named in errors inside the stream.
    std::uint16_t status = 200;
    bool tool_calls_emitted = false;
    /// Starts true where the model is not to be reported (all but OpenRouter).
    bool model_reported = true;
};

/// A fresh state for a turn of `provider`: only "openrouter" reports the model.
[[nodiscard]] OpenAiStreamState openai_stream_state(std::string_view provider, std::uint16_t status);

/// Reads the data of one event: "[DONE]" ends the turn (sending any collected
/// tool calls not yet sent); data that is not JSON, or an object carrying
/// "error", fails it; otherwise the model, text, reasoning, tool-call and
/// usage messages of the chunk.
[[nodiscard]] ChatOutcome<EventBatch> handle_openai_chunk(OpenAiStreamState& state, std::string_view data);

/// One "tool-call" message per collected call in index order. The calls stay
/// in the state; the caller marks them sent.
[[nodiscard]] std::vector<ChatStreamEvent> emit_pending_tool_calls(OpenAiStreamState const& state);

/// The collected arguments text as JSON: {} when blank, the value it holds
/// when it is JSON, else {"_parse_error": the text as received}.
[[nodiscard]] Json parse_tool_arguments(std::string_view text);

} // namespace quorval::ai
