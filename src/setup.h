// The one-time set-up that runs when the shell is ready: menu, background
// services, deep links, tray, and the windows.
#pragma once

#include "base/error.h"

namespace quorval {

class AreaSetup;
namespace shell {
class Shell;
}

/// Runs once, on the event-loop thread, before any window exists. An error
/// stops the program.
[[nodiscard]] Result<void> app_setup(shell::Shell& app, AreaSetup const& areas);

} // namespace quorval
