// One chat turn through the Claude Code program ("claude -p"): the
// transcript goes to its standard input, the chat's tools are offered
// through the loopback tool endpoint, and its stream-JSON output lines
// become the window's messages. The pieces below are the parts of a run
// that can be checked without a program.
#pragma once

#include "ai/chat_turn.h"
#include "base/env.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::ai {

/// The program run when the chat names none.
inline constexpr std::string_view kClaudeCodeProgram = "claude";
/// The MCP server name under which the chat's tools reach the program.
inline constexpr std::string_view kClaudeCodeServerName = "quorval";

/// The compact MCP configuration, keys sorted: {"mcpServers":{"quorval":
/// {"headers":{"Authorization":"Bearer <token>"},"type":"http",
/// "url":"http://127.0.0.1:<port>/mcp"}}}.
[[nodiscard]] std::string claude_code_mcp_config(std::string_view token, std::uint16_t port);

/// What decides the program's arguments.
struct ClaudeCodeArgsInput {
    /// The run's folder, the only one the program may read.
    std::filesystem::path run_folder;
    /// At least one image of the chat became a file of the run's folder.
    bool has_image_files = false;
    std::optional<std::filesystem::path> mcp_config;
    /// Trimmed; blank: the program's own default.
    std::string model;
    std::optional<std::filesystem::path> system_prompt;
};

/// "-p --output-format stream-json --verbose --tools <Read or empty>",
/// "--mcp-config <path>" with the endpoint, "--strict-mcp-config" always,
/// "--allowedTools" with "Read(//<run folder>/**)" for image files and
/// "mcp__quorval" with the endpoint (left out when neither), "--model",
/// "--append-system-prompt-file".
[[nodiscard]] std::vector<std::string> claude_code_args(ClaudeCodeArgsInput const& input);

/// What the reader of the output keeps between lines.
struct ClaudeCodeReadState {
    /// The tool endpoint is open: the program's init report must show it
    /// connected.
    bool tools_open = false;
    /// A "delta" has gone to the window in this run.
    bool text_sent = false;
};

enum class ClaudeCodeLineEnd : bool { Continue, Stop };

/// How read_claude_code_line reads a line. Quick walks the line once and
/// keeps only the members the reader uses, and falls back to Full for any
/// line it cannot settle exactly.
enum class ClaudeCodeParse : bool { Quick, Full };

/// Whether the quick look settles the trimmed line itself (it then means
/// what a full parse would); false leaves the line to the full parse (it
/// may still be JSON).
[[nodiscard]] bool claude_code_quick_look_settles(std::string_view line);

/// Reads one output line: "assistant" messages give "reasoning", "delta"
/// and "usage" messages; a "result" gives "usage", its text when nothing was
/// sent yet, and stops the reading; an error result fails with its text;
/// with the endpoint open, an init report without the connected "quorval"
/// server fails with cli_mcp_unavailable. Anything else is skipped.
[[nodiscard]] ChatOutcome<ClaudeCodeLineEnd> read_claude_code_line(
    std::string_view line, ClaudeCodeReadState& state, ChatEventSink const& sink,
    ClaudeCodeParse parse = ClaudeCodeParse::Quick);

/// The whole run, with the program found and its folder made through `env`
/// (PATH, HOME, XDG_RUNTIME_DIR, and what the program inherits).
[[nodiscard]] ChatOutcome<> run_claude_code(ChatTurn& turn, EnvLookup const& env);

} // namespace quorval::ai
