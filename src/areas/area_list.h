// The entry point of every command area listed in areas/areas.def. Each area
// defines its own in its folder; start-up calls them all, in the list's order.
#pragma once

namespace quorval {

class AreaSetup;

#define QV_AREA_ENTRY(area) void register_##area##_area(AreaSetup& setup);
#include "areas/areas.def"
#undef QV_AREA_ENTRY

} // namespace quorval
