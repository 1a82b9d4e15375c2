// Navigation between a LaTeX source and its built PDF through the `synctex`
// program: a point on a PDF page to a source line (edit), a source line to a
// box on a page (view). Both read the SyncTeX data a build leaves beside the
// PDF, and report every failure inside their result.
#pragma once

#include "base/error.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::latex {

inline constexpr std::chrono::milliseconds kSynctexLimit { 10'000 };

struct SynctexRun {
    std::string out;
    /// Standard output immediately followed by error output.
    std::string log;
};

/// Runs `synctex` with `args` in `folder`, found on `tex_search_path()`. The
/// error is the message to show: the system's text with an install hint when
/// it cannot start, "[synctex timed out after <limit>ms]" at the limit (the
/// process group is killed). The exit code is not looked at.
[[nodiscard]] Result<SynctexRun> run_synctex(std::filesystem::path const& folder,
    std::vector<std::string> const& args, std::chrono::milliseconds limit = kSynctexLimit);

struct SynctexEditHit {
    std::optional<std::string> file;
    std::optional<std::uint32_t> line;
    std::optional<std::int32_t> column;
};

/// Reads the first "Input:" of `synctex edit`'s answer and the "Line:" and
/// "Column:" that follow it; values that do not parse stay unset.
[[nodiscard]] SynctexEditHit parse_synctex_edit(std::string_view out);

struct SynctexViewRecord {
    std::uint32_t page = 0;
    std::optional<double> x;
    std::optional<double> y;
    std::optional<double> h;
    std::optional<double> v;
    std::optional<double> width;
    std::optional<double> height;
};

/// The first record ("Page:" and the values after it) of `synctex view`'s
/// answer; nullopt when there is none with a page number that parses.
[[nodiscard]] std::optional<SynctexViewRecord> parse_synctex_view(std::string_view out);

/// The path with links and relative parts resolved, as text; the path
/// unchanged when that fails (it does not exist).
[[nodiscard]] std::string display_path(std::filesystem::path const& path);

/// `file` (canonical) under the project folder as the caller spelled it, when
/// it lies in `project_canonical`; otherwise `file` unchanged.
[[nodiscard]] std::string map_into_project(std::string_view file, std::string_view project_as_passed,
    std::string_view project_canonical);

struct SynctexEditOpts {
    std::string pdf_path;
    std::uint32_t page = 0;
    double x = 0;
    double y = 0;
    std::optional<std::string> project_dir;
};

struct SynctexEditResult {
    bool ok = false;
    std::optional<std::string> file;
    std::optional<std::uint32_t> line;
    std::optional<std::int32_t> column;
    std::string log;
};

struct SynctexViewOpts {
    std::string pdf_path;
    std::string tex_file;
    std::uint32_t line = 0;
    std::optional<std::uint32_t> column;
};

struct SynctexViewResult {
    bool ok = false;
    std::optional<SynctexViewRecord> record;
    std::string log;
};

/// The source position under a point of a PDF page.
[[nodiscard]] SynctexEditResult synctex_edit(SynctexEditOpts const& opts,
    std::chrono::milliseconds limit = kSynctexLimit);

/// The PDF position of a source line, trying the source path as given, its
/// canonical form and its form relative to the PDF's folder, in turn.
[[nodiscard]] SynctexViewResult synctex_view(SynctexViewOpts const& opts,
    std::chrono::milliseconds limit = kSynctexLimit);

} // namespace quorval::latex
