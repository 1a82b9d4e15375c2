// The front end's commands over the application settings: the universe opened
// last and the recent ones, a folder bookmark per universe root, the front
// end's preferences, and whether a folder holds a universe's workspace state.
#pragma once

namespace quorval {

class AreaSetup;

void register_app_settings_commands(AreaSetup& setup);

} // namespace quorval
