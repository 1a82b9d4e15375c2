// The application menu as built once at start-up: the seven top-level menus,
// every item with its keys and enabling rule, and the item table the rest of
// the menu code reads.
#include "menu/app_menu.h"

#include <span>

#include "shell/shell.h"

namespace quorval {

namespace {

constexpr ShortcutSpec menu_no_keys()
{
    return {};
}
constexpr ShortcutSpec menu_native_keys(std::string_view keys)
{
    return { ShortcutSpec::Form::Native, keys, {} };
}
constexpr ShortcutSpec menu_shown_keys(std::string_view keys)
{
    return { ShortcutSpec::Form::DisplayOnly, keys, {} };
}
// The shortcut id comes first here although ShortcutSpec stores the keys first; both are
// string_views, so a swapped call would compile. Without default_keys the accelerator is empty, as
// for New Note, whose record then carries just notes.new.
constexpr ShortcutSpec menu_frontend_keys(std::string_view shortcut_id, std::string_view default_keys = {})
{
    return { ShortcutSpec::Form::Frontend, default_keys, shortcut_id };
}

// One place in a menu: a recorded item, a separator, or one of the submenus
// built apart from the table.
struct MenuSlot {
    // Item and Check lead to a record in the item table. The other four yield native items the
    // enable pass does not visit, though the check items inside Appearance are recorded in their
    // own right.
    enum class Kind : std::uint8_t { Item, Check, Separator, OpenRecent, Export, Appearance };
    Kind kind = Kind::Item;
    std::string_view id;
    std::string_view label;
    ShortcutSpec shortcut;
    EnableRule rule = EnableRule::Always;
};

// Label first, id second, the reverse of MenuSlot's field order. Both are string_views, so mixing
// them up compiles and gives an item whose id is its visible text.
constexpr MenuSlot menu_entry(std::string_view label, std::string_view id, ShortcutSpec shortcut, EnableRule rule)
{
    return { MenuSlot::Kind::Item, id, label, shortcut, rule };
}
constexpr MenuSlot menu_check(std::string_view label, std::string_view id, ShortcutSpec shortcut, EnableRule rule)
{
    return { MenuSlot::Kind::Check, id, label, shortcut, rule };
}
constexpr MenuSlot menu_place(MenuSlot::Kind kind)
{
    return { kind, {}, {}, {}, EnableRule::Always };
}

constexpr auto kRuleAlways = EnableRule::Always;
constexpr auto kRuleOpen = EnableRule::UniverseOpen;
constexpr auto kRulePresent = EnableRule::UniversePresent;
constexpr auto kMenuSeparator = menu_place(MenuSlot::Kind::Separator);

// Array order is display order. The rules decide what works at each stage: while a universe loads,
// Close Universe is enabled because it needs only one to be present, but Close Tab and Print still
// wait for Open. New Window, Settings and Exit are enabled even with no universe.
constexpr MenuSlot kFileMenu[] = {
    menu_entry("New Tab", "menu:new-tab", menu_frontend_keys("library.tabs.new", "CmdOrCtrl+T"), kRuleOpen),
    menu_entry("New Window", "menu:new-window", menu_frontend_keys("window.new", "CmdOrCtrl+Shift+N"), kRuleAlways),
    menu_entry("New Universe", "menu:new-universe", menu_frontend_keys("window.newUniverse"), kRuleAlways),
    menu_entry("Reopen Closed Tab", "menu:reopen-tab", menu_frontend_keys("library.tabs.reopen", "CmdOrCtrl+Shift+T"), kRuleOpen),
    kMenuSeparator,
    menu_entry("New Note", "menu:new-note", menu_frontend_keys("notes.new"), kRuleOpen),
    menu_entry("New Canvas", "menu:new-canvas", menu_frontend_keys("notes.newCanvas"), kRuleOpen),
    menu_entry("New Folder", "menu:new-folder", menu_frontend_keys("notes.newFolder"), kRuleOpen),
    menu_entry("New Project", "menu:new-latex", menu_frontend_keys("notes.newProject"), kRuleOpen),
    menu_entry("New Space", "menu:new-space", menu_frontend_keys("workspace.new"), kRuleOpen),
    kMenuSeparator,
    menu_place(MenuSlot::Kind::OpenRecent),
    kMenuSeparator,
    menu_entry("Import\u2026", "menu:open-import", menu_frontend_keys("library.import"), kRuleOpen),
    menu_place(MenuSlot::Kind::Export),
    kMenuSeparator,
    menu_entry("Show Universe in File Explorer", "menu:reveal-universe", menu_frontend_keys("root.open", "CmdOrCtrl+Shift+O"), kRuleOpen),
    kMenuSeparator,
    menu_entry("Close Tab", "menu:close-tab", menu_native_keys("CmdOrCtrl+W"), kRuleOpen),
    menu_entry("Close Window", "menu:close-window", menu_native_keys("CmdOrCtrl+Shift+W"), kRuleAlways),
    menu_entry("Close Universe", "menu:close-universe", menu_frontend_keys("root.switch"), kRulePresent),
    kMenuSeparator,
    menu_entry("Print\u2026", "menu:print", menu_shown_keys("CmdOrCtrl+P"), kRuleOpen),
    kMenuSeparator,
    menu_entry("Settings\u2026", "menu:settings", menu_native_keys("CmdOrCtrl+,"), kRuleAlways),
    kMenuSeparator,
    menu_entry("Exit", "menu:quit", menu_no_keys(), kRuleAlways),
};

// Ordinary items with their own ids, not the shell's clipboard items: the
// front end decides what each does in its own editors.
constexpr MenuSlot kEditMenu[] = {
    menu_entry("Undo", "menu:undo", menu_shown_keys("CmdOrCtrl+Z"), kRuleAlways),
    menu_entry("Redo", "menu:redo", menu_shown_keys("Ctrl+Y"), kRuleAlways),
    kMenuSeparator,
    menu_entry("Cut", "menu:cut", menu_shown_keys("Ctrl+X"), kRuleAlways),
    menu_entry("Copy", "menu:copy", menu_shown_keys("Ctrl+C"), kRuleAlways),
    menu_entry("Paste", "menu:paste", menu_shown_keys("Ctrl+V"), kRuleAlways),
    menu_entry("Select All", "menu:select-all", menu_shown_keys("CmdOrCtrl+A"), kRuleAlways),
    kMenuSeparator,
    menu_entry("Find\u2026", "menu:find", menu_shown_keys("CmdOrCtrl+F"), kRuleOpen),
    menu_entry("Find in Library\u2026", "menu:find-library", menu_shown_keys("CmdOrCtrl+Shift+F"), kRuleOpen),
};

// Only Sidebar and Side Pane are check items here, so their marks come from the window's checked
// map; Full Screen is a plain entry and gets no mark. The two zoom sets differ in their ids by the
// .host ending and in their keys by Shift, so both can be native accelerators at once.
constexpr MenuSlot kViewMenu[] = {
    menu_entry("Command Palette\u2026", "menu:command-palette", menu_shown_keys("CmdOrCtrl+Shift+P"), kRuleOpen),
    kMenuSeparator,
    menu_check("Sidebar", "menu:toggle-sidebar", menu_frontend_keys("sidebar.toggle", "CmdOrCtrl+Shift+S"), kRuleOpen),
    menu_check("Side Pane", "menu:toggle-side-pane", menu_frontend_keys("quickWeb.toggle", "CmdOrCtrl+Shift+B"), kRuleOpen),
    kMenuSeparator,
    menu_entry("Split With\u2026", "menu:split", menu_frontend_keys("library.tabs.split", "CmdOrCtrl+\\"), kRuleOpen),
    menu_entry("Separate Split into Tabs", "menu:separate-split", menu_frontend_keys("library.tabs.separate"), kRuleOpen),
    kMenuSeparator,
    menu_entry("Zoom In", "zoom.in", menu_native_keys("CmdOrCtrl+="), kRuleAlways),
    menu_entry("Zoom Out", "zoom.out", menu_native_keys("CmdOrCtrl+-"), kRuleAlways),
    menu_entry("Actual Size", "zoom.reset", menu_native_keys("CmdOrCtrl+0"), kRuleAlways),
    kMenuSeparator,
    menu_entry("Zoom App In", "zoom.in.host", menu_native_keys("CmdOrCtrl+Shift+="), kRuleAlways),
    menu_entry("Zoom App Out", "zoom.out.host", menu_native_keys("CmdOrCtrl+Shift+-"), kRuleAlways),
    menu_entry("Reset App Zoom", "zoom.reset.host", menu_native_keys("CmdOrCtrl+Shift+0"), kRuleAlways),
    kMenuSeparator,
    menu_place(MenuSlot::Kind::Appearance),
    kMenuSeparator,
    menu_entry("Full Screen", "menu:toggle-fullscreen", menu_native_keys("F11"), kRuleAlways),
};

// Each mark is read on its own from the window's checked map; nothing on this side makes the three
// exclusive. To move from Light to Dark, a report has to set menu:theme:dark to true and set
// menu:theme:light to false or leave it out, since the new map replaces the old one whole.
constexpr MenuSlot kAppearanceMenu[] = {
    menu_check("Auto", "menu:theme:system", menu_no_keys(), kRuleAlways),
    menu_check("Light", "menu:theme:light", menu_no_keys(), kRuleAlways),
    menu_check("Dark", "menu:theme:dark", menu_no_keys(), kRuleAlways),
};

// Every entry needs an open universe, so all are disabled while one loads, though the Go submenu
// itself stays enabled. Once it is open, a window can turn off single entries, such as Next Tab,
// through its available map.
constexpr MenuSlot kGoMenu[] = {
    menu_entry("Dashboard", "menu:dashboard", menu_frontend_keys("library.dashboard"), kRuleOpen),
    kMenuSeparator,
    menu_entry("Notebook", "menu:go:notebook", menu_frontend_keys("view.notes", "Alt+Shift+1"), kRuleOpen),
    menu_entry("Spaces", "menu:go:spaces", menu_frontend_keys("view.workspaces", "Alt+Shift+2"), kRuleOpen),
    menu_entry("Library", "menu:go:library", menu_frontend_keys("view.knowledgeBase", "Alt+Shift+3"), kRuleOpen),
    kMenuSeparator,
    menu_entry("Calendar", "menu:go:calendar", menu_no_keys(), kRuleOpen),
    menu_entry("Discover", "menu:go:discover", menu_no_keys(), kRuleOpen),
    menu_entry("Routines", "menu:go:routines", menu_frontend_keys("routines.open"), kRuleOpen),
    menu_entry("OpenReview", "menu:go:openreview", menu_frontend_keys("openreview.open"), kRuleOpen),
    kMenuSeparator,
    menu_entry("Next Tab", "menu:next-tab", menu_frontend_keys("library.tabs.next", "Ctrl+Tab"), kRuleOpen),
    menu_entry("Previous Tab", "menu:prev-tab", menu_frontend_keys("library.tabs.prev", "Ctrl+Shift+Tab"), kRuleOpen),
    menu_entry("Next Space", "menu:next-space", menu_frontend_keys("workspace.next", "CmdOrCtrl+Alt+Right"), kRuleOpen),
    menu_entry("Previous Space", "menu:prev-space", menu_frontend_keys("workspace.prev", "CmdOrCtrl+Alt+Left"), kRuleOpen),
    kMenuSeparator,
    menu_entry("Search Tabs\u2026", "menu:search-tabs", menu_frontend_keys("library.tabs.search", "CmdOrCtrl+Shift+A"), kRuleOpen),
};

// The id menu:laser-pointer is also spelled out in menu_item_mark, which takes that item's mark
// from the laser state. Changing it here alone would make the mark follow the window's checked map
// instead.
constexpr MenuSlot kToolsMenu[] = {
    menu_entry("Research Assistant", "menu:research-assistant", menu_frontend_keys("ai.toggle", "CmdOrCtrl+Shift+I"), kRuleOpen),
    menu_entry("Ultraresearch", "menu:ultraresearch", menu_frontend_keys("ai.ultraresearch", "CmdOrCtrl+Shift+U"), kRuleOpen),
    kMenuSeparator,
    menu_check("Laser Pointer", "menu:laser-pointer", menu_frontend_keys("tools.laserPointer", "CmdOrCtrl+Shift+L"), kRuleOpen),
};

constexpr MenuSlot kWindowMenu[] = {
    menu_entry("Minimize", "menu:minimize", menu_no_keys(), kRuleAlways),
    menu_entry("Maximize", "menu:zoom-window", menu_no_keys(), kRuleAlways),
    kMenuSeparator,
    menu_entry("Move Tab to New Window", "menu:move-tab-to-window", menu_frontend_keys("window.tearOffTab"), kRuleOpen),
};

// Keyboard Shortcuts is the only entry tied to an open universe. The rest are enabled from the
// start, so the logs folder and the update check can be reached before a universe is loaded.
constexpr MenuSlot kHelpMenu[] = {
    menu_entry("Keyboard Shortcuts", "menu:shortcuts", menu_frontend_keys("app.help", "CmdOrCtrl+/"), kRuleOpen),
    kMenuSeparator,
    menu_entry("Quorval Website", "menu:website", menu_no_keys(), kRuleAlways),
    menu_entry("Terms of Service", "menu:terms", menu_no_keys(), kRuleAlways),
    kMenuSeparator,
    menu_entry("Give Feedback\u2026", "menu:feedback", menu_no_keys(), kRuleAlways),
    menu_entry("Open Logs Folder", "menu:open-logs", menu_no_keys(), kRuleAlways),
    kMenuSeparator,
    menu_entry("Check for Updates\u2026", "menu:check-updates", menu_no_keys(), kRuleAlways),
    menu_entry("About Quorval", "menu:about", menu_no_keys(), kRuleAlways),
};

struct TopMenuSpec {
    std::string_view id;
    std::string_view label;
    std::span<MenuSlot const> slots;
};

// The shell would generate these ids; fixed ones keep the snapshot stable,
// and no code looks them up.
constexpr TopMenuSpec kTopMenus[] = {
    { "submenu:file", "File", kFileMenu },
    { "submenu:edit", "Edit", kEditMenu },
    { "submenu:view", "View", kViewMenu },
    { "submenu:go", "Go", kGoMenu },
    { "submenu:tools", "Tools", kToolsMenu },
    { "submenu:window", "Window", kWindowMenu },
    { "submenu:help", "Help", kHelpMenu },
};
constexpr std::string_view kAppearanceId = "submenu:appearance";

// The children are taken by value and moved in. A submenu made here gets no MenuItemRecord, so the
// enable pass leaves its enabled flag alone; for Export, the Export pass sets that flag.
shell::MenuItem make_menu_submenu(std::string_view id, std::string_view label, bool enabled, std::vector<shell::MenuItem> children)
{
    shell::MenuItem menu;
    menu.kind = shell::MenuItem::Kind::Submenu;
    menu.id = std::string(id);
    menu.label = std::string(label);
    menu.enabled = enabled;
    menu.children = std::move(children);
    return menu;
}

// No record is made for the line, so the enable pass does not turn it on.
shell::MenuItem make_menu_placeholder(std::string_view id, std::string_view label)
{
    shell::MenuItem placeholder;
    placeholder.id = std::string(id);
    placeholder.label = std::string(label);
    placeholder.enabled = false;
    return placeholder;
}

// Makes the native item and its table record from the same arguments, so id, kind and rule agree
// in both. For menu:print the native item gets no accelerator, while the record keeps CmdOrCtrl+P
// with the form DisplayOnly.
Result<shell::MenuItem> add_recorded_item(std::vector<MenuItemRecord>& items, MenuItemRecord::Kind kind,
    std::string_view id, std::string_view label, EnableRule rule, ShortcutSpec shortcut)
{
    shell::MenuItem native;
    native.kind = kind == MenuItemRecord::Kind::Check ? shell::MenuItem::Kind::Check : shell::MenuItem::Kind::Item;
    native.id = std::string(id);
    native.label = std::string(label);
    // The same answer the enable pass gives for a window with no universe: Always passes, and the
    // other two rules fail at status None.
    native.enabled = rule == EnableRule::Always;
    native.checked = false;
    // Only a native accelerator reaches the item: for the other forms the
    // front end owns the key, and a second owner would fire the action twice.
    if (shortcut.form == ShortcutSpec::Form::Native)
        native.accelerator = std::string(shortcut.accelerator);
    // The record holds string_views, not copies, so id, label and the shortcut texts must outlive
    // the table. The literals in the menu arrays do; text from a temporary std::string would
    // dangle.
    items.push_back(MenuItemRecord { kind, shortcut, id, label, rule });
    return native;
}

// Native items are returned as a list, while records are appended to the shared table in slot
// order. kToolsMenu has four slots: it returns four native items but adds three records, since its
// separator has none.
Result<std::vector<shell::MenuItem>> build_menu_slots(std::vector<MenuItemRecord>& items, std::span<MenuSlot const> slots)
{
    std::vector<shell::MenuItem> built;
    built.reserve(slots.size());
    for (auto const& slot : slots) {
        switch (slot.kind) {
        case MenuSlot::Kind::Item:
            built.push_back(QV_TRY(add_menu_item(items, slot.id, slot.label, slot.rule, slot.shortcut)));
            break;
        case MenuSlot::Kind::Check:
            built.push_back(QV_TRY(add_check_menu_item(items, slot.id, slot.label, slot.rule, slot.shortcut)));
            break;
        case MenuSlot::Kind::Separator: {
            shell::MenuItem separator;
            separator.kind = shell::MenuItem::Kind::Separator;
            built.push_back(std::move(separator));
            break;
        }
        case MenuSlot::Kind::OpenRecent:
            built.push_back(make_menu_submenu(kOpenRecentMenuId, "Open Recent", true,
                { make_menu_placeholder(kOpenRecentEmptyId, "No Recent Universes") }));
            break;
        case MenuSlot::Kind::Export:
            // Disabled, with the same placeholder that export_items makes for an empty list, so
            // the submenu already matches the state of a window with nothing to export.
            built.push_back(make_menu_submenu(kExportMenuId, "Export", false,
                { make_menu_placeholder(kExportEmptyId, kExportEmptyLabel) }));
            break;
        case MenuSlot::Kind::Appearance:
            // The recursion goes one level deep because kAppearanceMenu holds only check items; an
            // Appearance slot in that array would make it endless. The nested items land in the
            // same table as the rest of View.
            built.push_back(make_menu_submenu(kAppearanceId, "Appearance", true, QV_TRY(build_menu_slots(items, kAppearanceMenu))));
            break;
        }
    }
    return built;
}

} // namespace

Result<shell::MenuItem> add_menu_item(std::vector<MenuItemRecord>& items, std::string_view id, std::string_view label,
    EnableRule rule, ShortcutSpec shortcut)
{
    return add_recorded_item(items, MenuItemRecord::Kind::Normal, id, label, rule, shortcut);
}

Result<shell::MenuItem> add_check_menu_item(std::vector<MenuItemRecord>& items, std::string_view id,
    std::string_view label, EnableRule rule, ShortcutSpec shortcut)
{
    return add_recorded_item(items, MenuItemRecord::Kind::Check, id, label, rule, shortcut);
}

// The top menus are built in kTopMenus order and all append to build.items, so the table starts
// with File's items and ends with Help's.
Result<AppMenuBuild> build_app_menu(shell::Shell&)
{
    AppMenuBuild build;
    for (auto const& top : kTopMenus)
        build.menu.push_back(make_menu_submenu(top.id, top.label, true, QV_TRY(build_menu_slots(build.items, top.slots))));
    // init_app_menu_state takes such ids, and the Export pass addresses the native submenu by the
    // second one, so both must equal the ids build_menu_slots gave the submenus.
    build.open_recent_menu = std::string(kOpenRecentMenuId);
    build.export_menu = std::string(kExportMenuId);
    return build;
}

} // namespace quorval
