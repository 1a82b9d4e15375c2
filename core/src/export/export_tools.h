// Which Pandoc and Typst an export runs: the program's own copy in its tools
// folder when it runs, else a copy on the computer recent enough to use.
// Resolutions are cached for the process; a refresh probes again.
#pragma once

#include "base/env.h"
#include "base/error.h"
#include "base/json.h"

#include <atomic>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::exporting {

enum class ExportTool { Pandoc, Typst };

/// "pandoc" or "typst": the word in JSON, messages and file names.
[[nodiscard]] std::string_view export_tool_word(ExportTool tool);
[[nodiscard]] std::optional<ExportTool> export_tool_from_word(std::string_view word);

struct ToolVersion {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
    friend auto operator<=>(ToolVersion const&, ToolVersion const&) = default;
};

/// "3.13.0".
[[nodiscard]] std::string tool_version_text(ToolVersion version);

enum class ExportToolSource { Downloaded, Installed, Missing };

struct ExportToolResolution {
    std::optional<std::filesystem::path> path; ///< Absent: the tool is missing.
    ToolVersion version;                        ///< Meaningful only with a path.
    ExportToolSource source = ExportToolSource::Missing;
    std::optional<std::string> outdated; ///< The first too-old version met, when missing.
};

/// The executable's file name: the tool word ("pandoc", "typst").
[[nodiscard]] std::string_view export_tool_executable_name(ExportTool tool);

/// The fixed facts of a tool: the release the program downloads and the
/// oldest version it can use.
struct ExportToolRow {
    ExportTool tool;
    std::string_view pinned_version; ///< "3.13": names the install folder.
    std::uint64_t expected_size;     ///< The archive's size, for a download without a length.
    ToolVersion minimum;             ///< Only major and minor count.
};
[[nodiscard]] ExportToolRow const& export_tool_row(ExportTool tool);

/// Whether (major, minor) reaches the tool's minimum; the patch plays no part.
[[nodiscard]] bool tool_version_usable(ExportTool tool, ToolVersion version);

/// The version on the first line of a tool's "--version" output ("pandoc
/// 3.1.11.1" gives 3.1.11, "typst 0.13.1 (8ace67d9)" gives 0.13.1); nothing
/// when the line does not start with the tool word and a version.
[[nodiscard]] std::optional<ToolVersion> parse_tool_version(std::string_view output, ExportTool tool);

/// Runs `executable --version` (15 seconds, killed at the limit) and parses
/// its output; nothing for a missing file, a failure to start, a time-out, a
/// non-zero exit or output that does not parse.
[[nodiscard]] std::optional<ToolVersion> probe_tool_version(std::filesystem::path const& executable, ExportTool tool);

/// The folders searched for an installed copy, in order: the PATH entries,
/// then $HOME/.local/bin and $HOME/.cargo/bin. Entries that are not absolute
/// (empty ones, which mean the current folder, among them) are dropped and a
/// repeated folder is kept once.
[[nodiscard]] std::vector<std::filesystem::path> export_tool_search_dirs(EnvLookup const& env);

/// The entries of a tool in the tools folder, named for the pinned version.
struct ExportToolLayout {
    std::filesystem::path install_dir; ///< "pandoc-3.13"
    std::filesystem::path executable;  ///< "pandoc-3.13/pandoc"
    std::filesystem::path download;    ///< ".pandoc-3.13.download"
    std::filesystem::path unpack_dir;  ///< ".pandoc-3.13.unpack"
    std::filesystem::path aside_dir;   ///< ".pandoc-3.13.old": the previous install during a reinstall
};
[[nodiscard]] ExportToolLayout export_tool_layout(std::filesystem::path const& tools_dir, ExportTool tool);

/// Deletes every entry of the tools folder that belongs to the tool (a name
/// starting with "pandoc-" or ".pandoc-"), except `keep`. Failures are
/// ignored; a folder that cannot be listed ends the sweep.
void sweep_tool_entries(std::filesystem::path const& tools_dir, ExportTool tool,
    std::optional<std::filesystem::path> const& keep);

/// The process's resolution cache and registry of running downloads. One
/// lives in the application's services; tests make their own.
class ExportToolState {
public:
    using CancelFlag = std::shared_ptr<std::atomic<bool>>;

    [[nodiscard]] std::optional<ExportToolResolution> cached(ExportTool tool) const;
    void store(ExportTool tool, ExportToolResolution resolution);
    void forget(ExportTool tool);

    /// Registers a download under `id` (replacing an entry of that id) and
    /// marks the tool as downloading; nothing when the tool is downloading
    /// already, in which case nothing changes.
    [[nodiscard]] std::optional<CancelFlag> begin_download(ExportTool tool, std::string const& id);
    /// Ends what begin_download started. The id's entry goes only while it is
    /// still this download's, so a later download that took the id keeps it.
    void end_download(ExportTool tool, std::string const& id, CancelFlag const& flag);
    /// Sets the cancel flag of the download under `id`, if any.
    void cancel_download(std::string const& id);

private:
    mutable std::mutex m_mutex;
    std::map<ExportTool, ExportToolResolution> m_cache;
    std::map<std::string, CancelFlag, std::less<>> m_downloads;
    std::set<ExportTool> m_downloading;
};

/// What resolving and downloading need from the program around them.
struct ExportToolsContext {
    std::shared_ptr<ExportToolState> state;
    /// The application data folder ($XDG_DATA_HOME/com.orvantis); its error
    /// is the shell's text.
    std::function<Result<std::filesystem::path>()> app_data_dir;
    /// PATH and HOME, for the search folders.
    EnvLookup env;
};

/// The tool to run: the cached resolution unless `refresh`, else the own
/// copy, else the search folders in order.
[[nodiscard]] ExportToolResolution resolve_export_tool(ExportToolsContext const& context, ExportTool tool, bool refresh);

/// The tools folder ("tools" in the application data folder), created when
/// missing. Errors: "No app data dir: {}", "Couldn't create the tools folder: {}".
[[nodiscard]] Result<std::filesystem::path> export_tools_dir(ExportToolsContext const& context);

/// What the export window shows for one tool.
struct ExportToolStatus {
    ExportTool tool = ExportTool::Pandoc;
    ExportToolResolution resolution;
    /// Whether the program's own executable exists, whether or not it runs.
    bool downloaded = false;
};

/// Resolves the tool and looks for the program's own copy; never fails.
[[nodiscard]] ExportToolStatus build_export_tool_status(ExportToolsContext const& context, ExportTool tool, bool refresh);

/// {"tool", "source", "path", "version", "outdated", "download": {"version",
/// "sizeBytes"}, "downloaded"}, with sizeBytes a floating-point number.
[[nodiscard]] Json export_tool_status_json(ExportToolStatus const& status);

/// Deletes the program's own copy and its leftovers, then answers the status
/// the tool has without them.
[[nodiscard]] Result<ExportToolStatus> remove_export_tool(ExportToolsContext const& context, ExportTool tool);

} // namespace quorval::exporting
