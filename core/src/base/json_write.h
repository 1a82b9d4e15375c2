// JSON text as the program writes it: the pretty layout of state files, the
// compact form of command answers and events, and the shortest text of a
// floating-point number. Every writer of the program goes through here so
// files and answers come out byte for byte the same wherever they are made.
#pragma once

#include "base/json.h"

#include <string>
#include <string_view>

namespace quorval::json {

/// Order of the members of every object, at every depth.
enum class KeyOrder : bool {
    Declared, ///< As the value holds them (insertion order).
    Sorted,   ///< Ascending byte order of the UTF-8 keys.
};

// A binary value (nlohmann's byte arrays) has no JSON text: the writers throw
// std::invalid_argument for one rather than write something else.

/// Two-space indent, `"key": value`, one member or element per line, `[]` and
/// `{}` for empty containers, no line break after the last bracket.
[[nodiscard]] std::string to_pretty(Json const& value, KeyOrder order = KeyOrder::Declared);

/// No spaces and no line breaks at all.
[[nodiscard]] std::string to_compact(Json const& value, KeyOrder order = KeyOrder::Declared);

/// A copy whose objects, at every depth, hold their members in ascending byte
/// order of their keys (a key held twice once, with its last value). For files
/// whose top level keeps its declared order while the free values inside it
/// are written sorted: sort those values, then write with KeyOrder::Declared.
[[nodiscard]] Json with_sorted_keys(Json const& value);

/// The shortest decimal text that reads back as the same double: "1.0",
/// "0.1", "1e21", "1.5e-7", "-0.0". A whole number keeps ".0"; exponent form
/// is used from 1e16 up and below 1e-5. NaN and the infinities, which JSON
/// cannot hold, give "null".
[[nodiscard]] std::string float_text(double value);

/// A JSON string literal with its quotes. Only the quotation mark, the
/// backslash and control characters are escaped (`\b \f \n \r \t`, others as
/// `\u00xx`); other characters stay UTF-8. Bytes that are not valid UTF-8 are
/// replaced by U+FFFD, one per maximal invalid sequence.
[[nodiscard]] std::string string_literal(std::string_view text);

} // namespace quorval::json
