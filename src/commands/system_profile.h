// The application-services commands about the machine and the program's own
// footprint; for now the disk usage of a universe folder.
#pragma once

#include "universe/disk_usage.h"

#include <memory>

namespace quorval {

class Dispatcher;

namespace rt {
class Clock;
}

/// Installs `universe_disk_usage`, walking within `bounds` on `clock`.
void register_system_profile_commands(Dispatcher& dispatcher, universe::DiskUsageBounds bounds,
    std::shared_ptr<rt::Clock> clock);
/// The same with the real bounds and the real clock.
void register_system_profile_commands(Dispatcher& dispatcher);

} // namespace quorval
