// String members of JSON objects as the providers read them: present and a
// string, or nothing; never a converted number or a default.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace quorval::ai {

/// The member `key` of `object` when it is a string; null when `object` is
/// no object, has no such member, or holds another kind of value there.
template <class JsonValue>
[[nodiscard]] std::string const* string_member(JsonValue const& object, std::string_view key)
{
    if (!object.is_object())
        return nullptr;
    auto const found = object.find(key);
    if (found == object.end() || !found->is_string())
        return nullptr;
    return found->template get_ptr<std::string const*>();
}

/// string_member, and null also for an empty string.
template <class JsonValue>
[[nodiscard]] std::string const* nonempty_string_member(JsonValue const& object, std::string_view key)
{
    auto const* text = string_member(object, key);
    return text != nullptr && !text->empty() ? text : nullptr;
}

} // namespace quorval::ai
