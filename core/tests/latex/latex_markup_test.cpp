/*
 * Runs three text functions against tables of input and expected result: one strips LaTeX markup
 * down to a single line of plain text, one unwraps a named command, and one finds where a
 * bracketed group closes. Each table has its own row type, and a loop feeds the rows to the
 * function under test. Rows share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "latex/latex_markup.h"

#include <optional>
#include <string>
#include <string_view>

using namespace quorval::latex;

namespace {

struct LatexMarkupStripCase {
    std::string_view input;
    std::string_view expected;
};

// Each row pins one step of the rewrite series, including the places where
// the plain substring steps cut into longer names on purpose.
LatexMarkupStripCase const kLatexMarkupStripCases[] = {
    { "\\textbf{Deep} \\emph{Learning}", "Deep Learning" },
    { "{\\em Proc.~of the} Conference", "Proc. of the Conference" },
    { "\\href{https://example.org/x}{the link}", "the link" },
    { "\\href {https://example.org/x} {the link} after", "the link after" },
    { "\\url{https://example.org/a_b}", "https://example.org/a_b" },
    { "\\bibinfo{year}{2019}", "2019" },
    { "\\textsc{Name}", "Name" },
    { "\\foo{\\bar{x}}", "x" },
    { "\\textit{abc", "abc" },
    { "\\textit{a {b} c} d", "a b c d" },
    { "pages 10--20", "pages 10\u201320" },
    { "A---B", "A\u2013-B" },
    { "\\textendash{} and \\textemdash", "\u2013 and \u2014" },
    { "\\embed", "bed" },
    { "\\item x", "em x" },
    { "a\\\\b", "a b" },
    { "``quoted''", "\"quoted\"" },
    { "\\& \\% \\$ \\# \\_ \\{x\\}", "& % $ # _ x" },
    { "\\textbf\\emph{x}", "x" },
    { "\\emph{x", "phx" }, // The plain "\em" removal cuts into "\emph".
    { "{\\bf Bold} {\\it it} {\\sl sl}", "Bold it sl" },
    { "\\em\nnext and \\em\ttab", "next and tab" },
    { "\\newblock A\\protect\\bgroup B\\egroup\\nopagebreak C\\noindent D\\par E", "A B C D E" },
    { "\\parbox x", "box x" },
    { "\\cite*{k} \\LaTeX{} text", "k text" },
    { "x \\url", "x" },
    { "\\href{\\href{a}{b}", "b" },
    { "\\textit{x \\textit{y}", "x y" },
    // `\penalty` goes with its number: plainnat's volume, issue and pages.
    { "29\\penalty0 (5):\\penalty0 1189--1232", "29 (5): 1189\u20131232" },
    { "a\\penalty -10000 b", "a b" },
    { "a\\penalty\\@M b", "a \\@M b" },
    { "caf\u00e9\u00a0\u2003 na\u00efve\u3000x", "caf\u00e9 na\u00efve x" },
    { "", "" },
    { " \t\n\u00a0\u2028 ", "" },
};

TEST(LatexMarkup, StripTable)
{
    for (auto const& row : kLatexMarkupStripCases) {
        // `EXPECT_EQ` lets the loop go on after a failing row, and the printed input tells which
        // row it was.
        EXPECT_EQ(strip_latex_markup(row.input), row.expected) << "input: " << row.input;
    }
}

TEST(LatexMarkup, StripKeepsInvalidBytesAndPromisesOneLine)
{
    // `\xff` and `\xfe` never occur in UTF-8, `\xc3` lacks its second byte, and the last two bytes
    // lack a third. They must come through unchanged while the double space and the newline each
    // become one space.
    std::string const input = "\\emph{a\xff\xfe}  \xc3 {\\bf b}\n\xe2\x80";
    std::string const out = strip_latex_markup(input);
    EXPECT_EQ(out, "a\xff\xfe \xc3 b \xe2\x80");
    EXPECT_EQ(out.find_first_of("{}"), std::string::npos);
}

// Unbalanced and unused groups nested many thousands deep: each pass reads
// them once, not once per brace (that would take minutes here).
TEST(LatexMarkup, HostileNestsStayLinear)
{
    std::string unbalanced;
    for (int i = 0; i < 100'000; ++i) {
        unbalanced += "\\textit{\\textbf{";
    }
    std::string const stripped = strip_latex_markup(unbalanced);
    EXPECT_TRUE(stripped.empty()) << stripped.size() << " bytes left";

    std::string unused = "x";
    for (int i = 0; i < 50'000; ++i) {
        unused += "\\href{\\bibinfo{";
    }
    // These closers match the two groups opened in each of the 50,000 rounds. The groups balance,
    // but no `\href` is followed by the second group that would hold its text, so just the leading
    // `x` stays.
    unused += std::string(100'000, '}');
    EXPECT_EQ(strip_latex_markup(unused), "x");
}

struct LatexMarkupUnwrapCase {
    std::string_view input;
    std::string_view name;
    std::string_view expected;
};

// The name is given without its backslash and must match whole: `text` leaves `\textsc` alone.
// With `emph`, `\emph{a{b}c}d` loses the outer braces and gives `a{b}cd`, while an unclosed group
// leaves the input as it was.
LatexMarkupUnwrapCase const kLatexMarkupUnwrapCases[] = {
    { "see \\url{x} and \\url{y}", "url", "see x and y" },
    { "\\text{a}\\textsc{b}", "text", "a\\textsc{b}" },
    { "\\emph x", "emph", " x" },
    { "\\emph\\bf{x}", "emph", "\\bf{x}" },
    { "\\emph{a{b}c}d", "emph", "a{b}cd" },
    { "\\emph{a\\}b}", "emph", "a\\}b" },
    { "\\emph{open", "emph", "\\emph{open" },
    { "end \\emph", "emph", "end \\emph" },
    { "\\emph\u00a0x", "emph", "\u00a0x" },
};

TEST(LatexMarkup, UnwrapCommandTable)
{
    for (auto const& row : kLatexMarkupUnwrapCases) {
        EXPECT_EQ(unwrap_command(row.input, row.name), row.expected) << "input: " << row.input;
    }
}

struct LatexMarkupGroupCase {
    std::string_view text;
    std::size_t open_index;
    char open;
    char close;
    // Index of the closing byte itself, or nullopt when the group never closes or `open_index`
    // lies past the end of the text.
    std::optional<std::size_t> expected;
};

// A backslash hides the byte after it: in `{a\}b}` the brace at 3 is skipped and the one at 5
// closes the group. With `[` and `]` as the pair, braces are plain text.
LatexMarkupGroupCase const kLatexMarkupGroupCases[] = {
    { "{abc}", 0, '{', '}', 4 },
    { "x{a{b}c}y", 1, '{', '}', 7 },
    { "{a\\}b}", 0, '{', '}', 5 },
    { "{a\\{b}", 0, '{', '}', 5 },
    { "{a{b}", 0, '{', '}', std::nullopt },
    { "{ab\\", 0, '{', '}', std::nullopt },
    { "{ab\\}", 0, '{', '}', std::nullopt },
    { "[lab{x}]{key}", 0, '[', ']', 7 },
    { "[a[b]c]", 0, '[', ']', 6 },
    { "[label{x}", 0, '[', ']', std::nullopt },
    { "{}", 0, '{', '}', 1 },
    { "{", 0, '{', '}', std::nullopt },
    { "{a}", 5, '{', '}', std::nullopt },
};

TEST(LatexMarkup, BalancedGroupEndTable)
{
    for (auto const& row : kLatexMarkupGroupCases) {
        EXPECT_EQ(balanced_group_end(row.text, row.open_index, row.open, row.close), row.expected)
            << "text: " << row.text;
    }
}

} // namespace
