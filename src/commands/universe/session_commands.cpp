#include "commands/universe/session_commands.h"

#include "base/json_record.h"
#include "base/json_write.h"
#include "base/log.h"
#include "services/app_services.h"
#include "dispatch/dispatcher.h"
#include "git/autocommit_loops.h"
#include "menu/app_menu.h"
#include "universe/readme_refresher.h"
#include "universe/universe_lock.h"
#include "universe/universe_settings.h"
#include "workspace/actor_table.h"

namespace quorval::universe {

namespace {

struct SettingsGetArgs {
    std::string rootPath;
};

struct SettingsSetArgs {
    std::string rootPath;
    UniverseSettings settings;
};

Result<SettingsGetArgs> decode_get_args(Json const& value)
{
    return json::decode_struct<SettingsGetArgs>(value, "UniverseSettingsGetArgs",
        json::StructOptions(json::ArrayForm::Allowed), json::field("rootPath", &SettingsGetArgs::rootPath));
}

Result<SettingsSetArgs> decode_set_args(Json const& value)
{
    return json::decode_struct<SettingsSetArgs>(value, "UniverseSettingsSetArgs",
        json::StructOptions(json::ArrayForm::Allowed), json::field("rootPath", &SettingsSetArgs::rootPath),
        json::field("settings", &SettingsSetArgs::settings, json::WhenAbsent::Fail,
            [](Json const& settings) { return universe_settings_from_json(settings); }));
}

Reply settings_get(AppServices const& services, CommandCall& call)
{
    auto args = QV_TRY(call.arg_read_by("args", decode_get_args));
    return universe_settings_to_json(load_universe_settings_blocking(*services.credentials, args.rootPath));
}

Reply settings_set(AppServices const& services, CommandCall& call)
{
    auto args = QV_TRY(call.arg_read_by("args", decode_set_args));
    QV_TRY(save_universe_settings_blocking(*services.credentials, args.rootPath, args.settings));

    if (auto refresher = services.readme_refreshers->for_root(args.rootPath)) {
        // One exchange, so of two calls that switch the index on only one wakes it.
        bool const was_enabled = refresher->enabled.exchange(args.settings.readme_index);
        if (!was_enabled && args.settings.readme_index)
            wake_readme_refresher(*refresher);
    }
    services.autocommit->start(call.app(), args.rootPath, args.settings.git_autocommit);
    return Json(nullptr);
}

Reply universe_close(AppServices const& services, CommandCall& call)
{
    auto root = QV_TRY(call.arg<std::string>("rootPath"));
    close_universe(call.app(), services, call.window_label(), root);
    return Json(nullptr);
}

} // namespace

void spawn_universe_activation(shell::Shell& app, AppServices const& services, std::string root)
{
    // Both steps read the settings file, so they run on the blocking pool.
    services.runtime->spawn_blocking([&app, services, root = std::move(root)] {
        services.readme_refreshers->start(root);
        services.autocommit->boot_from_settings(app, *services.credentials, root);
    });
}

void close_universe(shell::Shell& app, AppServices const& services, std::string const& window_label,
    std::string const& root)
{
    if (root_open_in_other_window(app, window_label, root)) {
        log::info("orvantis_lib::universe", "universe close: root still in use by another window", { { "root", root } });
        return;
    }
    services.autocommit->stop(root);
    services.readme_refreshers->close(root);
    if (auto actor = workspace::find_workspace_actor(*services.actors, root)) {
        // The lock goes even when the flush fails: a dead actor has nothing
        // left to write.
        (void)workspace::workspace_state_flush(*actor);
    }
    services.locks().release(root);
}

void register_universe_session_commands(Dispatcher& dispatcher, AppServices const& services)
{
    dispatcher.set_handler(CommandId::universe_close, with_services(services, universe_close));
    dispatcher.set_handler(CommandId::universe_settings_get, with_services(services, settings_get));
    dispatcher.set_handler(CommandId::universe_settings_set, with_services(services, settings_set));
}

} // namespace quorval::universe
