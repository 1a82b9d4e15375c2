// The application windows: `main`, the further windows "main-N" and their
// labels, fresh and seeded windows, windows.json, the target window of
// application-level requests, and the handlers of window events and page loads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "menu/target_window.h"

namespace quorval {

class AreaSetup;
struct AppServices;
struct WindowConfig;

namespace shell {
class Shell;
class Window;
struct WindowEvent;
struct PageLoad;
} // namespace shell
namespace rt {
class Runtime;
}

/// One value a seeded window finds in its page storage before its page runs.
struct SeedEntry {
    std::string key;
    std::string value;
    bool append_label = false;
};

/// Pixels a further window is moved down and right per window already open.
inline constexpr std::int32_t kCascadeStep = 40;

/// The path of windows.json: "orvantis" in the local application-data folder.
std::filesystem::path windows_json_path();
/// The labels windows.json holds; none when it is missing or not a JSON array of texts.
std::vector<std::string> read_window_labels(std::filesystem::path const& path);
/// Writes the labels as a compact JSON array, creating the folder first;
/// failures are ignored.
void save_open_window_labels(std::vector<std::string> const& labels);
/// Writes the open "main-" windows except `except` to windows.json.
void record_open_windows(shell::Shell& app, std::optional<std::string_view> except = std::nullopt);

bool is_start_hidden(shell::Shell& app);

/// Set when the application is about to exit: windows destroyed from then on
/// no longer rewrite windows.json.
void set_exit_requested(bool requested);
[[nodiscard]] bool exit_requested();

/// The label for a further window: "main-" and the smallest n from 2 up that
/// no open window uses.
std::string next_window_label(std::vector<std::string> const& open_labels);

/// The initialization script that stores `seeds` in the page storage of the
/// window `label`.
std::string seeding_script(std::string_view label, std::vector<SeedEntry> const& seeds);

/// The application's own addresses, the only ones its windows show: about:
/// pages, its asset scheme on host localhost, and http(s) on localhost,
/// 127.0.0.1 or a name under .localhost (the development server among them).
/// Byte comparisons on the parsed scheme and host, which the parser lower-cases.
[[nodiscard]] bool is_app_url(std::string const& address);

/// Builds a window from a configuration record, with the navigation guard
/// and, when given, an initialization script for the top frame.
[[nodiscard]] Result<std::shared_ptr<shell::Window>> build_app_window(
    shell::Shell& app, WindowConfig const& config, std::optional<std::string> script);

/// Applies the saved geometry of the window's label; failures are the caller's to ignore.
[[nodiscard]] Result<void> restore_window_state(shell::Shell& app, std::string const& label, std::uint32_t flags);

/// Opens a new, empty application window and marks it fresh. Safe to call
/// from any thread: the label is chosen and the window built on the loop thread.
[[nodiscard]] Result<void> open_fresh_window(shell::Shell& app);
/// Opens a new application window whose page storage holds `seeds`; returns its label.
[[nodiscard]] Result<std::string> open_seeded_window(shell::Shell& app, std::vector<SeedEntry> const& seeds);

/// Asks the target window's page to open a new window, or opens one when
/// there is no target window.
void request_new_window(shell::Shell& app, rt::Runtime& runtime);
void emit_close_tab(shell::Shell& app, std::string const& label);

/// The shell's window handler: focus, fullscreen, the hidden main window, and
/// on destruction the areas' hooks and the window records.
void on_window_event(shell::Shell& app, AreaSetup const& areas, std::string const& label,
    shell::WindowEvent const& event);
/// The shell's page-load handler: a page that starts loading runs the areas'
/// page-load hooks for its webview.
void on_page_load(shell::Shell& app, AreaSetup const& areas, shell::PageLoad const& load);

} // namespace quorval
