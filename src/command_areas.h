// Every built command area, bound to the dispatcher in one place.
#pragma once

namespace quorval {

class Dispatcher;
struct CommandServices;

/// Installs the bodies of every built command area, working with `services`
/// (CommandServices::process() in the program).
void register_all_commands(Dispatcher& dispatcher, CommandServices const& services);

} // namespace quorval
