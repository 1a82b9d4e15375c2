// The tray icon and its menu: quick entry, the open tabs the front end
// reports, import, show and quit.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "shell/facilities.h"

namespace quorval {

class AreaSetup;

namespace shell {
class Shell;
}
struct AppServices;

/// One open tab as the front end reports it.
struct TrayTab {
    std::string id;
    std::string title;
    bool active = false;
};

/// A mouse event on the tray icon, as the icon host reports it.
struct TrayIconEvent {
    enum class Kind : std::uint8_t { Click, DoubleClick, Enter, Move, Leave };
    enum class Button : std::uint8_t { Left, Right, Middle };
    Kind kind = Kind::Click;
    Button button = Button::Left;
    bool released = true; ///< for Click: the button went up (false: went down)
};

/// What an icon event asks for.
enum class TrayIconAction : std::uint8_t { None, ToggleQuickEntry, DismissAndRaiseMain };

/// The click logic: a double click sets `suppress_next_click`, and the next
/// left release takes it (one exchange) instead of toggling quick entry.
[[nodiscard]] TrayIconAction decide_tray_icon_event(std::atomic<bool>& suppress_next_click,
    TrayIconEvent const& event);

/// Registers TrayState, builds the menu with no tabs and creates the icon.
/// A desktop without a tray host is logged and left without an icon, which
/// is not a failure.
[[nodiscard]] Result<void> build_tray(shell::Shell& app, AppServices const& services);

/// The tray menu for these tabs; also makes its "Import…" item the one the
/// application menu's refresh keeps enabled (when TrayState exists).
[[nodiscard]] std::vector<shell::MenuItem> build_tray_menu(shell::Shell& app, std::span<TrayTab const> tabs);

/// The label of a tab's item: "Untitled" for a blank title, a black circle
/// before the active tab's, cut to 60 characters (58 after the circle) with
/// "…" as the last one.
[[nodiscard]] std::string tray_tab_label(TrayTab const& tab);

/// Gives the icon a menu built from `tabs`, reported by the window
/// `reporting_window`, to which a chosen tab then goes. Without an icon this
/// only remembers the window.
[[nodiscard]] Result<void> set_tray_tabs(shell::Shell& app, std::span<TrayTab const> tabs,
    std::string const& reporting_window);

/// A chosen tray menu item ("tray:" ids); unknown ids do nothing.
void on_tray_menu_event(shell::Shell& app, AppServices const& services, std::string const& id);
/// A mouse event on the icon: a left release toggles quick entry, a double
/// click raises "main" and keeps its closing release from toggling again.
void on_tray_icon_event(shell::Shell& app, AppServices const& services, TrayIconEvent const& event);

void register_tray_commands(AreaSetup& setup);

} // namespace quorval
