// The application and window commands (platform facts, memory use, Mica,
// native appearance, the custom maximize button, further windows, quitting)
// and the window services behind them: the appearance of native menus and
// the caption hit-test window.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/app_dirs.h"
#include "services/platform_facts.h"
#include "windows/mica.h"

namespace quorval {

class AreaSetup;

namespace shell {
class Shell;
}

void register_app_window_commands(AreaSetup& setup);

/// The Windows build from which native menus follow a chosen appearance.
inline constexpr std::uint32_t kMenuAppearanceFirstBuild = 18362;

/// The appearance native menus and the shell follow.
enum class NativeAppearance : std::uint8_t { FollowSystem, Dark, Light };

/// Sets the preferred appearance of native menus through the theme library and
/// refreshes their themes; does nothing before build 18362 or without the
/// library. Runs on the event-loop thread.
void set_menu_appearance_mode(PlatformFacts& facts, NativeAppearance appearance);

/// Places the hit-test child that gives the custom maximize button of window
/// `label` the system's snap layout menu over `rect`, creating it when
/// missing; no rectangle, or an empty one, hides it. Runs on the event-loop thread.
void create_maximize_hit_window(PlatformFacts& facts, std::string const& label, std::optional<CaptionRect> rect);
/// Hands create_maximize_hit_window to the event-loop thread.
void place_maximize_hit_window(shell::Shell& app, std::shared_ptr<PlatformFacts> facts, std::string const& label,
    std::optional<CaptionRect> rect);

/// The working sets of `root` and all its descendants, summed; nullopt when
/// `root` is not in the snapshot.
std::optional<std::uint64_t> process_tree_memory(std::vector<ProcessEntry> const& snapshot, std::uint32_t root);

} // namespace quorval
