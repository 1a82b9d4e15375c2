// The window that application-level events (menu actions, Open Recent,
// zoom intents, widget routes) go to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorval {

namespace shell {
class Shell;
}

/// The label of the quick-entry palette, which is never a target.
inline constexpr std::string_view kQuickEntryLabel = "quick-entry";

/// The focused application window, else the last focused one while it
/// exists, else "main" while it exists, else none.
std::optional<std::string> target_window_label(shell::Shell& app);

} // namespace quorval
