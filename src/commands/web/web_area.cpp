#include "areas/area_list.h"
#include "areas/area_setup.h"

#include "commands/web/share_commands.h"

namespace quorval {

void register_web_area(AreaSetup& setup)
{
    register_share_commands(setup);
}

} // namespace quorval
