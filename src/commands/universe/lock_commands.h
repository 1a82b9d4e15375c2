// The commands that take and give back a universe's lock.
#pragma once

namespace quorval {

class AreaSetup;
}

namespace quorval::universe {

class UniverseLocks;

/// Installs `universe_lock_acquire` and `universe_lock_release`, working on
/// the services' locks.
void register_universe_lock_commands(AreaSetup& setup);

} // namespace quorval::universe
