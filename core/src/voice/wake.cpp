/*
 * Finds a wake phrase at the start of a transcript and returns what was said after it. The
 * transcript is cut into normalised words that remember their byte offsets; one or two of them,
 * joined, are compared with each phrase by edit distance over code points. The offset of the last
 * matched word leads back into the original transcript, so the returned text keeps its case and
 * punctuation. Matching does not run the control character check, which is a separate call.
 */
#include "voice/wake.h"

#include "base/utf8.h"
#include "voice/transcript_text.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

namespace quorval::voice {

namespace {

// Greetings that may come before the phrase ("hey quorval", "ok hi quorval").
constexpr std::array<std::string_view, 9> kWakeFillerWords { "a", "hi", "ok", "oh", "hey", "hay", "hei", "okay",
    "hello" };

// How the recogniser tends to hear the product's name: seven-letter
// near-misses, and its last five letters when the start is swallowed.
constexpr std::array<std::string_view, 10> kWakeNameSpellings { "quorval", "quorvel", "quarval", "kuorval",
    "quorvol", "qworval", "quorbal", "corvall", "quarvel", "orval" };

// At the start of a transcript a seven-letter phrase may have one wrong letter (1 − 1/7 ≈ 0.857)
// but not two (0.714). After a greeting the lower bar also lets a six-letter phrase have one
// (0.833) and an eight-letter phrase two (0.75).
constexpr float kWakeStartThreshold = 0.85F;
constexpr float kWakeAfterFillerThreshold = 0.75F;
constexpr float kWakeSpellingThreshold = 0.85F;
constexpr float kWakeSpellingScore = 0.95F;

struct WakeWord {
    std::string text; ///< Lower case, apostrophes left out.
    std::size_t end = 0; ///< Byte offset just after its last letter or digit.
};

// An apostrophe neither ends a word nor joins its text, so "Quorval's" becomes "quorvals".
std::vector<WakeWord> wake_transcript_words(std::string_view transcript)
{
    std::vector<WakeWord> words;
    WakeWord current;
    for (std::size_t i = 0; i < transcript.size();) {
        char32_t const c = next_code_point(transcript, i);
        if (is_transcript_apostrophe(c))
            continue;
        if (is_transcript_letter_or_digit(c)) {
            std::string one;
            append_utf8(one, c);
            current.text += normalize_words(one);
            current.end = i;
            continue;
        }
        if (!current.text.empty())
            words.push_back(std::move(current));
        current = WakeWord {};
    }
    if (!current.text.empty())
        words.push_back(std::move(current));
    return words;
}

std::u32string wake_code_points(std::string_view text)
{
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();)
        out += next_code_point(text, i);
    return out;
}

// Scales the edit distance by the longer length: "quorvil" against "quorval" has distance 1 and
// gives 1 − 1/7 ≈ 0.857. The early return for two empty texts also keeps the division at the end
// from being by zero.
float wake_similarity(std::u32string const& a, std::u32string const& b)
{
    if (a.empty() && b.empty())
        return 1.0F;
    // Two rows of the distance table, the shorter text across.
    auto const& across = a.size() <= b.size() ? a : b;
    auto const& down = a.size() <= b.size() ? b : a;
    std::vector<std::size_t> previous(across.size() + 1);
    std::vector<std::size_t> row(across.size() + 1);
    for (std::size_t j = 0; j <= across.size(); ++j)
        previous[j] = j;
    for (std::size_t i = 1; i <= down.size(); ++i) {
        row[0] = i;
        for (std::size_t j = 1; j <= across.size(); ++j) {
            std::size_t const substitute = previous[j - 1] + (down[i - 1] == across[j - 1] ? 0 : 1);
            row[j] = std::min({ previous[j] + 1, row[j - 1] + 1, substitute });
        }
        std::swap(previous, row);
    }
    auto const distance = static_cast<float>(previous[across.size()]);
    return 1.0F - distance / static_cast<float>(down.size());
}

// The similarity can be no higher than the length difference allows; a
// pair that cannot reach `threshold` is not worth the distance table (a
// transcript's word can be very long).
bool wake_may_reach(std::u32string const& a, std::u32string const& b, float threshold)
{
    // "orval" against "quorval" differs by 2 in 7 letters, at best 0.714, and is turned away even
    // at 0.75.
    auto const longer = std::max(a.size(), b.size());
    if (longer == 0)
        return true;
    auto const gap = static_cast<float>(longer - std::min(a.size(), b.size()));
    return 1.0F - gap / static_cast<float>(longer) >= threshold;
}

} // namespace

