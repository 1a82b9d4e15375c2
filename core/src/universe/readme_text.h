// Text rules the README index shares between its scan and its rendering:
// Unicode white space, Unicode lower case and the name order of the index.
#pragma once

#include <compare>
#include <string>
#include <string_view>

namespace quorval::universe {

[[nodiscard]] std::string_view trim_white_space_end(std::string_view text);

/// The last word of `text`, empty when it is blank.
[[nodiscard]] std::string_view last_word(std::string_view text);

/// Orders by the lower-case forms of both names, byte by byte; equal forms
/// fall back to the bytes of the names themselves, so distinct names never tie.
[[nodiscard]] std::strong_ordering compare_names_ci(std::string_view a, std::string_view b);

/// `text` with every ill-formed UTF-8 subsequence replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view text);

} // namespace quorval::universe
