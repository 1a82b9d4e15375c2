// The git commands of a universe. Detection, remote setup and the sync status
// read (the remote setup also writes the remote) without the universe's sync
// lock; the autocommit, merge and reset commands take it. Each runs its git
// children on the blocking pool, one after another.
#pragma once

namespace quorval {

class AreaSetup;

/// Registers the sync commands too.
void register_universe_git_commands(AreaSetup& setup);
/// The autocommit, merge and reset commands, which change the repository.
void register_universe_git_sync_commands(AreaSetup& setup);

} // namespace quorval
