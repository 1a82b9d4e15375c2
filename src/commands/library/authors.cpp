#include "commands/library/authors.h"

#include "dispatch/dispatcher.h"
#include "services/app_services.h"

namespace quorval {

void register_author_commands(Dispatcher&, AppServices const&)
{
}

} // namespace quorval
