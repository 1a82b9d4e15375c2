// The guard of the file commands: where a path from outside leads, and whether
// it reaches the user's credential stores (SSH and GnuPG keys, cloud and
// container credentials, password stores, browser login databases), which no
// command reads, writes, moves or trashes.
#pragma once

#include "base/env.h"
#include "base/error.h"

#include <filesystem>
#include <string_view>

namespace quorval::platform {

inline constexpr std::string_view kProtectedLocationRefusal = "access denied: path is a protected credential location";

enum class FollowFinalLink : bool { No, Yes };

/// Where `path` leads, as an absolute path without "." or "..": links in the
/// existing part are resolved (the final component's only with
/// FollowFinalLink::Yes); below the first missing component the rest is taken
/// lexically, as if the missing folders were plain folders. A relative path
/// starts at the current folder. Never fails: a component that cannot be
/// examined counts as missing.
[[nodiscard]] std::filesystem::path resolve_path(std::filesystem::path const& path, FollowFinalLink follow);

/// What a guarded command does with its path: reads or writes the file, or
/// moves (renames, trashes) the entry with everything below it.
enum class GuardedUse : bool { Open, Move };

/// The path the command must operate on (resolve_path with `follow`), or
/// kProtectedLocationRefusal when the path, followed to its end or not, lies
/// in a credential location of the home folder that `env` names (HOME,
/// XDG_CONFIG_HOME, XDG_DATA_HOME) or of the account's own home folder; for
/// GuardedUse::Move also when the entry holds such a location ("~",
/// "~/.config"). Names compare component by component after full Unicode
/// lower-casing, so "~/.SSH" is refused and "~/.sshkeys" is not. A path that
/// holds a NUL byte or is too long for the system is refused first, with the
/// reason check_path_text (base/path_text.h) gives.
[[nodiscard]] Result<std::filesystem::path> guard_protected_path(std::filesystem::path const& path,
    FollowFinalLink follow, GuardedUse use, EnvLookup const& env);

} // namespace quorval::platform
