// The duplicate finder's command.
#pragma once

namespace quorval {

class Dispatcher;
struct AppServices;

/// Registered by register_author_commands, with the rest of the author view's commands.
void register_duplicate_commands(Dispatcher& dispatcher, AppServices const& services);

} // namespace quorval
