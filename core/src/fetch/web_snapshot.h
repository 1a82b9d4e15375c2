// Printing a web page to a PDF with a headless Chromium-family browser (the
// web snapshot). The browser runs as a child process with a throw-away
// profile, a virtual-time budget for the page to settle and a hard wall-time
// limit; only the file it leaves behind decides the outcome, and that file is
// kept only when it is a PDF the engine opens. There is no native renderer on
// this platform, so the Chrome back end is the only one that can succeed.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::fetch {

/// How long the browser may run in all before it is killed.
inline constexpr std::chrono::seconds kWebSnapshotTimeLimit { 90 };
/// The name of each temporary browser profile starts with this, then a UUID.
inline constexpr std::string_view kWebSnapshotProfilePrefix = "ov-websnap-";

enum class SnapshotKind {
    Captured, ///< The PDF is at the requested path and passed every check.
    NoEngine, ///< No browser was found; nothing was run or written.
    Failed,   ///< A browser ran (or could not be started) and left no usable PDF.
};

struct SnapshotOutcome {
    SnapshotKind kind = SnapshotKind::NoEngine;
    std::string detail; ///< The failure text, for Failed only.

    friend bool operator==(SnapshotOutcome const&, SnapshotOutcome const&) = default;
};

/// Seams for tests; the defaults are what the program uses.
struct WebSnapshotOptions {
    /// Finds the browser; unset: find_headless_browser() with this process's environment.
    std::function<std::optional<std::filesystem::path>()> find_browser;
    std::chrono::milliseconds time_limit = kWebSnapshotTimeLimit;
    /// Where the profile folder is made; empty: the system's temporary folder.
    std::filesystem::path temp_folder;
};

/// The browser's arguments (without the program itself), in order: the
/// headless print switches, the profile, the output, then `--no-sandbox`
/// when `no_sandbox` is set, and the page address last.
[[nodiscard]] std::vector<std::string> chrome_snapshot_arguments(std::string_view url,
    std::filesystem::path const& profile, std::filesystem::path const& output, bool no_sandbox);

/// Renders the page at `url` (an http or https address) into `output`. Writes
/// at most that file, plus a profile folder that is removed again. The
/// failure texts: "failed to launch browser: <system error>", "rendering
/// timed out after <n>s", "browser process error: <system error>",
/// "renderer produced no output file", "renderer produced an empty PDF",
/// "rendered output is not a valid PDF", "rendered PDF failed structural
/// validation"; a rejected file is deleted. An output that passes the checks
/// counts as captured even when the browser had to be killed. When this
/// process runs as root the browser's sandbox cannot start, so it is switched
/// off (with a warning in the log). Blocking, up to the time limit and the
/// time to end the browser.
[[nodiscard]] SnapshotOutcome web_snapshot_render(std::string_view url, std::filesystem::path const& output,
    WebSnapshotOptions const& options = {});

} // namespace quorval::fetch
