// UTF-8 encoding and validation shared by the JSON readers and writers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorval {

/// Length of the valid UTF-8 sequence that starts at `i`, or 0 when the bytes
/// there do not start one. `bad_length` then receives how many bytes form the
/// maximal invalid subpart, which lossy conversion replaces by one U+FFFD (the
/// rule the Unicode standard recommends).
std::size_t utf8_sequence_length(std::string_view s, std::size_t i, std::size_t& bad_length);

/// The code point of the valid sequence of `length` bytes at `i`, the length
/// `utf8_sequence_length` gave.
char32_t decode_utf8_sequence(std::string_view s, std::size_t i, std::size_t length);

/// Whether the whole text is well-formed UTF-8 (no surrogates, no overlongs).
bool is_valid_utf8(std::string_view s);

/// The code point that starts at `i`, advancing `i` past it. Bytes that do
/// not form one give U+FFFD and are passed over as one maximal invalid subpart.
char32_t next_code_point(std::string_view s, std::size_t& i);

/// The first `count` characters of `s` (all of it when it has fewer), cut at
/// a character boundary as next_code_point steps: a run of bytes that forms
/// no character counts as one.
[[nodiscard]] std::string_view first_code_points(std::string_view s, std::size_t count);

/// Whether `c` has the Unicode White_Space property (tab to carriage return,
/// space, NEL, no-break space, the typographic spaces, line and paragraph
/// separators, ideographic space).
bool is_unicode_white_space(char32_t c);

/// `text` without White_Space characters at either end. Bytes that are not
/// UTF-8 count as text, not as space.
std::string_view trim_unicode_white_space(std::string_view text);

/// The words of `text`: the non-empty pieces between runs of White_Space, in
/// order. Bytes that are not UTF-8 count as part of a word.
[[nodiscard]] std::vector<std::string_view> split_unicode_white_space(std::string_view text);

/// The words of `text` (see split_unicode_white_space) joined by single
/// spaces; a blank text gives an empty one.
[[nodiscard]] std::string collapse_unicode_white_space(std::string_view text);

/// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t cp);

/// `bytes` as UTF-8 text, each maximal invalid subpart replaced by U+FFFD: a
/// program's output, a file name.
std::string utf8_lossy(std::string_view bytes);

/// Appends UTF-16 code units as UTF-8; a surrogate without its partner
/// becomes U+FFFD.
void append_utf16_as_utf8(std::string& out, std::span<std::uint16_t const> units);

} // namespace quorval
