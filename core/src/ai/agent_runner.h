// What the chat providers that run an agent command-line program share: the
// search path and finder of the programs, the run's private folder and the
// files written into it, the transcript text a program reads, starting the
// program, reading its output lines while the chat's tools and the cancel
// flag are watched, and turning its end into one message.
//
// A run has one shape: make the run folder, write the images and files into
// it, build the transcript, spawn_agent_cli, read with next_agent_line, then
// finish_agent_cli. The folder goes with everything in it when its owner is
// dropped, however the run ended.
#pragma once

#include "ai/chat_turn.h"
#include "ai/chat_types.h"
#include "ai/cli_tools.h"
#include "base/agent_process.h"
#include "base/cancel.h"
#include "base/clock.h"
#include "base/env.h"
#include "base/unique_fd.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorval::ai {

// ---- Finding programs -------------------------------------------------

/// "$HOME/.local/bin", "$HOME/.claude/local", "$HOME/.npm-global/bin" and
/// "$HOME/.bun/bin" (when HOME is an absolute path), "/opt/homebrew/bin",
/// "/usr/local/bin", "/usr/bin", then this process's PATH (when it is valid
/// UTF-8), empty entries dropped, joined with ":". Agent programs get it as
/// their PATH.
[[nodiscard]] std::string agent_cli_search_path(EnvLookup const& env = process_environment());

/// The program a name or path stands for. A trimmed name with a "/" is a
/// path: itself when it names an executable regular file, else nothing (no
/// search). Any other name is looked for in the absolute entries of the
/// search path, in order: the first executable regular file wins. Empty:
/// nothing.
[[nodiscard]] std::optional<std::string> find_agent_cli(
    std::string_view name, EnvLookup const& env = process_environment());

// ---- The run's folder and files ---------------------------------------

/// A fresh folder, only this user's, for one agent run: its images, its
/// configuration and prompt files, and the program's working folder. The
/// folder and everything in it are deleted when the owner goes.
class AgentRunFolder {
public:
    /// Made in "$XDG_RUNTIME_DIR/quorval-agent" when usable, else in
    /// "<temp>/quorval-agent-<uid>"; fails with "Couldn't create a temporary
    /// folder: …".
    [[nodiscard]] static ChatOutcome<AgentRunFolder> create(EnvLookup const& env = process_environment());

    AgentRunFolder(AgentRunFolder&& other) noexcept;
    AgentRunFolder& operator=(AgentRunFolder&& other) noexcept;
    AgentRunFolder(AgentRunFolder const&) = delete;
    AgentRunFolder& operator=(AgentRunFolder const&) = delete;
    ~AgentRunFolder();

    std::filesystem::path const& path() const { return m_path; }

private:
    AgentRunFolder(std::filesystem::path root, std::filesystem::path path, files::UniqueFd lock);
    void remove();

    std::filesystem::path m_root;
    std::filesystem::path m_path;
    /// The folder itself, open and locked (flock) while the run lasts: the
    /// kernel drops the lock when this process ends, however it ends, so a
    /// folder nobody holds was left by a process that is gone.
    files::UniqueFd m_lock;
};

/// Removes the run folders that no running process holds, left by one that
/// was killed or crashed (they may hold a chat's MCP token). Folders of
/// another copy of the program that is running are held, and stay.
void sweep_abandoned_agent_run_folders(EnvLookup const& env = process_environment());

/// Writes `text` to a new file "<prefix>-<uuid>.<extension>" of the run's
/// folder (36-character UUID), created exclusively, never through a link,
/// mode 0600. Fails with "Couldn't write a temporary file for the CLI: …"
/// (message only).
[[nodiscard]] ChatOutcome<std::filesystem::path> write_temp_cli_file(
    AgentRunFolder const& folder, std::string_view prefix, std::string_view extension, std::string_view text);

// ---- Images -----------------------------------------------------------

/// An image of the chat written to a file of the run's folder.
struct ImageFile {
    std::filesystem::path path;
    friend bool operator==(ImageFile const&, ImageFile const&) = default;
};
/// An image the chat names by a URL that is not a data: URL.
struct ImageUrl {
    std::string url;
    friend bool operator==(ImageUrl const&, ImageUrl const&) = default;
};
/// A data: URL that could not be read or written.
struct ImageUnavailable {
    friend bool operator==(ImageUnavailable const&, ImageUnavailable const&) = default;
};
/// One per image part of the non-system messages, in transcript order.
using ImageArg = std::variant<ImageFile, ImageUrl, ImageUnavailable>;

/// The file extension of an image's media type: "jpg" for image/jpeg and
/// image/jpg, "webp", "svg" for image/svg+xml, "gif", "bmp"; "png" for any
/// other (exact, case-sensitive comparison).
[[nodiscard]] std::string_view image_extension(std::string_view media_type);

/// The bytes of a data: URL and the file extension of its media type.
struct ImageData {
    std::string_view extension;
    std::string bytes;
};
/// What an image URL of the chat gives a run: the data of a data: URL
/// ("data:" case-sensitive); the URL itself for any other; unavailable for
/// a data: URL without a comma or whose trimmed payload is not canonical
/// base64 (RFC 4648 alphabet, padding required).
using ImageSource = std::variant<ImageData, ImageUrl, ImageUnavailable>;
[[nodiscard]] ImageSource read_image_url(std::string_view url);

