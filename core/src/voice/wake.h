// Wake phrases: whether a transcript begins with one of a session's phrases
// (tolerant of misspellings, of a phrase split in two words, of a plural
// ending and of a greeting or two before it), and the check of phrases the
// front end sends.
#pragma once

#include "base/error.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorval::voice {

/// The phrase a session listens for when the front end names none: the
/// product's name in lower case. Only this phrase also matches the built-in
/// misheard spellings of the name.
inline constexpr std::string_view kDefaultWakePhrase = "quorval";

/// 1 − Levenshtein distance / length of the longer text, over Unicode
/// characters, in 32-bit float; 1 when both are empty.
[[nodiscard]] float word_similarity(std::string_view a, std::string_view b);

/// What the transcript says after the first phrase that matches its start
/// (or after one or two greetings such as "hey"), without the punctuation
/// that follows the phrase and trailing white space; possibly empty.
/// Nothing when no phrase matches.
[[nodiscard]] std::optional<std::string> match_wake_phrase(std::string_view transcript,
    std::span<std::string const> phrases);

/// Refuses a phrase list holding NUL or any other control character, which
/// could not reach whisper.cpp's prompt intact.
[[nodiscard]] Result<void> check_wake_phrases(std::span<std::string const> phrases);

} // namespace quorval::voice
