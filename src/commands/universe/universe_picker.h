// The front end's commands about universe folders: the folder picker and its
// bookmarks, which this platform does without, and the universe statistics.
#pragma once

namespace quorval {

class Dispatcher;
struct AppServices;

/// Installs `universe_pick_folder`, `universe_resolve_bookmark` and
/// `universe_stats_get`; the statistics walk handles at most the services'
/// `stats_entry_limit` entries.
void register_universe_picker_commands(Dispatcher& dispatcher, AppServices const& services);

} // namespace quorval
