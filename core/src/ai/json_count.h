// Token counts, indexes and context lengths as model servers write them: a
// non-negative JSON integer. A fraction, a negative number or a string is no
// count at all, never a rounded or parsed one.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorval::ai {

/// The value as a count. JSON read from text keeps a non-negative integer
/// unsigned; a value built in code may hold one as signed.
template <class JsonValue>
[[nodiscard]] std::optional<std::uint64_t> json_count(JsonValue const& value)
{
    if (value.is_number_unsigned())
        return value.template get<std::uint64_t>();
    if (value.is_number_integer() && value.template get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.template get<std::int64_t>());
    return std::nullopt;
}

/// The member `key` of an object as a count; nullopt also when `object` is
/// no object or has no such member.
template <class JsonValue>
[[nodiscard]] std::optional<std::uint64_t> json_count_at(JsonValue const& object, std::string_view key)
{
    if (!object.is_object())
        return std::nullopt;
    auto const it = object.find(key);
    if (it == object.end())
        return std::nullopt;
    return json_count(*it);
}

} // namespace quorval::ai
