#include "areas/area_list.h"
#include "areas/area_setup.h"

#include "commands/web/share_commands.h"
#include "commands/web/webview_commands.h"

namespace quorval {

void register_web_area(AreaSetup& setup)
{
    register_share_commands(setup);
    register_webview_commands(setup);
}

} // namespace quorval
