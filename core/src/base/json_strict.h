// The program's one JSON text reader. It accepts exactly the JSON grammar and
// words each fault in a fixed sentence with the line and column where it was
// seen ("expected value at line 1 column 1", "trailing characters at line 3
// column 2"): those sentences reach users and logs unchanged, so they must
// not depend on a library's version. State files, command payloads and texts
// the front end hands over (preferences) are all read through it.
#pragma once

#include "base/error.h"
#include "base/json.h"

#include <string_view>

namespace quorval::json {

/// What happens when one object holds the same key twice.
enum class DuplicateKeys : bool {
    /// Every occurrence stays in the tree, in document order, so that reading
    /// a record from it can report "duplicate field `x`" for a known key while
    /// maps and free values take the last occurrence. A tree read this way is
    /// meant for `decode` (base/json_record.h), which handles both.
    Keep,
    /// The last value wins, at the place of the first occurrence: a plain JSON
    /// value, safe to keep, compare and write back as it is.
    LastWins,
};

/// Reads one JSON value that the text must hold entirely: space, tab, line
/// feed and carriage return may surround it, anything else after it fails
/// with "trailing characters". A byte-order mark is not whitespace (it fails
/// with "expected value at line 1 column 1"); an empty text fails with "EOF
/// while parsing a value at line 1 column 0". Integers that fit 64 bits stay
/// integers (unsigned when not negative); numbers written with a fraction or
/// an exponent, "-0" and integers beyond 64 bits are floating point. Strings
/// must be valid UTF-8. Nesting is limited to 127 levels. Columns count bytes
/// from 1; a fault at the very end of a line or text can be in column 0.
[[nodiscard]] Result<Json> parse_strict(std::string_view text, DuplicateKeys duplicates = DuplicateKeys::Keep);

} // namespace quorval::json
