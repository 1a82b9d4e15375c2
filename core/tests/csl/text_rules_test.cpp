// Rich text, text case, numbers, page ranges, initials and collation, with
// most expectations taken from what the CSL test suite's fixtures print.
#include "csl/text_rules.h"

#include <gtest/gtest.h>

namespace quorval::csl {
namespace {

// Runs a field through fixed stages: parse it to a tree, recase the tree in place, then render
// with default options. Recasing works on the parsed tree, so a nocase span can shield its words
// and tag names are not treated as text. With the default arguments no case change is asked for,
// so a difference comes from parsing or rendering.
std::string html_of(std::string_view field, TextCase text_case = TextCase::none, bool english = true)
{
    Node node = parse_rich_text(field);
    apply_text_case(node, text_case, english);
    return to_html(node, {});
}

// The expected text is HTML, not plain text: a nocase or nodecor span is dropped on output, while
// small caps and superscript come back as markup and paired straight quotes come back curly.
struct CaseRow {
    std::string_view input;
    TextCase text_case;
    std::string_view want;
};

TEST(TextCase, ChangesCaseAsTheFixturesShow)
{
    // Title case keeps stop words low except at the start, at the end, and after a colon, full
    // stop or question mark. In "John von Doe: an about up life", "an" follows the colon and
    // becomes "An", "about" and "up" stay, and "life" becomes "Life". Words that already hold
    // capitals, such as "IS", "UK" and "iPad", keep them. The input is not HTML, so an ampersand
    // is escaped even where it starts an entity.
    CaseRow const rows[] = {
        { "This is a pen that is a <span class=\"nocase\">Smith</span> pencil", TextCase::lowercase,
          "this is a pen that is a Smith pencil" },
        { "This is a pen that is a <span class=\"nocase\">Smith</span> pencil", TextCase::uppercase,
          "THIS IS A PEN THAT IS A Smith PENCIL" },
        { "ia and \u0131b EN", TextCase::uppercase, "IA AND IB EN" },
        { "lessard <span class=\"nodecor\">v.</span> schmidt", TextCase::capitalize_all,
          "Lessard v. Schmidt" },
        { "this is a Pen that is a <span class=\"nocase\">Smith</span> Pencil", TextCase::capitalize_first,
          "This is a Pen that is a Smith Pencil" },
        { "This IS a Pen that is a <span class=\"nocase\">SMITH</span> Pencil", TextCase::capitalize_all,
          "This IS A Pen That Is A SMITH Pencil" },
        { "This is a Pen that is a <span class=\"nocase\">Smith</span> Pencil", TextCase::sentence,
          "This is a pen that is a Smith pencil" },
        { "This IS a pen that is a <span class=\"nocase\">smith</span> pencil", TextCase::title,
          "This IS a Pen That Is a smith Pencil" },
        { "This IS a pen that is a cat/mouse <span class=\"nocase\">smith</span> pencil", TextCase::title,
          "This IS a Pen That Is a Cat/Mouse smith Pencil" },
        { "The \u201cnew Career\u201d and Organizational Commitment", TextCase::title,
          "The \u201cNew Career\u201d and Organizational Commitment" },
        { "from \"distance\" to \"friction\": substituting metaphors and redirecting intercultural research for",
          TextCase::title,
          "From \u201cDistance\u201d to \u201cFriction\u201d: Substituting Metaphors and Redirecting Intercultural Research For" },
        { "Writings on UK people and places", TextCase::title, "Writings on UK People and Places" },
        { "All for one. For all.", TextCase::title, "All for One. For All." },
        { "Review of book by A.N. author", TextCase::title, "Review of Book by A.N. Author" },
        { "iPad is a thing", TextCase::title, "iPad Is a Thing" },
        { "Out-of-fashion initiatives: a second story", TextCase::title, "Out-of-Fashion Initiatives: A Second Story" },
        { "Employee pro-environmental behavior", TextCase::title, "Employee Pro-Environmental Behavior" },
        { "07-x test", TextCase::title, "07-x Test" },
        { "Saline solution of \u03b2-carotine", TextCase::title, "Saline Solution of \u03b2-Carotine" },
        { "John von Doe: an about up life", TextCase::title, "John von Doe: An about up Life" },
        { "John van Doe? a life", TextCase::title, "John van Doe? A Life" },
        { "John de Doe a life", TextCase::title, "John de Doe a Life" },
        { "Response to Shafi'i comment", TextCase::title, "Response to Shafi\u2019i Comment" },
        { "My <sc>small caps phrase</sc> in a title", TextCase::title,
          "My <span style=\"font-variant:small-caps;\">small caps phrase</span> in a Title" },
        { "My <sup>superscript phrase</sup> in a title", TextCase::title, "My <sup>superscript phrase</sup> in a Title" },
        { "Closing the scientist\u2013practitioner gap: studies from 2016 with significant practical utility", TextCase::title,
          "Closing the Scientist\u2013Practitioner Gap: Studies from 2016 with Significant Practical Utility" },
        { "The physical volcanology of the\u00a01600 eruption of Huaynaputina", TextCase::title,
          "The Physical Volcanology of the\u00a01600 Eruption of Huaynaputina" },
        // A stop word ending the part before a colon is still a stop word.
        { "urban signals and: labour history of: the case", TextCase::title,
          "Urban Signals and: Labour History of: The Case" },
        // A stop word opening a hyphenated compound is capitalized; inside one it is not.
        { "analysis of on-the-fly coding, up-to-date and in-depth", TextCase::title,
          "Analysis of On-the-Fly Coding, Up-to-Date and In-Depth" },
        // Brackets and quotation marks before a word are skipped; other signs are not.
        { "communicative &amp; integrative biology (robust methods)", TextCase::title,
          "Communicative &#38;amp; Integrative Biology (Robust Methods)" },
        // A word written with a capital inside keeps its case.
        { "bioRxiv preprint", TextCase::capitalize_first, "bioRxiv preprint" },
        { "eLife and bioRxiv", TextCase::capitalize_all, "eLife And bioRxiv" },
        { "preprint on bioRxiv", TextCase::capitalize_first, "Preprint on bioRxiv" },
    };
    // The checks in the loop are non-fatal, so a wrong row is reported with its input and the rows
    // after it still run.
    for (auto const& row : rows) {
        SCOPED_TRACE(row.input);
        EXPECT_EQ(html_of(row.input, row.text_case), row.want);
    }
}

// The same input stands among the title rows above, where it becomes "Review of Book by A.N.
// Author". With the English flag off it must come back unchanged.
TEST(TextCase, TitleLeavesNonEnglishAlone)
{
    EXPECT_EQ(html_of("Review of book by A.N. author", TextCase::title, /*english=*/false), "Review of book by A.N. author");
}

// Tags count as markup where they pair up properly; a stray, unclosed or crossed tag is escaped
// and shown as text. Italics inside italics switch back to upright, so the inner phrase stays
// distinct.
TEST(RichText, ReadsMarkupQuotesAndApostrophes)
{
    struct Row {
        std::string_view input;
        std::string_view want;
    };
    // Quotes alternate by depth: around PIAAC-L 2015 the outer single pair becomes curly double
    // and the inner double pair becomes curly single. A single quote with no partner, as in '09,
    // becomes an apostrophe. A straight quote that would close after a space, as in "Positive
    // Obligations ", is not paired, so both marks stay straight. Guillemets get narrow no-break
    // spaces on their inner sides.
    Row const rows[] = {
        { "One TwoE <i>Three</i> Four Five!", "One TwoE <i>Three</i> Four Five!" },
        { "One TwoF</i> Three Four Five!", "One TwoF&#60;/i&#62; Three Four Five!" },
        { "<i>One <i>Two</i></i>", "<i>One <span style=\"font-style:normal;\">Two</span></i>" },
        { "<span class=\"nocase\">l'''</span>", "l\u2019\u2019\u2019" },
        { "IEEE Conference (ETFA '09)", "IEEE Conference (ETFA \u201909)" },
        { "'Nobody Knows You're a Dog': As iconic", "\u201cNobody Knows You\u2019re a Dog\u201d: As iconic" },
        { "\u2018Parmenides\u2019 132c\u2013133a and Plato's thought", "\u2018Parmenides\u2019 132c\u2013133a and Plato\u2019s thought" },
        { "'A \u201cB\u201d C' and \u2018D \u201cE\u201d\u2019", "\u201cA \u2018B\u2019 C\u201d and \u2018D \u201cE\u201d\u2019" },
        { "Nation of \"Positive Obligations \" of State", "Nation of \"Positive Obligations \" of State" },
        { "It is official (\"<i>My Title</i>\") now", "It is official (\u201c<i>My Title</i>\u201d) now" },
        { "His \u00ab Anonymous\u00a0\u00bb <i>Life</i>", "His \u00ab\u202fAnonymous\u202f\u00bb <i>Life</i>" },
        { "'\"PIAAC-L 2015\"'", "\u201c\u2018PIAAC-L 2015\u2019\u201d" },
        { "<span class=\"nocase\">\"PIAAC-Lx\"</span>", "\u201cPIAAC-Lx\u201d" },
        { "<b>unclosed", "&#60;b&#62;unclosed" },
        { "<i>crossed <b>tags</i> here</b>", "<i>crossed &#60;b&#62;tags</i> here&#60;/b&#62;" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.input);
        EXPECT_EQ(html_of(row.input), row.want);
    }
}

// Ten thousand tags surround one letter. Parsing, recasing, rendering and freeing the tree must
// finish without exhausting the stack, which a walk recursing once per tag could do.
TEST(RichText, DeepNestingStaysBounded)
{
    std::string deep;
    for (int i = 0; i < 5000; ++i)
        deep += "<i>";
    deep += "x";
    for (int i = 0; i < 5000; ++i)
        deep += "</i>";
    // Title case is asked for so that the recasing step meets the same depth as the parser and the
    // renderer.
    std::string const html = html_of(deep, TextCase::title);
    // Which tags survive is left open; the innermost text must not be lost. The search is
    // case-sensitive, and the markup for italics holds no x that could satisfy it.
    EXPECT_NE(html.find('x'), std::string::npos);
}

// The tree is changed in place, and text inside the italic node must be reached as well as the
// text beside it.
TEST(StripPeriods, RemovesEveryPeriodFromLeaves)
{
    Node node = parse_rich_text("Ph.D. <i>e.g.</i>");
    strip_periods(node);
    // Plain text drops the italics but keeps the space between the two parts, so stripping must
    // not touch the spacing.
    EXPECT_EQ(to_plain_text(node, {}), "PhD eg");
}

// A value is numeric when its parts are numbers joined by a hyphen, en dash, comma or ampersand.
// Letters are allowed if they are attached to a number.
TEST(IsNumeric, FollowsCslsRule)
{
    struct Row {
        std::string_view value;
        bool want;
    };
    // "5th" passes because its letters touch the digit, while "5 ed." fails on the separate word.
    // "2-" fails because its hyphen joins nothing, and an empty value is not numeric. Digits
    // inside prose, as in the "version: 2002" row, are not enough.
    Row const rows[] = {
        { "12", true }, { "2-4", true }, { "2, 3", true }, { "2 & 3", true }, { "L2", true }, { "5th", true },
        { "2nd ed.", false }, { "abc", false }, { "", false }, { "5 ed.", false }, { "Fifth ed.", false },
        { "annotated edition", false }, { "version: 2002, amended effective June 1, 2010", false }, { "2-", false },
        { "3\u20135", true },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.value);
        EXPECT_EQ(is_numeric(row.value), row.want);
    }
}

// Numbers outside 1 to 3999 come back as ordinary digits instead of an error or an empty string.
TEST(ToRoman, WritesLowerCaseNumeralsUpTo3999)
{
    EXPECT_EQ(to_roman(1), "i");
    EXPECT_EQ(to_roman(14), "xiv");
    // 1999 splits into 1000, 900, 90 and 9, giving m, cm, xc and ix, so three subtractive pairs
    // are tested at once.
    EXPECT_EQ(to_roman(1999), "mcmxcix");
    EXPECT_EQ(to_roman(3999), "mmmcmxcix");
    // The first value past the range; together with 3999 above it pins the boundary.
    EXPECT_EQ(to_roman(4000), "4000");
    EXPECT_EQ(to_roman(0), "0");
}

// A shortened second number is completed before a format is applied, so "1496-504" means 1496 to
// 1504. An empty format name leaves the numbers as written and swaps just the delimiter: "110-5"
// stays 110 and 5.
TEST(PageRange, FormatsAsTheFixturesShow)
{
    struct Row {
        std::string_view pages;
        std::string_view format;
        std::string_view want;
    };
    // For 1536 to 1538, minimal prints the one changed digit, 8, and chicago prints 38. Chicago
    // prints the second number in full after a multiple of 100, as in 100 to 104, but a single
    // digit in 1002 to 1006. It also keeps 1496 to 1504 in full, while chicago-16 cuts 1496 to
    // 1500 down to 500. When a prefix stands on one side alone, as in "n11564-1568", the text is
    // not treated as a range and its hyphen stays.
    Row const rows[] = {
        { "101-108", "chicago", "101\u20138" }, { "3-10", "chicago", "3\u201310" }, { "71-72", "chicago", "71\u201372" },
        { "96-117", "chicago", "96\u2013117" }, { "100-4", "chicago", "100\u2013104" }, { "1100-23", "chicago", "1100\u20131123" },
        { "505-17", "chicago", "505\u201317" }, { "1002-1006", "chicago", "1002\u20136" }, { "321-325", "chicago", "321\u201325" },
        { "1536-538", "chicago", "1536\u201338" }, { "11564-11568", "chicago", "11564\u201368" },
        { "13792-13803", "chicago", "13792\u2013803" }, { "1496-504", "chicago", "1496\u20131504" },
        { "2787-816", "chicago", "2787\u20132816" }, { "8n11564-8n1568", "chicago", "8n11564\u201368" },
        { "n11564-1568", "chicago", "n11564-1568" },
        { "1496-1500", "chicago-16", "1496\u2013500" }, { "11564-11615", "chicago-16", "11564\u2013615" },
        { "12991-123001", "chicago-16", "12991\u2013123001" }, { "xxv-xxviii", "chicago-16", "xxv\u2013xxviii" },
        { "808-833", "chicago-16", "808\u201333" },
        { "71-72", "minimal", "71\u20132" }, { "1536-538", "minimal", "1536\u20138" }, { "n11564 - n1568", "minimal", "n11564\u20138" },
        { "321-328", "minimal-two", "321\u201328" }, { "42-45", "minimal-two", "42\u201345" },
        { "110-5", "expanded", "110\u2013115" }, { "N110 - 5", "expanded", "N110-5" }, { "N110 - N5", "expanded", "N110\u2013N115" },
        { "123N110 - N5, 456K200 - 99", "expanded", "123N110-N5, 456K200-99" },
        { "1-5, 8-10", "expanded", "1\u20135, 8\u201310" },
        { "110-5", "", "110\u20135" }, { "42", "chicago", "42" },
    };
    for (auto const& row : rows) {
        // The same pages can occur under several formats, so the trace needs both to point at one
        // row.
        SCOPED_TRACE(std::string(row.pages) + " " + std::string(row.format));
        EXPECT_EQ(format_page_range(row.pages, row.format, "\u2013"), row.want);
    }
    // The delimiter comes from the caller: here U+2011 replaces the en dash, and the shortening to
    // 57 is unaffected.
    EXPECT_EQ(format_page_range("253-257", "chicago", "\u2011"), "253\u201157");
}

TEST(InitializeGiven, HandlesInitialsHyphensAndParticles)
{
    struct Row {
        std::string_view given;
        // Goes after an initial, with trailing space trimmed from the result: ". " turns "John
        // Jeeves" into "J. J.".
        std::string_view with;
        // Keeps the hyphen of a compound name: "Hsien-Li" gives "H.-L." when set and "H.L." when
        // not.
        bool hyphen;
        // When false, full names stay and initials already present are rejoined: "John M.E." with
        // a space gives "John M E". When true, full names are cut to initials as well.
        bool initialize;
        std::string_view want;
    };
    // A lower-case particle is kept whole and spaced on both sides even when the joiner has no
    // space, as in "J.B. de C.M.". "Ph." counts as one initial of two letters. "ME" without
    // periods is read as a name, so it becomes "M." when initializing and stays otherwise. The
    // accented capital takes two bytes in UTF-8, so an initial has to be a whole character, not a
    // byte.
    Row const rows[] = {
        { "ME", " ", true, false, "ME" }, { "M.E", " ", true, false, "M E" }, { "John M.E.", " ", true, false, "John M E" },
        { "ME.", " ", true, false, "ME" }, { "Ph.M.E.", "", true, false, "PhME" }, { "M E", ".", true, false, "M.E." },
        { "John M.E.", ". ", true, false, "John M. E." }, { "A. Alan", ". ", true, false, "A. Alan" },
        { "ME", ".", true, true, "M." }, { "John M.E.", "", true, true, "JME" }, { "Ph.M.E.", ". ", true, true, "Ph. M. E." },
        { "Me.", ".", true, true, "Me." }, { "John Jeeves", ". ", true, true, "J. J." }, { "J.J.", "", true, true, "JJ" },
        { "Hsien-Li", ".", true, true, "H.-L." }, { "Hsien-Li", ".", false, true, "H.L." },
        { "Hui-Xiao Li Yuan", ". ", true, true, "H.-X. L. Y." },
        { "John Bertrand de Cusance Morant", ".", true, true, "J.B. de C.M." },
        { "John Bertrand de Cusance Morant", ". ", true, true, "J. B. de C. M." },
        { "\u00c9mile", ".", true, true, "\u00c9." },
    };
    for (auto const& row : rows) {
        // The joiner is quoted because it can be empty or end in a space.
        SCOPED_TRACE(std::string(row.given) + " with '" + std::string(row.with) + "'");
        EXPECT_EQ(initialize_given(row.given, row.with, row.hyphen, row.initialize), row.want);
    }
}

TEST(Collator, SortsByLettersBeforeCaseAndAccents)
{
    Collator const collator("en-US");
    // Plain byte order would put "Banana" first, because capital B (66) is below small a (97).
    EXPECT_LT(collator.compare("apple", "Banana"), 0);
    EXPECT_LT(collator.compare("Banana", "cherry"), 0);
    // In UTF-8 the bytes of the accented e come after f, so this holds only if the letter is
    // compared as an e.
    EXPECT_LT(collator.compare("\u00e9clair", "fig"), 0);
    EXPECT_EQ(collator.compare("same", "same"), 0);
    // A tag that is not a valid locale must still yield a working collator, so sorting goes on
    // with a bad setting.
    Collator const fallback("not a language tag!");
    EXPECT_LT(fallback.compare("a", "b"), 0);
}

} // namespace
} // namespace quorval::csl
