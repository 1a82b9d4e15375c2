// The one JSON value type of the program. Headers that only pass values
// around include this file; code that builds or inspects values includes
// <nlohmann/json.hpp> in its .cpp.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace quorval {

/// Objects keep their keys in insertion order, so records written in declared
/// key order come out that way; writers can still sort keys where a file needs it.
using Json = nlohmann::ordered_json;

} // namespace quorval
