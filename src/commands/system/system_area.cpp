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
    // Where an update found by the updater waits to be installed.
    register_updater_commands(setup, setup.shell_state<PendingUpdate>());
    // Where this run's analytics are kept; set-up records the database path.
    auto analytics = setup.shell_state<Analytics>();
    // Set-up starts the flusher; it is stopped and joined at exit.
    setup.own("analytics flusher", [analytics] { analytics->stop(); });
    register_analytics_commands(setup, analytics);
    register_feedback_commands(setup, analytics);
    register_terminal_commands(setup);
    register_machine_commands(setup);
    register_applock_commands(setup);
    register_routines_commands(setup);
}

} // namespace quorval
