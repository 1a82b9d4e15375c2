#include "commands/discovery/searches.h"

#include "areas/area_setup.h"

namespace quorval {

void register_search_commands(AreaSetup&)
{
}

} // namespace quorval
