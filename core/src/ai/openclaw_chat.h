// The OpenClaw turn: the program's command line and the reading of the one
// JSON answer it prints at the end, which may follow lines of log text.
#pragma once

#include "ai/codex_chat.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::ai {

/// The most of the program's output a turn keeps; what comes after is read
/// and dropped.
inline constexpr std::size_t kOpenclawOutputMaxBytes = 16 * 1024 * 1024;

/// "agent", "--local", "--json", "--message-file", "-", then "--agent" and
/// the model unless it is empty or "default".
[[nodiscard]] std::vector<std::string> openclaw_arguments(std::string_view model);

/// The reply inside OpenClaw's answer: the texts of its "payloads" joined by
/// line feeds, else the first non-empty string of "text", "reply",
/// "message", "content", "result"; empty otherwise.
[[nodiscard]] std::string openclaw_reply_text(Json const& value);

/// The reply inside the program's whole output: the output parsed as JSON,
/// or else the part from its first "{" to its last "}"; empty when neither
/// parses.
[[nodiscard]] std::string openclaw_output_reply(std::string_view output);

/// The OpenClaw turn with the program looked up, and inheriting, through
/// `env`.
[[nodiscard]] ChatOutcome<> run_openclaw_chat(ChatTurn& turn, EnvLookup const& env);

} // namespace quorval::ai
