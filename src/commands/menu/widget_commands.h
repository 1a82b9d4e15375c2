// The widget commands: a page takes the route a widget link parked for it,
// and publishes widget snapshots and library indexes, which this platform
// only checks for size.
#pragma once

#include <cstddef>

namespace quorval {

class AreaSetup;

inline constexpr std::size_t kWidgetSnapshotLimit = 65536;
inline constexpr std::size_t kLibraryIndexLimit = 4194304;

void register_widget_commands(AreaSetup& setup);

} // namespace quorval
