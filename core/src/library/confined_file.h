// Files named from outside but kept inside one folder: an attachment's path in
// its paper folder, an image a note embeds inside an open universe. The walk
// from the folder never follows a link, so a link swapped in after a check
// makes the open fail instead of leading somewhere else.
#pragma once

#include "base/error.h"
#include "base/unique_fd.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quorval::library {

/// `file` relative to `folder` when it lies inside it (not the folder
/// itself), compared component by component after removing "." and ".."
/// lexically; nothing otherwise. Both must be absolute, or both relative.
[[nodiscard]] std::optional<std::filesystem::path> path_inside(std::filesystem::path const& file,
    std::filesystem::path const& folder);

/// Opens the regular file at `relative` (no "..", no root, no NUL byte)
/// below `folder` for reading, walking every component without following a
/// link; `folder` itself may be a link. The error is the system's text
/// ("Too many levels of symbolic links (os error 40)" for a link on the way).
[[nodiscard]] Result<files::UniqueFd> open_confined_file(std::filesystem::path const& folder,
    std::filesystem::path const& relative);

/// Deletes the entry at `relative` below `folder`, walked as above; a link
/// there is removed itself, never what it points to, and a folder is refused.
[[nodiscard]] Result<void> remove_confined_file(std::filesystem::path const& folder,
    std::filesystem::path const& relative);

/// Reads a whole open file; fails with "file is larger than N bytes" when it
/// holds more than `max_bytes`.
[[nodiscard]] Result<std::string> read_open_file(files::UniqueFd const& file, std::uint64_t max_bytes);

} // namespace quorval::library
