// The quick-entry palette: a small frameless window near the bottom of the
// screen that hands a search, a question or an import to an application
// window. It is built hidden once and shown and hidden many times; the page
// reports when it is loaded, and is told before the window hides.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/error.h"
#include "base/json.h"
#include "shell/shell.h"

namespace quorval {

struct AppServices;

/// The window's size in logical pixels.
inline constexpr double kQuickEntryWidth = 640;
inline constexpr double kQuickEntryHeight = 580;

/// What the page hands over, tagged by "kind" on the wire.
struct QuickEntrySearch {
    std::string query;
};
struct QuickEntryAsk {
    std::string text;
};
struct QuickEntryImport {
    std::string text;
};
struct QuickEntryOpenItem {
    std::string item_kind;
    std::string target;
};
using QuickEntryAction = std::variant<QuickEntrySearch, QuickEntryAsk, QuickEntryImport, QuickEntryOpenItem>;

/// Reads an action: an object whose "kind" is exactly "search", "ask",
/// "import" or "openItem", with that kind's string keys each given once;
/// other keys are ignored. The error is the record reader's message.
[[nodiscard]] Result<QuickEntryAction> decode_quick_entry_action(Json const& value);
/// {"kind", then the kind's keys in declared order}.
[[nodiscard]] Json encode_quick_entry_action(QuickEntryAction const& action);

/// Where the window goes on a monitor, in physical pixels.
struct QuickEntryPlacement {
    shell::PhysicalPosition position;
    std::int32_t width = 0;
    std::int32_t height = 0;
    friend bool operator==(QuickEntryPlacement const&, QuickEntryPlacement const&) = default;
};

/// Centred horizontally in the monitor's work area with its bottom edge on
/// the work area's bottom. The physical size is the logical size times the
/// scale, rounded and held within 32 bits (a NaN scale gives 0).
[[nodiscard]] QuickEntryPlacement quick_entry_placement(shell::Monitor const& monitor);

/// The monitor the window is placed on: the one under the pointer, else the
/// window's own, else the primary one; none when no monitor can be had.
[[nodiscard]] std::optional<shell::Monitor> quick_entry_monitor(shell::Shell& app, shell::Window const& window);

/// Grants the quick-entry page its event capability, then builds its hidden
/// window; failures are logged, never returned.
void setup_quick_entry_window(shell::Shell& app);
/// Builds the hidden window; it may leave the application's pages for none
/// and opens no other window.
[[nodiscard]] Result<void> build_quick_entry_window(shell::Shell& app);

/// The application window quick entry hands over to: one whose universe is
/// open, the target window first, then "main", then the first such window.
/// None when no window has its universe open.
[[nodiscard]] std::optional<std::string> quick_entry_target(shell::Shell& app);

/// Shows the window, or dismisses it when shown. Within 350 ms after a hide
/// it does nothing, so the click that hid it by taking the focus away does
/// not show it again. Before the page is ready it builds the window when
/// needed and leaves the show to the page's ready report.
void toggle_quick_entry(shell::Shell& app, AppServices const& services);
/// Shows a window whose page is ready: places it on the event-loop thread,
/// shows and focuses it, and tells the page its target.
void show_quick_entry(shell::Shell& app, std::shared_ptr<shell::Window> window);
/// The page has loaded: shows the window once if a show waits for it or the
/// window counts as shown.
void report_quick_entry_ready(shell::Shell& app);
/// Tells the page it is being dismissed and hides the window 600 ms later,
/// unless it was shown again in between.
void dismiss_quick_entry(shell::Shell& app, AppServices const& services);
/// Hides the window at once.
void hide_quick_entry(shell::Shell& app, AppServices const& services);
/// Hides the window and hands the action to the target window, raising it
/// first unless the action is an import into an existing target. Without a
/// target the action is dropped.
void hand_over_quick_entry_action(shell::Shell& app, AppServices const& services, QuickEntryAction const& action);
/// Hides the window and raises the target window, or "main".
void open_app_from_quick_entry(shell::Shell& app, AppServices const& services);
/// Shows, unminimizes and focuses the window `label`; failures are ignored.
void raise_main_window(shell::Shell& app, std::string const& label);

} // namespace quorval
