// The application-services commands about the machine and the program's own
// footprint; for now the disk usage of a universe folder.
#pragma once

namespace quorval {

class Dispatcher;
struct AppServices;

/// Installs `universe_disk_usage`, walking within the services' bounds on
/// their clock.
void register_system_profile_commands(Dispatcher& dispatcher, AppServices const& services);

} // namespace quorval
