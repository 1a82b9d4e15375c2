// The Cursor Agent turn: the program's command line and the reading of its
// stream-JSON output lines.
#pragma once

#include "ai/codex_chat.h"

#include <string>
#include <string_view>
#include <vector>

namespace quorval::ai {

/// "-p", "--output-format", "stream-json", then "--model" and the model when
/// it is not empty ("default" is a model name like any other here).
[[nodiscard]] std::vector<std::string> cursor_agent_arguments(std::string_view model);

/// The "text" strings of the objects in a message's "content" array, joined
/// without separators; empty for anything else.
[[nodiscard]] std::string cursor_message_content_text(Json const& message);

/// One output line of "cursor-agent -p --output-format stream-json".
/// `delta_sent`: whether an answer delta already went out this turn.
[[nodiscard]] AgentLineStep read_cursor_agent_line(std::string_view line, bool delta_sent);

/// The Cursor Agent turn with the program looked up, and inheriting, through
/// `env`.
[[nodiscard]] ChatOutcome<> run_cursor_agent_chat(ChatTurn& turn, EnvLookup const& env);

} // namespace quorval::ai
