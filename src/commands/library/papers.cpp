#include "commands/library/papers.h"

#include "dispatch/dispatcher.h"
#include "services/app_services.h"

namespace quorval {

void register_paper_commands(Dispatcher&, AppServices const&)
{
}

} // namespace quorval
