#include "menu/app_menu.h"

#include "base/log.h"
#include "shell/shell.h"

namespace quorval {

static shell::MenuItem submenu(std::string id, std::string label, std::vector<shell::MenuItem> children = {})
{
    shell::MenuItem item;
    item.kind = shell::MenuItem::Kind::Submenu;
    item.id = std::move(id);
    item.label = std::move(label);
    item.children = std::move(children);
    return item;
}

static shell::MenuItem entry(std::string id, std::string label, std::string accelerator = {})
{
    shell::MenuItem item;
    item.id = std::move(id);
    item.label = std::move(label);
    item.accelerator = std::move(accelerator);
    return item;
}

// The top-level structure; the entries of each menu come with the menu's own area.
std::vector<shell::MenuItem> build_app_menu(shell::Shell&)
{
    return {
        submenu("file", "File", { entry("menu:new-window", "New Window", "CmdOrCtrl+Shift+N"), submenu("open-recent", "Open Recent"),
            entry("menu:quit", "Quit", "CmdOrCtrl+Q") }),
        submenu("edit", "Edit"),
        submenu("view", "View"),
        submenu("go", "Go"),
        submenu("tools", "Tools", { entry("menu:open-logs", "Open Logs Folder") }),
        submenu("window", "Window"),
        submenu("help", "Help"),
    };
}

// The recent universes are kept with the application settings, which this
// build does not have yet, so the submenu stays empty.
void open_recent_rebuild_task(shell::Shell&) { }

void forget_menu_window(shell::Shell& app, std::string const& label)
{
    if (auto* state = app.try_state<AppMenuState>()) {
        std::lock_guard lock(state->mutex);
        state->windows.erase(label);
        state->universes.erase(label);
    }
    refresh_app_menu(app);
}

bool root_open_in_other_window(shell::Shell& app, std::string_view label, std::string_view root)
{
    auto* state = app.try_state<AppMenuState>();
    if (state == nullptr)
        return false;
    std::vector<std::string> holders;
    {
        std::lock_guard lock(state->mutex);
        for (auto const& [window, universe] : state->universes) {
            if (window != label && universe.status != UniverseMenuStatus::None && universe.root == root)
                holders.push_back(window);
        }
    }
    // A window that went away without reporting still has its record; it
    // must not keep the universe open.
    for (auto const& window : holders) {
        if (app.window(window) != nullptr)
            return true;
    }
    return false;
}

void refresh_app_menu(shell::Shell&) { }

} // namespace quorval
