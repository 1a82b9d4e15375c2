/*
 * Decodes UTF-8 one code point at a time and decides from each what to keep, count or refuse.
 * Dictation filtering chains the routines: annotations are removed, the rest is reduced to plain
 * words, and those are counted against the no-speech value. The cleaned forms serve only that
 * decision; the accepted text is the caller's own, trimmed.
 */
#include "voice/transcript_text.h"

#include "base/text.h"
#include "base/utf8.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstddef>

namespace quorval::voice {

namespace {

// ASCII skips the temporary string. Other characters go through a string because one may
// lower-case to several code points; each is mapped without its neighbours.
void transcript_append_lower(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += text::ascii_lower(static_cast<char>(c));
        return;
    }
    std::string one;
    append_utf8(one, c);
    out += text::unicode_lower(one);
}

// Relies on the form normalize_words gives, single spaces and none at the ends: "a b c" has two
// spaces, so three words.
std::size_t transcript_word_count(std::string_view normalized)
{
    if (normalized.empty())
        return 0;
    return static_cast<std::size_t>(std::count(normalized.begin(), normalized.end(), ' ')) + 1;
}

// The C0 range, DEL and the C1 range.
bool transcript_is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

} // namespace

bool is_transcript_letter_or_digit(char32_t c)
{
    if (c < 0x80)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    auto const code = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(code, UCHAR_ALPHABETIC))
        return true;
    auto const type = u_charType(code);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string clean_transcript(std::string_view text)
{
    std::string kept;
    kept.reserve(text.size());
    // Depths, so nesting works: "a (b (c) d) e" becomes "a e". Each kind is tracked on its own,
    // and text is kept only when none is open.
    std::size_t parens = 0;
    std::size_t brackets = 0;
    bool starred = false;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t const start = i;
        char32_t const c = next_code_point(text, i);
        switch (c) {
        case U'(':
            ++parens;
            continue;
        case U')':
            // A stray closer at depth 0 must not wrap the unsigned count, which would drop all
            // that follows.
            parens -= parens > 0 ? 1 : 0;
            continue;
        case U'[':
            ++brackets;
            continue;
        case U']':
            brackets -= brackets > 0 ? 1 : 0;
            continue;
        case U'*':
            starred = !starred;
            continue;
        case U'\u266A':
        case U'\u266B':
            continue;
        default:
            break;
        }
        if (parens != 0 || brackets != 0 || starred)
            continue;
        if (c == U'\uFFFD')
            append_utf8(kept, c); // An invalid byte run becomes one replacement character.
        else
            kept.append(text.substr(start, i - start));
    }
    return collapse_unicode_white_space(kept);
}

std::string normalize_words(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    // A break is only remembered and written before the next letter or digit, so no space leads,
    // trails or doubles: "Don't -- stop!" gives "dont stop".
    bool gap = false;
    for (std::size_t i = 0; i < text.size();) {
        char32_t const c = next_code_point(text, i);
        if (is_transcript_apostrophe(c))
            continue;
        if (!is_transcript_letter_or_digit(c)) {
            gap = true;
            continue;
        }
        if (gap && !out.empty())
            out += ' ';
        gap = false;
        transcript_append_lower(out, c);
    }
    return out;
}

bool looks_like_no_speech(std::string_view text, float no_speech)
{
    // Compared as a 32-bit float, so a value of exactly 0.6 is not above it.
    if (!(no_speech > 0.6F))
        return false;
    return transcript_word_count(normalize_words(text)) < 4;
}

std::optional<std::string> filter_dictation_text(std::string_view text, float no_speech)
{
    auto const cleaned = clean_transcript(text);
    if (normalize_words(cleaned).empty() || looks_like_no_speech(cleaned, no_speech))
        return std::nullopt;
    // Returns the original text, since `cleaned` was only for the test.
    return std::string(trim_unicode_white_space(text));
}

float mean_no_speech(std::span<RecognizedSegment const> segments)
{
    float weighted = 0.0F;
    float weights = 0.0F;
    for (auto const& segment : segments) {
        if (!segment.text)
            continue;
        std::size_t characters = 0;
        // Counts code points, not bytes, so accented text does not weigh more.
        for (std::size_t i = 0; i < segment.text->size(); ++characters)
            (void)next_code_point(*segment.text, i);
        auto const weight = static_cast<float>(std::max<std::size_t>(characters, 1));
        weighted += segment.no_speech * weight;
        weights += weight;
    }
    // Values 0.2 over three characters and 0.8 over one give 1.4 / 4 = 0.35.
    return weights > 0.0F ? weighted / weights : 1.0F;
}

Result<void> check_recognition_language(std::string_view language)
{
    // Checks decoded characters, since C1 controls take two bytes in UTF-8.
    for (std::size_t i = 0; i < language.size();) {
        if (transcript_is_control(next_code_point(language, i)))
            return std::unexpected("The recognition language can't contain control characters.");
    }
    return {};
}

Result<void> check_vocabulary(std::string_view vocabulary)
{
    for (std::size_t i = 0; i < vocabulary.size();) {
        char32_t const c = next_code_point(vocabulary, i);
        // Tabs and line breaks are control characters too, so white space is exempted explicitly.
        if (transcript_is_control(c) && !is_unicode_white_space(c))
            return std::unexpected("The vocabulary can't contain control characters.");
    }
    return {};
}

} // namespace quorval::voice
