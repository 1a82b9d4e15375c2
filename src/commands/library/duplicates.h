// The duplicate finder's command.
#pragma once

namespace quorval {

class AreaSetup;

/// Registered by register_author_commands, with the rest of the author view's commands.
void register_duplicate_commands(AreaSetup& setup);

} // namespace quorval
