/*
 * Installs the universe area's commands on one setup: locks, sessions with settings, the folder
 * picker with statistics, and disk usage, the last two with their default limits.
 */
#include "areas/area_list.h"
#include "areas/area_setup.h"

#include "commands/universe/disk_usage_command.h"
#include "commands/universe/lock_commands.h"
#include "commands/universe/session_commands.h"
#include "commands/universe/universe_picker.h"

namespace quorval {

void register_universe_area(AreaSetup& setup)
{
    universe::register_universe_lock_commands(setup);
    universe::register_universe_session_commands(setup);
    register_universe_picker_commands(setup);
    register_disk_usage_command(setup);
}

} // namespace quorval
