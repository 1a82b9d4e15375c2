#include "commands/workspace/watch_commands.h"

#include "areas/area_setup.h"
#include "commands/universe/universe_watcher.h"
#include "dispatch/dispatcher.h"
#include "services/app_services.h"

#include <cstdint>
#include <string>

namespace quorval {

using universe::ReadmeGateLookup;
using universe::UniverseWatchers;

static Reply workspace_watch(CommandCall& call, UniverseWatchers& watchers, ReadmeGateLookup const& readme)
{
    auto root = QV_TRY(call.arg<std::string>("rootPath"));
    auto const id = QV_TRY(watchers.watch(call.app(), root, readme));
    return Json(id);
}

static Reply workspace_unwatch(CommandCall& call, UniverseWatchers& watchers)
{
    auto const id = QV_TRY(call.arg<std::uint64_t>("id"));
    watchers.unwatch(id);
    return Json(nullptr);
}

void register_workspace_watch_commands(AreaSetup& setup, std::shared_ptr<universe::UniverseWatchers> watchers, universe::ReadmeGateLookup readme)
{
    auto& dispatcher = setup.dispatcher();
    dispatcher.set_handler(CommandId::workspace_watch, [watchers, readme](CommandCall& call) {
        return workspace_watch(call, *watchers, readme);
    });
    dispatcher.set_handler(
        CommandId::workspace_unwatch, [watchers](CommandCall& call) { return workspace_unwatch(call, *watchers); });
}

} // namespace quorval
