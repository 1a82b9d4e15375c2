// `universe_disk_usage`: how much a universe folder holds, its git history
// apart.
#pragma once

#include "universe/disk_usage.h"

namespace quorval {

class Dispatcher;
struct AppServices;

/// Installs `universe_disk_usage`, walking within `bounds` (tests narrow
/// them) on the services' clock.
void register_disk_usage_command(
    Dispatcher& dispatcher, AppServices const& services, universe::DiskUsageBounds bounds = {});

} // namespace quorval
