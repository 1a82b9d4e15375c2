// The tray icon and its menu.
#pragma once

#include "base/error.h"

namespace quorval {

namespace shell {
class Shell;
}

/// Registers TrayState, builds the tray menu and creates the tray icon.
[[nodiscard]] Result<void> build_tray(shell::Shell& app);

} // namespace quorval
