// Reading and writing the shell's JSON state files (window state, stores):
// shared by the .cpp files of this folder only.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace quorval::shell::desktop {

struct LoadedObject {
    Json object;          // An empty object when the file is missing or unreadable as JSON.
    bool corrupt = false; // The file exists but does not hold a JSON object.
    std::string problem;  // Why it counts as corrupt.
};

/// Reads a file that should hold one JSON object. A missing file is an empty
/// object; a file that cannot be read fails; a file holding anything but an
/// object is reported as corrupt, with an empty object.
[[nodiscard]] Result<LoadedObject> read_json_object(std::filesystem::path const& file);

/// Renames `file` to "<name>.corrupt-<ms since 1970>" (with "-<n>" added
/// when that name is taken), so it survives the next write. Returns the new path.
[[nodiscard]] Result<std::filesystem::path> set_aside_corrupt(std::filesystem::path const& file, std::chrono::system_clock::time_point now);

/// Writes `value` as two-space pretty JSON, creating the folder first.
[[nodiscard]] Result<void> write_pretty_json(std::filesystem::path const& file, Json const& value);

} // namespace quorval::shell::desktop
