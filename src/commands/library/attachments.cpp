#include "commands/library/attachments.h"

#include "dispatch/dispatcher.h"
#include "services/app_services.h"

namespace quorval {

void register_attachment_commands(Dispatcher&, AppServices const&)
{
}

} // namespace quorval
