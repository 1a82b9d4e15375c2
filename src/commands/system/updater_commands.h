// The updater commands: check the update server for a newer release, fetch
// its installer ahead of time with progress events, keep it in a cache folder
// across runs, and install it, after which the program starts again. The
// front end decides when to check; nothing here checks by itself.
#pragma once

#include "base/error.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorval {

class AreaSetup;
struct PendingUpdate;

namespace shell {
class Shell;
}

inline constexpr std::string_view kUpdaterProgressEvent = "updater://progress";
inline constexpr std::string_view kNoPendingUpdate = "no pending update - call updater_check first";

/// The installer cache, "updates" in the shell's cache folder; not created
/// here. Fails when the cache folder cannot be resolved or "updates" is a
/// symbolic link.
[[nodiscard]] Result<std::filesystem::path> updater_cache_dir(shell::Shell& app);

/// Deletes every file of the cache except `keep` and `keep` + ".partial";
/// folders stay. Nothing happens when the cache cannot be listed.
void prune_installer_cache(shell::Shell& app, std::optional<std::string> const& keep);

/// Binds updater_check, updater_download, updater_install,
/// updater_clear_cache and update_server_default_url.
void register_updater_commands(AreaSetup& setup, std::shared_ptr<PendingUpdate> pending);

} // namespace quorval
