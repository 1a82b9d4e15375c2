// `universe_disk_usage`: how much a universe folder holds, its git history
// apart.
#pragma once

namespace quorval {

class Dispatcher;
struct AppServices;

/// Installs `universe_disk_usage`, walking within the services' bounds on
/// their clock.
void register_disk_usage_command(Dispatcher& dispatcher, AppServices const& services);

} // namespace quorval
