#include "areas/area_list.h"
#include "areas/area_setup.h"

#include "commands/universe/disk_usage_command.h"
#include "commands/universe/lock_commands.h"
#include "commands/universe/session_commands.h"
#include "commands/universe/universe_picker.h"

namespace quorval {

void register_universe_area(AreaSetup& setup)
{
    auto& dispatcher = setup.dispatcher();
    auto const& services = setup.services();
    universe::register_universe_lock_commands(dispatcher, services);
    universe::register_universe_session_commands(dispatcher, services);
    register_universe_picker_commands(dispatcher);
    register_disk_usage_command(dispatcher, services);
}

} // namespace quorval
