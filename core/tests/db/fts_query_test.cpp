#include <gtest/gtest.h>

#include "db/fts_query.h"

#include <optional>
#include <string>
#include <string_view>

using namespace quorval::db;

namespace {

struct QueryCase {
    std::string_view text;
    std::string_view joiner;
    std::optional<std::string_view> want;
};

QueryCase const kQueryCases[] = {
    { "graph neural nets", " OR ", R"("graph" OR "neural" OR "nets"*)" },
    { "graph neural nets", " ", R"("graph" "neural" "nets"*)" },
    { "  Transformers ", " ", R"("Transformers"*)" },
    // Operator words and operator characters are searched for as words.
    { "cats OR dogs NOT birds", " ", R"("cats" "OR" "dogs" "NOT" "birds"*)" },
    { "NEAR(a b) -x +y ^head col:val", " ", R"("NEAR" "head" "col" "val"*)" },
    // Quotes split words, and a one-character side is dropped.
    { R"(say "hello" it's)", " ", R"("say" "hello" "it"*)" },
    { R"(ab"cd)", " ", R"("ab" "cd"*)" },
    { "snake_case_name", " ", R"("snake" "case" "name"*)" },
    { "x-ray y", " ", R"("ray"*)" },
    // Words of any script, counted in characters rather than bytes.
    { "Schrödinger équation", " ", R"("Schrödinger" "équation"*)" },
    { "über é ü", " ", R"("über"*)" },
    { "深度 学 习", " ", R"("深度"*)" },
    { "GPT-4 ½ 2²", " ", R"("GPT" "2²"*)" }, // A superscript digit is a number.
    // Duplicates and case are left for the tokenizer.
    { "Graph graph", " ", R"("Graph" "graph"*)" },
    // Nothing usable.
    { "", " ", std::nullopt },
    { " \t\n", " ", std::nullopt },
    { R"(!"#$%&'()*+,-./:;<=>?@[\]^_`{|}~)", " ", std::nullopt },
    { "a b 1 é", " ", std::nullopt },
    { "\xFF\xFE", " ", std::nullopt },
};

TEST(BuildFtsMatchQuery, QuotesEveryWordAndStarsTheLast)
{
    for (auto const& c : kQueryCases) {
        SCOPED_TRACE(c.text);
        auto const got = build_fts_match_query(c.text, c.joiner);
        EXPECT_EQ(got, c.want ? std::optional<std::string>(*c.want) : std::nullopt);
    }
}

TEST(BuildFtsMatchQuery, TreatsBytesThatAreNotUtf8AsSeparators)
{
    EXPECT_EQ(build_fts_match_query("ab\xFF" "cd", " OR "), std::optional<std::string>(R"("ab" OR "cd"*)"));
}

} // namespace
