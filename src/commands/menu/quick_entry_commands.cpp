#include "commands/menu/quick_entry_commands.h"

#include "dispatch/dispatcher.h"
#include "services/app_services.h"

namespace quorval {

void register_quick_entry_commands(Dispatcher&, AppServices const&) { }

} // namespace quorval
