// The application, window and settings commands, bound in one place.
#pragma once

namespace quorval {

class Dispatcher;
struct CommandServices;

void register_app_area(Dispatcher& dispatcher, CommandServices const& services);

} // namespace quorval
