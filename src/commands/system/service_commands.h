// The system area's command bodies, one file a family: the machine facts,
// the app lock and the routines. Each installs its bodies on the dispatcher.
#pragma once

namespace quorval {

class AreaSetup;
namespace shell {
class Shell;
}

void register_machine_commands(AreaSetup& setup);
void register_applock_commands(AreaSetup& setup);
/// Also keeps the routines' state, configured from the services, and hands
/// its threads over to be stopped at exit.
void register_routines_commands(AreaSetup& setup);
/// Starts the routines' wake thread ("routines-wake"), once; each wake
/// emits "routines://wake" to every page. Set-up calls it after the
/// analytics; the thread is stopped and joined at exit.
void spawn_routines_wake_thread(shell::Shell& app);

} // namespace quorval
