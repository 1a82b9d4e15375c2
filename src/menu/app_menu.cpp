/*
 * Keeps one native menu in step with whichever window is the current target. Windows report their
 * universe status, availability, marks and Export entries into AppMenuState, keyed by window
 * label, and each of these setters ends in refresh_app_menu. The refresh copies the target's
 * entry, then runs an enable pass, an Export pass and a tray update. Both menu passes compare the
 * wanted state with a record of what was last applied and call the shell only on a difference. The
 * item table has to arrive through init_app_menu_state first; until then the enable pass has
 * nothing to walk.
 */
#include "menu/app_menu.h"

#include <fmt/format.h>

#include <utility>

#include "base/log.h"
#include "menu/target_window.h"
#include "shell/shell.h"
#include "state/app_state.h"

namespace quorval {

static constexpr std::string_view kMenuLogTarget = "orvantis_lib::app_menu";

// Matching is exact and case-sensitive: "Open" or an empty text gives nullopt.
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
    // The refresh locks items_mutex and export_menu_mutex itself, and std::mutex is not recursive,
    // so it may run only after the scopes above have released them.
    refresh_app_menu(app);
}

static bool rule_passes(EnableRule rule, UniverseMenuStatus status)
{
    switch (rule) {
    case EnableRule::Always:
        return true;
    case EnableRule::UniverseOpen:
        return status == UniverseMenuStatus::Open;
    case EnableRule::UniversePresent:
        return status != UniverseMenuStatus::None;
    }
    // A new EnableRule value needs its own case above: reaching this line is undefined behaviour,
    // not a false result.
    std::unreachable();
}

// The rule comes first and a report cannot lift it. With status Loading, menu:print (UniverseOpen)
// is refused by its rule, while menu:close-universe (UniversePresent) passes and is enabled
// without a look at the map. With status Open, a false in the available map turns either one off;
// an id missing from it counts as available.
bool menu_item_enabled(MenuItemRecord const& item, MenuWindowEntry const& entry)
{
    if (!rule_passes(item.rule, entry.status))
        return false;
    // The front end's own view of what makes sense counts only once its
    // universe is open; while loading it has not judged anything yet.
    if (entry.status != UniverseMenuStatus::Open)
        return true;
    auto const found = entry.available.find(std::string(item.id));
    return found == entry.available.end() || found->second;
}

std::optional<bool> menu_item_mark(MenuItemRecord const& item, MenuWindowEntry const& entry, bool laser_on)
{
    if (item.kind == MenuItemRecord::Kind::Normal)
        return std::nullopt;
    // The laser pointer is switched by its own command, whatever the
    // window's checked map says.
    if (item.id == "menu:laser-pointer")
        return laser_on;
    // A check item with no entry gives false rather than nullopt, so the enable pass still clears
    // its native mark.
    auto const found = entry.checked.find(std::string(item.id));
    return found != entry.checked.end() && found->second;
}

// Writes the wanted state of every item whose wanted state differs from what
// was last applied. An update that failed is not recorded, so the next
// refresh tries it again instead of leaving the item wrong until its wanted
// state happens to change.
static void run_enable_pass(shell::Shell& app, AppMenuState& state, std::vector<MenuItemRecord> const& items,
    MenuWindowEntry const& entry, bool laser_on)
{
    // Held across the shell calls, so a forget_applied_item on another thread takes effect before
    // or after the whole pass, never between an update and its record.
    std::lock_guard lock(state.applied_mutex);
    for (auto const& item : items) {
        AppliedItemState const wanted { menu_item_enabled(item, entry), menu_item_mark(item, entry, laser_on) };
        std::string const id(item.id);
        if (auto found = state.applied.find(id); found != state.applied.end() && found->second == wanted)
            continue;
        std::optional<std::string> failure;
        // The mark is tried even when this call fails, and the first error is the one logged. One
        // failure out of two drops the whole record, so the next refresh sends both again.
        if (auto enabled = app.menus().set_enabled(id, wanted.enabled); !enabled.has_value())
            failure = std::move(enabled).error();
        if (wanted.checked) {
            if (auto checked = app.menus().set_checked(id, *wanted.checked); !checked.has_value() && !failure)
                failure = std::move(checked).error();
        }
        if (failure) {
            log::warn(kMenuLogTarget, fmt::format("failed to update menu item {}: {}", id, *failure));
            state.applied.erase(id);
            continue;
        }
        state.applied[id] = wanted;
    }
}

