/*
 * Turns recognised speech into clean text and judges whether anything was really said. Text passes
 * through clean_transcript, which strips annotations; the judging functions then compare the key
 * made by normalize_words, so case and punctuation never decide a match. The word counts depend on
 * that key having single spaces and none at its ends. The vocabulary prompt and the
 * control-character checks work on raw settings text instead. Nothing is remembered between calls.
 */
#include "voice/transcript_text.h"

#include "base/text.h"
#include "base/utf8.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <set>
#include <vector>

namespace quorval {

namespace {

// Splits at runs of Unicode white space, drops empty pieces and joins the
// rest with one space; bytes that are not UTF-8 count as text.
std::string transcript_collapse_white_space(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    // White space only sets this flag; the space is written in front of the next kept character.
    // Leading and trailing runs therefore leave nothing: "  a   b " gives "a b".
    bool gap = false;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t const start = i;
        char32_t const c = next_code_point(text, i);
        if (is_unicode_white_space(c)) {
            gap = true;
            continue;
        }
        if (gap && !out.empty())
            out += ' ';
        gap = false;
        out.append(text.substr(start, i - start));
    }
    return out;
}

// Beyond ASCII the lowering works on a string, because one character may become several. Each
// character is lowered without sight of its neighbours.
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

// Valid only for normalize_words output: "a b c" has two spaces, so three words. Raw text with
// doubled spaces would be overcounted.
std::size_t transcript_word_count(std::string_view normalized)
{
    if (normalized.empty())
        return 0;
    return static_cast<std::size_t>(std::count(normalized.begin(), normalized.end(), ' ')) + 1;
}

// The views point into the caller's string, which must outlive the result.
std::vector<std::string_view> transcript_split_words(std::string_view normalized)
{
    std::vector<std::string_view> words;
    while (!normalized.empty()) {
        auto const space = normalized.find(' ');
        words.push_back(normalized.substr(0, space));
        // Leaving here is essential: npos + 1 wraps to 0, so remove_prefix would remove nothing
        // and the loop would never end.
        if (space == std::string_view::npos)
            break;
        normalized.remove_prefix(space + 1);
    }
    return words;
}

// Whole-key phrases that whisper.cpp produces on silence, music and noise
// (the endings of the videos it learnt from): dropped whatever the audio.
constexpr std::array<std::string_view, 10> kTranscriptHardFillers {
    "you",
    "subscribe",
    "please subscribe",
    "like and subscribe",
    "thanks for watching",
    "thank you for watching",
    "thanks for listening",
    "thank you for listening",
    "the end",
    "subtitles by the amara org community",
};

// Short courtesies a person may really say: kept only with clear speech behind them.
constexpr std::array<std::string_view, 12> kTranscriptSoftFillers {
    "thank you",
    "thank you so much",
    "thank you very much",
    "thanks",
    "bye",
    "bye bye",
    "okay",
    "so",
    "oh",
    "um",
    "uh",
    "hmm",
};

// Covers both control ranges and DEL. Tab and line breaks are included, so a caller that accepts
// them has to exempt them itself.
bool transcript_is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

constexpr std::size_t kVocabularyPromptBytes = 600;

} // namespace

bool is_transcript_letter_or_digit(char32_t c)
{
    if (c < 0x80)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // The alphabetic property also takes in combining vowel signs, which a test for letter
    // categories would treat as word breaks. Numbers are added by category, so "½" counts too.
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
    // Depths rather than flags, so nested brackets work: "(a (b) c) d" keeps only "d". An opening
    // bracket that is never closed hides the rest of the text.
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
            // A stray closing bracket is ignored. Without the guard the unsigned depth would wrap
            // and everything after it would be dropped.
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
        // Only the note signs go; words between them stay.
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
    // A removed annotation leaves the spaces from both its sides: "so [noise] then" has two in a
    // row until this joins them.
    return transcript_collapse_white_space(kept);
}

