/*
 * Turns voice-file bytes into floats, shouted words into lower case, phoneme text into model ids,
 * samples into reply bytes and a JSON value into the synthesis arguments. The public functions
 * don't call one another and share only compile-time constants and tables, so no state passes
 * between calls and no order is needed. Text is walked with next_code_point, which moves the index
 * past the character it returns.
 */
#include "voice/kokoro.h"

#include "base/json_record.h"
#include "base/utf8.h"

#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <bit>
#include <optional>

// The engine's routines on bytes and text alone, apart from the model and
// the converter, so that the fuzz target builds them without the rest.
namespace quorval {

namespace {

constexpr std::size_t kKokoroVoiceRowBytes = kKokoroStyleSize * 4;
constexpr std::size_t kKokoroShoutedLetters = 5;

// The phoneme symbols the model has ids for.
struct KokoroVocabularyEntry {
    char32_t symbol;
    std::int64_t id;
};

// Holds the symbols kokoro_rewrite_phonemes produces (A, I, O, W, Y, U+02A4, U+02A7); without an
// entry they would be silently skipped. The size must match the list: too few entries still
// compile, leaving zero-filled ones that map U+0000 to id 0.
constexpr std::array<KokoroVocabularyEntry, 112> kKokoroVocabulary { {
    { U';', 1 }, { U':', 2 }, { U',', 3 }, { U'.', 4 }, { U'!', 5 }, { U'?', 6 }, { U'\u2014', 9 },
    { U'\u2026', 10 }, { U'"', 11 }, { U'\u201C', 14 }, { U'\u201D', 15 }, { U' ', 16 }, { U'\u0303', 17 },
    { U'\u02A3', 18 }, { U'\u02A5', 19 }, { U'\u02A6', 20 }, { U'\u02A8', 21 }, { U'\u1D5D', 22 },
    { U'\uAB67', 23 }, { U'A', 24 }, { U'I', 25 }, { U'O', 31 }, { U'Q', 33 }, { U'S', 35 }, { U'T', 36 },
    { U'W', 39 }, { U'Y', 41 }, { U'\u1D4A', 42 }, { U'a', 43 }, { U'b', 44 }, { U'c', 45 }, { U'd', 46 },
    { U'e', 47 }, { U'f', 48 }, { U'h', 50 }, { U'i', 51 }, { U'j', 52 }, { U'k', 53 }, { U'l', 54 },
    { U'm', 55 }, { U'n', 56 }, { U'o', 57 }, { U'p', 58 }, { U'q', 59 }, { U'r', 60 }, { U's', 61 },
    { U't', 62 }, { U'u', 63 }, { U'v', 64 }, { U'w', 65 }, { U'x', 66 }, { U'y', 67 }, { U'z', 68 },
    { U'\u0251', 69 }, { U'\u0250', 70 }, { U'\u0252', 71 }, { U'\u00E6', 72 }, { U'\u03B2', 75 },
    { U'\u0254', 76 }, { U'\u0255', 77 }, { U'\u00E7', 78 }, { U'\u0256', 80 }, { U'\u00F0', 81 },
    { U'\u02A4', 82 }, { U'\u0259', 83 }, { U'\u025A', 85 }, { U'\u025B', 86 }, { U'\u025C', 87 },
    { U'\u025F', 90 }, { U'\u0261', 92 }, { U'\u0265', 99 }, { U'\u0268', 101 }, { U'\u026A', 102 },
    { U'\u029D', 103 }, { U'\u026F', 110 }, { U'\u0270', 111 }, { U'\u014B', 112 }, { U'\u0273', 113 },
    { U'\u0272', 114 }, { U'\u0274', 115 }, { U'\u00F8', 116 }, { U'\u0278', 118 }, { U'\u03B8', 119 },
    { U'\u0153', 120 }, { U'\u0279', 123 }, { U'\u027E', 125 }, { U'\u027B', 126 }, { U'\u0281', 128 },
    { U'\u027D', 129 }, { U'\u0282', 130 }, { U'\u0283', 131 }, { U'\u0288', 132 }, { U'\u02A7', 133 },
    { U'\u028A', 135 }, { U'\u028B', 136 }, { U'\u028C', 138 }, { U'\u0263', 139 }, { U'\u0264', 140 },
    { U'\u03C7', 142 }, { U'\u028E', 143 }, { U'\u0292', 147 }, { U'\u0294', 148 }, { U'\u02C8', 156 },
    { U'\u02CC', 157 }, { U'\u02D0', 158 }, { U'\u02B0', 162 }, { U'\u02B2', 164 }, { U'\u2193', 169 },
    { U'\u2192', 171 }, { U'\u2197', 172 }, { U'\u2198', 173 }, { U'\u1D7B', 177 },
} };

// Sorted by symbol at compile time for the binary search, so the table above can stay in id order.
constexpr auto kKokoroVocabularySorted = [] {
    auto sorted = kKokoroVocabulary;
    std::ranges::sort(sorted, {}, &KokoroVocabularyEntry::symbol);
    return sorted;
}();

std::optional<std::int64_t> kokoro_token_id(char32_t symbol)
{
    // The search gives the first entry not below the symbol, which may be a different one: 'g' has
    // no entry and lands on 'h', so equality is checked too.
    auto const found = std::ranges::lower_bound(kKokoroVocabularySorted, symbol, {}, &KokoroVocabularyEntry::symbol);
    if (found == kKokoroVocabularySorted.end() || found->symbol != symbol)
        return std::nullopt;
    return found->id;
}

// Digits and punctuation are passed over without counting, so "COVID-19" has five letters and is
// shouted, while "NASA!" has four and is not. One letter that isn't upper case, including letters
// of scripts without case, settles it as false.
bool kokoro_is_shouted(std::string_view word)
{
    std::size_t letters = 0;
    std::size_t i = 0;
    while (i < word.size()) {
        auto const c = static_cast<UChar32>(next_code_point(word, i));
        if (!u_isUAlphabetic(c))
            continue;
        if (!u_isUUppercase(c))
            return false;
        ++letters;
    }
    return letters >= kKokoroShoutedLetters;
}

} // namespace

Result<std::vector<float>> decode_voice_file(std::string_view id, std::span<std::uint8_t const> bytes)
{
    // Zero is a multiple of the row size, so empty input needs its own test.
    if (bytes.empty() || bytes.size() % kKokoroVoiceRowBytes != 0)
        return std::unexpected("Voice file '" + std::string(id) + "' looks corrupt.");
    std::vector<float> floats(bytes.size() / 4);
    for (std::size_t i = 0; i < floats.size(); ++i) {
        // Built lowest byte first, whatever the host's byte order: 00 00 80 3F becomes 0x3F800000,
        // which is 1.0.
        std::uint32_t bits = 0;
        for (std::size_t b = 0; b < 4; ++b)
            bits |= static_cast<std::uint32_t>(bytes[i * 4 + b]) << (8 * b);
        floats[i] = std::bit_cast<float>(bits);
    }
    return floats;
}

// Text

std::string lowercase_shouted_words(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    auto const append_word = [&](std::string_view word) {
        if (kokoro_is_shouted(word))
            icu::UnicodeString::fromUTF8(icu::StringPiece(word.data(), static_cast<std::int32_t>(word.size())))
                .toLower(icu::Locale::getRoot())
                .toUTF8String(out);
        else
            out += word;
    };
    // A word is the text up to the next white-space character; the white
    // space itself is copied as it is.
    std::size_t word_start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t const at = i;
        if (is_unicode_white_space(next_code_point(text, i))) {
            // Between two adjacent white-space characters the word is empty and adds nothing.
            append_word(text.substr(word_start, at - word_start));
            out += text.substr(at, i - at);
            word_start = i;
        }
    }
    // The last word has no white space after it to trigger the append in the loop.
    append_word(text.substr(word_start));
    return out;
}

