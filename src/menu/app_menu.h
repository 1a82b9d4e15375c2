// The application menu: its model, the per-window state the menu follows,
// and the Open Recent submenu.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "shell/facilities.h"

namespace quorval {

namespace shell {
class Shell;
}

/// What a window reports about the universe it shows.
enum class UniverseMenuStatus { None, Loading, Open };

struct WindowUniverseState {
    UniverseMenuStatus status = UniverseMenuStatus::None;
    std::optional<std::string> root;
};

struct AppMenuState {
    static constexpr std::string_view kStateName = "AppMenuState";
    std::mutex mutex;
    /// The menu as built, by top-level entry.
    std::vector<shell::MenuItem> items;
    /// Windows that have reported menu state, by label.
    std::map<std::string, bool> windows;
    /// The universe each window shows, by label.
    std::map<std::string, WindowUniverseState> universes;
};

/// The application menu: File, Edit, View, Go, Tools, Window, Help.
std::vector<shell::MenuItem> build_app_menu(shell::Shell& app);

/// Rebuilds the Open Recent submenu from the recent universes.
void open_recent_rebuild_task(shell::Shell& app);

/// True when a window other than `label` still exists and reports `root`
/// (byte for byte) as loading or open. Changes nothing.
[[nodiscard]] bool root_open_in_other_window(shell::Shell& app, std::string_view label, std::string_view root);

void forget_menu_window(shell::Shell& app, std::string const& label);
void refresh_app_menu(shell::Shell& app);

} // namespace quorval
