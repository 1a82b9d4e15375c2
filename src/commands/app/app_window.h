// The application and window commands (platform facts, memory use, Mica,
// native appearance, the custom maximize button, further windows, quitting)
// and the window services they share with the window code: the Mica
// decision and marker, the appearance of native menus and the caption
// hit-test window.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/app_dirs.h"
#include "platform_facts.h"

namespace quorval {

class Dispatcher;

namespace shell {
class Shell;
}

void register_app_window_commands(Dispatcher& dispatcher);

/// The Windows build from which the Mica backdrop exists.
inline constexpr std::uint32_t kMicaFirstBuild = 22000;
/// The Windows build from which native menus follow a chosen appearance.
inline constexpr std::uint32_t kMenuAppearanceFirstBuild = 18362;

struct MicaState {
    bool supported = false; ///< The Windows build has Mica.
    bool enabled = false;   ///< The marker file exists.
    bool active = false;    ///< The process-wide decision, see mica_active_flag().

    friend bool operator==(MicaState const&, MicaState const&) = default;
};

/// The Mica marker, "windows-mica" in the shell's configuration folder;
/// fails with "no config directory" when that folder cannot be resolved.
[[nodiscard]] Result<std::filesystem::path> mica_marker_path(platform::AppDirs const& dirs);

/// Whether windows get the Mica backdrop in this process: decided the first
/// time it is asked (a Mica build and the marker present), then fixed, so a
/// changed preference shows from the next start on.
bool mica_active_flag(platform::AppDirs const& dirs = platform::AppDirs::current());
/// Forgets the decision, as a new process would start without it. Tests only.
void forget_mica_decision_for_testing();

MicaState mica_state_bits(platform::AppDirs const& dirs = platform::AppDirs::current());

/// Writes the marker (content "1", creating its folder) or removes it, then
/// answers the state. Errors: "no config directory", or the system's reason
/// for a folder or file that cannot be written or removed.
[[nodiscard]] Result<MicaState> apply_mica_setting(bool enabled,
    platform::AppDirs const& dirs = platform::AppDirs::current());

/// The appearance native menus and the shell follow.
enum class NativeAppearance : std::uint8_t { FollowSystem, Dark, Light };

/// Sets the preferred appearance of native menus through the theme library and
/// refreshes their themes; does nothing before build 18362 or without the
/// library. Runs on the event-loop thread.
void set_menu_appearance_mode(NativeAppearance appearance);

/// Places the hit-test child that gives the custom maximize button of window
/// `label` the system's snap layout menu over `rect`, creating it when
/// missing; no rectangle, or an empty one, hides it. Runs on the event-loop thread.
void create_maximize_hit_window(std::string const& label, std::optional<CaptionRect> rect);
/// Hands create_maximize_hit_window to the event-loop thread.
void place_maximize_hit_window(shell::Shell& app, std::string const& label, std::optional<CaptionRect> rect);

/// The working sets of `root` and all its descendants, summed; nullopt when
/// `root` is not in the snapshot.
std::optional<std::uint64_t> process_tree_memory(std::vector<ProcessEntry> const& snapshot, std::uint32_t root);

} // namespace quorval
