/*
 * Reads and changes the stored application settings on behalf of the front end. Reading commands
 * load the settings and reply null when the value is absent. Changing commands hand a callback to
 * the update functions, and the conditional form lets the callback answer Save::No when nothing
 * has changed. One command leaves the settings alone and checks a given folder for workspace
 * state.
 */
#include "commands/app/app_settings.h"

#include "areas/area_setup.h"
#include "base/json_strict.h"
#include "base/json_write.h"
#include "dispatch/dispatcher.h"
#include "services/app_services.h"
#include "settings/app_settings.h"

#include <optional>
#include <string>
#include <utility>

namespace quorval {

using settings::AppSettings;
using settings::Save;

static Reply app_get_prefs(AppServices const& services, CommandCall&)
{
    auto const loaded = settings::load_app_settings(*services.credentials, *services.settings_files);
    if (!loaded.prefs)
        return Json(nullptr);
    // The preferences go out as one string of JSON text, not as an object, to match the
    // "prefsJson" text that app_set_prefs takes. Sorted keys make the text independent of the
    // order they were saved in.
    return Json(json::to_compact(*loaded.prefs, json::KeyOrder::Sorted));
}

static Reply app_set_prefs(AppServices const& services, CommandCall& call)
{
    auto const text = QV_TRY(call.arg<std::string>("prefsJson"));
    // A repeated key is accepted and its last value kept: {"a":1,"a":2} is stored with a as 2.
    auto parsed = json::parse_strict(text, json::DuplicateKeys::LastWins);
    if (!parsed.has_value())
        return std::unexpected(Json("invalid prefs JSON: " + parsed.error()));
    // Parsing is over before the update starts, so malformed text leaves the stored settings as
    // they were. The callback moves the parsed value out and is therefore good for one run only.
    QV_TRY(settings::update_app_settings(*services.credentials, *services.settings_files,
        [&parsed](AppSettings& s) { s.prefs = std::move(*parsed); }));
    return Json(nullptr);
}

// A last root whose workspace state is gone is forgotten here, so the front
// end never reopens a folder that no longer holds a universe.
static Reply app_get_last_root(AppServices const& services, CommandCall&)
{
    std::optional<std::string> last;
    // The callback hands the root out through `last`, which stays empty in the other two cases.
    // With no root stored, nothing is saved and the reply is null; a root that still has its state
    // is returned without a save; a stale one is cleared and saved, and the reply is null.
    QV_TRY(settings::update_app_settings_if(*services.credentials, *services.settings_files, [&last](AppSettings& s) {
        if (!s.lastRoot)
            return Save::No;
        if (settings::has_workspace_state(*s.lastRoot)) {
            last = s.lastRoot;
            return Save::No;
        }
        s.lastRoot.reset();
        return Save::Yes;
    }));
    return last ? Json(std::move(*last)) : Json(nullptr);
}

static Reply app_set_last_root(AppServices const& services, CommandCall& call)
{
    auto root = QV_TRY(call.arg<std::string>("rootPath"));
    // The recent list and the last root change in one update, so neither is stored without the
    // other. The root is not checked for workspace state here; app_get_last_root does that when it
    // reads it.
    QV_TRY(settings::update_app_settings(*services.credentials, *services.settings_files, [&root](AppSettings& s) {
        settings::add_recent_root(s, root);
        s.lastRoot = root;
    }));
    return Json(nullptr);
}

static Reply app_clear_last_root(AppServices const& services, CommandCall&)
{
    QV_TRY(settings::update_app_settings_if(*services.credentials, *services.settings_files, [](AppSettings& s) {
        // Clearing an already empty root asks for no save, so repeating the command is harmless.
        if (!s.lastRoot)
            return Save::No;
        s.lastRoot.reset();
        return Save::Yes;
    }));
    return Json(nullptr);
}

static Reply app_get_root_bookmark(AppServices const& services, CommandCall& call)
{
    auto const root = QV_TRY(call.arg<std::string>("rootPath"));
    auto const loaded = settings::load_app_settings(*services.credentials, *services.settings_files);
    if (!loaded.bookmarks)
        return Json(nullptr);
    // A root without a bookmark gets the same null as settings without any bookmarks, so the
    // caller cannot tell the two apart.
    auto const found = loaded.bookmarks->find(root);
    if (found == loaded.bookmarks->end())
        return Json(nullptr);
    return Json(found->second);
}

static Reply app_set_root_bookmark(AppServices const& services, CommandCall& call)
{
    auto root = QV_TRY(call.arg<std::string>("rootPath"));
    auto bookmark = QV_TRY(call.arg<std::string>("bookmark"));
    QV_TRY(settings::update_app_settings(*services.credentials, *services.settings_files, [&](AppSettings& s) {
        // The map is created with the first bookmark. A later bookmark for the same root replaces
        // the earlier one.
        auto& bookmarks = s.bookmarks ? *s.bookmarks : s.bookmarks.emplace();
        bookmarks.insert_or_assign(std::move(root), std::move(bookmark));
    }));
    return Json(nullptr);
}

static Reply app_has_workspace_state(CommandCall& call)
{
    auto const root = QV_TRY(call.arg<std::string>("rootPath"));
    return Json(settings::has_workspace_state(root));
}

void register_app_settings_commands(AreaSetup& setup)
{
    auto& dispatcher = setup.dispatcher();
    auto const& services = setup.services();
    // with_services supplies the services argument, which app_has_workspace_state at the end does
    // not take.
    dispatcher.set_handler(CommandId::app_get_prefs, with_services(services, app_get_prefs));
    dispatcher.set_handler(CommandId::app_set_prefs, with_services(services, app_set_prefs));
    dispatcher.set_handler(CommandId::app_get_last_root, with_services(services, app_get_last_root));
    dispatcher.set_handler(CommandId::app_set_last_root, with_services(services, app_set_last_root));
    dispatcher.set_handler(CommandId::app_clear_last_root, with_services(services, app_clear_last_root));
    dispatcher.set_handler(CommandId::app_get_root_bookmark, with_services(services, app_get_root_bookmark));
    dispatcher.set_handler(CommandId::app_set_root_bookmark, with_services(services, app_set_root_bookmark));
    dispatcher.set_handler(CommandId::app_has_workspace_state, app_has_workspace_state);
}

} // namespace quorval
