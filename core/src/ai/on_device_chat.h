// One chat turn against the on-device model through its helper program
// (`applefm` on macOS): the start line the helper reads first, the reader of
// the helper's output lines, the three library tools the helper may ask for
// (run here, against the open universe) and the reply line each one gets.
// The helper speaks compact JSON objects, one a line, both ways.
#pragma once

#include "ai/chat_turn.h"
#include "base/env.h"
#include "base/json.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace quorval::db {
struct FtsHit;
}
namespace quorval::graph {
struct NoteSearchHit;
}

namespace quorval::ai {

/// The helper that runs when the request names none.
inline constexpr std::string_view kOnDeviceDefaultProgram = "applefm";
/// A search tool's hits when the model asks for no number, and the most it gets.
inline constexpr std::uint32_t kOnDeviceDefaultLimit = 6;
inline constexpr std::uint32_t kOnDeviceMaxLimit = 12;
/// How much of a paper's text read_paper hands the model, in characters.
inline constexpr std::size_t kOnDevicePaperTextChars = 4000;
/// How much of the helper's own error message the window gets, in characters.
inline constexpr std::size_t kOnDeviceErrorChars = 400;

/// `base_url` trimmed, or "applefm" when that leaves nothing.
[[nodiscard]] std::string on_device_program(std::string_view base_url);

/// The sentence for a helper that is not there, naming `program` and how a
/// developer builds it.
[[nodiscard]] std::string on_device_not_found_message(std::string_view program);

/// {"instructions": trimmed system prompt or null, "prompt": transcript,
/// "type": "start"} as compact JSON and "\n". Fails with "Nothing to send to
/// the on-device model." when the transcript is blank.
[[nodiscard]] ChatOutcome<std::string> on_device_start_line(ChatStartArgs const& args);

// ---- The helper's output ----------------------------------------------

struct OnDeviceDelta {
    std::string text; ///< Never empty.
    friend bool operator==(OnDeviceDelta const&, OnDeviceDelta const&) = default;
};
struct OnDeviceToolCall {
    std::string id;   ///< "" when absent or not a string.
    std::string name; ///< "" when absent or not a string.
    Json args;        ///< null when absent.
    friend bool operator==(OnDeviceToolCall const&, OnDeviceToolCall const&) = default;
};
struct OnDeviceError {
    std::string message; ///< At most kOnDeviceErrorChars characters, never empty.
    friend bool operator==(OnDeviceError const&, OnDeviceError const&) = default;
};
struct OnDeviceDone {
    friend bool operator==(OnDeviceDone const&, OnDeviceDone const&) = default;
};
using OnDeviceLine = std::variant<OnDeviceDelta, OnDeviceToolCall, OnDeviceError, OnDeviceDone>;

/// What one output line asks for; nothing for a line to skip: blank, not
/// JSON, not an object, no string "type", an unknown type, or a delta
/// without non-empty text.
[[nodiscard]] std::optional<OnDeviceLine> parse_on_device_line(std::string_view line);

// ---- The library tools ------------------------------------------------

/// What a tool gives the helper: a result object, or a sentence for the model.
using OnDeviceToolResult = std::expected<nlohmann::json, std::string>;

/// "limit" of a search tool's arguments: a non-negative integer clamped to 1
/// to 12; anything else (absent, negative, fractional, a string) is 6.
[[nodiscard]] std::uint32_t on_device_tool_limit(Json const& args);

/// [{"id", "snippet", "title" (null when absent)}, …] in the hits' order.
[[nodiscard]] nlohmann::json library_hits_tool_json(std::span<db::FtsHit const> hits);
/// [{"path", "snippet", "title"}, …] in the hits' order.
[[nodiscard]] nlohmann::json note_hits_tool_json(std::span<graph::NoteSearchHit const> hits);

/// Runs "search_library", "search_notes" or "read_paper" (exact names)
/// against the universe at `root_path` (trimmed here). A tool's failure (no
/// universe, an unknown name, a missing argument, a search or index failure,
/// an unknown paper) is its sentence. `env` is what the data path guard reads.
[[nodiscard]] OnDeviceToolResult run_on_device_tool(std::string_view name, Json const& args,
    std::optional<std::string> const& root_path, EnvLookup const& env = process_environment());

/// {"content": the result as compact JSON text or the sentence, "id",
/// "isError", "type": "tool-result"} as compact JSON and "\n".
[[nodiscard]] std::string on_device_tool_reply(std::string_view id, OnDeviceToolResult const& result);

/// stream_on_device_chat with the environment the runner and the tools read
/// (the search path, the run folder's location, the path guard's home).
[[nodiscard]] ChatOutcome<> stream_on_device_chat_in(ChatTurn& turn, EnvLookup const& env);

} // namespace quorval::ai
