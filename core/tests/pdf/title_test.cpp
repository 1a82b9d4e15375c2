/*
 * Checks PDF titles on two levels: tables of strings that need no engine, and small PDFs that are
 * built in code, written to a temporary folder and read back through PDFium. The tables fix which
 * candidate is believable and how texts are reduced to a key for comparing. The engine tests then
 * follow the choice from end to end: a believable title property wins, and otherwise the largest
 * type in the upper first page decides. Tests on the fixture begin with the engine check, so
 * without the library they are skipped, not failed.
 */
#include "pdf/title.h"

#include "pdf/pdfium.h"
#include "pdf/text.h"
#include "support/pdf_maker.h"
#include "support/temp_folder.h"
#include "support/text_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace quorval::pdf {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// The candidate check, which needs no engine

struct TitleCleanCase {
    std::string_view candidate;
    // A candidate with the same letters and digits as the hint is refused, so Deep_Nets falls to
    // "deep nets" but not to "shallow nets".
    std::optional<std::string_view> hint;
    // A candidate that matches one of these is refused as well. Absent and empty entries match
    // nothing.
    std::vector<std::optional<std::string>> names;
    std::optional<std::string_view> want;
};

TEST(CleanPdfTitleCandidate, KeepsBelievableTitlesAndRefusesTheRest)
{
    // The length limit is inclusive: 300 letters come back whole and 301 are refused. Both strings
    // need names of their own because the rows hold only views into them.
    std::string const longest(300, 'a');
    std::string const too_long(301, 'a');
    // Cleaning comes before judging. In the first row the prefix and then .docx go, which leaves
    // "Deep Nets for Fun"; "paper.pdf" is refused only as the "paper" that remains. At the short
    // end, three letters are too few and the four characters of "ab12" are enough.
    TitleCleanCase const cases[] = {
        { "Microsoft Word - Deep Nets for Fun.docx", {}, {}, "Deep Nets for Fun" },
        { "  Deep \t Nets\n for   Fun  ", {}, {}, "Deep Nets for Fun" },
        { "\u00A0Deep Nets\u2003", {}, {}, "Deep Nets" }, // Unicode white space trims too.
        { "Deep Nets .PDF", {}, {}, "Deep Nets" },        // The extension goes, then the space.
        { "Results.tex.pdf", {}, {}, "Results.tex" },     // Only one extension.
        { "microsoft word - Deep nets", {}, {}, "microsoft word - Deep nets" }, // The prefix is case-sensitive.
        { "Microsoft Word -Deep Nets", {}, {}, "Microsoft Word -Deep Nets" },
        { "Untitled", {}, {}, std::nullopt },
        { "Document", {}, {}, std::nullopt },
        { "NEW DOCUMENT", {}, {}, std::nullopt },
        { "paper.pdf", {}, {}, std::nullopt }, // A placeholder once the extension is gone.
        { "abc", {}, {}, std::nullopt },
        { longest, {}, {}, longest },
        { too_long, {}, {}, std::nullopt },
        { "12345 6789", {}, {}, std::nullopt },
        { "A1 B2 C3 D4", {}, {}, std::nullopt }, // 4 letters of 11 characters.
        { "ab12", {}, {}, "ab12" },             // Exactly half letters is enough...
        { "ab123", {}, {}, std::nullopt },      // ...less is not.
        { "A B C D E", {}, {}, std::nullopt },  // Letters, but no two-letter word.
        { "É é é é", {}, {}, std::nullopt },
        { "Über 12", {}, {}, "Über 12" },       // Non-ASCII letters make words.
        { "Deep_Nets", "deep nets", {}, std::nullopt },
        { "Deep_Nets", "shallow nets", {}, "Deep_Nets" },
        { "Office Export Tool", {}, { std::nullopt, "office-export tool" }, std::nullopt },
        { "Office Export Tool", {}, { "OFFICE EXPORT TOOL", std::nullopt }, std::nullopt },
        { "Office Export Tool", {}, { std::nullopt, "", "Word" }, "Office Export Tool" },
    };
    for (auto const& c : cases) {
        // Puts the candidate into a failure message, since all rows share the same assertions.
        SCOPED_TRACE(std::string(c.candidate));
        auto const got = clean_pdf_title_candidate(c.candidate, c.hint, c.names);
        if (c.want) {
            // This must stop the test on an empty result, because the next line reads the value.
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, *c.want);
        } else {
            EXPECT_EQ(got, std::nullopt);
        }
    }
}

