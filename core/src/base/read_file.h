// Reading a whole small file (a state file, a sidecar, a lock record).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/atomic_file.h"

namespace quorval::files {

/// The whole content of `path`. nullopt when there is no such file; an error
/// when something is there but cannot be read (a folder in its place among them).
[[nodiscard]] IoResult<std::optional<std::string>> read_file(std::filesystem::path const& path);

} // namespace quorval::files
