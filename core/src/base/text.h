// Small text helpers used everywhere: ASCII and full Unicode lower-casing,
// case-blind comparison of ASCII text and trimming of ASCII white space.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorval::text {

[[nodiscard]] constexpr char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

/// Lower-cases the ASCII letters; every other byte stays.
[[nodiscard]] std::string ascii_lower(std::string_view text);

/// Whether the two texts are equal once their ASCII letters are lower-cased.
[[nodiscard]] bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

/// Whether two secrets are equal, taking the same time whatever their
/// contents (only their lengths show), so a caller guessing a bearer token
/// learns nothing from how long a refusal takes.
[[nodiscard]] bool constant_time_equal(std::string_view a, std::string_view b);

/// Full Unicode lower-casing (language-neutral) of UTF-8 text; invalid
/// sequences become U+FFFD first. "Straße" stays, "İ" becomes "i̇", the Kelvin
/// sign becomes "k". ASCII text takes a fast path with the same result.
[[nodiscard]] std::string unicode_lower(std::string_view text);

/// The text without the ASCII white space (space, tab, line feed, carriage
/// return, form feed, vertical tab) at either end.
[[nodiscard]] std::string_view trim_ascii_space(std::string_view text);

/// A whole decimal number with an optional leading "+" or "-" and nothing
/// else; nullopt for anything else or a value outside [min, max].
[[nodiscard]] std::optional<std::int64_t> parse_signed_decimal(std::string_view text, std::int64_t min,
    std::int64_t max);

} // namespace quorval::text
