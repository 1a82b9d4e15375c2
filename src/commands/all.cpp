#include "commands/app_window.h"
#include "commands/import_bridge.h"
#include "commands/mcp_server.h"
#include "commands/secret_store.h"
#include "dispatcher.h"
#include "universe/lock_commands.h"

namespace quorval {

static Reply stt_push_audio(CommandCall& call)
{
    if (!std::holds_alternative<shell::Bytes>(call.payload()))
        return std::unexpected(Json("stt_push_audio expects raw audio bytes"));
    return std::unexpected(Json("Command stt_push_audio is not available in this build yet."));
}

void register_all_commands(Dispatcher& dispatcher)
{
    register_app_window_commands(dispatcher);
    register_mcp_server_commands(dispatcher);
    register_import_bridge_commands(dispatcher);
    universe::register_universe_lock_commands(dispatcher);
    register_secret_store_commands(dispatcher);
    dispatcher.set_handler("stt_push_audio", stt_push_audio);
}

} // namespace quorval
