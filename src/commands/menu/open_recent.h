// The File menu's Open Recent submenu and the list of recent universes it
// shows, kept in the application settings.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace quorval {

namespace shell {
class Shell;
}
struct AppServices;

/// The labels the submenu shows for `roots`, in order: the folder name, or
/// the whole path where two folder names clash, cut to 60 characters.
[[nodiscard]] std::vector<std::string> open_recent_labels(std::vector<std::string> const& roots);

/// Fills the submenu from `roots`; the first failing menu call's error.
[[nodiscard]] Result<void> build_open_recent_menu(shell::Shell& app, std::vector<std::string> const& roots);

/// Rebuilds the submenu from the recent universes that still exist.
void open_recent_rebuild_task(shell::Shell& app, AppServices const& services);

/// Empties the stored list, rebuilds the submenu and tells the target window.
void clear_recent_universes_task(shell::Shell& app, AppServices const& services);

void register_recent_commands(class Dispatcher& dispatcher, AppServices const& services);

} // namespace quorval
