// The application menu: its item table, the state every window reports to
// it, and the refresh that makes the one native menu show what is true for
// the window the user works in.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "shell/facilities.h"

namespace quorval {

namespace shell {
class Shell;
}

/// When a recorded item may be enabled, judged against the universe status
/// of the window app-level events go to.
enum class EnableRule : std::uint8_t { Always = 0, UniverseOpen = 1, UniversePresent = 2 };

/// How an item's keys are handled.
struct ShortcutSpec {
    enum class Form : std::uint8_t {
        None,        ///< no keys
        Native,      ///< the native item answers `accelerator`
        DisplayOnly, ///< `accelerator` is shown; the front end answers the key
        Frontend,    ///< the front end's shortcut `shortcut_id`; `accelerator` is its default (may be empty)
    };
    Form form = Form::None;
    std::string_view accelerator;
    std::string_view shortcut_id;
};

/// One normal or check item of the application menu, as built.
struct MenuItemRecord {
    enum class Kind : std::uint8_t { Normal, Check };
    Kind kind = Kind::Normal;
    ShortcutSpec shortcut;
    std::string_view id;
    std::string_view label;
    EnableRule rule = EnableRule::Always;
};

/// The two submenus whose contents change while the program runs, and the
/// ids their entries are made of.
inline constexpr std::string_view kOpenRecentMenuId = "menu:open-recent";
inline constexpr std::string_view kOpenRecentEmptyId = "menu:open-recent:empty";
inline constexpr std::string_view kExportMenuId = "menu:export";
inline constexpr std::string_view kExportEmptyId = "menu:export:empty";
inline constexpr std::string_view kExportEmptyLabel = "Nothing to Export";
/// An Export entry's id is this prefix followed by the entry's command.
inline constexpr std::string_view kExportCommandPrefix = "menu:export:cmd:";

/// What a window reports about its universe; ordered none < loading < open.
enum class UniverseMenuStatus : std::uint8_t { None = 0, Loading = 1, Open = 2 };

/// "none", "loading" or "open"; nullopt for any other text.
std::optional<UniverseMenuStatus> parse_universe_menu_status(std::string_view text);

struct MenuExportEntry {
    std::string id;
    std::string label;
    friend bool operator==(MenuExportEntry const&, MenuExportEntry const&) = default;
};

/// What one window has reported, from its first report until it is destroyed.
struct MenuWindowEntry {
    UniverseMenuStatus status = UniverseMenuStatus::None;
    std::optional<std::string> root_path;
    std::map<std::string, std::string> shortcuts;
    std::map<std::string, bool> available;
    std::map<std::string, bool> checked;
    std::vector<MenuExportEntry> export_entries;
};

/// A window's report of its menu state: each part present replaces the
/// stored one whole; an absent part leaves it.
struct MenuWindowReport {
    std::optional<std::map<std::string, std::string>> shortcuts;
    std::optional<std::map<std::string, bool>> available;
    std::optional<std::map<std::string, bool>> checked;
    std::optional<std::vector<MenuExportEntry>> export_entries;
};

/// What the enable pass last asked of one native item.
struct AppliedItemState {
    bool enabled = false;
    std::optional<bool> checked; ///< none for normal items
    friend bool operator==(AppliedItemState const&, AppliedItemState const&) = default;
};

/// The state behind the one application menu. Every field has its own lock,
/// taken one at a time.
struct AppMenuState {
    static constexpr std::string_view kStateName = "AppMenuState";

    /// Held by a refresh from reading the target's entry to the end of the
    /// Export pass, before any lock below: two refreshes never interleave
    /// their native calls, and the one that runs last, having read the
    /// latest reports, decides the menu. Nothing holding it waits for the
    /// event loop (the facilities only post their work there).
    std::mutex refresh_mutex;

    std::mutex items_mutex;
    std::vector<MenuItemRecord> items;

    /// Ids of the two submenus whose contents change; none until installed.
    std::mutex open_recent_mutex;
    std::optional<std::string> open_recent_menu;
    std::mutex export_menu_mutex;
    std::optional<std::string> export_menu;

    std::mutex applied_export_mutex;
    std::optional<std::vector<MenuExportEntry>> applied_export;

    std::mutex windows_mutex;
    std::map<std::string, MenuWindowEntry> windows;

    std::mutex applied_mutex;
    std::map<std::string, AppliedItemState> applied;

    std::mutex laser_mutex;
    std::set<std::string> laser_windows;
};

/// The menu bar as built, and its item table.
struct AppMenuBuild {
    std::vector<shell::MenuItem> menu;
    std::vector<MenuItemRecord> items;
    std::string open_recent_menu;
    std::string export_menu;
};

/// The application menu: File, Edit, View, Go, Tools, Window, Help. Nothing
/// is installed. An item starts enabled exactly when its rule is Always, and
/// unchecked; only a Native shortcut gives the native item an accelerator.
[[nodiscard]] Result<AppMenuBuild> build_app_menu(shell::Shell& app);

/// A normal item for a menu, recorded in `items`; nothing is recorded when
/// the item cannot be made.
[[nodiscard]] Result<shell::MenuItem> add_menu_item(std::vector<MenuItemRecord>& items, std::string_view id,
    std::string_view label, EnableRule rule, ShortcutSpec shortcut);
/// The same for a check item, created unchecked.
[[nodiscard]] Result<shell::MenuItem> add_check_menu_item(std::vector<MenuItemRecord>& items, std::string_view id,
    std::string_view label, EnableRule rule, ShortcutSpec shortcut);

/// Takes the item table and the two submenus, then refreshes.
void init_app_menu_state(shell::Shell& app, std::vector<MenuItemRecord> items, std::optional<std::string> open_recent_menu,
    std::optional<std::string> export_menu);

/// Recomputes the native menu for the target window: the enabled flag and
/// mark of every recorded item whose wanted state differs from what was last
/// applied (an update that failed is tried again at the next refresh), the
/// Export submenu when its entries differ, then the tray's import item.
void refresh_app_menu(shell::Shell& app);

/// The enabled flag the enable pass wants for `item` in a window whose state
/// is `entry`.
[[nodiscard]] bool menu_item_enabled(MenuItemRecord const& item, MenuWindowEntry const& entry);
/// The mark it wants: none for a normal item; the laser state for the laser
/// pointer; else what the window reported, false when nothing.
[[nodiscard]] std::optional<bool> menu_item_mark(MenuItemRecord const& item, MenuWindowEntry const& entry, bool laser_on);

/// Stores the parts of the window's report, then refreshes.
void set_menu_window_state(shell::Shell& app, std::string const& label, MenuWindowReport report);
void set_menu_universe_state(shell::Shell& app, std::string const& label, UniverseMenuStatus status,
    std::optional<std::string> root_path);
void set_laser_pointer_state(shell::Shell& app, std::string const& label, bool active);

void forget_menu_window(shell::Shell& app, std::string const& label);
void forget_applied_item(shell::Shell& app, std::string const& id);

/// True when a window other than `label` still exists and reports `root`
/// (byte for byte) as loading or open. Changes nothing.
[[nodiscard]] bool root_in_use_by_other_window(shell::Shell& app, std::string_view label, std::string_view root);
/// True when some existing window reports its universe open.
[[nodiscard]] bool any_universe_open(shell::Shell& app);
/// Labels of the existing windows whose universe is open, in table order.
[[nodiscard]] std::vector<std::string> windows_with_open_universe(shell::Shell& app);

/// The menu as it stands, for a front end that draws it itself.
[[nodiscard]] Json build_menu_snapshot(shell::Shell& app);

} // namespace quorval