// An entry with the id "pdf" becomes "menu:export:cmd:pdf". An empty list still yields one
// disabled placeholder, so the submenu is not left without children.
static std::vector<shell::MenuItem> export_items(std::vector<MenuExportEntry> const& entries)
{
    std::vector<shell::MenuItem> items;
    if (entries.empty()) {
        shell::MenuItem placeholder;
        placeholder.id = std::string(kExportEmptyId);
        placeholder.label = std::string(kExportEmptyLabel);
        placeholder.enabled = false;
        items.push_back(std::move(placeholder));
        return items;
    }
    for (auto const& entry : entries) {
        shell::MenuItem item;
        item.id = std::string(kExportCommandPrefix) + entry.id;
        item.label = entry.label;
        items.push_back(std::move(item));
    }
    return items;
}

static void run_export_pass(shell::Shell& app, AppMenuState& state, MenuWindowEntry const& entry)
{
    // Entries reported before the universe is open stay stored but count as none here; they appear
    // once the status turns Open, without a second report.
    std::vector<MenuExportEntry> const wanted
        = entry.status == UniverseMenuStatus::Open ? entry.export_entries : std::vector<MenuExportEntry> {};
    std::lock_guard lock(state.applied_export_mutex);
    // applied_export starts as nullopt, which differs from an empty list, so the first pass
    // rebuilds even when there is nothing to export.
    if (state.applied_export && *state.applied_export == wanted)
        return;
    std::optional<std::string> menu;
    {
        std::lock_guard handle(state.export_menu_mutex);
        menu = state.export_menu;
    }
    if (!menu)
        return;
    auto rebuilt = app.menus().set_submenu(*menu, export_items(wanted));
    if (rebuilt.has_value())
        rebuilt = app.menus().set_enabled(*menu, !wanted.empty());
    if (!rebuilt.has_value()) {
        log::warn(kMenuLogTarget, fmt::format("failed to rebuild the Export menu: {}", rebuilt.error()));
        return;
    }
    // Recorded only after both calls succeeded. After a failure the old value stays, and a refresh
    // that wants the same entries tries again.
    state.applied_export = wanted;
}

// Unlike the menu, this item follows all windows rather than the target. No applied state is kept
// for it, so a dropped failure is made good by the next refresh that finds the item.
static void update_tray_import_item(shell::Shell& app)
{
    bool const open = any_universe_open(app);
    auto* tray = app.try_state<TrayState>();
    if (tray == nullptr)
        return;
    std::optional<std::string> item;
    {
        std::lock_guard lock(tray->import_mutex);
        item = tray->import_item;
    }
    if (item)
        (void)app.tray().set_item_enabled(*item, open);
}

void refresh_app_menu(shell::Shell& app)
{
    auto* state = app.try_state<AppMenuState>();
    if (state == nullptr)
        return;
    // Asked before any lock: on some shells the question waits for the
    // event loop, which may itself be waiting to refresh.
    auto const target = target_window_label(app);
    {
        std::lock_guard refreshing(state->refresh_mutex);
        // With no target, or one that has not reported, these defaults stand: status None and
        // empty maps, so only Always items are enabled and Export is empty.
        MenuWindowEntry entry;
        bool laser_on = false;
        if (target) {
            {
                std::lock_guard lock(state->windows_mutex);
                if (auto found = state->windows.find(*target); found != state->windows.end())
                    entry = found->second;
            }
            std::lock_guard lock(state->laser_mutex);
            laser_on = state->laser_windows.contains(*target);
        }
        std::vector<MenuItemRecord> items;
        {
            std::lock_guard lock(state->items_mutex);
            items = state->items;
        }
        run_enable_pass(app, *state, items, entry, laser_on);
        run_export_pass(app, *state, entry);
    }
    update_tray_import_item(app);
}

// The label's entry is created on its first report. A part that is present but empty clears the
// stored one, so an empty checked map removes the window's marks.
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
        // Replaced even by nullopt: a caller that changes just the status has to pass the path
        // again to keep it.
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

// Does not refresh. The next enable pass finds no record for the id and writes its flag and mark
// even if neither has changed.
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
            // An empty root_path never equals a text, so a window that reported no root cannot
            // match.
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
    // Done after windows_mutex is released, on copied labels. The copies came from a std::map, so
    // the result stays sorted by label.
    std::erase_if(open, [&app](std::string const& label) { return app.window(label) == nullptr; });
    return open;
}

bool any_universe_open(shell::Shell& app)
{
    return !windows_with_open_universe(app).empty();
}


} // namespace quorval
