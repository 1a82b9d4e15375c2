/*
 * Registers the window commands, then the settings commands, on the setup it is given.
 */
#include "areas/area_list.h"
#include "areas/area_setup.h"

#include "commands/app/app_settings.h"
#include "commands/app/app_window.h"

namespace quorval {

void register_app_area(AreaSetup& setup)
{
    register_app_window_commands(setup);
    register_app_settings_commands(setup);
}

} // namespace quorval
