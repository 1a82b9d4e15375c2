/*
 * Fills the given dispatcher with command handlers by calling one register function per command
 * group, then sets the audio push handler defined here itself. Groups that need shared services
 * receive the same `services` reference; the others get the dispatcher alone. Registration runs no
 * command: a handler does its work when the dispatcher later calls it.
 */
#include "commands/all.h"

#include "commands/app_settings.h"
#include "commands/app_window.h"
#include "commands/fs.h"
#include "commands/fs_watch.h"
#include "commands/import_bridge.h"
#include "commands/index_status.h"
#include "commands/mcp_server.h"
#include "commands/secret_store.h"
#include "commands/services.h"
#include "commands/system_profile.h"
#include "commands/tasks.h"
#include "commands/universe_picker.h"
#include "dispatch/dispatcher.h"
#include "universe/lock_commands.h"
#include "universe/session_commands.h"
#include "universe/universe_watcher.h"

namespace quorval {

static Reply stt_push_audio(CommandCall& call)
{
    // The payload's kind is checked first, so a call without raw bytes is told about its form, and
    // one with raw bytes gets the not-available error. Both paths end in an error reply.
    if (!std::holds_alternative<shell::Bytes>(call.payload()))
        return std::unexpected(Json("stt_push_audio expects raw audio bytes"));
    return std::unexpected(Json("Command stt_push_audio is not available in this build yet."));
}

void register_all_commands(Dispatcher& dispatcher, CommandServices const& services)
{
    register_app_window_commands(dispatcher);
    register_mcp_server_commands(dispatcher);
    register_import_bridge_commands(dispatcher);
    universe::register_universe_lock_commands(dispatcher, services);
    universe::register_universe_session_commands(dispatcher, services);
    register_secret_store_commands(dispatcher);
    register_fs_commands(dispatcher);
    register_fs_watch_commands(dispatcher, services);
    universe::register_universe_watcher_commands(dispatcher, services);
    register_app_settings_commands(dispatcher);
    register_universe_picker_commands(dispatcher, services);
    register_system_profile_commands(dispatcher, services);
    register_index_status_commands(dispatcher);
    register_task_commands(dispatcher);
    dispatcher.set_handler(CommandId::stt_push_audio, stt_push_audio);
}

} // namespace quorval
