#include "commands/menu/quick_entry_commands.h"

#include "areas/area_setup.h"

#include <nlohmann/json.hpp>

#include "dispatch/dispatcher.h"
#include "services/app_services.h"
#include "windows/quick_entry.h"

namespace quorval {

void register_quick_entry_commands(AreaSetup& setup)
{
    auto& dispatcher = setup.dispatcher();
    auto const& services = setup.services();
    dispatcher.set_handler(CommandId::quick_entry_toggle, with_services(services, [](AppServices const& s, CommandCall& call) -> Reply {
        toggle_quick_entry(call.app(), s);
        return Json(nullptr);
    }));
    // The page asked for this itself, so there is nothing to tell it first.
    dispatcher.set_handler(CommandId::quick_entry_hide, with_services(services, [](AppServices const& s, CommandCall& call) -> Reply {
        hide_quick_entry(call.app(), s);
        return Json(nullptr);
    }));
    dispatcher.set_handler(CommandId::quick_entry_ready, [](CommandCall& call) -> Reply {
        report_quick_entry_ready(call.app());
        return Json(nullptr);
    });
    dispatcher.set_handler(CommandId::quick_entry_run, with_services(services, [](AppServices const& s, CommandCall& call) -> Reply {
        // Read before anything changes: a refused action leaves the palette as it is.
        auto const action = QV_TRY(call.arg_read_by("action", decode_quick_entry_action));
        hand_over_quick_entry_action(call.app(), s, action);
        return Json(nullptr);
    }));
    dispatcher.set_handler(CommandId::quick_entry_open_app, with_services(services, [](AppServices const& s, CommandCall& call) -> Reply {
        open_app_from_quick_entry(call.app(), s);
        return Json(nullptr);
    }));
    dispatcher.set_handler(CommandId::quick_entry_raise, [](CommandCall& call) -> Reply {
        raise_main_window(call.app(), call.window_label());
        return Json(nullptr);
    });
    // No platform here hands actions over outside the palette, so nothing
    // ever waits to be taken.
    dispatcher.set_handler(CommandId::quick_action_take_pending, [](CommandCall&) -> Reply { return Json(nullptr); });
}

} // namespace quorval
