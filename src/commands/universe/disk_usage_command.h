// `universe_disk_usage`: how much a universe folder holds, its git history
// apart.
#pragma once

#include "universe/disk_usage.h"

namespace quorval {

class AreaSetup;

/// Installs `universe_disk_usage`, walking within `bounds` (tests narrow
/// them) on the services' clock.
void register_disk_usage_command(AreaSetup& setup, universe::DiskUsageBounds bounds = {});

} // namespace quorval
