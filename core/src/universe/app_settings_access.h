// The few facts of the application settings that other areas read.
#pragma once

#include <optional>
#include <string>

namespace quorval {

/// The root of the universe opened last, from the application settings;
/// nullopt when none is recorded or the settings cannot be read.
std::optional<std::string> read_last_root();

} // namespace quorval
