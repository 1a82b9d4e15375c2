#include "menu/app_menu.h"

#include "base/log.h"
#include "shell/shell.h"

namespace quorval {

std::optional<UniverseMenuStatus> parse_universe_menu_status(std::string_view text)
{
    if (text == "none")
        return UniverseMenuStatus::None;
    if (text == "loading")
        return UniverseMenuStatus::Loading;
    if (text == "open")
        return UniverseMenuStatus::Open;
    return std::nullopt;
}

static shell::MenuItem submenu(std::string id, std::string label, std::vector<shell::MenuItem> children = {})
{
    shell::MenuItem item;
    item.kind = shell::MenuItem::Kind::Submenu;
    item.id = std::move(id);
    item.label = std::move(label);
    item.children = std::move(children);
    return item;
}

// The top-level structure only; the item table comes with the menu's own work.
Result<AppMenuBuild> build_app_menu(shell::Shell&)
{
    AppMenuBuild build;
    build.menu = {
        submenu("file", "File", { submenu("menu:open-recent", "Open Recent"), submenu("menu:export", "Export") }),
        submenu("edit", "Edit"),
        submenu("view", "View"),
        submenu("go", "Go"),
        submenu("tools", "Tools"),
        submenu("window", "Window"),
        submenu("help", "Help"),
    };
    build.open_recent_menu = "menu:open-recent";
    build.export_menu = "menu:export";
    return build;
}

void init_app_menu_state(shell::Shell& app, std::vector<MenuItemRecord> items, std::optional<std::string> open_recent_menu,
    std::optional<std::string> export_menu)
{
    auto& state = app.state<AppMenuState>();
    {
        std::lock_guard lock(state.items_mutex);
        state.items = std::move(items);
    }
    {
        std::lock_guard lock(state.open_recent_mutex);
        state.open_recent_menu = std::move(open_recent_menu);
    }
    {
        std::lock_guard lock(state.export_menu_mutex);
        state.export_menu = std::move(export_menu);
    }
    refresh_app_menu(app);
}

void refresh_app_menu(shell::Shell&) { }

void set_menu_window_state(shell::Shell& app, std::string const& label, MenuWindowReport report)
{
    if (auto* state = app.try_state<AppMenuState>()) {
        std::lock_guard lock(state->windows_mutex);
        auto& entry = state->windows[label];
        if (report.shortcuts)
            entry.shortcuts = std::move(*report.shortcuts);
        if (report.available)
            entry.available = std::move(*report.available);
        if (report.checked)
            entry.checked = std::move(*report.checked);
        if (report.export_entries)
            entry.export_entries = std::move(*report.export_entries);
    }
    refresh_app_menu(app);
}

void set_menu_universe_state(shell::Shell& app, std::string const& label, UniverseMenuStatus status,
    std::optional<std::string> root_path)
{
    if (auto* state = app.try_state<AppMenuState>()) {
        std::lock_guard lock(state->windows_mutex);
        auto& entry = state->windows[label];
        entry.status = status;
        entry.root_path = std::move(root_path);
    }
    refresh_app_menu(app);
}

void set_laser_pointer_state(shell::Shell& app, std::string const& label, bool active)
{
    if (auto* state = app.try_state<AppMenuState>()) {
        std::lock_guard lock(state->laser_mutex);
        if (active)
            state->laser_windows.insert(label);
        else
            state->laser_windows.erase(label);
    }
    refresh_app_menu(app);
}

void forget_menu_window(shell::Shell& app, std::string const& label)
{
    if (auto* state = app.try_state<AppMenuState>()) {
        {
            std::lock_guard lock(state->windows_mutex);
            state->windows.erase(label);
        }
        std::lock_guard lock(state->laser_mutex);
        state->laser_windows.erase(label);
    }
    refresh_app_menu(app);
}

void forget_applied_item(shell::Shell& app, std::string const& id)
{
    if (auto* state = app.try_state<AppMenuState>()) {
        std::lock_guard lock(state->applied_mutex);
        state->applied.erase(id);
    }
}

bool root_in_use_by_other_window(shell::Shell& app, std::string_view label, std::string_view root)
{
    auto* state = app.try_state<AppMenuState>();
    if (state == nullptr)
        return false;
    std::vector<std::string> holders;
    {
        std::lock_guard lock(state->windows_mutex);
        for (auto const& [window, entry] : state->windows) {
            if (window != label && entry.status != UniverseMenuStatus::None && entry.root_path == root)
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

std::vector<std::string> windows_with_open_universe(shell::Shell& app)
{
    auto* state = app.try_state<AppMenuState>();
    if (state == nullptr)
        return {};
    std::vector<std::string> open;
    {
        std::lock_guard lock(state->windows_mutex);
        for (auto const& [window, entry] : state->windows) {
            if (entry.status == UniverseMenuStatus::Open)
                open.push_back(window);
        }
    }
    std::erase_if(open, [&app](std::string const& label) { return app.window(label) == nullptr; });
    return open;
}

bool any_universe_open(shell::Shell& app)
{
    return !windows_with_open_universe(app).empty();
}

Json build_menu_snapshot(shell::Shell&)
{
    return Json::array();
}

} // namespace quorval
