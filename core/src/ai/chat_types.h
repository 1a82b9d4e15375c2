// What a window sends to run one chat turn and what the turn streams back.
// The request (`ChatStartArgs`, with its transcript and tools) is read from
// the command's `args`; each stream message (`ChatStreamEvent`) is written as
// one compact JSON value on the call's channel, "type" first and the
// variant's keys after it in a fixed order.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "base/json_record_fields.h"
#include "mcp/tool_info.h"

// Records below hold JSON values, so the whole type is needed here.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorval::ai {

// ---- The request ------------------------------------------------------

struct TextPart {
    std::string text;
    /// A text about the turn itself (what is open in the window and so on):
    /// the Anthropic provider moves it behind the message's cacheable part.
    bool turn_context = false;
};

struct ImagePart {
    std::string media_type;
    std::string url; // As a rule a "data:<type>;base64,<bytes>" URL.
};

struct ToolCallPart {
    std::string tool_call_id;
    std::string tool_name;
    Json args;
};

struct ToolResultPart {
    std::string tool_call_id;
    /// The result value; an object holding a "_contentBlocks" array carries
    /// text and image blocks (see content_blocks.h).
    Json content;
    bool is_error = false;
};

/// Read from an object tagged by "kind" ("text", "image", "tool_call",
/// "tool_result"), the tag anywhere in the object.
using ChatPart = std::variant<TextPart, ImagePart, ToolCallPart, ToolResultPart>;

struct ChatMessage {
    std::string role; // Kept as sent; providers decide what a role means.
    std::vector<ChatPart> parts;
};

/// A tool offered to the model: the program's one tool record, read from
/// the window's "name", "description", "inputSchema" and "readOnly".
using ChatTool = mcp::McpToolInfo;

struct ChatStartArgs {
    std::string stream_id;
    std::string provider;
    std::string base_url;
    std::optional<std::string> api_key;
    std::string model;
    std::vector<std::string> fallback_models;
    std::optional<std::string> system;
    /// Any JSON number, held as the nearest 32-bit float.
    std::optional<float> temperature;
    std::vector<ChatMessage> messages;
    std::vector<ChatTool> tools;
    std::optional<std::string> root_path;
};

/// Reads the `args` object of `ai_chat_start`: unknown keys are skipped, null
/// stands for an absent `apiKey`, `system`, `temperature` and `rootPath` but
/// fails for `fallbackModels` and `tools`; a failure names the key or kind.
[[nodiscard]] Result<ChatStartArgs> read_chat_start_args(Json const& value);

// ---- The stream -------------------------------------------------------

struct DeltaEvent {
    std::string text;
};
struct ReasoningEvent {
    std::string text;
};
struct ErrorEvent {
    std::string message;
    std::optional<std::uint16_t> status;
    std::optional<std::string> body;
};
struct UsageEvent {
    std::optional<std::uint64_t> input_tokens;
    std::optional<std::uint64_t> output_tokens;
};
struct ToolCallEvent {
    std::string tool_call_id;
    std::string tool_name;
    Json args;
};
/// A tool an agent program called while the turn runs; the window answers it
/// with `ai_chat_tool_result`.
struct InlineToolCallEvent {
    std::string tool_call_id;
    std::string tool_name;
    Json args;
};
/// The model that actually answers the turn; at most once per turn.
struct ModelEvent {
    std::string model;
};
struct DoneEvent { };

using ChatStreamEvent = std::variant<DeltaEvent, ReasoningEvent, ErrorEvent, UsageEvent, ToolCallEvent,
    InlineToolCallEvent, ModelEvent, DoneEvent>;

/// Where a turn's messages go: the call's channel in the program, a list in
/// tests. A send that fails (the window has gone) is the sink's to ignore.
using ChatEventSink = std::function<void(Json const&)>;

/// Writes the message and hands it to the sink.
void emit_chat_event(ChatEventSink const& sink, ChatStreamEvent const& event);
/// The same for an event the caller gives up (a temporary, as a reader
/// sends them): its texts and values move into the message, not copied.
void emit_chat_event(ChatEventSink const& sink, ChatStreamEvent&& event);

} // namespace quorval::ai

namespace quorval::json {

/// {"type":"delta","text":…}, {"type":"usage","outputTokens":12} (a count the
/// provider gave none of is left out), {"type":"error","message":…,
/// "status":null,"body":null} and so on: "type" first, then the variant's
/// keys in declared order.
template <>
struct Encoder<ai::ChatStreamEvent> {
    [[nodiscard]] static Json encode(ai::ChatStreamEvent const& event);
    [[nodiscard]] static Json encode(ai::ChatStreamEvent&& event);
};

} // namespace quorval::json