std::vector<std::int64_t> kokoro_token_ids(std::string_view phonemes)
{
    std::vector<std::int64_t> ids;
    std::size_t i = 0;
    // The limit counts ids, not characters, so skipped symbols use up none of it.
    while (i < phonemes.size() && ids.size() < kKokoroMaxTokens) {
        if (auto const id = kokoro_token_id(next_code_point(phonemes, i)))
            ids.push_back(*id);
    }
    return ids;
}

std::string samples_to_le_bytes(std::span<float const> samples)
{
    std::string bytes;
    bytes.reserve(samples.size() * 4);
    for (float const sample : samples) {
        auto const bits = std::bit_cast<std::uint32_t>(sample);
        // The reverse of decode_voice_file's loop: 1.0 goes out as 00 00 80 3F.
        for (int b = 0; b < 4; ++b)
            bytes.push_back(static_cast<char>((bits >> (8 * b)) & 0xFFU));
    }
    return bytes;
}

} // namespace quorval

namespace quorval::json {

template <>
struct Record<TtsSynthArgs> {
    // An absent `speed` leaves the optional empty; its range is not checked here.
    static constexpr auto description = describe<TtsSynthArgs>("TtsSynthArgs", ArrayForm::Allowed,
        field("text", &TtsSynthArgs::text), field("voice", &TtsSynthArgs::voice),
        field("speed", &TtsSynthArgs::speed, WhenAbsent::KeepDefault), field("model", &TtsSynthArgs::model));
};

Result<TtsSynthArgs> Decoder<TtsSynthArgs>::decode(Json const& value)
{
    return decode_record<TtsSynthArgs>(value);
}

} // namespace quorval::json
