// The commands the quick-entry page calls.
#pragma once

namespace quorval {

class Dispatcher;
struct AppServices;

void register_quick_entry_commands(Dispatcher& dispatcher, AppServices const& services);

} // namespace quorval