// Texts that differ only in case, spaces or punctuation get one key: "Office Export Tool" and
// "office-export tool" both give "officeexporttool".
TEST(AlnumLowerKey, KeepsLettersAndNumbersLowerCasedOneByOne)
{
    struct KeyCase {
        std::string_view text;
        std::string_view want;
    };
    KeyCase const cases[] = {
        { "Deep-Nets 2.0!", "deepnets20" },
        { "office-export tool", "officeexporttool" },
        { "ΣΊΣΥΦΟΣ", "σίσυφοσ" },  // Each character alone: no final sigma.
        { "İstanbul", "i\u0307stanbul" }, // A mapping of two characters.
        { "½ ² ３", "½²３" },          // Other numbers and full-width digits count.
        { "\u00A9\u00AAx\u00B5", "\u00AAx\u00B5" }, // © is neither; ª is a letter; µ is lower case already.
        { "", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(alnum_lower_key(c.text), c.want);
    }
}

// ---------------------------------------------------------------------------
// Titles of real documents, through the engine

std::optional<fs::path> title_test_engine()
{
    char const* value = std::getenv("PDFIUM_DYNAMIC_LIB_PATH");
    // An unset variable gives null, which has to be ruled out before a path is made from it. A
    // folder or a missing file counts as no engine too.
    if (!value || !fs::is_regular_file(value))
        return std::nullopt;
    return fs::path(value);
}

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would leave the helper and let the test go on.
#define QV_TITLE_TEST_NEEDS_ENGINE()                                                                   \
    if (!title_test_engine())                                                                          \
    GTEST_SKIP() << "PDFIUM_DYNAMIC_LIB_PATH names no library: run scripts/install-deps and build"

class PdfTitleTest : public ::testing::Test {
protected:
    fs::path write(test::PdfMaker const& pdf)
    {
        // The count rises before it is used, giving doc-1.pdf, doc-2.pdf and so on, so a test that
        // asks for several titles does not write over an earlier document.
        auto const path = folder / ("doc-" + std::to_string(++m_count) + ".pdf");
        test::write_text(path, pdf.bytes());
        return path;
    }

    std::optional<std::string> title(test::PdfMaker const& pdf, std::optional<std::string_view> hint = std::nullopt)
    {
        auto got = pdf_title_from_pdfium(write(pdf).string(), hint);
        // Two kinds of absence meet here: the outer result lacks a value when reading failed, the
        // inner optional when the document has no usable title. A failure is reported first and
        // then returned as no title.
        EXPECT_TRUE(got.has_value()) << got.error();
        return got.value_or(std::nullopt);
    }

    // Calls the page routine directly, past the choice between property and page, so the rules on
    // type size can be tested alone.
    std::optional<std::string> largest_font_text(test::PdfMaker const& pdf)
    {
        auto const path = write(pdf);
        auto got = with_pdfium([&](Pdfium const& pdfium) -> Result<std::optional<std::string>> {
            auto const document = QV_TRY(pdfium.open_file(path));
            return pdf_largest_font_title(document);
        });
        EXPECT_TRUE(got.has_value()) << got.error();
        return got.value_or(std::nullopt);
    }

    test::TempFolder folder { "qv-pdf-title" };

private:
    int m_count = 0;
};

// A first page with a title in 17.2 and 16.0 point type over authors in 12.
test::PdfMaker title_test_paper()
{
    // Heights count from the bottom of the page, so 700 is the top line. The second line joins the
    // first because 16.0 is above 0.92 x 17.2 = 15.824.
    test::PdfMaker pdf;
    pdf.add_page()
        .text(72, 700, 17.2, "Learning to Rank Papers")
        .text(72, 680, 16.0, "with Large Fonts")
        .text(72, 650, 12, "Ada Author and Bo Writer")
        .text(72, 400, 10, "Abstract. We rank papers by their type.");
    return pdf;
}

TEST_F(PdfTitleTest, TheTitlePropertyIsUsedWhenBelievable)
{
    QV_TITLE_TEST_NEEDS_ENGINE();
    auto pdf = title_test_paper();
    pdf.info.title = "Microsoft Word - Ranking by Type.docx";
    pdf.info.producer = "pdfTeX-1.40";
    // Prefix and extension are taken off, and the producer shares no key with what remains, so
    // nothing refuses it.
    EXPECT_EQ(title(pdf), "Ranking by Type");
}

TEST_F(PdfTitleTest, AnUnusableTitlePropertyLeavesTheChoiceToTheFirstPage)
{
    QV_TITLE_TEST_NEEDS_ENGINE();
    auto pdf = title_test_paper();
    std::string const page_title = "Learning to Rank Papers with Large Fonts";

    pdf.info.title = "Office Export Tool";
    pdf.info.creator = "office-export tool";
    EXPECT_EQ(title(pdf), page_title);

    // Clearing all properties removes the creator set above; otherwise it could be what refuses
    // the title, and the producer would go untested.
    pdf.info = {};
    pdf.info.title = "Office Export Tool";
    pdf.info.producer = "Office Export Tool";
    EXPECT_EQ(title(pdf), page_title);

    pdf.info = {};
    pdf.info.title = "Untitled";
    EXPECT_EQ(title(pdf), page_title);

    pdf.info = {};
    pdf.info.title = "Deep_Nets";
    // Only the hint differs between these two calls, so it alone decides whether the property is
    // kept.
    EXPECT_EQ(title(pdf, "deep nets"), page_title);
    EXPECT_EQ(title(pdf, "other name"), "Deep_Nets");
}

TEST_F(PdfTitleTest, ThePageTitleIsComparedWithTheHintButNotWithTheProperties)
{
    QV_TITLE_TEST_NEEDS_ENGINE();
    auto pdf = title_test_paper();
    // Apart from case this equals the page title. A property title would be refused for that, but
    // a page title is not.
    pdf.info.producer = "learning to rank papers with large fonts";
    EXPECT_EQ(title(pdf), "Learning to Rank Papers with Large Fonts");
    // The page is the last source, so when the hint refuses its title the answer is none.
    EXPECT_EQ(title(pdf, "Learning_to_Rank_Papers_with_Large_Fonts"), std::nullopt);
}

TEST_F(PdfTitleTest, LargestTypeInTheUpperPageWins)
{
    QV_TITLE_TEST_NEEDS_ENGINE();
    // Two lines within 92 % of the largest size are joined; 12 pt authors are not.
    EXPECT_EQ(largest_font_text(title_test_paper()), "Learning to Rank Papers with Large Fonts");

    // 15.8 is just below 0.92 x 17.2 = 15.824.
    test::PdfMaker smaller;
    smaller.add_page().text(72, 700, 17.2, "Main Title").text(72, 680, 15.8, "Subtitle");
    EXPECT_EQ(largest_font_text(smaller), "Main Title");

    // A footer or page number in large type low on the page never counts.
    test::PdfMaker footer;
    // A line placed at 420 is already too low to count, while the one at 660 in the next document
    // still does.
    footer.add_page().text(72, 700, 14, "Upper Title").text(300, 40, 40, "17").text(72, 420, 30, "Low Heading");
    EXPECT_EQ(largest_font_text(footer), "Upper Title");

    // The vertical scale of the text matrix makes 10 pt type as tall as 20 pt.
    test::PdfMaker stretched;
    // 10 x 2 = 20 beats 17.2, and 17.2 is below 0.92 x 20 = 18.4, so the heading is not joined to
    // it.
    stretched.add_page().text(72, 700, 17.2, "Plain Heading").text(72, 660, 10, "Stretched Title", 2);
    EXPECT_EQ(largest_font_text(stretched), "Stretched Title");
}

TEST_F(PdfTitleTest, NoTitleWithoutTextInTheUpperPage)
{
    QV_TITLE_TEST_NEEDS_ENGINE();
    test::PdfMaker lower;
    lower.add_page().text(72, 300, 24, "Everything Down Here").text(72, 100, 12, "and here");
    EXPECT_EQ(largest_font_text(lower), std::nullopt);

    test::PdfMaker blank;
    blank.add_page();
    EXPECT_EQ(largest_font_text(blank), std::nullopt);
    EXPECT_EQ(title(blank), std::nullopt);

    // The helpers report failed reads, so this also requires that a document with no pages gives
    // an answer and not an error. The property is a placeholder and there is no page to turn to.
    test::PdfMaker no_pages;
    no_pages.info.title = "Untitled";
    EXPECT_EQ(largest_font_text(no_pages), std::nullopt);
    EXPECT_EQ(title(no_pages), std::nullopt);
}

} // namespace
} // namespace quorval::pdf
