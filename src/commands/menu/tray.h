// The tray icon and its menu: quick entry, the open tabs, import, show and
// quit.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace quorval {

namespace shell {
class Shell;
}
struct AppServices;
class Dispatcher;

/// A mouse event on the tray icon, as the icon host reports it.
struct TrayIconEvent {
    enum class Kind : std::uint8_t { Click, DoubleClick, Enter, Move, Leave };
    enum class Button : std::uint8_t { Left, Right, Middle };
    Kind kind = Kind::Click;
    Button button = Button::Left;
    bool released = true; ///< for Click: the button went up (false: went down)
};

/// Registers TrayState, builds the tray menu and creates the tray icon.
[[nodiscard]] Result<void> build_tray(shell::Shell& app, AppServices const& services);

/// A chosen tray menu item ("tray:" ids).
void on_tray_menu_event(shell::Shell& app, AppServices const& services, std::string const& id);
/// A mouse event on the icon.
void on_tray_icon_event(shell::Shell& app, AppServices const& services, TrayIconEvent const& event);

void register_tray_commands(Dispatcher& dispatcher, AppServices const& services);

} // namespace quorval
