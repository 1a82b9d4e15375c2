// Reading a whole small file (a state file, a sidecar, a lock record).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/atomic_file.h"

namespace quorval::files {

/// Everything left to read from the open descriptor `fd`, which stays open;
/// the errno of a failed read (interrupted reads are resumed).
[[nodiscard]] std::expected<std::string, int> read_all(int fd);

/// The whole content of `path`. nullopt when there is no such file; an error
/// when something is there but cannot be read (a folder in its place among them)
/// or is not a regular file (a named pipe, a device), which open_regular_file refuses.
[[nodiscard]] IoResult<std::optional<std::string>> read_file(std::filesystem::path const& path);

} // namespace quorval::files
