// The per-user folders of the program. Linux stands in for the Windows known
// folders with the XDG base directories: local application data is
// $XDG_DATA_HOME, roaming application data $XDG_CONFIG_HOME, the cache
// $XDG_CACHE_HOME and temporary files $TMPDIR. Nothing here creates a folder.
#pragma once

#include "base/env.h"
#include "base/error.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorval::platform {

using quorval::EnvLookup;

/// The identifier that names the shell's own per-user folders.
inline constexpr std::string_view kShellIdentifier = "com.orvantis";

/// The process environment, except that an unset, empty or relative HOME
/// comes from the user database: the user's folders are theirs even without HOME.
[[nodiscard]] EnvLookup user_environment();

/// The home folder of the account running the program, from the user
/// database whatever HOME says; nullopt when the database has none.
[[nodiscard]] std::optional<std::string> account_home();

/// The base folders. Tests build one directly or through from_env with a fake
/// environment, so they never see the real home folder.
struct AppDirs {
    std::optional<std::filesystem::path> local_data; // Unset: cannot be resolved.
    std::optional<std::filesystem::path> roaming_data;
    std::optional<std::filesystem::path> cache;
    std::filesystem::path temp = "/tmp";

    /// XDG variables that are empty or relative are ignored, as the XDG base
    /// directory rules say, and the defaults under HOME apply (~/.local/share,
    /// ~/.config, ~/.cache); without an absolute HOME those stay unresolved.
    /// TMPDIR counts when absolute, else /tmp.
    static AppDirs from_env(EnvLookup const& env);

    /// From this process's environment; a missing HOME falls back to the home
    /// folder in the user database.
    static AppDirs current();

    /// The program's own folder, "orvantis" under local application data, or
    /// under roaming application data or the temporary folder when that is unresolved.
    std::filesystem::path program_dir() const;

    /// The log folder, "logs" in program_dir().
    std::filesystem::path log_dir() const;

    /// The shell's folders named after its identifier: data and local data in
    /// local application data, configuration in roaming application data.
    /// They fail when the base folder is unresolved.
    [[nodiscard]] Result<std::filesystem::path> shell_data_dir(std::string_view identifier) const;
    [[nodiscard]] Result<std::filesystem::path> shell_config_dir(std::string_view identifier) const;
    [[nodiscard]] Result<std::filesystem::path> shell_local_data_dir(std::string_view identifier) const;
};

/// The program's log folder for this process's user: "logs" in the program's
/// own folder of AppDirs::current(). Nothing is created.
[[nodiscard]] std::filesystem::path log_dir_path();

} // namespace quorval::platform
