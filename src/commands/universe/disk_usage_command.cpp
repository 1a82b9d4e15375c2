/*
 * Answers the disk-usage command: its handler reads the root path, walks the folder within the
 * bounds fixed at registration and returns the figures as JSON. A bad argument or a failed walk
 * ends the command with that error instead of a partly filled object.
 */
#include "commands/universe/disk_usage_command.h"

#include "areas/area_setup.h"
#include "base/clock.h"
#include "services/app_services.h"
#include "dispatch/dispatcher.h"

#include <string>
#include <utility>

namespace quorval {

static Json disk_usage_json(universe::UniverseDiskUsage const& usage)
{
    Json out = Json::object();
    out["contentBytes"] = usage.content_bytes;
    out["historyBytes"] = usage.history_bytes;
    out["files"] = usage.files;
    out["complete"] = usage.complete;
    return out;
}

// The root is walked exactly as the front end spelled it.
static Reply universe_disk_usage(CommandCall& call, universe::DiskUsageBounds bounds, rt::Clock const& clock)
{
    auto const root = QV_TRY(call.arg<std::string>("rootPath"));
    auto const usage = QV_TRY(universe::universe_disk_usage(root, bounds, clock));
    return disk_usage_json(usage);
}

void register_disk_usage_command(AreaSetup& setup, universe::DiskUsageBounds bounds)
{
    auto& dispatcher = setup.dispatcher();
    auto const& services = setup.services();
    // Bounds and clock are captured by value, since the handler runs after this function has
    // returned and its parameters are gone.
    dispatcher.set_handler(CommandId::universe_disk_usage,
        [bounds, clock = services.clock](CommandCall& call) {
            return universe_disk_usage(call, bounds, *clock);
        });
}

} // namespace quorval
