// One chat turn through the opencode program ("opencode run --format json"):
// the transcript on standard input, the images as "-f" files, a
// configuration in OPENCODE_CONFIG_CONTENT that lets it use only the chat's
// tools endpoint, and its JSON event lines turned into deltas and reasoning.
// opencode reports a part's whole text again each time it grows, so the
// provider keeps the last text per part and sends only what is new.
#pragma once

#include "ai/chat_turn.h"
#include "ai/chat_types.h"
#include "base/env.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorval::ai {

/// Whether a part's text is the answer or the model's reasoning.
enum class OpencodePartKind : bool { Text, Reasoning };

/// A part of a content event with a non-empty text.
struct OpencodePart {
    OpencodePartKind kind = OpencodePartKind::Text;
    std::string id; // Empty when the event gave none.
    std::string text;
    friend bool operator==(OpencodePart const&, OpencodePart const&) = default;
};

/// A line that says nothing to the turn.
struct OpencodeSkipLine {
    friend bool operator==(OpencodeSkipLine const&, OpencodeSkipLine const&) = default;
};
/// An "error" or "session.error" event with a text: the run fails with it.
struct OpencodeErrorLine {
    std::string message;
    friend bool operator==(OpencodeErrorLine const&, OpencodeErrorLine const&) = default;
};
/// "text", "reasoning", "message.part.updated", "tool_use" or "step_start":
/// proof that the model is at work, with the part when it carries a usable
/// one.
struct OpencodeContentLine {
    std::optional<OpencodePart> part;
    friend bool operator==(OpencodeContentLine const&, OpencodeContentLine const&) = default;
};
using OpencodeLine = std::variant<OpencodeSkipLine, OpencodeErrorLine, OpencodeContentLine>;

/// What one output line of the program means. Blank lines, lines that are
/// not a JSON object or have no "type" string, unknown types and error
/// events whose first found text is no string are skipped. An error's text
/// is the first present of "error"/"data"/"message", "error"/"message", the
/// event's "message" and "error"/"name".
[[nodiscard]] OpencodeLine read_opencode_line(std::string_view line);

/// The full text last seen per part id, apart for answer and reasoning
/// parts (opencode may give both kinds the same id).
class OpencodePartTexts {
public:
    /// What of `part` is new: the remainder when its text extends the one
    /// last seen for its id, else its whole text. The stored text becomes
    /// the part's text either way.
    [[nodiscard]] std::string update(OpencodePart const& part);

private:
    std::map<std::string, std::string, std::less<>> m_text;
    std::map<std::string, std::string, std::less<>> m_reasoning;
};

/// The program's standard input: the trimmed system text, "\n\n---\n\n" and
/// the transcript when the system text is not blank, else the transcript.
[[nodiscard]] std::string opencode_stdin_text(std::optional<std::string> const& system, std::string const& transcript);

/// "run", "--format", "json", then "-m" and the model when it is not blank,
/// then "-f" and the path of each image file, in order.
[[nodiscard]] std::vector<std::string> opencode_args(
    std::string_view model, std::vector<std::filesystem::path> const& image_files);

/// The compact configuration (keys sorted): the one remote MCP server
/// "quorval" at `url` with the bearer `token`, and every built-in tool
/// denied but the server's own.
[[nodiscard]] std::string opencode_config(std::string_view url, std::string_view token);

/// The turn, with the environment the run folder, the program search and
/// the program read. stream_opencode_chat runs it on this process's.
[[nodiscard]] ChatOutcome<> run_opencode(ChatTurn& turn, EnvLookup const& env);

} // namespace quorval::ai
