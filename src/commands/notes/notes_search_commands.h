// The notes search command: the universe's Markdown notes by words.
#pragma once

namespace quorval {

class Dispatcher;
struct AppServices;

void register_notes_search_commands(Dispatcher& dispatcher, AppServices const& services);

} // namespace quorval
