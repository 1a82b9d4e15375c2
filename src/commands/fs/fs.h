// The front end's file commands: read and write files, test, create, rename
// and trash them, list folders. The commands that read or change an existing
// file refuse the user's credential stores (SSH and GnuPG keys, cloud and
// container credentials, password stores, browser login databases).
#pragma once

#include "base/env.h"
#include "base/error.h"

#include <filesystem>
#include <string_view>

namespace quorval {

class Dispatcher;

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
/// holds a NUL byte or is too long for the system is refused the same way.
[[nodiscard]] Result<std::filesystem::path> guard_protected_path(std::filesystem::path const& path,
    FollowFinalLink follow, GuardedUse use, EnvLookup const& env);

/// Installs fs_read_text, fs_write_text, fs_read_binary, fs_write_binary,
/// fs_exists, fs_create_file, fs_create_dir, fs_ensure_dir, fs_rename,
/// fs_trash, fs_list_dir and fs_list_dir_tree.
void register_fs_commands(Dispatcher& dispatcher);

/// The listing half of register_fs_commands (fs_list_dir, fs_list_dir_tree).
void register_fs_tree_commands(Dispatcher& dispatcher);

} // namespace quorval
