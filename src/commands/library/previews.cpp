#include "commands/library/previews.h"

#include "dispatch/dispatcher.h"
#include "services/app_services.h"

namespace quorval {

void register_preview_commands(Dispatcher&, AppServices const&)
{
}

} // namespace quorval
