// `workspace_watch` and `workspace_unwatch`: a page follows the changes in a
// universe's paper folders through a watcher it starts and stops by id.
#pragma once

namespace quorval {

class Dispatcher;
struct AppServices;

/// Installs both commands on the services' watcher table and README gate.
void register_workspace_watch_commands(Dispatcher& dispatcher, AppServices const& services);

} // namespace quorval
