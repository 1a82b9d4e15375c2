#include "commands/discovery/feeds.h"

#include "areas/area_setup.h"

namespace quorval {

void register_feed_commands(AreaSetup&)
{
}

} // namespace quorval
