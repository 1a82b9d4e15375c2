// Random (version 4) UUIDs in their usual text form, for ids that must not
// collide across processes and machines.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace quorval {

/// A fresh UUID from the system's random source, as 36 lower-case characters
/// ("0f8e…-…"); nothing when the random source cannot be read.
[[nodiscard]] std::optional<std::string> random_uuid_v4();

/// The text of a version 4 UUID made from `bytes` (version and variant bits set).
[[nodiscard]] std::string uuid_v4_text(std::array<unsigned char, 16> bytes);

/// The URL namespace of name-based UUIDs, 6ba7b811-9dad-11d1-80b4-00c04fd430c8.
inline constexpr std::array<unsigned char, 16> kUuidUrlNamespace = { 0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1,
    0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8 };

/// The name-based (version 5, SHA-1) UUID of `name` in `name_space`: the same
/// name always gives the same id.
[[nodiscard]] std::string uuid_v5(std::array<unsigned char, 16> const& name_space, std::string_view name);

} // namespace quorval
