#include "areas/area_list.h"
#include "areas/area_setup.h"

#include "commands/menu/dialog_commands.h"
#include "commands/menu/menu_events.h"
#include "commands/menu/open_recent.h"
#include "commands/menu/opener_commands.h"
#include "commands/menu/quick_entry_commands.h"
#include "commands/menu/tray.h"
#include "commands/menu/widget_commands.h"
#include "commands/menu/zoom_commands.h"
#include "menu/app_menu.h"
#include "state/app_state.h"
#include "state/embedded_webviews.h"

namespace quorval {

void register_menu_area(AreaSetup& setup)
{
    auto& dispatcher = setup.dispatcher();
    auto const& services = setup.services();
    (void)setup.shell_state<QuickEntryState>();
    (void)setup.shell_state<AppMenuState>();
    (void)setup.shell_state<AppZoom>();
    (void)setup.shell_state<EmbeddedWebviews>();
    (void)setup.shell_state<OpenRecentRebuilds>();
    register_opener_commands(dispatcher, services);
    register_dialog_commands(dispatcher, services);
    register_zoom_commands(dispatcher, services);
    register_widget_commands(dispatcher, services);
    register_menu_commands(dispatcher, services);
    register_recent_commands(dispatcher, services);
    register_quick_entry_commands(dispatcher, services);
    register_tray_commands(dispatcher, services);
    setup.on_window_destroyed(forget_menu_window);
    // The menu state exists by now: set-up builds the menu bar first.
    setup.on_shell_setup([&setup](shell::Shell& app) { start_open_recent_rebuild(app, setup.services()); });
}

} // namespace quorval
