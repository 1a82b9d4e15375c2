// The commands the quick-entry page calls.
#pragma once

namespace quorval {

class AreaSetup;

void register_quick_entry_commands(AreaSetup& setup);

} // namespace quorval
