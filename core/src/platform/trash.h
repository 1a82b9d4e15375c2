// Moving files and folders to the desktop's trash, as the freedesktop.org
// trash specification lays it out: the home trash ($XDG_DATA_HOME/Trash) for
// items on its device, otherwise the trash at the top of the item's mount
// ($topdir/.Trash/$uid when the administrator made a sticky .Trash there,
// else $topdir/.Trash-$uid). Each trashed item gets a .trashinfo record with
// its original path and the deletion time, so file managers can restore it.
#pragma once

#include "base/error.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quorval::platform {

struct TrashOptions {
    /// The XDG data folder that holds the home trash; unset: only the
    /// trashes at the top of mounts serve.
    std::optional<std::filesystem::path> data_home;
    /// The deletion time written to the record (in local time).
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };

    /// The data folder of this process's environment and the system clock.
    static TrashOptions current();
};

/// Moves `path` (a link is moved itself, never followed) to the trash. A
/// missing path is success. An item that cannot be moved stays where it is,
/// never deleted, and the error reads "could not move <path> to the trash:
/// <reason>". A relative path is taken from the current folder. Blocking.
[[nodiscard]] Result<void> move_to_trash(std::filesystem::path const& path);
[[nodiscard]] Result<void> move_to_trash(std::filesystem::path const& path, TrashOptions const& options);

/// The same for the entry `name` of the folder open as `folder_fd`, whose
/// absolute path is `path`: for callers that checked the folder and must move
/// the very entry they checked even if a path component is swapped meanwhile.
[[nodiscard]] Result<void> move_to_trash_at(int folder_fd, std::string const& name, std::filesystem::path const& path,
    TrashOptions const& options);

/// The Path value of a .trashinfo record: bytes outside A-Z a-z 0-9 - . _ ~ /
/// written as %XX.
[[nodiscard]] std::string trash_info_escape(std::string_view path);

} // namespace quorval::platform
