// The one-time set-up that runs when the shell is ready: menu, background
// services, deep links, tray, and the windows.
#pragma once

#include "base/error.h"

namespace quorval {

class AreaSetup;
namespace shell {
class Shell;
}

/// Whether start-up fills caches ahead of use, such as the parsed built-in
/// citation styles. The program does, so the first style list finds them
/// ready; quorval-cli does not: it answers a few requests and ends, and would
/// spend its short life and its exit on work no request asked for.
enum class WarmCaches : bool { No, Yes };

/// Runs once, on the event-loop thread, before any window exists. An error
/// stops the program.
[[nodiscard]] Result<void> app_setup(shell::Shell& app, AreaSetup const& areas, WarmCaches warm = WarmCaches::Yes);

} // namespace quorval
