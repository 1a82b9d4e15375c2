// `workspace_watch` and `workspace_unwatch`: a page follows the changes in a
// universe's paper folders through a watcher it starts and stops by id.
#pragma once

#include "commands/universe/universe_watcher.h"

#include <memory>

namespace quorval {

class AreaSetup;

/// Installs both commands on the workspace area's watcher table; a watch
/// batch passes the README refresher's gate `readme` gives for its universe.
void register_workspace_watch_commands(AreaSetup& setup, std::shared_ptr<universe::UniverseWatchers> watchers, universe::ReadmeGateLookup readme);

} // namespace quorval
