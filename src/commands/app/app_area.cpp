#include "commands/app/app_area.h"

#include "commands/app/app_settings.h"
#include "commands/app/app_window.h"

namespace quorval {

void register_app_area(Dispatcher& dispatcher, AppServices const& services)
{
    register_app_window_commands(dispatcher, services);
    register_app_settings_commands(dispatcher, services);
}

} // namespace quorval
