#include "commands/openreview/openreview_area.h"

namespace quorval {

void register_openreview_area(Dispatcher& dispatcher, AppServices const& services)
{
    register_openreview_account_commands(dispatcher, services);
    register_openreview_import_commands(dispatcher, services);
    register_openreview_signin_commands(dispatcher, services);
}

} // namespace quorval
