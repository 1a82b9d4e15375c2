#include "commands/menu/tray.h"

#include "areas/area_setup.h"

#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "base/json_record.h"
#include "base/log.h"
#include "base/utf8.h"
#include "commands/menu/tray_icon_image.h"
#include "dispatch/dispatcher.h"
#include "menu/app_menu.h"
#include "services/app_services.h"
#include "shell/shell.h"
#include "state/app_state.h"
#include "windows/app_windows.h"
#include "windows/quick_entry.h"

namespace quorval::json {

template <>
struct Record<TrayTab> {
    static constexpr auto description = describe<TrayTab>("TrayTab", ArrayForm::Allowed,
        field("id", &TrayTab::id), field("title", &TrayTab::title),
        field("active", &TrayTab::active, WhenAbsent::KeepDefault));
};

} // namespace quorval::json

namespace quorval {

static constexpr std::string_view kTrayLogTarget = "orvantis_lib::commands::tray";
static constexpr std::string_view kTrayTabPrefix = "tray:tab:";
static constexpr std::string_view kTrayImportId = "tray:import";
static constexpr std::size_t kTrayLabelLimit = 60;
static constexpr std::size_t kTrayActiveLabelLimit = 58;

static shell::MenuItem tray_entry(std::string id, std::string label, bool enabled = true)
{
    shell::MenuItem item;
    item.id = std::move(id);
    item.label = std::move(label);
    item.enabled = enabled;
    return item;
}

static shell::MenuItem tray_separator()
{
    shell::MenuItem item;
    item.kind = shell::MenuItem::Kind::Separator;
    return item;
}

// Cuts by code points so that a multi-byte character is never split; the
// ellipsis takes the place of the last character kept.
static std::string shorten_tray_title(std::string_view title, std::size_t limit)
{
    std::size_t count = 0;
    std::size_t cut = 0;
    for (std::size_t i = 0; i < title.size();) {
        if (count == limit - 1)
            cut = i;
        (void)next_code_point(title, i);
        if (++count > limit)
            return std::string(title.substr(0, cut)) + "\u2026";
    }
    return std::string(title);
}

std::string tray_tab_label(TrayTab const& tab)
{
    std::string_view const title
        = trim_unicode_white_space(tab.title).empty() ? std::string_view("Untitled") : std::string_view(tab.title);
    if (tab.active)
        return "\u25CF " + shorten_tray_title(title, kTrayActiveLabelLimit);
    return shorten_tray_title(title, kTrayLabelLimit);
}

std::vector<shell::MenuItem> build_tray_menu(shell::Shell& app, std::span<TrayTab const> tabs)
{
    shell::MenuItem tabs_menu;
    tabs_menu.kind = shell::MenuItem::Kind::Submenu;
    tabs_menu.label = "Tabs";
    for (auto const& tab : tabs)
        tabs_menu.children.push_back(tray_entry(std::string(kTrayTabPrefix) + tab.id, tray_tab_label(tab)));
    if (tabs.empty())
        tabs_menu.children.push_back(tray_entry("tray:tabs:empty", "No open tabs", false));

    auto import_item = tray_entry(std::string(kTrayImportId), "Import\u2026", any_universe_open(app));
    if (auto* state = app.try_state<TrayState>()) {
        std::lock_guard lock(state->import_mutex);
        state->import_item = import_item.id;
    }

    return {
        tray_entry("tray:show", "Show Quorval"),
        tray_entry("tray:quick-entry", "Search Quorval\u2026"),
        tray_separator(),
        std::move(tabs_menu),
        std::move(import_item),
        tray_separator(),
        tray_entry("tray:quit", "Quit"),
    };
}

Result<void> build_tray(shell::Shell& app, AppServices const&)
{
    auto state = std::make_shared<TrayState>();
    app.manage(state);
    auto menu = build_tray_menu(app, {});
    if (!app.tray().host_available()) {
        // Without a host (no StatusNotifierWatcher on the session bus) an
        // indicator would exist unseen; the program works without one.
        log::warn(kTrayLogTarget, "tray: no tray host is running; continuing without a tray icon");
        return {};
    }
    auto const image = tray_icon_png();
    shell::TrayIcon icon;
    icon.id = "main";
    icon.tooltip = "Quorval";
    icon.menu = std::move(menu);
    icon.image.assign(image.begin(), image.end());
    // Recorded for hosts that report clicks; an indicator host opens the
    // menu with either button whatever this says.
    icon.menu_on_left_click = false;
    QV_TRY(app.tray().create(std::move(icon)));
    std::lock_guard lock(state->tray_mutex);
    state->created = true;
    return {};
}

Result<void> set_tray_tabs(shell::Shell& app, std::span<TrayTab const> tabs, std::string const& reporting_window)
{
    auto menu = build_tray_menu(app, tabs);
    auto* state = app.try_state<TrayState>();
    if (state == nullptr)
        return {};
    {
        // Held across the change so that two reports reach the icon in the
        // order they took the lock.
        std::lock_guard lock(state->tray_mutex);
        if (state->created)
            QV_TRY(app.tray().set_menu(std::move(menu)));
    }
    std::lock_guard lock(state->tabs_mutex);
    state->tabs_window = reporting_window;
    return {};
}

// The tabs in the menu are the ones the reporting window sent, so a chosen tab
// belongs to that window; "main" and every page stand in once it is gone.
static void activate_tray_tab(shell::Shell& app, std::string const& tab_id)
{
    std::optional<std::string> owner;
    if (auto* state = app.try_state<TrayState>()) {
        std::lock_guard lock(state->tabs_mutex);
        owner = state->tabs_window;
    }
    if (owner && app.window(*owner) != nullptr) {
        raise_main_window(app, *owner);
        (void)app.emit_to(*owner, "tray:activate-tab", Json(tab_id));
        return;
    }
    raise_main_window(app, "main");
    (void)app.emit("tray:activate-tab", Json(tab_id));
}

void on_tray_menu_event(shell::Shell& app, AppServices const& services, std::string const& id)
{
    if (id == "tray:show") {
        raise_main_window(app, "main");
    } else if (id == "tray:quick-entry") {
        toggle_quick_entry(app, services);
    } else if (id == kTrayImportId) {
        raise_main_window(app, "main");
        (void)app.emit("tray:open-import", Json(nullptr));
    } else if (id == "tray:quit") {
        // The orderly way out, as app_quit takes it: the shell's exit path
        // then flushes the workspaces and releases the universe locks.
        record_open_windows(app);
        app.request_exit(0);
    } else if (id.starts_with(kTrayTabPrefix)) {
        activate_tray_tab(app, id.substr(kTrayTabPrefix.size()));
    }
}

TrayIconAction decide_tray_icon_event(std::atomic<bool>& suppress_next_click, TrayIconEvent const& event)
{
    if (event.button != TrayIconEvent::Button::Left)
        return TrayIconAction::None;
    switch (event.kind) {
    case TrayIconEvent::Kind::DoubleClick:
        suppress_next_click.store(true);
        return TrayIconAction::DismissAndRaiseMain;
    case TrayIconEvent::Kind::Click:
        // The release that ends a double click would toggle quick entry
        // right after the double click dismissed it.
        if (!event.released || suppress_next_click.exchange(false))
            return TrayIconAction::None;
        return TrayIconAction::ToggleQuickEntry;
    case TrayIconEvent::Kind::Enter:
    case TrayIconEvent::Kind::Move:
    case TrayIconEvent::Kind::Leave:
        return TrayIconAction::None;
    }
    std::unreachable();
}

// An Ayatana indicator reports no clicks, only menu choices, so the desktop
// shell never calls this; it is what a host that reports clicks would feed.
void on_tray_icon_event(shell::Shell& app, AppServices const& services, TrayIconEvent const& event)
{
    auto* state = app.try_state<TrayState>();
    if (state == nullptr)
        return;
    switch (decide_tray_icon_event(state->suppress_next_click, event)) {
    case TrayIconAction::None:
        return;
    case TrayIconAction::ToggleQuickEntry:
        toggle_quick_entry(app, services);
        return;
    case TrayIconAction::DismissAndRaiseMain:
        dismiss_quick_entry(app, services);
        raise_main_window(app, "main");
        return;
    }
    std::unreachable();
}

void register_tray_commands(AreaSetup& setup)
{
    auto& dispatcher = setup.dispatcher();
    dispatcher.set_handler(CommandId::tray_set_tabs, [](CommandCall& call) -> Reply {
        auto const tabs = QV_TRY(call.arg<std::vector<TrayTab>>("tabs"));
        QV_TRY(set_tray_tabs(call.app(), tabs, call.window_label()));
        return Json(nullptr);
    });
}

} // namespace quorval
