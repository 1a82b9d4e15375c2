#include "areas/area_list.h"
#include "areas/area_setup.h"

#include "commands/fs/fs.h"
#include "commands/fs/fs_watch.h"

namespace quorval {

void register_fs_area(AreaSetup& setup)
{
    auto& dispatcher = setup.dispatcher();
    auto watches = setup.state<FileWatches>();
    register_fs_commands(dispatcher, watches);
    register_fs_watch_commands(dispatcher, watches, setup.state<DroppedFileStaging>());
    setup.own("file watches", [watches] { watches->unwatch_all(); });
}

} // namespace quorval
