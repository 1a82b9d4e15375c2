// The Anthropic Messages provider: the transcript as content blocks with up
// to four prompt-cache marks, the one streaming POST, and the handler that
// turns each server-sent event into the turn's stream messages. The pieces
// are separate so the request and the event handling can be checked without
// a server; `stream_anthropic_chat` (chat_turn.h) puts them together.
#pragma once

#include "ai/chat_stream.h"
#include "ai/chat_types.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::ai {

/// The messages endpoint is the base URL plus this; the base is expected to
/// end in the API's version path ("https://api.anthropic.com/v1").
inline constexpr std::string_view kAnthropicMessagesPath = "/messages";
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";
inline constexpr int kAnthropicMaxTokens = 8192;

/// One transcript message as it will be sent, before its cache marks.
struct PreparedMessage {
    std::string role;
    /// The blocks of the ordinary parts first, then those of the
    /// turn-context texts.
    std::vector<Json> blocks;
    /// The message had a turn-context text, even one with empty text.
    bool has_turn_context = false;
    /// How many of `blocks` came from the ordinary parts.
    std::size_t regular_block_count = 0;
};

struct TurnContextSplit {
    std::vector<ChatPart> turn_context; // Texts marked as turn context, in order.
    std::vector<ChatPart> rest;         // Every other part, in order.
};

[[nodiscard]] TurnContextSplit split_turn_context(std::vector<ChatPart> const& parts);

/// The content blocks of the parts, in part order; a text part with empty
/// text gives none.
[[nodiscard]] std::vector<Json> to_anthropic_blocks(std::span<ChatPart const> parts);

/// What a tool result's `content` becomes: an array of text and image blocks
/// when it carries "_contentBlocks" that give at least one, else a string
/// (the text itself, or any other value as compact JSON).
[[nodiscard]] Json anthropic_tool_result_content(Json const& content);

/// Marks the last of the first `limit` blocks that is not a thinking block
/// with {"type":"ephemeral"} cache control; nothing when there is none.
void mark_cache_breakpoint(std::vector<Json>& blocks, std::size_t limit);

/// The transcript's messages that are sent, with their cache marks: "system"
/// messages and messages that give no block are left out (the server refuses
/// empty content), and the marks are placed on what remains.
[[nodiscard]] std::vector<PreparedMessage> prepare_anthropic_messages(std::vector<ChatMessage> const& transcript);

/// {"role": role, "content": blocks}.
[[nodiscard]] Json anthropic_message_object(PreparedMessage const& message);

/// The request's "messages" array.
[[nodiscard]] Json to_anthropic_messages(std::vector<ChatMessage> const& transcript);

/// {"_parse_error": text}: the arguments of a tool call whose streamed input
/// never formed JSON.
[[nodiscard]] Json tool_input_parse_error(std::string_view text);

/// The turn's POST: the URL, the key and version headers, and the body with
/// its keys sorted. Fails with "API key required for anthropic" when the key
/// is absent or blank.
[[nodiscard]] ChatOutcome<ChatHttpRequest> build_anthropic_request(ChatStartArgs const& args);

/// A tool_use block whose input is still streaming.
struct PendingToolUse {
    std::string id;
    std::string name;
    std::string input_json;
};

/// What the handler keeps between the events of one answer.
struct AnthropicStreamState {
    std::map<std::uint64_t, PendingToolUse> pending_tool_uses; // By content block index.
};

/// Handles the data of one event. Data that is not JSON fails with
/// "Invalid SSE JSON: …"; an "error" event fails as an HTTP error with the
/// status 0; "message_stop" is done; anything unknown gives nothing.
[[nodiscard]] ChatOutcome<EventBatch> handle_anthropic_event(AnthropicStreamState& state, std::string_view data);

} // namespace quorval::ai
