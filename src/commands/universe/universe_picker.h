// The front end's commands about universe folders: the folder picker and its
// bookmarks, which this platform does without, and the universe statistics.
#pragma once

#include "universe/stats.h"

#include <cstdint>

namespace quorval {

class AreaSetup;

/// Installs `universe_pick_folder`, `universe_resolve_bookmark` and
/// `universe_stats_get`; the statistics walk handles at most `entry_limit`
/// entries (tests lower it).
void register_universe_picker_commands(AreaSetup& setup, std::uint64_t entry_limit = universe::kStatsEntryLimit);

} // namespace quorval
