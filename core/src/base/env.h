// Reading environment variables through a function, so tests can hand code a
// fake environment instead of the process's.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quorval {

/// Reads one environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

/// Looks variables up in the environment of this process.
EnvLookup process_environment();

/// An environment holding exactly these variables.
EnvLookup fixed_environment(std::map<std::string, std::string> variables);

} // namespace quorval
