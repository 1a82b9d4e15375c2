// The commands that take and give back a universe's lock.
#pragma once

namespace quorval {
class Dispatcher;
}

namespace quorval::universe {

class UniverseLocks;

/// Installs `universe_lock_acquire` and `universe_lock_release`, working on
/// `locks` (this process's unless a test hands in its own).
void register_universe_lock_commands(Dispatcher& dispatcher, UniverseLocks& locks);
void register_universe_lock_commands(Dispatcher& dispatcher);

} // namespace quorval::universe
