#include "commands/zotero/zotero_area.h"

#include "areas/area_list.h"
#include "areas/area_setup.h"

namespace quorval {

void register_zotero_area(AreaSetup& setup)
{
    register_zotero_commands(setup);
    register_zotero_push_commands(setup);
}

} // namespace quorval
