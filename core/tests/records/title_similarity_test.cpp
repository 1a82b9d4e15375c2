/*
 * Checks the text helpers behind title and author matching, together with the year and time-stamp
 * helpers. Most tests walk a table of inputs and wanted results, and label each row with
 * SCOPED_TRACE so that a failure names its input. The title score rests on counts of adjacent
 * character pairs, which have a test of their own. The clock is set by hand, so no result depends
 * on the time of the run.
 */
#include <gtest/gtest.h>

#include "base/clock.h"
#include "records/title_similarity.h"

#include <chrono>

using namespace quorval::records;

namespace {

struct SimilarityCase {
    std::string_view a;
    std::string_view b;
    double want;
};

// A score is twice the shared bigrams over the bigrams of both keys: `night` and `nacht` have four
// each and share `ht`, so 2 * 1 / 8 = 0.25. The BERT pair has 51 and 50 with 49 in common, hence
// 98 / 101. Keys without any bigram need rows of their own, since equal one-letter keys score 1
// while two empty ones score 0.
SimilarityCase const kSimilarityCases[] = {
    { "Attention Is All You Need", "attention is all you need!", 1.0 },
    { "", "", 0.0 },
    { "", "Attention", 0.0 },
    { "?!", "Attention", 0.0 }, // Punctuation only: an empty key.
    { "A", "a", 1.0 },
    { "A", "B", 0.0 },
    { "A", "ab", 0.0 }, // A one-character key against a longer one.
    { "ab", "ba", 0.0 },
    { "night", "nacht", 0.25 },
    { "aaaa", "aaa", 0.8 }, // Repeated bigrams count as a multiset: 2 * 2 / 5.
    { "Don\u2019t Stop", "Don't Stop", 14.0 / 17.0 },
    { "BERT: Pre-training of Deep Bidirectional Transformers",
        "BERT: Pretraining of Deep Bidirectional Transformers", 98.0 / 101.0 },
    { "\u00dcber die Natur", "ber die Natur", 1.0 },
};

TEST(TitleSimilarity, ScoresDiceCoefficientOfTitleKeyBigrams)
{
    for (auto const& c : kSimilarityCases) {
        SCOPED_TRACE(std::string(c.a) + " | " + std::string(c.b));
        EXPECT_DOUBLE_EQ(title_similarity(c.a, c.b), c.want);
        // The swapped call holds the score to being symmetric.
        EXPECT_DOUBLE_EQ(title_similarity(c.b, c.a), c.want);
    }
}

TEST(TitleSimilarity, NearMissTitlesStayBelowTheFuzzyMatchThreshold)
{
    // The keys have 36 and 37 bigrams and share 32, so the score is 64 / 73, about 0.8767: one
    // differing word in a long title still scores high.
    auto const score = title_similarity("Language Models are Few-Shot Learners", "Language Models are Zero-Shot Learners");
    EXPECT_NEAR(score, 0.8767, 0.0001);
    EXPECT_LT(score, 0.92);
}

TEST(CharBigramCounts, CountsAdjacentCharactersNotBytes)
{
    EXPECT_TRUE(char_bigram_counts("").empty());
    EXPECT_TRUE(char_bigram_counts("\u00e9").empty()); // One character of two bytes.
    EXPECT_EQ(char_bigram_counts("aaa"), (BigramCounts { { "aa", 2 } }));
    // Spaces count as characters here, so word boundaries take part in the score.
    EXPECT_EQ(char_bigram_counts("a b"), (BigramCounts { { "a ", 1 }, { " b", 1 } }));
    EXPECT_EQ(char_bigram_counts("\u00e9t\u00e9"), (BigramCounts { { "\u00e9t", 1 }, { "t\u00e9", 1 } }));
}

struct FamilyCase {
    std::string_view author;
    std::string_view want;
};

// The two name orders can give different keys: before a comma the whole text is kept, `van der
// berg`, while without one just the last word counts, `berg`.
FamilyCase const kFamilyCases[] = {
    { "Ravudoz, Zerire", "ravudoz" },
    { "Zerire Ravudoz", "ravudoz" },
    { "van der Berg, Jan", "van der berg" },
    { "Jan van der Berg", "berg" },
    { "  Jan\u00a0\u00a0Berg\t", "berg" }, // Unicode white space trims and separates.
    { " Berg ,Jan", "berg" },
    { "   ", "" },
    { ", Jan", "" },
    { "Jos\u00e9 \u00d1\u00fa\u00f1ez", "\u00f1\u00fa\u00f1ez" },
    { "Patrick O'Brien-Smith", "o'brien-smith" },
    { "\u0391\u03bd\u03bd\u0391\u03a3", "\u03b1\u03bd\u03bd\u03b1\u03c2" }, // Full case mapping: final sigma.
};

TEST(AuthorFamilyKey, TakesTheNameBeforeACommaOrTheLastWordLowerCased)
{
    for (auto const& c : kFamilyCases) {
        SCOPED_TRACE(c.author);
        EXPECT_EQ(author_family_key(c.author), c.want);
    }
}

struct YearCase {
    // An absent text and an empty one are different inputs, which is why both are optional:
    // absence alone lets the fallback be read.
    std::optional<std::string_view> primary;
    std::optional<std::string_view> fallback;
    std::optional<std::int32_t> want;
};

// The text before the first hyphen must be a number as a whole. `-0500` has nothing before its
// hyphen, and 2147483648 is one more than a 32-bit signed year can hold, so both give no year.
YearCase const kYearCases[] = {
    { "2021-05-03", std::nullopt, 2021 },
    { "2021", std::nullopt, 2021 },
    { "+2020-01", std::nullopt, 2020 },
    { "May 2020", std::nullopt, std::nullopt },
    { "2020/05/01", std::nullopt, std::nullopt },
    { " 2020-01-01", std::nullopt, std::nullopt },
    { "-0500", std::nullopt, std::nullopt },
    { "+", std::nullopt, std::nullopt },
    { "", "2019-12", std::nullopt }, // A present primary wins even when empty.
    { "bad", "2019-12", std::nullopt }, // And even when it does not parse.
    { std::nullopt, "2019-12", 2019 },
    { std::nullopt, std::nullopt, std::nullopt },
    { "2147483647", std::nullopt, 2147483647 },
    { "2147483648", std::nullopt, std::nullopt },
    { "99999999999-01", std::nullopt, std::nullopt },
};

TEST(YearFromDateText, ReadsTheYearBeforeTheFirstHyphen)
{
    for (auto const& c : kYearCases) {
        SCOPED_TRACE(std::string(c.primary.value_or("<none>")) + " | " + std::string(c.fallback.value_or("<none>")));
        EXPECT_EQ(year_from_date_text(c.primary, c.fallback), c.want);
    }
}

TEST(UtcNowTimestamp, WritesWholeSecondsInUtcAndClampsTimesBefore1970)
{
    using namespace std::chrono;
    quorval::rt::ManualClock clock;

    // The 900 ms are cut off, not rounded up to second 03.
    clock.set_system_time(sys_days(2025y / March / 5) + 9h + 5min + 2s + 900ms);
    EXPECT_EQ(utc_now_timestamp(clock), "2025-03-05T09:05:02Z");

    clock.set_system_time(sys_days(2000y / February / 29) + 23h + 59min + 59s);
    EXPECT_EQ(utc_now_timestamp(clock), "2000-02-29T23:59:59Z");

    clock.set_system_time(sys_days(1969y / December / 31) + 12h);
    EXPECT_EQ(utc_now_timestamp(clock), "1970-01-01T00:00:00Z");
}

} // namespace
