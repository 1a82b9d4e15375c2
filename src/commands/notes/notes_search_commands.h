// The notes search command: the universe's Markdown notes by words.
#pragma once

namespace quorval {

class AreaSetup;

void register_notes_search_commands(AreaSetup& setup);

} // namespace quorval
