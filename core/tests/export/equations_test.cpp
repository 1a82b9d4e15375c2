// Display equations numbered by the export: what each environment becomes,
// which rows take numbers, and which labels remember which numbers.
#include "export/equations.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorval::exporting {
namespace {

TEST(CommandArgs, TakesOutEveryCallWithNestedBracesAndLeavesAnOpenOne)
{
    auto const found = extract_command_args("a\\label{x}b\\label{ y{z} }c\\label{open", "label");
    EXPECT_EQ(found.args, (std::vector<std::string> { "x", " y{z} " }));
    EXPECT_EQ(found.text, "abc\\label{open");
    EXPECT_EQ(extract_command_args("\\labelled{x}", "label").args.size(), 0u);
}

TEST(MathRows, SplitAtDoubleBackslashesOutsideBraces)
{
    struct Case {
        char const* body;
        std::vector<std::string> rows;
    };
    for (auto const& c : std::initializer_list<Case> {
             { "a", { "a" } },
             { "a\\\\b", { "a", "b" } },
             { "a\\\\", { "a", "" } },
             { "{x\\\\y}\\\\z", { "{x\\\\y}", "z" } },
             { "}a\\\\b{\\\\c", { "}a\\\\b{", "c" } },
             { "\\alpha\\\\\\beta", { "\\alpha", "\\beta" } },
         }) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(split_math_rows(c.body), c.rows);
    }
}

// Each case starts from a fresh numbering unless it says how many numbers
// were given before it.
TEST(DisplayMath, EnvironmentsRowsAndLabels)
{
    struct Case {
        char const* name;
        char const* tex;
        std::optional<std::string> want;
        std::map<std::string, std::string> labels;
        std::uint32_t counter_after;
    };
    for (auto const& c : std::initializer_list<Case> {
             { "equation with a label", "\\begin{equation}E = mc^2 \\label{eq:e}\\end{equation}", "E = mc^2 \\qquad (1)",
                 { { "eq:e", "1" } }, 1 },
             { "starred equation records nothing", "\\begin{equation*}x\\label{a}\\end{equation*}", "x", {}, 0 },
             { "starred equation with a tag", "\\begin{equation*}x\\tag{T}\\label{ a }\\end{equation*}",
                 "x \\qquad (T)", { { "a", "T" } }, 0 },
             { "align with a nonumber row", "\\begin{align}a&=1\\\\b&=2\\nonumber\\\\c&=3\\label{c}\\end{align}",
                 "\\begin{align*}a&=1 \\qquad (1)\\\\b&=2\\\\c&=3 \\qquad (2)\\end{align*}", { { "c", "2" } }, 2 },
             { "multline numbers its last row", "\\begin{multline}a\\\\b\\end{multline}",
                 "\\begin{gathered}a\\\\b \\qquad (1)\\end{gathered}", {}, 1 },
             { "multline ending in a break numbers nothing", "\\begin{multline}a\\\\b\\\\\\end{multline}",
                 "\\begin{gathered}a\\\\b\\\\\\end{gathered}", {}, 0 },
             { "gather", "\\begin{gather}a\\\\b\\end{gather}",
                 "\\begin{gathered}a \\qquad (1)\\\\b \\qquad (2)\\end{gathered}", {}, 2 },
             { "eqnarray", "\\begin{eqnarray}a&=&b\\notag\\\\c&=&d\\end{eqnarray}",
                 "\\begin{aligned}a&=&b\\\\c&=&d \\qquad (1)\\end{aligned}", {}, 1 },
             { "starred gather", "\\begin{gather*}a\\\\b\\end{gather*}", "\\begin{gathered}a\\\\b\\end{gathered}", {},
                 0 },
             { "displaymath is never numbered", "\\begin{displaymath}x\\label{d}\\end{displaymath}", "x", {}, 0 },
             { "plain math with a label", "x^2 \\label{p}", "x^2 \\qquad (1)", { { "p", "1" } }, 1 },
             { "plain math with a tag only", "x^2\\tag{*}", "x^2 \\qquad (*)", {}, 0 },
             { "plain math without either", "x^2", std::nullopt, {}, 0 },
             { "unknown environment", "\\begin{cases}x\\label{q}\\end{cases}", std::nullopt, {}, 0 },
             { "mismatched end is plain math", "\\begin{equation}x\\label{m}\\end{align}",
                 "\\begin{equation}x\\end{align} \\qquad (1)", { { "m", "1" } }, 1 },
             { "a name of stars only", "\\begin{*}x\\label{s}\\end{*}", std::nullopt, {}, 0 },
             { "an empty row takes no number", "\\begin{align}\\label{e}\\end{align}", "\\begin{align*}\\end{align*}", {},
                 0 },
         }) {
        SCOPED_TRACE(c.name);
        EquationNumbering numbering;
        EXPECT_EQ(number_display_math(numbering, c.tex), c.want);
        std::map<std::string, std::string> const labels(numbering.labels.begin(), numbering.labels.end());
        EXPECT_EQ(labels, c.labels);
        EXPECT_EQ(numbering.counter, c.counter_after);
    }
}

TEST(DisplayMath, NumbersRunOnAcrossTheDocumentAndALaterLabelWins)
{
    EquationNumbering numbering;
    (void)number_display_math(numbering, "\\begin{equation}a\\label{x}\\end{equation}");
    (void)number_display_math(numbering, "\\begin{equation}b\\tag{T}\\end{equation}");
    auto const third = number_display_math(numbering, "\\begin{equation}c\\label{x}\\end{equation}");
    EXPECT_EQ(third, "c \\qquad (2)") << "a tag takes no number";
    EXPECT_EQ(numbering.labels.at("x"), "2");
}

TEST(DisplayMath, TheStepRewritesDisplayMathOnly)
{
    EquationNumbering numbering;
    auto display = Json::parse(R"({"t":"Math","c":[{"t":"DisplayMath"},"\\begin{equation}a\\label{x}\\end{equation}"]})");
    auto inline_math = Json::parse(R"({"t":"Math","c":[{"t":"InlineMath"},"a\\label{y}"]})");
    auto other = Json::parse(R"({"t":"Str","c":"\\label{z}"})");
    auto odd_kind = Json::parse(R"({"t":"Math","c":[{"t":5},"a\\label{w}"]})");
    display_math_step(numbering, display);
    display_math_step(numbering, inline_math);
    display_math_step(numbering, other);
    display_math_step(numbering, odd_kind); // A kind that is not text is no display math.
    EXPECT_EQ(odd_kind["c"][1], "a\\label{w}");
    EXPECT_EQ(display["c"][1], "a \\qquad (1)");
    EXPECT_EQ(inline_math["c"][1], "a\\label{y}");
    EXPECT_EQ(other["c"], "\\label{z}");
    EXPECT_EQ(numbering.labels.size(), 1u);
}

} // namespace
} // namespace quorval::exporting
