#include "commands/library/index_build.h"

#include "dispatch/dispatcher.h"
#include "services/app_services.h"

namespace quorval {

void register_index_build_commands(Dispatcher&, AppServices const&)
{
}

} // namespace quorval
