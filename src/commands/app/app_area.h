// The application, window and settings commands, bound in one place.
#pragma once

namespace quorval {

class Dispatcher;
struct AppServices;

void register_app_area(Dispatcher& dispatcher, AppServices const& services);

} // namespace quorval
