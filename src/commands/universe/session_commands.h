// Opening and closing a universe's background work, and its settings
// commands: `universe_close`, `universe_settings_get`, `universe_settings_set`.
#pragma once

#include <string>

namespace quorval {
class Dispatcher;
struct AppServices;
namespace shell {
class Shell;
}
}

namespace quorval::universe {

/// What a window's subscription to a universe's workspace starts: the README
/// index refresher when none runs, then the git autocommit loop from the
/// settings. Returns at once; the work runs on the runtime.
void spawn_universe_activation(shell::Shell& app, AppServices const& services, std::string root);

/// Winds a universe down unless another window still shows it: autocommit
/// loop, README refresher, workspace flush, lock, in that order.
void close_universe(shell::Shell& app, AppServices const& services, std::string const& window_label,
    std::string const& root);

/// Installs the three commands, closing universes with the services' locks.
void register_universe_session_commands(Dispatcher& dispatcher, AppServices const& services);

} // namespace quorval::universe
