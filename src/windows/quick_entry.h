// The quick-entry window: a small always-on-top window for quick capture.
#pragma once

#include "base/error.h"

namespace quorval {

namespace rt {
class Runtime;
}
namespace shell {
class Shell;
}

/// Grants the quick-entry page its event capability, then builds its hidden
/// window; failures are logged, never returned.
void setup_quick_entry_window(shell::Shell& app);
[[nodiscard]] Result<void> build_quick_entry_window(shell::Shell& app);

/// Tells the quick-entry page it is being dismissed and hides the window
/// 600 ms later, unless it was shown again in between.
void dismiss_quick_entry(shell::Shell& app, rt::Runtime& runtime);

} // namespace quorval
