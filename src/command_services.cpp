/*
 * Builds the command services on process-wide instances, each looked up when its accessor is
 * called rather than when the struct is built.
 */
#include "commands/services.h"

#include "base/clock.h"
#include "commands/fs/fs_watch.h"
#include "commands/universe/readme_gate.h"
#include "universe/stats.h"
#include "universe/universe_lock.h"

namespace quorval {

CommandServices CommandServices::process()
{
    // The lambdas spell out their reference return types because a deduced type would drop the
    // reference and return a copy.
    return CommandServices {
        .locks = []() -> universe::UniverseLocks& { return universe::UniverseLocks::process(); },
        .file_watches = []() -> FileWatches& { return FileWatches::process(); },
        .dropped_files = []() -> DroppedFileStaging& { return DroppedFileStaging::process(); },
        .universe_watchers = []() -> universe::UniverseWatchers& { return universe::UniverseWatchers::process(); },
        .readme_gate = universe::readme_gate_for_root,
        .clock = rt::system_clock(),
        .disk_usage_bounds = {},
        .stats_entry_limit = universe::kStatsEntryLimit,
    };
}

} // namespace quorval
