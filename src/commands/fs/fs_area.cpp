/*
 * Shares one FileWatches between the file and watch commands, so that writes made by the first are
 * known to the second.
 */
#include "areas/area_list.h"
#include "areas/area_setup.h"

#include "commands/fs/fs.h"
#include "commands/fs/fs_watch.h"

namespace quorval {

void register_fs_area(AreaSetup& setup)
{
    auto watches = setup.state<FileWatches>();
    register_fs_commands(setup, watches);
    register_fs_watch_commands(setup, watches, setup.state<DroppedFileStaging>());
    setup.own("file watches", [watches] { watches->unwatch_all(); });
}

} // namespace quorval
