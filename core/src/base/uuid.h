// Random (version 4) UUIDs in their usual text form, for ids that must not
// collide across processes and machines.
#pragma once

#include <array>
#include <optional>
#include <string>

namespace quorval {

/// A fresh UUID from the system's random source, as 36 lower-case characters
/// ("0f8e…-…"); nothing when the random source cannot be read.
[[nodiscard]] std::optional<std::string> random_uuid_v4();

/// The text of a version 4 UUID made from `bytes` (version and variant bits set).
[[nodiscard]] std::string uuid_v4_text(std::array<unsigned char, 16> bytes);

} // namespace quorval
