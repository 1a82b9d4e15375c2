// The Mica backdrop of application windows: the marker file that asks for it
// and the decision, taken once per process, whether windows get it.
#pragma once

#include "base/error.h"
#include "platform/app_dirs.h"

#include <cstdint>
#include <filesystem>

namespace quorval {

class PlatformFacts;

/// The Windows build from which the Mica backdrop exists.
inline constexpr std::uint32_t kMicaFirstBuild = 22000;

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
/// changed preference shows from the next start on. Start-up asks before the
/// first window is built.
bool mica_active_flag(PlatformFacts const& facts, platform::AppDirs const& dirs = platform::AppDirs::current());
/// The decision made so far; false while nobody has asked.
bool mica_decided_active();
/// Forgets the decision, as a new process would start without it. Tests only.
void forget_mica_decision_for_testing();

MicaState mica_state_bits(PlatformFacts const& facts, platform::AppDirs const& dirs = platform::AppDirs::current());

/// Writes the marker (content "1", creating its folder) or removes it, then
/// answers the state. Errors: "no config directory", or the system's reason
/// for a folder or file that cannot be written or removed.
[[nodiscard]] Result<MicaState> apply_mica_setting(bool enabled, PlatformFacts const& facts,
    platform::AppDirs const& dirs = platform::AppDirs::current());

} // namespace quorval
