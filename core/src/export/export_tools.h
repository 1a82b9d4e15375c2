// Which Pandoc and Typst an export runs: the program's own copy in its tools
// folder when it runs, else a copy on the computer recent enough to use.
// Resolutions are cached for the process; a refresh probes again.
#pragma once

#include "base/env.h"
#include "base/error.h"

#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

/// The process's resolution cache and registry of running downloads. One
/// lives in the application's services; tests make their own.
class ExportToolState;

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

} // namespace quorval::exporting
