// The engine's text and file routines: shouted words, the phoneme
// converter and its rewrites, token ids, voice files and their ids, the
// reply's bytes and the request's JSON.
#include "voice/kokoro.h"
#include "voice/kokoro_phonemizer.h"

#include "support/kokoro_test_graphs.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace quorval {
namespace {

namespace fs = std::filesystem;

// A word is lowered only when it has at least five letters and all are capitals. NASA has four,
// ABC1D has five characters but four letters, and HELLo ends in a small one, so all three stay.
TEST(KokoroText, ShoutedWordsOfFiveLettersOrMoreAreLowered)
{
    struct Case {
        char const* text;
        char const* lowered;
    };
    for (auto const& [text, lowered] : {
             // The tab, the no-break space and the outer spaces must come back as they were, so
             // the text can't be split and rejoined with plain spaces. The accented and Greek rows
             // need case mapping beyond ASCII.
             Case { "HELLO", "hello" },
             Case { "\u00C9COLE", "\u00E9cole" },
             Case { "ABC1D", "ABC1D" },
             Case { "NASA", "NASA" },
             Case { "GPU", "GPU" },
             Case { "Hello", "Hello" },
             Case { "HELLo", "HELLo" },
             Case { "WARNING, the GPU", "warning, the GPU" },
             Case { "HELLO-WORLD", "hello-world" },
             Case { "  SHOUT\tQUIET\u00A0LOUDER\n", "  shout\tquiet\u00A0louder\n" },
             Case { "\u0394\u0399\u039A\u0391\u0399\u039F", "\u03B4\u03B9\u03BA\u03B1\u03B9\u03BF" },
             Case { "", "" },
         }) {
        EXPECT_EQ(lowercase_shouted_words(text), lowered) << text;
    }
}

// A symbol without an id leaves no gap in the result: of the mixed string below only a, the em
// dash, the ellipsis, ᵻ and the semicolon remain, as 43, 9, 10, 177 and 1.
TEST(KokoroText, TokenIdsSkipUnknownSymbolsAndStopAt510)
{
    // Ids go by symbol, not by byte: twelve symbols give twelve ids, although ə takes two bytes in
    // UTF-8.
    EXPECT_EQ(kokoro_token_ids("h\u0259l\u02C8O w\u02C8\u025C\u02D0ld"),
        (std::vector<std::int64_t> { 50, 83, 54, 156, 31, 16, 65, 156, 87, 158, 54, 46 }));
    // Parentheses, digits, unpaired bytes and symbols outside the table have no id.
    EXPECT_EQ(kokoro_token_ids("(a)1\xFF\u00E9\u2014\u2026\u1D7B;"), (std::vector<std::int64_t> { 43, 9, 10, 177, 1 }));
    EXPECT_TRUE(kokoro_token_ids("").empty());
    // These 601 symbols are cut at the end: the last id kept is 43, for a, so the closing b was
    // dropped. The size is asserted first because back() on an empty vector is undefined.
    auto const long_ids = kokoro_token_ids(std::string(600, 'a') + "b");
    ASSERT_EQ(long_ids.size(), kKokoroMaxTokens);
    EXPECT_EQ(long_ids.back(), 43);
}

TEST(KokoroText, TheConverterWritesTheModelsSymbolsWithPunctuationBetweenClauses)
{
    auto phonemizer = voice::KokoroPhonemizer::create();
    ASSERT_TRUE(phonemizer.has_value()) << phonemizer.error();
    struct Case {
        char const* text;
        char const* phonemes;
    };
    // A mark is put back right behind its clause, with a space before the next clause even where
    // the text had none: "Yes—no" comes out with a space after the dash.
    for (auto const& [text, phonemes] : {
             Case { "hello world", "h\u0259l\u02C8O w\u02C8\u025C\u02D0ld" },
             Case { "Hello, world!", "h\u0259l\u02C8O, w\u02C8\u025C\u02D0ld!" },
             // Each clause alone through espeak-ng; its mark kept, three dots as one.
             Case { "Wait... what? Yes\u2014no; fine: ok.",
                 "w\u02C8At\u2026 w\u02CC\u028Ct? j\u02C8\u025Bs\u2014 n\u02C8O; f\u02C8In: \u02CCOk\u02C8A." },
             Case { "church judge", "\u02A7\u02C8\u025C\u02D0\u02A7 \u02A4\u02C8\u028C\u02A4" },
         }) {
        auto const out = (*phonemizer)->phonemize(text);
        ASSERT_TRUE(out.has_value()) << out.error();
        EXPECT_EQ(*out, phonemes) << text;
    }
    // Loud, boy, owns, cheap and jet hold sounds that espeak-ng writes with two symbols, so the
    // search below has something to catch if a rewrite is lost.
    auto const marks = (*phonemizer)->phonemize("They rejoice: a loud boy owns a cheap jet.");
    ASSERT_TRUE(marks.has_value()) << marks.error();
    // espeak's digraphs never reach the model.
    for (char const* digraph : { "e\u026A", "a\u026A", "a\u028A", "\u0254\u026A", "o\u028A", "d\u0292", "t\u0283" })
        EXPECT_EQ(marks->find(digraph), std::string::npos) << digraph << " in " << *marks;
}

// The words are looked for anywhere in the output, which leaves the rest of the wording open. The
// length mark ː is not an ASCII colon, so it passes the separator check.
TEST(KokoroText, NumbersDatesAndAmountsAreSpokenAsWords)
{
    auto phonemizer = voice::KokoroPhonemizer::create();
    ASSERT_TRUE(phonemizer.has_value()) << phonemizer.error();
    struct Case {
        char const* text;
        std::vector<char const*> words;
    };
    for (auto const& [text, words] : {
             Case { "3:45", { "\u03B8\u0279\u02C8i\u02D0", "f\u02C8Iv" } },                  // three … five
             Case { "12 March 2024", { "tw\u02C8\u025Blv", "m\u02C8\u0251\u02D0\u0279\u02A7", "\u03B8\u02C8Wz\u0259nd" } },
             Case { "$1,299.50", { "d\u02C8\u0251\u02D0l\u025A", "n\u02C8Inti", "f\u02C8Iv" } },
         }) {
        auto const out = (*phonemizer)->phonemize(text);
        ASSERT_TRUE(out.has_value()) << out.error();
        for (char const* word : words)
            EXPECT_NE(out->find(word), std::string::npos) << text << " gave " << *out << ", without " << word;
        // The digits were expanded, not cut at their separators.
        EXPECT_EQ(out->find_first_of(",.:"), std::string::npos) << *out;
    }
}

TEST(KokoroText, RewritesDropTieBarsAndJoinDiphthongs)
{
    // The tie bar comes in two forms, U+0361 above the letters and U+035C below them. Both must go
    // for the pair to become one symbol, while a lone ə stays as it is.
    EXPECT_EQ(voice::kokoro_rewrite_phonemes("d\u0361\u0292 t\u035C\u0283 e\u026A a\u026A a\u028A \u0254\u026A o\u028A \u0259"),
        "\u02A4 \u02A7 A I W Y O \u0259");
    EXPECT_EQ(voice::kokoro_rewrite_phonemes("oe\u026A"), "oA");
}

TEST(KokoroVoiceFile, LengthsAndIdsAreChecked)
{
    test::TempFolder folder { "kokoro-voices" };
    // A voice is made of rows of 256 four-byte floats, so its length must be a multiple of 1024
    // above zero. 1000 bytes hold whole floats but no whole row, and "odd" has one byte too many.
    test::write_kokoro_file(folder.path() / "empty.bin", "");
    test::write_kokoro_file(folder.path() / "short.bin", std::string(1000, '\0'));
    test::write_kokoro_file(folder.path() / "odd.bin", test::kokoro_voice_bytes(1) + "x");
    test::write_kokoro_file(folder.path() / "one.bin", test::kokoro_voice_bytes(1));
    test::write_kokoro_file(folder.path() / "two.bin", test::kokoro_voice_bytes(2));
    fs::create_directory(folder.path() / "dir.bin");
    struct Case {
        std::string id;
        std::string error;
    };
    // Two dots are refused anywhere in an id, even inside x..y. The explicit length keeps the NUL
    // byte in the string; without it the id would end as "one", which is a valid voice.
    for (auto const& [id, error] : {
             Case { "", "Invalid voice id." },
             Case { "a/b", "Invalid voice id." },
             Case { "a\\b", "Invalid voice id." },
             Case { "../x", "Invalid voice id." },
             Case { "x..y", "Invalid voice id." },
             Case { "..", "Invalid voice id." },
             Case { std::string("one\0", 4), "Invalid voice id." },
             Case { "empty", "Voice file 'empty' looks corrupt." },
             Case { "short", "Voice file 'short' looks corrupt." },
             Case { "odd", "Voice file 'odd' looks corrupt." },
             Case { "missing", "Voice 'missing' isn't downloaded. Get it in Settings \u2192 Voice & audio." },
             Case { "dir", "Voice 'dir' isn't downloaded. Get it in Settings \u2192 Voice & audio." },
         }) {
        auto const voice = load_voice_file(folder.path(), id);
        ASSERT_FALSE(voice.has_value()) << id;
        EXPECT_EQ(voice.error(), error) << id;
    }
    auto const one = load_voice_file(folder.path(), "one");
    ASSERT_TRUE(one.has_value()) << one.error();
    EXPECT_EQ(*one, std::vector<float>(256, 0.0F));
    auto const two = load_voice_file(folder.path(), "two");
    ASSERT_TRUE(two.has_value()) << two.error();
    ASSERT_EQ(two->size(), 512U);
    // Index 255 ends the first row and 256 begins the second, so the rows follow each other in
    // file order.
    EXPECT_EQ((*two)[255], 0.0F);
    EXPECT_EQ((*two)[256], 1.0F);

    // Root can read a file whatever its mode, so the check is skipped there. For others, mode 0
    // must give a different message than a missing voice does.
    if (::geteuid() != 0) {
        test::write_kokoro_file(folder.path() / "locked.bin", test::kokoro_voice_bytes(1));
        ::chmod((folder.path() / "locked.bin").c_str(), 0);
        auto const locked = load_voice_file(folder.path(), "locked");
        ASSERT_FALSE(locked.has_value());
        EXPECT_EQ(locked.error(), "Couldn't read voice 'locked': Permission denied");
    }
}

TEST(KokoroVoiceFile, BytesAreLittleEndianFloats)
{
    // One row is the shortest valid voice. 1.0 is 0x3F800000 and -10.0 is 0xC1200000; with the
    // lowest byte first, the byte holding the sign comes last in each group of four.
    std::string bytes(1024, '\0');
    bytes[0] = '\x00', bytes[1] = '\x00', bytes[2] = '\x80', bytes[3] = '\x3F'; // 1.0
    bytes[1020] = '\x00', bytes[1021] = '\x00', bytes[1022] = '\x20', bytes[1023] = '\xC1'; // -10.0
    auto const floats = decode_voice_file("v", std::span(reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size()));
    ASSERT_TRUE(floats.has_value()) << floats.error();
    EXPECT_EQ(floats->front(), 1.0F);
    EXPECT_EQ(floats->back(), -10.0F);
    EXPECT_EQ(samples_to_le_bytes(*floats), bytes);
    EXPECT_EQ(samples_to_le_bytes({}), "");
}

TEST(KokoroArgs, SpeedIsOptionalAndNumbersOfAnyKindAreFloats)
{
    auto const full = json::Decoder<TtsSynthArgs>::decode(
        Json { { "text", "hi" }, { "voice", "af" }, { "speed", 3 }, { "model", "model.onnx" }, { "extra", true } });
    ASSERT_TRUE(full.has_value()) << full.error();
    EXPECT_EQ(full->text, "hi");
    EXPECT_EQ(full->voice, "af");
    EXPECT_EQ(full->speed, 3.0F);
    EXPECT_EQ(full->model, "model.onnx");
    // A null speed counts as none, the same as a missing key. The empty text passes, since the
    // decoder looks at types here.
    auto const null_speed
        = json::Decoder<TtsSynthArgs>::decode(Json { { "text", "" }, { "voice", "af" }, { "speed", nullptr }, { "model", "m" } });
    ASSERT_TRUE(null_speed.has_value()) << null_speed.error();
    EXPECT_FALSE(null_speed->speed.has_value());
    auto const no_speed = json::Decoder<TtsSynthArgs>::decode(Json { { "text", "" }, { "voice", "af" }, { "model", "m" } });
    ASSERT_TRUE(no_speed.has_value()) << no_speed.error();
    EXPECT_FALSE(no_speed->speed.has_value());
    // An optional speed may be absent, but one of the wrong type is still an error and isn't
    // treated as absent.
    for (Json const& bad : { Json { { "voice", "af" }, { "model", "m" } },
             Json { { "text", "hi" }, { "voice", "af" }, { "model", 4 } },
             Json { { "text", "hi" }, { "voice", "af" }, { "model", "m" }, { "speed", "fast" } } })
        EXPECT_FALSE(json::Decoder<TtsSynthArgs>::decode(bad).has_value()) << bad.dump();
}

} // namespace
} // namespace quorval
