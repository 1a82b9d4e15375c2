// Wake phrase matching: where a phrase may stand, the thresholds, the
// joined and plural forms, the built-in spellings of the product's name,
// the rest after the phrase and the check of phrases.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "voice/wake.h"

namespace quorval::voice {
namespace {

TEST(WordSimilarity, IsOneMinusDistanceOverTheLongerLength)
{
    struct Case {
        std::string_view a;
        std::string_view b;
        float want;
    };
    Case const cases[] = {
        { "", "", 1.0F },
        { "abc", "", 0.0F },
        { "quorval", "quorvel", 1.0F - 1.0F / 7.0F },
        { "kitten", "sitting", 1.0F - 3.0F / 7.0F },
        { "\u00E9t\u00E9", "ete", 1.0F - 2.0F / 3.0F }, // Characters, not bytes.
        { "flaw", "lawn", 0.5F },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.a) + "/" + std::string(c.b));
        EXPECT_EQ(word_similarity(c.a, c.b), c.want);
        EXPECT_EQ(word_similarity(c.b, c.a), c.want);
    }
}

struct WakeCase {
    std::string_view transcript;
    std::vector<std::string> phrases;
    std::optional<std::string_view> rest;
};

TEST(MatchWakePhrase, FindsThePhraseAtTheStartOrAfterGreetings)
{
    std::vector<std::string> const name { "quorval" };
    WakeCase const cases[] = {
        { "Hey Quorval, what's on my list?", name, "what's on my list?" },
        { "Quorval.", name, "" },
        { "Hello there Quorval", name, std::nullopt },
        { "Quorvals open my notes", name, "open my notes" },
        { "Quorval's notes  ", name, "notes" },
        { "Novas, wake up", { "nova" }, "wake up" },   // 0.8 unless the "s" goes.
        { "Quos go", { "quo" }, std::nullopt },        // Too short to lose its "s".
        { "Quor val, open the paper", name, "open the paper" },
        { "hey computer start", { "Hey, Computer!" }, "start" },
        { "Quorvel", name, "" },                      // One letter of seven: 0.857.
        { "ok hi quorval go", name, "go" },           // Two greetings.
        { "ok hi hey quorval go", name, std::nullopt }, // Three is too many.
        { "Corval, read it", name, "read it" },       // Only near a built-in spelling.
        { "Orval read it", name, "read it" },         // The name's last five letters.
        { "Corval, read it", { "quorval2" }, std::nullopt }, // No spellings for other phrases.
        { "Quorval", {}, std::nullopt },
        { "Quorval", { "?!", "  " }, std::nullopt },
        { "...", name, std::nullopt },
        { "Good morning, sunshine", { "quorval", "good morning" }, "sunshine" },
        { "Hey quorvul", name, "" },                  // Below 0.85 at the start, 0.857 after a greeting.
        { "Quirvul", name, std::nullopt },            // Two letters off and no spelling near enough.
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.transcript);
        auto const got = match_wake_phrase(c.transcript, c.phrases);
        if (!c.rest) {
            EXPECT_EQ(got, std::nullopt);
            continue;
        }
        EXPECT_EQ(got, std::string(*c.rest));
    }
}

TEST(MatchWakePhrase, UsesTheLowerThresholdOnlyAfterAGreeting)
{
    // Two letters of eight off: 0.75, enough after a greeting only.
    std::vector<std::string> const phrase { "computer" };
    EXPECT_EQ(match_wake_phrase("komputor now", phrase), std::nullopt);
    EXPECT_EQ(match_wake_phrase("hey komputor now", phrase), "now");
    EXPECT_EQ(match_wake_phrase("hey kompjutor now", phrase), std::nullopt);
}

TEST(MatchWakePhrase, TakesTheEarlierPhraseAndOneWordBeforeTwo)
{
    // Both phrases match the start; the first in the list decides the rest.
    std::vector<std::string> const phrases { "note", "note taker" };
    EXPECT_EQ(match_wake_phrase("Note taker, begin", phrases), "taker, begin");
    std::vector<std::string> const reversed { "note taker", "note" };
    EXPECT_EQ(match_wake_phrase("Note taker, begin", reversed), "begin");
}

TEST(WakePhraseCheck, RefusesControlCharacters)
{
    using namespace std::string_literals;
    EXPECT_TRUE(check_wake_phrases(std::vector<std::string> { "hey quorval", "bonjour \u00E9t\u00E9" }).has_value());
    auto const refused = check_wake_phrases(std::vector<std::string> { "fine", "bad\0phrase"s });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "A wake phrase can't contain control characters.");
    EXPECT_FALSE(check_wake_phrases(std::vector<std::string> { "line\nbreak" }).has_value());
}

} // namespace
} // namespace quorval::voice
