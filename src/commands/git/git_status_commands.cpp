/*
 * Binds the two git status commands to one shared set of watches: subscribing answers the id that
 * a later unsubscribe sends back as subId. The folder goes to the watches together with the
 * calling window's label and channel.
 */
#include "commands/git/git_panel.h"

#include "areas/area_setup.h"
#include "dispatch/dispatcher.h"
#include "git/status_watches.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace quorval {

namespace {

Reply git_status_subscribe_body(GitStatusWatches& watches, CommandCall& call)
{
    auto const cwd = QV_TRY(call.arg<std::string>("cwd"));
    auto channel = QV_TRY(call.channel("channel"));
    return Json(watches.subscribe(cwd, call.window_label(), std::move(channel)));
}

Reply git_status_unsubscribe_body(GitStatusWatches& watches, CommandCall& call)
{
    auto const id = QV_TRY(call.arg<std::uint64_t>("subId"));
    watches.cancel(id);
    return Json(nullptr);
}

} // namespace

void register_git_status_commands(AreaSetup& setup, StatusWatches watches)
{
    auto& dispatcher = setup.dispatcher();
    // Each handler keeps its own copy of the watches handle, since the parameter is gone once this
    // function returns.
    dispatcher.set_handler(
        CommandId::git_status_subscribe, [watches](CommandCall& call) { return git_status_subscribe_body(*watches, call); });
    dispatcher.set_handler(CommandId::git_status_unsubscribe,
        [watches](CommandCall& call) { return git_status_unsubscribe_body(*watches, call); });
}

} // namespace quorval
