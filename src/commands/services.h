// What the command areas work with beyond their arguments: the process's
// tables of locks and watches, the clock and the bounds of long walks. The
// program binds its commands with CommandServices::process(), defined where
// start-up puts the areas together; a test starts from that and puts its own
// fakes in.
#pragma once

#include "universe/disk_usage.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace quorval {

class FileWatches;
class DroppedFileStaging;

namespace rt {
class Clock;
}

namespace universe {
class ReadmeBatchGate;
class UniverseLocks;
class UniverseWatchers;
}

struct CommandServices {
    /// Made at the first call, so a run that never opens a universe never
    /// reads or creates the machine-id file the locks need.
    std::function<universe::UniverseLocks&()> locks;
    std::function<FileWatches&()> file_watches;
    std::function<DroppedFileStaging&()> dropped_files;
    std::function<universe::UniverseWatchers&()> universe_watchers;
    /// The README refresher's gate of a universe that a watch batch passes.
    std::function<std::unique_ptr<universe::ReadmeBatchGate>(std::string const& root)> readme_gate;
    std::shared_ptr<rt::Clock> clock;
    universe::DiskUsageBounds disk_usage_bounds;
    std::uint64_t stats_entry_limit = 0;

    /// The program's own services: the process-wide tables, the system clock
    /// and the default bounds.
    static CommandServices process();
};

} // namespace quorval
