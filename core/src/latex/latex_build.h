// Building a LaTeX project with latexmk: one call runs latexmk in the folder
// of the main file (SyncTeX data on), and runs it once more from scratch when
// the failure looks like stale state left by an earlier build. Every failure
// is reported inside the result, which the editor shows as a build log.
#pragma once

#include "base/env.h"
#include "base/error.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorval::rt {
class KeyedLocks;
}

namespace quorval::latex {

/// What the editor asks to build.
struct LatexCompileOpts {
    std::string project_dir;
    /// Relative to `project_dir`, or absolute.
    std::string main_file;
    /// "pdflatex", "xelatex" or "lualatex"; anything else builds with pdflatex.
    std::optional<std::string> engine;
    /// The limit of each latexmk run; 90 seconds when absent.
    std::optional<std::uint64_t> timeout_ms;
};

struct LatexCompileResult {
    bool ok = false;
    /// The exit code of the last latexmk run that finished; -1 when none did.
    std::int32_t exit_code = -1;
    /// The expected PDF, when it exists at the end.
    std::optional<std::string> pdf_path;
    /// The PDF exists and was written during this build.
    bool pdf_fresh = false;
    std::string log;
    std::uint64_t duration_ms = 0;
    /// The latexmk command line as run (or as it would have run).
    std::string command;
};

inline constexpr std::uint64_t kDefaultLatexmkTimeoutMs = 90'000;

struct LatexmkFinished {
    std::string out;
    std::string err;
    std::int32_t exit_code = 0;
};
struct LatexmkTimedOut {};
struct LatexmkFailed {
    std::string message;
};
using LatexmkOutcome = std::variant<LatexmkFinished, LatexmkTimedOut, LatexmkFailed>;

/// Builds the project. Never fails: refusals, a missing latexmk, time-outs
/// and LaTeX errors all come back as a result with `ok` false and a log. A
/// second build of the same folder while one runs is refused at once: the
/// build takes its folder's canonical path in `running_builds` with try.
[[nodiscard]] LatexCompileResult compile_latex(LatexCompileOpts const& opts, rt::KeyedLocks& running_builds);

/// Refuses a relative main file that, joined to the project folder, leads
/// into a credential location or the kernel's files. The path checks before
/// a command runs see `main_file` as written, where "../.ssh/id_rsa" looks
/// harmless; latexmk would print the file's lines back in its log.
[[nodiscard]] Result<void> guard_main_file(std::string_view project_dir, std::string_view main_file,
    EnvLookup const& env);
[[nodiscard]] Result<void> guard_main_file(std::string_view project_dir, std::string_view main_file);

/// Runs latexmk once in `build_dir`, found on `tex_search_path()`, with TeX
/// in kpathsea's paranoid mode: it reads and writes only below `build_dir`.
/// At the limit the whole process group is killed.
[[nodiscard]] LatexmkOutcome run_latexmk(std::filesystem::path const& build_dir,
    std::vector<std::string> const& args, std::uint64_t limit_ms);

/// The PATH the TeX programs get: the usual TeX Live folders, /usr/local/bin,
/// then this process's PATH (when it is valid UTF-8), joined with ":"; empty
/// entries are left out.
[[nodiscard]] std::string tex_search_path(EnvLookup const& env = process_environment());

/// The text of `<stem>.log` in `build_dir`; empty when it is missing or
/// cannot be read.
[[nodiscard]] std::string read_tex_log(std::filesystem::path const& build_dir, std::string_view stem);

/// Whether a failed build points at leftovers of an earlier one: latexmk
/// declined to rebuild, or an auxiliary file ended mid-entry.
[[nodiscard]] bool is_stale_build(std::string_view first_stdout, std::string_view tex_log);

/// Adds the LaTeX log under a "===== <stem>.log =====" header; a log of white
/// space only adds nothing.
void append_tex_log(std::string& log, std::string_view stem, std::string_view tex_log);

/// The last-write time; nullopt when the metadata cannot be read.
[[nodiscard]] std::optional<std::filesystem::file_time_type> modified_time(std::filesystem::path const& path);

/// Whether the metadata of `path` can be read (links followed).
[[nodiscard]] bool metadata_readable(std::filesystem::path const& path);


/// Whether `build_dir` lies inside a paper's unpacked source: it or a folder
/// above it is named "source" and sits beside a `metadata.yaml`.
[[nodiscard]] bool is_in_paper_source(std::filesystem::path const& build_dir);

} // namespace quorval::latex
