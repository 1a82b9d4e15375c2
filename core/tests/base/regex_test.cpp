#include <gtest/gtest.h>

#include "base/regex.h"

using namespace quorval;

namespace {

TEST(Regex, FindsTheLeftmostMatchWithItsGroups)
{
    static Regex const regex("test", R"((\d{4})-(\d{2})(?:-(\d{2}))?)");
    std::string const text = "from 2021-03 to 2022-04-05";
    auto const match = regex.find(text);
    ASSERT_TRUE(match.has_value());
    EXPECT_EQ(match->group(), "2021-03");
    EXPECT_EQ(match->group(1), "2021");
    EXPECT_EQ(match->begin(1), 5u);
    EXPECT_EQ(match->group_count(), 4u);
    EXPECT_FALSE(match->matched(3));
    EXPECT_EQ(match->group(3), "");
    EXPECT_FALSE(match->matched(9));

    auto const later = regex.find(text, match->end());
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(later->group(3), "05");
    EXPECT_FALSE(regex.find(text, later->end()).has_value());
    EXPECT_FALSE(regex.find(text, text.size() + 1).has_value());
}

// Searches share one match block per thread: a pattern with few groups after
// one with many, or a trailing group left out after it matched, must not see
// what the earlier search left there.
TEST(Regex, SearchesAfterOtherPatternsSeeOnlyTheirOwnGroups)
{
    static Regex const many("many", R"((a)(b)(c)(d)(e)(f))");
    static Regex const few("few", R"((x)(y)?)");
    ASSERT_TRUE(many.find("abcdef").has_value());
    auto const first = few.find("xy");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->group_count(), 3u);
    EXPECT_EQ(first->group(2), "y");
    auto const second = few.find("x-");
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->group_count(), 3u);
    EXPECT_FALSE(second->matched(2));
    EXPECT_EQ(first->group(2), "y"); // An earlier match keeps its own offsets.
}

TEST(Regex, ClassesAndBoundariesFollowUnicode)
{
    // "é" is a word character, so there is no boundary between it and "1";
    // an Arabic-Indic digit is a \d; a no-break space is a \s.
    EXPECT_FALSE(Regex::compile(R"(\b1\b)")->is_match("é1"));
    EXPECT_TRUE(Regex::compile(R"(\b1\b)")->is_match("-1-"));
    EXPECT_TRUE(Regex::compile(R"(^\d$)")->is_match("\u0663"));
    EXPECT_TRUE(Regex::compile(R"(^\s$)")->is_match("\u00A0"));
    EXPECT_TRUE(Regex::compile(R"(^.$)")->is_match("\u00E9")); // One character, two bytes.
    EXPECT_TRUE(Regex::compile(R"((?i)^stra(ss|ß)e$)")->is_match("STRASSE"));
}

TEST(Regex, SearchesAroundInvalidUtf8)
{
    auto const regex = Regex::compile(R"(\d+)");
    ASSERT_TRUE(regex.has_value()) << regex.error();
    std::string const text = "a\xff\xfe 42 \xc3";
    auto const match = regex->find(text);
    ASSERT_TRUE(match.has_value());
    EXPECT_EQ(match->group(), "42");
}

TEST(Regex, FindAllStepsOverEmptyMatchesByCharacter)
{
    auto const regex = Regex::compile("x*");
    ASSERT_TRUE(regex.has_value());
    std::vector<std::string> found;
    std::vector<std::size_t> starts;
    for (auto const& match : regex->find_all("éxx")) {
        found.emplace_back(match.group());
        starts.push_back(match.begin());
    }
    // An empty match before "é", then "xx" (the two bytes of "é" are one
    // step), then the empty match at the end.
    EXPECT_EQ(found, (std::vector<std::string> { "", "xx", "" }));
    EXPECT_EQ(starts, (std::vector<std::size_t> { 0, 2, 4 }));

    auto const words = Regex::compile(R"(\w+)")->find_all("one, two three");
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[2].group(), "three");
}

TEST(Regex, CompileErrorsNameTheProblemAndItsPlace)
{
    auto const regex = Regex::compile("a(b");
    ASSERT_FALSE(regex.has_value());
    EXPECT_EQ(regex.error(), "missing closing parenthesis at offset 3");
}

TEST(RegexDeathTest, ABrokenBuiltInPatternIsABug)
{
    EXPECT_DEATH(Regex("TEST_RE", "a(b"), "BUG: invalid TEST_RE regex a\\(b: missing closing parenthesis");
}

} // namespace
