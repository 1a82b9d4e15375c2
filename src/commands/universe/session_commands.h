// Opening and closing a universe's session, the universe area's own parts of
// it, and the settings commands: `universe_close`, `universe_settings_get`,
// `universe_settings_set`.
#pragma once

#include <string>

namespace quorval {

class AreaSetup;
struct AppServices;
namespace shell {
class Shell;
}
}

namespace quorval::universe {

/// Adds the universe area's parts to the services' sessions, each unless one
/// of its name stands already. From the lowest stage: the lock (released at
/// close), the workspace owner (flushed at close, at most two seconds for
/// all at exit), then the README index refresher.
void add_universe_session_parts(AppServices const& services);

/// What a window's subscription to a universe's workspace does: opens the
/// root's session, whose participants join on the runtime's blocking pool
/// (the README refresher, then the autocommit loop from the settings). A
/// session open already is left as it is. Returns at once.
void spawn_universe_activation(shell::Shell& app, AppServices const& services, std::string root);

/// Closes the root's session unless another window still shows it: its
/// participants leave from the highest stage down (autocommit loop, README
/// refresher, workspace flush, lock).
void close_universe(shell::Shell& app, AppServices const& services, std::string const& window_label,
    std::string const& root);

/// The program's exit: every session closes, stage by stage across all
/// universes; the workspace states are flushed for at most two seconds and
/// every lock this process holds is released, in a session or not.
void end_universe_sessions(AppServices const& services);

/// Installs the three commands, closing universes with the services' locks,
/// adds the area's session parts, and ends every session at the program's
/// exit.
void register_universe_session_commands(AreaSetup& setup);

} // namespace quorval::universe