/// The messages whose role is not exactly "system", in order.
[[nodiscard]] std::vector<ChatMessage const*> non_system_messages(std::vector<ChatMessage> const& messages);

/// Writes each data: URL image of the non-system messages to
/// "quorval-img-<uuid>.<ext>" in the run's folder (a file entry); another URL
/// is a url entry; a data: URL that read_image_url refuses, or whose file
/// cannot be written, is unavailable.
[[nodiscard]] std::vector<ImageArg> write_temp_image(AgentRunFolder const& folder, std::vector<ChatMessage> const& messages);

/// Whether the transcript names the image files (Path) or the program gets
/// them by another route and the transcript shows "[image]" (Placeholder).
enum class ImageFileReference : bool { Path, Placeholder };

/// "[image attachment - read this file to view it: <path>]", "[image: <url>]"
/// or "[image]", one per entry.
[[nodiscard]] std::vector<std::string> image_reference_texts(std::vector<ImageArg> const& images, ImageFileReference);

/// The paths of the file entries, in order.
[[nodiscard]] std::vector<std::filesystem::path> image_file_paths(std::vector<ImageArg> const& images);

/// Deletes the file of every file entry; failures are ignored. (The run's
/// folder deletes them too when it goes.)
void remove_temp_images(std::vector<ImageArg> const& images);

/// A path as text: bytes that are not UTF-8 become U+FFFD.
[[nodiscard]] std::string path_text(std::filesystem::path const& path);

// ---- The transcript ---------------------------------------------------

/// The text a program reads: a single user message alone as its text;
/// otherwise "User: …" / "Assistant: …" blocks of the non-system messages
/// with non-blank text, joined by a blank line. An image part stands as the
/// next of `image_references`, "[image]" once they are used up.
[[nodiscard]] std::string build_agent_transcript(
    std::vector<ChatMessage> const& messages, std::vector<std::string> const& image_references);

// ---- Running the program ----------------------------------------------

struct AgentCliLaunch {
    /// The program name or path as the provider settled it ("claude").
    std::string program;
    std::vector<std::string> args;
    std::string stdin_text;
    /// Extra variables; a pair whose value is blank after trimming is not
    /// set (the value is set untrimmed).
    std::vector<std::pair<std::string, std::string>> env_pairs;
    /// The failure when the program is not found.
    std::string not_found_message;
    KeepInputOpen keep_stdin_open = KeepInputOpen::No;
    /// The program's working folder: the run's folder.
    std::filesystem::path working_dir;
    /// The clock of the waits while the program runs; null: the real one.
    std::shared_ptr<rt::Clock> clock;
    /// Where PATH and HOME are read, and what the program inherits.
    EnvLookup env = process_environment();
};

/// A running agent program. Dropping it stops the program's process group
/// if the program still runs, and reaps it.
struct AgentCliProcess {
    std::unique_ptr<AgentProcess> process;
    std::string program;
};

/// Finds the program (find_agent_cli) and starts it with the launch's
/// arguments, PATH set to agent_cli_search_path, the env pairs, the working
/// folder and the stdin text. Missing: the launch's not-found message; any
/// other start failure: "Failed to launch the CLI (`{program}`): {error}".
[[nodiscard]] std::expected<AgentCliProcess, std::string> spawn_agent_cli(AgentCliLaunch launch);

/// How long finish_agent_cli waits for a program's exit after its last
/// event; then the program is stopped.
inline constexpr std::chrono::seconds kAgentExitWait { 5 };
/// next_agent_line looks at the cancel flag at least this often.
inline constexpr std::chrono::milliseconds kAgentLineTick { 250 };

enum class IgnoreFailure : bool { No, Yes };

/// Waits (at most kAgentExitWait, cancellable: "Cancelled") for the
/// program's exit and stops its group. With IgnoreFailure::Yes nothing
/// more; otherwise a non-zero exit or a non-blank standard error gives the
/// last meaningful standard-error line (last_stderr_line with `needles`, its
/// first 400 characters), else `default_message`. Nothing: a quiet end.
[[nodiscard]] std::optional<std::string> finish_agent_cli(AgentCliProcess process, IgnoreFailure ignore,
    std::string_view default_message, std::span<std::string_view const> needles, rt::CancellationToken const& cancel);

/// The last trimmed, non-blank line of `text` that contains none of
/// `needles` (an empty needle matches every line).
[[nodiscard]] std::optional<std::string> last_stderr_line(std::string_view text, std::span<std::string_view const> needles);

/// The next line of the program's output, nothing at its end, or a failure:
/// "Cancelled" when the cancel flag is set, "Read error: {error}" when the
/// output cannot be read; the program is stopped on either. While it waits,
/// each tool call the program makes through `tools` is sent to the window as
/// an "inline-tool-call" message.
[[nodiscard]] ChatOutcome<std::optional<std::string>> next_agent_line(AgentCliProcess& process,
    rt::CancellationToken const& cancel, ChatEventSink const& sink, CliToolsHandle* tools = nullptr);

/// "{name} didn't connect to Quorval's tools." with the body
/// "cli-mcp-unavailable".
[[nodiscard]] ChatFailure cli_mcp_unavailable(std::string_view name);

} // namespace quorval::ai