float word_similarity(std::string_view a, std::string_view b)
{
    return wake_similarity(wake_code_points(a), wake_code_points(b));
}

// Takes the first match that passes, not the best one: earlier starts come first, then the phrases
// in their given order, then one word before two.
std::optional<std::string> match_wake_phrase(std::string_view transcript, std::span<std::string const> phrases)
{
    auto const words = wake_transcript_words(transcript);
    std::vector<std::u32string> candidates;
    std::vector<bool> is_name;
    for (auto const& phrase : phrases) {
        auto joined = normalize_words(phrase);
        // Phrases lose their spaces as the heard words do when joined, so a phrase of two words
        // can match two words or one.
        std::erase(joined, ' ');
        if (joined.empty())
            continue;
        is_name.push_back(joined == kDefaultWakePhrase);
        candidates.push_back(wake_code_points(joined));
    }
    std::vector<std::u32string> spellings;
    for (auto const spelling : kWakeNameSpellings)
        spellings.push_back(wake_code_points(spelling));

    for (std::size_t start = 0; start < 3 && start < words.size(); ++start) {
        // Earlier words were checked in earlier rounds, so looking at the last one is enough: "hey
        // ok quorval" reaches start 2, "please quorval" stops at start 1.
        if (start > 0 && std::ranges::find(kWakeFillerWords, words[start - 1].text) == kWakeFillerWords.end())
            return std::nullopt;
        float const threshold = start == 0 ? kWakeStartThreshold : kWakeAfterFillerThreshold;
        for (std::size_t c = 0; c < candidates.size(); ++c) {
            for (std::size_t k = 1; k <= 2 && start + k <= words.size(); ++k) {
                std::string joined;
                for (std::size_t w = start; w < start + k; ++w)
                    joined += words[w].text;
                // A plural or possessive ending ("quorvals").
                if (joined.size() >= 5 && joined.ends_with('s'))
                    joined.pop_back();
                auto const heard = wake_code_points(joined);
                float score = wake_may_reach(heard, candidates[c], threshold)
                    ? wake_similarity(heard, candidates[c])
                    : 0.0F;
                // "corval" is two edits from "quorval" (0.714) but one from "corvall" (0.857), so
                // it scores 0.95 here.
                if (is_name[c]) {
                    for (auto const& spelling : spellings) {
                        if (wake_may_reach(heard, spelling, kWakeSpellingThreshold)
                            && wake_similarity(heard, spelling) >= kWakeSpellingThreshold)
                            score = std::max(score, kWakeSpellingScore);
                    }
                }
                if (score < threshold)
                    continue;
                auto rest = transcript.substr(words[start + k - 1].end);
                std::size_t skip = 0;
                while (skip < rest.size()) {
                    // Decoding moves a copy, so that skip stays in front of the first letter or
                    // digit when the loop breaks: "Quorval, what's up?" leaves "what's up?".
                    std::size_t next = skip;
                    if (is_transcript_letter_or_digit(next_code_point(rest, next)))
                        break;
                    skip = next;
                }
                rest.remove_prefix(skip);
                // It now starts with a letter or digit: only its end has white space to lose.
                return std::string(trim_unicode_white_space(rest));
            }
        }
    }
    return std::nullopt;
}

Result<void> check_wake_phrases(std::span<std::string const> phrases)
{
    for (auto const& phrase : phrases) {
        for (std::size_t i = 0; i < phrase.size();) {
            char32_t const c = next_code_point(phrase, i);
            // Compares whole code points: U+0080 to U+009F take two bytes in UTF-8, and a test of
            // single bytes would also hit parts of ordinary letters. Tabs and line breaks are
            // refused too.
            if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
                return std::unexpected("A wake phrase can't contain control characters.");
        }
    }
    return {};
}

} // namespace quorval::voice
