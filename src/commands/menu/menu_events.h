// What choosing an item of the application menu does: most ids go to the
// front end of the target window, a few act here.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace quorval {

class AreaSetup;

namespace shell {
class Shell;
class Window;
}
struct AppServices;

/// Handles the activation of the menu item `id`, by a click or by
/// `menu_invoke`. Failures are logged, never reported.
void on_menu_event(shell::Shell& app, AppServices const& services, std::string const& id);

/// Sends `menu:action` {id, shortcut, arg} to the target window.
void emit_menu_action(shell::Shell& app, std::string const& id, std::optional<std::string> arg);

/// The window app-level events go to, or nullptr.
std::shared_ptr<shell::Window> target_window(shell::Shell& app);

void register_menu_commands(AreaSetup& setup);

} // namespace quorval
