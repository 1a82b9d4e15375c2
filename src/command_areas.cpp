/*
 * Ties the command areas and the widget inbox to one set of services; the dispatcher and the inbox
 * check paths against contexts built by the same function, so both follow the same lock table.
 */
#include "command_areas.h"

#include "areas/area_list.h"
#include "areas/area_setup.h"
#include "dispatch/dispatcher.h"
#include "platform/app_dirs.h"
#include "services/app_services.h"
#include "universe/lock_table.h"
#include "widgets/widget_routes.h"

namespace quorval {

universe::PathScopeContext path_scope_context(AppServices const& services)
{
    // The table is asked at each check, so later changes to it count, while the environment is
    // read once here. Without a table no root is open.
    return universe::PathScopeContext {
        .is_open_root = [table = services.lock_table](std::string_view root) { return table && table->contains(root); },
        .env = platform::user_environment(),
    };
}

std::shared_ptr<WidgetRouteInbox> make_widget_route_inbox(AppServices const& services)
{
    auto inbox = std::make_shared<WidgetRouteInbox>();
    inbox->clock = services.clock;
    inbox->path_allowed = [scopes = path_scope_context(services)](std::string_view path) {
        return universe::check_path_scope("path", path, universe::PathScope::InOpenUniverse, scopes).has_value();
    };
    return inbox;
}

std::shared_ptr<AreaSetup> register_all_commands(Dispatcher& dispatcher, AppServices const& services,
    std::function<void(AreaSetup&)> const& before)
{
    dispatcher.set_path_scope_context(path_scope_context(services));
    // The setup holds its own copy of the services, so it does not depend on the caller's object
    // staying alive.
    auto setup = std::make_shared<AreaSetup>(dispatcher, std::make_shared<AppServices const>(services));
    if (before)
        before(*setup);
// An entry naming ai expands to register_ai_area(*setup).
#define QV_AREA_ENTRY(area) register_##area##_area(*setup);
#include "areas/areas.def"
#undef QV_AREA_ENTRY
    return setup;
}

} // namespace quorval
