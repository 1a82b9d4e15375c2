// Every built command area, bound to the dispatcher in one place.
#pragma once

#include <functional>
#include <memory>

#include "universe/path_scope.h"

namespace quorval {

class AreaSetup;
class Dispatcher;
struct AppServices;
struct WidgetRouteInbox;

/// What the rows' path scopes are checked against in a program working with
/// `services`: the universes its lock table holds, the user's environment.
[[nodiscard]] universe::PathScopeContext path_scope_context(AppServices const& services);

/// The inbox of widget links, timed by the services' clock, keeping a link's
/// path only when it lies inside a universe the lock table holds (links
/// followed).
[[nodiscard]] std::shared_ptr<WidgetRouteInbox> make_widget_route_inbox(AppServices const& services);

/// Registers every command area of areas/areas.def with `dispatcher`,
/// working with `services` (make_app_services(runtime) in the program). The
/// areas keep their state and what they start in the answer, which must live
/// as long as the dispatcher's bodies can run; its stop_all() ends what the
/// areas started.
/// `before` runs first: where a test puts its fakes in the areas' slots.
[[nodiscard]] std::shared_ptr<AreaSetup> register_all_commands(Dispatcher& dispatcher, AppServices const& services,
    std::function<void(AreaSetup&)> const& before = {});

} // namespace quorval
