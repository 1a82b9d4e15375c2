#include "areas/area_list.h"
#include "areas/area_setup.h"

#include "commands/fs/fs.h"
#include "commands/fs/fs_watch.h"

namespace quorval {

void register_fs_area(AreaSetup& setup)
{
    auto& dispatcher = setup.dispatcher();
    auto const& services = setup.services();
    register_fs_commands(dispatcher, services);
    register_fs_watch_commands(dispatcher, services);
}

} // namespace quorval