std::string normalize_words(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    bool gap = false;
    for (std::size_t i = 0; i < text.size();) {
        char32_t const c = next_code_point(text, i);
        // An apostrophe vanishes without setting the gap, so the word around it stays whole. Other
        // marks separate words: "Bye-bye!" becomes "bye bye", the form used in the filler tables.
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
    // Four words or more are believed however high the value is: at 0.7, three words count as no
    // speech and four do not.
    return transcript_word_count(normalize_words(text)) < 4;
}

std::string drop_repeated_sentences(std::string_view cleaned)
{
    std::string out;
    std::set<std::string, std::less<>> seen;
    auto const keep_or_drop = [&](std::string_view piece) {
        auto key = normalize_words(piece);
        if (transcript_word_count(key) >= 3) {
            if (seen.contains(key))
                return;
            seen.insert(std::move(key));
        }
        out.append(piece);
    };
    std::size_t start = 0;
    for (std::size_t i = 0; i < cleaned.size(); ++i) {
        char const c = cleaned[i];
        if (c == '.' || c == '!' || c == '?') {
            // The piece takes its end mark along, and the space after it belongs to the next
            // piece. A dropped sentence thus takes its leading space with it, and kept pieces join
            // up unchanged.
            keep_or_drop(cleaned.substr(start, i + 1 - start));
            start = i + 1;
        }
    }
    if (start < cleaned.size())
        keep_or_drop(cleaned.substr(start));
    return std::string(trim_unicode_white_space(out));
}

bool is_filler_utterance(std::string_view text, UtteranceEvidence const& evidence)
{
    auto const key = normalize_words(text);
    if (key.empty())
        return true;
    if (std::ranges::find(kTranscriptHardFillers, std::string_view(key)) != kTranscriptHardFillers.end())
        return true;
    if (std::ranges::find(kTranscriptSoftFillers, std::string_view(key)) != kTranscriptSoftFillers.end()) {
        // All three must hold: 300 ms voiced at a probability of 0.5 is still filler. A phrase
        // that passes cannot fail the final test, which needs a no-speech value above 0.6.
        bool const clearly_spoken
            = evidence.voiced_ms >= 250 && evidence.mean_speech_prob >= 0.6F && evidence.no_speech < 0.3F;
        if (!clearly_spoken)
            return true;
    }
    return looks_like_no_speech(text, evidence.no_speech);
}

bool is_repetitive_partial(std::string_view cleaned)
{
    auto const key = normalize_words(cleaned);
    auto const words = transcript_split_words(key);
    // A short phrase said over and over never counts as repetitive, whatever its share of distinct
    // words.
    if (words.size() < 16)
        return false;
    // With 16 words, 5 distinct ones are repetitive (560 > 500) and 6 are not (560 > 600 fails).
    std::set<std::string_view> const distinct(words.begin(), words.end());
    // 0.35 × words > distinct, in whole numbers so no rounding decides it.
    return words.size() * 35 > distinct.size() * 100;
}

std::optional<std::string> build_vocabulary_prompt(std::string_view vocabulary)
{
    auto const trimmed = trim_unicode_white_space(vocabulary);
    if (trimmed.empty())
        return std::nullopt;
    if (trimmed.size() <= kVocabularyPromptBytes)
        return std::string(trimmed);
    // Keeps the end of the vocabulary. The cut then only moves forward, off the continuation bytes
    // of a split character, so the result stays within the limit.
    std::size_t cut = trimmed.size() - kVocabularyPromptBytes;
    while (cut < trimmed.size() && (static_cast<unsigned char>(trimmed[cut]) & 0xC0) == 0x80)
        ++cut;
    if (cut == trimmed.size()) // Bytes that are not UTF-8 to the end: no boundary to find.
        cut = trimmed.size() - kVocabularyPromptBytes;
    auto const tail = trimmed.substr(cut);
    // Start at a whole word: skip up to the first white space and the run
    // of white space after it. A tail without white space is one long word.
    std::optional<std::size_t> word_start;
    // A tail of "lo  world" gives "world". The first word is skipped even when the cut happened to
    // fall exactly at its start. The text was trimmed, so a word always follows the white space.
    for (std::size_t i = 0; i < tail.size() && !word_start;) {
        if (!is_unicode_white_space(next_code_point(tail, i)))
            continue;
        std::size_t after = i;
        for (std::size_t next = after; next < tail.size() && is_unicode_white_space(next_code_point(tail, next));)
            after = next;
        word_start = after;
    }
    return std::string(word_start ? tail.substr(*word_start) : tail);
}

std::optional<std::string> filter_dictation_text(std::string_view text, float no_speech)
{
    // The cleaned copy only decides; the text handed back is the original, trimmed.
    auto const cleaned = clean_transcript(text);
    if (normalize_words(cleaned).empty() || looks_like_no_speech(cleaned, no_speech))
        return std::nullopt;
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
        for (std::size_t i = 0; i < segment.text->size(); ++characters)
            (void)next_code_point(*segment.text, i);
        // Weighting by characters lets long segments dominate: 0.1 over 30 characters and 0.9 over
        // 10 average to 0.3. An empty text still weighs 1.
        auto const weight = static_cast<float>(std::max<std::size_t>(characters, 1));
        weighted += segment.no_speech * weight;
        weights += weight;
    }
    // Without a segment that has text, the answer is full doubt, not 0.
    return weights > 0.0F ? weighted / weights : 1.0F;
}

Result<void> check_recognition_language(std::string_view language)
{
    // Tabs and line breaks are refused too; an empty language passes.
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
        // Tabs and line breaks are white space as well as controls, so a vocabulary may span
        // several lines.
        if (transcript_is_control(c) && !is_unicode_white_space(c))
            return std::unexpected("The vocabulary can't contain control characters.");
    }
    return {};
}

} // namespace quorval
