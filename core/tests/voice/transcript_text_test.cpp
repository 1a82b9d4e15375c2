// The transcript text routines: annotation removal, the word form, the
// no-speech test, dictation's filter, the no-speech mean and the refusal of
// control characters.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "voice/transcript_text.h"

namespace quorval::voice {
namespace {

struct TranscriptCase {
    std::string_view input;
    std::string_view want;
};

TEST(CleanTranscript, DropsAnnotationsAndClosesTheGaps)
{
    // An opener without its closer drops the rest of the text, while a closer without an opener
    // drops only itself. Openers nest: in "((nested) still inside) out" the first ")" only returns
    // to depth one.
    constexpr TranscriptCase kCases[] = {
        { "Hello (laughs) world", "Hello world" },
        { "[BLANK_AUDIO]", "" },
        { "\u266A la la \u266B", "la la" },
        { "a ) b", "a b" },
        { "Yes (and then nothing more", "Yes" },
        { "one ] two [three] four", "one two four" },
        { "*door slams* Come in", "Come in" },
        { "odd * star removes the rest", "odd" },
        { "((nested) still inside) out", "out" },
        { "  tabs\tand\u3000wide\u00A0spaces\n", "tabs and wide spaces" },
        { "[Music] \u266A Thank you. \u266A", "Thank you." },
    };
    for (auto const& c : kCases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(clean_transcript(c.input), c.want);
    }
}

TEST(CleanTranscript, TurnsBytesThatAreNotUtf8IntoOneReplacementEach)
{
    // Each bad byte is replaced on its own, so two give two U+FFFD. The space after \xFE also ends
    // the hex escape, which would otherwise take the b as another digit.
    EXPECT_EQ(clean_transcript("a\xFF\xFE b"), "a\uFFFD\uFFFD b");
}

TEST(NormalizeWords, GivesLowerCaseWordsSeparatedBySingleSpaces)
{
    // Apostrophes vanish and join their neighbours, so "Don't" stays one word; other punctuation,
    // the underscore included, separates words.
    constexpr TranscriptCase kCases[] = {
        { "Don't STOP\u2014now!", "dont stop now" },
        { "Mr.Smith", "mr smith" },
        { "?!... --", "" },
        { "rock\u2019n\u2019roll", "rocknroll" },
        { "\u00C9COLE \u00DCber", "\u00E9cole \u00FCber" },
        { "\u0130stanbul", "i\u0307stanbul" },          // Full mapping: two characters.
        { "x\u00B2 \u2167 \u0663", "x\u00B2 \u2177 \u0663" }, // No, Nl and Nd count as digits.
        { "caf\u00E9_bar 42", "caf\u00E9 bar 42" },
    };
    for (auto const& c : kCases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(normalize_words(c.input), c.want);
    }
}

TEST(LooksLikeNoSpeech, NeedsAHighValueAndFewerThanFourWords)
{
    struct Case {
        std::string_view text;
        float no_speech;
        bool want;
    };
    // The limit is strict, so 0.6 itself is not high. "..." has no words and passes the word test.
    // NaN must answer false, which a check written as "not at most 0.6" would get wrong.
    Case const cases[] = {
        { "two words", 0.61F, true },
        { "two words", 0.6F, false },
        { "four words right here", 0.95F, false },
        { "three words here", 0.7F, true },
        { "...", 0.9F, true },
        { "two words", std::nanf(""), false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " " + std::to_string(c.no_speech));
        EXPECT_EQ(looks_like_no_speech(c.text, c.no_speech), c.want);
    }
}

TEST(DictationFilter, ReportsWhisperTextUnlessItIsEmptyOrNoSpeech)
{
    struct Case {
        std::string_view text;
        float no_speech;
        std::optional<std::string_view> want;
    };
    // The decision and the answer use different text: an annotation alone counts as empty, yet
    // reported text keeps its annotations and loses only the outer spaces. At 0.9 the two words of
    // "Okay then." are dropped and the four of "Okay then, let's go." are kept.
    Case const cases[] = {
        { " Hello world. ", 0.0F, "Hello world." },
        { " [Music] Play it again (laughs) ", 0.1F, "[Music] Play it again (laughs)" },
        { "[BLANK_AUDIO]", 0.0F, std::nullopt },
        { "Okay then.", 0.9F, std::nullopt },
        { "Okay then, let's go.", 0.9F, "Okay then, let's go." },
        { "", 1.0F, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto const got = filter_dictation_text(c.text, c.no_speech);
        if (!c.want) {
            EXPECT_EQ(got, std::nullopt);
            continue;
        }
        EXPECT_EQ(got, std::string(*c.want));
    }
}

TEST(MeanNoSpeech, WeighsByCharactersCountingEmptyAsOneAndSkippingNone)
{
    // The weights are 10, 1, 0 and 5, so the mean is (2 + 0.9 + 2.5) / 16 = 0.3375.
    std::vector<RecognizedSegment> const segments {
        { std::string(10, 'a'), 0.2F },
        { std::string(), 0.9F },
        { std::nullopt, 0.0F },
        { "\u00E9t\u00E9 !", 0.5F }, // Five characters, seven bytes.
    };
    EXPECT_FLOAT_EQ(mean_no_speech(segments), (0.2F * 10 + 0.9F * 1 + 0.5F * 5) / 16);
    // With nothing to weigh the answer is 1 rather than a division by zero.
    EXPECT_EQ(mean_no_speech({}), 1.0F);
    std::vector<RecognizedSegment> const none { { std::nullopt, 0.1F } };
    EXPECT_EQ(mean_no_speech(none), 1.0F);
}

TEST(SettingChecks, RefuseControlCharacters)
{
    using namespace std::string_view_literals;
    EXPECT_TRUE(check_recognition_language("en").has_value());
    // The sv suffix keeps the full length; a plain literal would end at the NUL and be checked as
    // "e".
    EXPECT_EQ(check_recognition_language("e\0n"sv).error(),
        "The recognition language can't contain control characters.");
    EXPECT_FALSE(check_recognition_language("en\n").has_value());
    // U+0085 is two bytes in UTF-8, neither below 0x20, so a bytewise test for ASCII controls
    // would miss it.
    EXPECT_FALSE(check_recognition_language("en\u0085").has_value());

    // Line feed, tab and carriage return are accepted here, though the language refuses a line
    // feed.
    EXPECT_TRUE(check_vocabulary("Kubernetes\ngRPC\tetcd\r\n").has_value());
    EXPECT_EQ(check_vocabulary("a\0b"sv).error(), "The vocabulary can't contain control characters.");
    EXPECT_FALSE(check_vocabulary("bell\x07").has_value());
    EXPECT_FALSE(check_vocabulary("del\x7F").has_value());
}

} // namespace
} // namespace quorval::voice
