// The Codex turn: the program's command line, the reading of its JSON
// output lines, and the cleaning of the error texts it reports, besides the
// prompt and line-step record that the other text-only agent programs
// (Cursor Agent, OpenClaw) share with it.
#pragma once

#include "ai/chat_turn.h"
#include "ai/chat_types.h"
#include "base/env.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::ai {

// ---- Shared by the agent programs that read a prompt on standard input ----

/// The trimmed system text, "\n\n---\n\n" and the transcript when the system
/// text is not blank; the transcript alone otherwise.
[[nodiscard]] std::string agent_prompt_with_system(std::optional<std::string> const& system, std::string const& transcript);

/// The program a turn runs: the trimmed `baseUrl`, or `default_name` when
/// that is empty.
[[nodiscard]] std::string agent_program_name(std::string_view base_url, std::string_view default_name);

/// What one output line of an agent program does to the turn.
struct AgentLineStep {
    enum class End { More, Finish, Fail };
    /// The messages the line gives, in order.
    std::vector<ChatStreamEvent> events;
    /// A usage object to pass to emit_usage_from_json after the events.
    std::optional<Json> usage;
    End end = End::More;
    /// The failure's message when `end` is Fail.
    std::string failure;
};

// ---- Codex ----------------------------------------------------------------

/// Standard-error lines of Codex that are never its complaint.
inline constexpr std::string_view kCodexStderrNoise[] = { "Reading additional input from stdin" };

/// "exec", "--json", "--image" and each path, "--sandbox", "read-only",
/// "--skip-git-repo-check", "-m" and the model (unless empty or "default"),
/// with a tools port the seven "-c" entries of the chat's MCP server, and
/// "-" last (the prompt comes on standard input).
[[nodiscard]] std::vector<std::string> codex_arguments(std::vector<std::filesystem::path> const& image_paths,
    std::string_view model, std::optional<std::uint16_t> tools_port);

/// The message inside an error text Codex reports: "error"."message" or
/// "message" of a JSON object, else the first 400 characters of the text.
[[nodiscard]] std::string clean_codex_error(std::string_view text);

/// One output line of "codex exec --json". `delta_sent`: whether an answer
/// delta already went out this turn (a later one is set apart by a blank
/// line).
[[nodiscard]] AgentLineStep read_codex_line(std::string_view line, bool delta_sent);

/// The Codex turn with the program looked up, and inheriting, through `env`.
[[nodiscard]] ChatOutcome<> run_codex_chat(ChatTurn& turn, EnvLookup const& env);

} // namespace quorval::ai
