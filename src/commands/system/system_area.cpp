#include "areas/area_list.h"
#include "areas/area_setup.h"
#include "commands/system/analytics_commands.h"
#include "commands/system/service_commands.h"
#include "commands/system/terminal_commands.h"
#include "commands/system/updater_commands.h"

#include "services/analytics.h"
#include "state/app_state.h"

namespace quorval {

void register_system_area(AreaSetup& setup)
{
    // Where an update found by the updater waits to be installed; before
    // it replaces the program, the program does what it does at exit.
    auto pending = setup.shell_state<PendingUpdate>();
    register_updater_commands(setup, pending);
    setup.on_shell_installed([&setup, pending](shell::Shell& app) {
        pending->before_exit = [prepare = setup.update_exit(), &app] {
            if (prepare)
                prepare(app);
        };
    });
    // Where this run's analytics are kept. Set-up records the database path
    // and starts the flusher, which is stopped and joined at exit.
    auto analytics = setup.shell_state<Analytics>();
    setup.own("analytics flusher", [analytics] { analytics->stop(); });
    setup.before_windows([analytics](shell::Shell&) -> Result<void> {
        init_analytics(*analytics);
        return {};
    });
    register_analytics_commands(setup, analytics);
    register_feedback_commands(setup, analytics);
    register_terminal_commands(setup);
    register_machine_commands(setup);
    register_applock_commands(setup);
    register_routines_commands(setup);
    setup.before_windows([](shell::Shell& app) -> Result<void> {
        spawn_routines_wake_thread(app);
        return {};
    });
}

} // namespace quorval
