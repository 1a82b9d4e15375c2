// Building JSON answers and records from C++ values.
//
// This header pulls in <nlohmann/json.hpp>: include it from .cpp files only.
#pragma once

#include "base/json.h"

#include <nlohmann/json.hpp>

#include <optional>

namespace quorval::json {

/// The value, or null when it is absent: how every answer and record writes
/// an optional field whose key is always present.
template <class T>
[[nodiscard]] Json value_or_null(std::optional<T> const& value)
{
    return value ? Json(*value) : Json(nullptr);
}

} // namespace quorval::json
