#include "commands/fs/fs_area.h"

#include "commands/fs/fs.h"
#include "commands/fs/fs_watch.h"

namespace quorval {

void register_fs_area(Dispatcher& dispatcher, AppServices const& services)
{
    register_fs_commands(dispatcher, services);
    register_fs_watch_commands(dispatcher, services);
}

} // namespace quorval
