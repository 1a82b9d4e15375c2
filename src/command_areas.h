// Every built command area, bound to the dispatcher in one place.
#pragma once

namespace quorval {

class Dispatcher;
struct AppServices;

/// Installs the bodies of every built command area, working with `services`
/// (make_app_services(runtime) in the program).
void register_all_commands(Dispatcher& dispatcher, AppServices const& services);

} // namespace quorval
