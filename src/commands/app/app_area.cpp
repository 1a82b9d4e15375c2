#include "areas/area_list.h"
#include "areas/area_setup.h"

#include "commands/app/app_settings.h"
#include "commands/app/app_window.h"

namespace quorval {

void register_app_area(AreaSetup& setup)
{
    auto& dispatcher = setup.dispatcher();
    auto const& services = setup.services();
    register_app_window_commands(dispatcher, services);
    register_app_settings_commands(dispatcher, services);
}

} // namespace quorval
