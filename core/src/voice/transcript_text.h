// The text routines every consumer of recognised speech applies to
// whisper.cpp's output: removing its sound annotations, the comparable
// lower-case word form, the short-text no-speech test, dictation's
// transcript filter and the no-speech value of a result's segments, and the
// checks of the recognition settings the front end sends. All are pure
// functions over UTF-8 text; bytes that are not UTF-8 are read as U+FFFD
// and none of them fails.
#pragma once

#include "base/error.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorval::voice {

/// A letter or digit of a transcript: the Unicode Alphabetic property, or
/// the general category Nd, Nl or No.
[[nodiscard]] bool is_transcript_letter_or_digit(char32_t c);

/// Whether `c` is an apostrophe that joins the parts of a word ("don't"):
/// U+0027 or U+2019.
[[nodiscard]] constexpr bool is_transcript_apostrophe(char32_t c) { return c == U'\'' || c == U'\u2019'; }

/// The text without whisper.cpp's annotations: everything inside
/// parentheses, brackets or between asterisks is dropped with them, as are
/// the music signs U+266A and U+266B, and the white space left is collapsed
/// to single spaces. A stray closing bracket is dropped; an unclosed opening
/// one (or an odd asterisk) drops the rest of the text.
[[nodiscard]] std::string clean_transcript(std::string_view text);

/// Letters and digits lower-cased (full Unicode mapping), apostrophes
/// dropped without a gap, anything else a word break; the words joined by
/// single spaces. Empty when the text has no letter or digit.
[[nodiscard]] std::string normalize_words(std::string_view text);

/// True when `no_speech` is above 0.6 and the text has fewer than four
/// words. NaN gives false.
[[nodiscard]] bool looks_like_no_speech(std::string_view text, float no_speech);

/// Dictation's decision on a transcript: nothing when its cleaned form has
/// no words or looks like no speech; otherwise the transcript as whisper.cpp
/// gave it (annotations included), trimmed of white space.
[[nodiscard]] std::optional<std::string> filter_dictation_text(std::string_view text, float no_speech);

/// One segment of a recognition result. whisper.cpp can hand back a segment
/// without any text at all (null), which is told apart from an empty one.
struct RecognizedSegment {
    std::optional<std::string> text;
    float no_speech = 0.0F;
};

/// The no-speech value of a result: the segments' probabilities weighted by
/// the number of characters of their text, at least 1 (so an empty text
/// weighs 1); a segment without text is left out. 1.0 when nothing counted.
[[nodiscard]] float mean_no_speech(std::span<RecognizedSegment const> segments);

/// Refuses a recognition language that whisper.cpp could not be handed as
/// a C string: one holding NUL or another control character.
[[nodiscard]] Result<void> check_recognition_language(std::string_view language);

/// Refuses a vocabulary holding NUL or a control character other than the
/// white-space ones (tab, line breaks), which a pasted word list may hold.
[[nodiscard]] Result<void> check_vocabulary(std::string_view vocabulary);

} // namespace quorval::voice
