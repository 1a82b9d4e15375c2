#include "commands/menu/menu_events.h"

#include "areas/area_setup.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "base/json_record.h"
#include "base/log.h"
#include "base/runtime.h"
#include "commands/menu/open_recent.h"
#include "commands/menu/zoom_commands.h"
#include "dispatch/dispatcher.h"
#include "menu/app_menu.h"
#include "menu/target_window.h"
#include "platform/app_dirs.h"
#include "services/app_services.h"
#include "shell/facilities.h"
#include "shell/shell.h"
#include "shell/shell_config.h"
#include "windows/app_windows.h"

namespace quorval {

template <>
struct json::Record<MenuExportEntry> {
    static constexpr auto description = json::describe<MenuExportEntry>("MenuExportEntry", json::ArrayForm::Allowed,
        json::field("id", &MenuExportEntry::id), json::field("label", &MenuExportEntry::label));
};

namespace {

constexpr std::string_view kMenuEventsLogTarget = "orvantis_lib::menu_events";
constexpr std::string_view kTermsPath = "/research-info";

// Forwarded to the target window as `menu:action`.
constexpr std::array<std::string_view, 34> kActionIds = {
    "menu:new-tab", "menu:reopen-tab", "menu:print", "menu:reveal-universe", "menu:undo", "menu:redo", "menu:cut",
    "menu:copy", "menu:paste", "menu:select-all", "menu:find", "menu:find-library", "menu:command-palette",
    "menu:toggle-sidebar", "menu:toggle-side-pane", "menu:split", "menu:separate-split", "menu:theme:system",
    "menu:theme:light", "menu:theme:dark", "menu:go:notebook", "menu:go:spaces", "menu:go:library",
    "menu:go:calendar", "menu:go:discover", "menu:go:routines", "menu:go:openreview", "menu:next-tab",
    "menu:prev-tab", "menu:next-space", "menu:prev-space", "menu:search-tabs", "menu:ultraresearch",
    "menu:move-tab-to-window",
};

// Forwarded to the target window as an event named after the id.
constexpr std::array<std::string_view, 16> kNamedEventIds = {
    "menu:new-window", "menu:new-note", "menu:new-canvas", "menu:new-folder", "menu:new-latex", "menu:new-space",
    "menu:open-import", "menu:close-universe", "menu:settings", "menu:dashboard", "menu:research-assistant",
    "menu:laser-pointer", "menu:shortcuts", "menu:feedback", "menu:check-updates", "menu:about",
};

bool menu_id_listed(std::span<std::string_view const> ids, std::string_view id)
{
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The platform flips a check item's mark on the click itself. Forgetting what
// was applied makes the refresh write back the mark the front end last
// reported; the front end's answer to the forwarded id then reports the new one.
void menu_resync_check_item(shell::Shell& app, std::string const& id)
{
    auto* state = app.try_state<AppMenuState>();
    if (state == nullptr)
        return;
    bool is_check = false;
    {
        std::lock_guard lock(state->items_mutex);
        auto const found = std::find_if(state->items.begin(), state->items.end(),
            [&id](MenuItemRecord const& item) { return item.id == id; });
        is_check = found != state->items.end() && found->kind == MenuItemRecord::Kind::Check;
    }
    if (!is_check)
        return;
    forget_applied_item(app, id);
    refresh_app_menu(app);
}

void menu_open_address(shell::Shell& app, AppServices const& services, std::string url, std::string_view failure)
{
    services.runtime->spawn_blocking([&app, url = std::move(url), failure] {
        if (auto opened = app.opener().open_url(url); !opened.has_value())
            log::warn(kMenuEventsLogTarget, fmt::format("{}{}", failure, opened.error()));
    });
}

void menu_open_log_folder(shell::Shell& app, AppServices const& services)
{
    services.runtime->spawn_blocking([&app] {
        auto const folder = platform::log_dir_path();
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error) {
            log::warn(kMenuEventsLogTarget, fmt::format("failed to create the log directory: {}", error.message()));
            return;
        }
        if (auto opened = app.opener().open_path(folder.string()); !opened.has_value())
            log::warn(kMenuEventsLogTarget, fmt::format("failed to open the log directory: {}", opened.error()));
    });
}

void menu_emit_named_event(shell::Shell& app, std::string const& id)
{
    if (auto label = target_window_label(app))
        (void)app.emit_to(*label, id, Json(nullptr));
}

// The back-end ids; false when `id` is none of them.
bool menu_handle_backend_id(shell::Shell& app, AppServices const& services, std::string const& id)
{
    if (id == "menu:quit") {
        // The orderly way out: the exit path flushes workspaces and releases
        // the universe locks, which a bare process exit would skip.
        record_open_windows(app);
        app.request_exit(0);
    } else if (id == "menu:website") {
        menu_open_address(app, services, app.context().package.homepage, "failed to open the Quorval website: ");
    } else if (id == "menu:terms") {
        menu_open_address(app, services, app.context().package.homepage + std::string(kTermsPath),
            "failed to open the terms of service: ");
    } else if (id == "menu:open-logs") {
        menu_open_log_folder(app, services);
    } else if (id == "menu:new-universe") {
        if (auto opened = open_fresh_window(app); !opened.has_value())
            log::warn(kMenuEventsLogTarget, fmt::format("failed to open a new universe window: {}", opened.error()));
    } else if (id == "menu:close-tab") {
        if (auto label = target_window_label(app))
            emit_close_tab(app, *label);
    } else if (id == "menu:minimize") {
        if (auto window = target_window(app))
            (void)window->minimize();
    } else if (id == "menu:zoom-window") {
        if (auto window = target_window(app)) {
            if (window->is_maximized().value_or(false))
                (void)window->unmaximize();
            else
                (void)window->maximize();
        }
    } else if (id == "menu:close-window") {
        if (auto window = target_window(app))
            (void)window->close();
    } else if (id == "menu:toggle-fullscreen") {
        if (auto window = target_window(app)) {
            // A state that cannot be read counts as windowed, so the choice
            // still does something visible.
            bool const fullscreen = window->is_fullscreen().value_or(false);
            (void)window->set_fullscreen(!fullscreen);
        }
    } else {
        return false;
    }
    return true;
}

// What `menu_set_window_state` reads: each part absent or null leaves the
// stored one; other keys are ignored.
struct MenuWindowStateArg {
    std::optional<std::map<std::string, std::string>> shortcuts;
    std::optional<std::map<std::string, bool>> available;
    std::optional<std::map<std::string, bool>> checked;
    std::optional<std::vector<MenuExportEntry>> export_entries;
};

Result<MenuWindowStateArg> decode_menu_window_state(Json const& value)
{
    return json::decode_struct<MenuWindowStateArg>(value, "MenuWindowState", json::ArrayForm::Refused,
        json::field("shortcuts", &MenuWindowStateArg::shortcuts), json::field("available", &MenuWindowStateArg::available),
        json::field("checked", &MenuWindowStateArg::checked), json::field("export", &MenuWindowStateArg::export_entries));
}

constexpr std::array<json::Variant<UniverseMenuStatus>, 3> kMenuStatusNames = { {
    { "none", UniverseMenuStatus::None },
    { "loading", UniverseMenuStatus::Loading },
    { "open", UniverseMenuStatus::Open },
} };

Result<UniverseMenuStatus> decode_menu_status(Json const& value)
{
    // Only the three strings; the reader's other spelling of a unit variant
    // (an object naming it) is not part of this wire format.
    if (!value.is_string())
        return std::unexpected(json::invalid_type(value, "a string"));
    return json::decode_unit_variant(value, kMenuStatusNames);
}

Reply menu_invoke_command(AppServices const& services, CommandCall& call)
{
    auto const id = QV_TRY(call.arg<std::string>("id"));
    on_menu_event(call.app(), services, id);
    return Json(nullptr);
}

Reply menu_set_window_state_command(AppServices const&, CommandCall& call)
{
    auto state = QV_TRY(call.arg_read_by("state", decode_menu_window_state));
    set_menu_window_state(call.app(), call.window_label(),
        MenuWindowReport { std::move(state.shortcuts), std::move(state.available), std::move(state.checked),
            std::move(state.export_entries) });
    return Json(nullptr);
}

Reply menu_set_universe_state_command(AppServices const&, CommandCall& call)
{
    auto const status = QV_TRY(call.arg_read_by("status", decode_menu_status));
    auto root = QV_TRY(call.optional_arg<std::string>("rootPath"));
    set_menu_universe_state(call.app(), call.window_label(), status, std::move(root));
    return Json(nullptr);
}

Reply laser_set_active_command(AppServices const&, CommandCall& call)
{
    auto const active = QV_TRY(call.arg<bool>("active"));
    set_laser_pointer_state(call.app(), call.window_label(), active);
    // The front end keeps its own switch; the reply carries nothing.
    return Json(false);
}

Reply menu_snapshot_command(AppServices const&, CommandCall& call)
{
    return build_menu_snapshot(call.app());
}

} // namespace

void on_menu_event(shell::Shell& app, AppServices const& services, std::string const& id)
{
    if (id == kOpenRecentClearId) {
        services.runtime->spawn([&app, services] { clear_recent_universes_task(app, services); });
        return;
    }
    if (id.starts_with(kOpenRecentPathPrefix)) {
        auto const label = target_window_label(app);
        if (!label)
            return;
        auto const path = id.substr(kOpenRecentPathPrefix.size());
        if (auto emitted = app.emit_to(*label, "menu:open-recent", Json(path)); !emitted.has_value())
            log::warn(kMenuEventsLogTarget, fmt::format("failed to emit open-recent: {}", emitted.error()));
        return;
    }
    if (id.starts_with(kExportCommandPrefix)) {
        emit_menu_action(app, std::string(kExportMenuId), id.substr(kExportCommandPrefix.size()));
        return;
    }
    menu_resync_check_item(app, id);
    if (menu_id_listed(kActionIds, id)) {
        emit_menu_action(app, id, std::nullopt);
        return;
    }
    if (menu_id_listed(kNamedEventIds, id)) {
        menu_emit_named_event(app, id);
        return;
    }
    if (menu_handle_backend_id(app, services, id))
        return;
    // The zoom items, the placeholders and ids no item has: the zoom handler
    // acts on its six ids and ignores the rest.
    handle_zoom_menu(app, id);
}

void emit_menu_action(shell::Shell& app, std::string const& id, std::optional<std::string> arg)
{
    Json shortcut = nullptr;
    if (auto* state = app.try_state<AppMenuState>()) {
        std::lock_guard lock(state->items_mutex);
        auto const found = std::find_if(state->items.begin(), state->items.end(),
            [&id](MenuItemRecord const& item) { return item.id == id; });
        if (found != state->items.end() && found->shortcut.form == ShortcutSpec::Form::Frontend)
            shortcut = std::string(found->shortcut.shortcut_id);
    }
    auto const label = target_window_label(app);
    if (!label)
        return;
    Json payload = Json::object();
    payload["id"] = id;
    payload["shortcut"] = std::move(shortcut);
    payload["arg"] = arg ? Json(*arg) : Json(nullptr);
    if (auto emitted = app.emit_to(*label, "menu:action", payload); !emitted.has_value())
        log::warn(kMenuEventsLogTarget, fmt::format("failed to emit menu action {}: {}", id, emitted.error()));
}

std::shared_ptr<shell::Window> target_window(shell::Shell& app)
{
    auto label = target_window_label(app);
    return label ? app.window(*label) : nullptr;
}

void register_menu_commands(AreaSetup& setup)
{
    auto& dispatcher = setup.dispatcher();
    auto const& services = setup.services();
    dispatcher.set_handler(CommandId::menu_invoke, with_services(services, menu_invoke_command));
    dispatcher.set_handler(CommandId::menu_set_window_state, with_services(services, menu_set_window_state_command));
    dispatcher.set_handler(CommandId::menu_set_universe_state, with_services(services, menu_set_universe_state_command));
    dispatcher.set_handler(CommandId::laser_set_active, with_services(services, laser_set_active_command));
    dispatcher.set_handler(CommandId::menu_snapshot, with_services(services, menu_snapshot_command));
}

} // namespace quorval
