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
    (void)setup.shell_state<QuickEntryState>();
    (void)setup.shell_state<AppMenuState>();
    (void)setup.shell_state<AppZoom>();
    (void)setup.shell_state<EmbeddedWebviews>();
    (void)setup.shell_state<OpenRecentRebuilds>();
    register_opener_commands(setup);
    register_dialog_commands(setup);
    register_zoom_commands(setup);
    register_widget_commands(setup);
    register_menu_commands(setup);
    register_recent_commands(setup);
    register_quick_entry_commands(setup);
    register_tray_commands(setup);
    setup.on_window_destroyed(forget_menu_window);
    // The menu state exists by now: set-up builds the menu bar first.
    setup.on_shell_setup([&setup](shell::Shell& app) { start_open_recent_rebuild(app, setup.services()); });
    // A rebuild still running when the loop ends reaches the shell, which
    // outlives it.
    setup.on_loop_ended(wait_for_open_recent_rebuilds);
    setup.before_windows([&setup](shell::Shell& app) { return build_tray(app, setup.services()); });
    setup.on_menu_event([&setup](shell::Shell& app, std::string const& id) {
        // The tray's items come through the same handler as the menu bar's.
        if (id.starts_with("tray:"))
            on_tray_menu_event(app, setup.services(), id);
        else
            on_menu_event(app, setup.services(), id);
    });
}

} // namespace quorval
