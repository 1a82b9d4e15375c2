// The git panel's view of a universe: detection, remote setup and the sync
// status. Each runs its git children on the blocking pool, one after another,
// without the universe's sync lock.
#pragma once

namespace quorval {

class Dispatcher;
struct AppServices;

void register_universe_git_commands(Dispatcher& dispatcher, AppServices const& services);

} // namespace quorval
