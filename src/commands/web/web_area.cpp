#include "areas/area_list.h"
#include "areas/area_setup.h"

#include "commands/web/account_sign_in.h"
#include "commands/web/http_fetch.h"
#include "commands/web/org_share.h"
#include "commands/web/share_commands.h"
#include "commands/web/web_share.h"
#include "commands/web/webview_commands.h"

namespace quorval {

// Each register_* below binds its own commands; the web shares, the
// organisation shares, the account sign-in and the generic fetch reach the
// area's clients through its WebClients slot.
void register_web_area(AreaSetup& setup)
{
    register_http_fetch_commands(setup);
    register_account_sign_in_commands(setup);
    register_org_share_commands(setup);
    register_share_commands(setup);
    register_web_share_commands(setup);
    register_webview_commands(setup);
}

} // namespace quorval
