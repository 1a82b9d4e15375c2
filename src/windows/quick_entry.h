// The quick-entry palette: a small frameless window near the bottom of the
// screen that hands a search, a question or an import to an application
// window.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace quorval {

namespace shell {
class Shell;
}
struct AppServices;

/// Grants the quick-entry page its event capability, then builds its hidden
/// window; failures are logged, never returned.
void setup_quick_entry_window(shell::Shell& app);
[[nodiscard]] Result<void> build_quick_entry_window(shell::Shell& app);

/// The application window quick entry hands over to: one whose universe is
/// open, the target window first, then "main".
[[nodiscard]] std::optional<std::string> quick_entry_target(shell::Shell& app);

void toggle_quick_entry(shell::Shell& app, AppServices const& services);
/// Tells the page it is being dismissed and hides the window 600 ms later,
/// unless it was shown again in between.
void dismiss_quick_entry(shell::Shell& app, AppServices const& services);
/// Hides the window at once.
void hide_quick_entry(shell::Shell& app, AppServices const& services);
/// Shows, unminimizes and focuses the window `label`; failures are ignored.
void raise_main_window(shell::Shell& app, std::string const& label);

} // namespace quorval
