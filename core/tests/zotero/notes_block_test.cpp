/*
 * Checks how Zotero annotations become a marked Markdown block, how that block is put into a notes
 * file, and how a paper's PDF is found in its folder. Annotations are first reduced to records,
 * the records are rendered between a start and an end marker, and the result replaces an earlier
 * block or is appended. The file tests run table rows against one path in a temporary folder, so
 * each row clears that path before setting up its own starting content. Error texts are compared
 * word for word, including the system error number.
 */
#include "zotero/notes_block.h"

#include "support/temp_folder.h"
#include "support/text_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorval::zotero {
namespace {

namespace fs = std::filesystem;

// The head ends in one newline and every non-empty expected body starts with another, which makes
// the blank line under the heading. The tail's leading newline does the same before the end
// marker.
constexpr std::string_view kNotesTestBlockHead = "<!-- zotero-annotations:start -->\n\n## Zotero annotations\n";
constexpr std::string_view kNotesTestBlockTail = "\n<!-- zotero-annotations:end -->";

std::string notes_test_block(std::string_view body)
{
    return std::string(kNotesTestBlockHead) + std::string(body) + std::string(kNotesTestBlockTail);
}

// The braces fill the record by position, so the argument order must match its field order.
AnnotationFallback notes_test_record(std::optional<std::string> text, std::optional<std::string> comment,
    std::optional<std::string> page_label, ZoteroAnnotationKind kind = ZoteroAnnotationKind::Highlight)
{
    return { std::move(text), std::move(comment), std::move(page_label), kind };
}

TEST(ZoteroAnnotationsBlock, RendersEachRecordByWhatItHolds)
{
    struct Case {
        std::string_view name;
        AnnotationFallback record;
        std::string_view body;
    };
    // With text, each line is quoted and a last line holds page and comment: "12" and "my comment"
    // give "p. 12 - my comment". Without text, the kind becomes a bold label, with the page in
    // brackets if there is one.
    Case const cases[] = {
        { "two lines joined by CRLF, with comment and page",
            notes_test_record("first line\r\nsecond line", "my comment", "12"),
            "\n> first line\n> second line\n\np. 12 - my comment\n" },
        { "a note without text", notes_test_record(std::nullopt, "remember", "iv", ZoteroAnnotationKind::Note),
            "\n**Note (p. iv):** remember\n" },
        { "no text and no page", notes_test_record(std::nullopt, "a sketch", std::nullopt, ZoteroAnnotationKind::Ink),
            "\n**Ink:** a sketch\n" },
        { "text only", notes_test_record("just this", std::nullopt, std::nullopt), "\n> just this\n" },
        { "an empty middle line", notes_test_record("top\n\nbottom", std::nullopt, std::nullopt),
            "\n> top\n> \n> bottom\n" },
        { "trailing spaces go, leading stay", notes_test_record("  indented   \nnext\t", std::nullopt, std::nullopt),
            "\n>   indented\n> next\n" },
        { "text and page only", notes_test_record("quote", std::nullopt, "3"), "\n> quote\n\np. 3\n" },
        { "text and comment only", notes_test_record("quote", "why", std::nullopt), "\n> quote\n\nwhy\n" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        AnnotationFallback const records[] = { c.record };
        EXPECT_EQ(render_zotero_annotations_block(records), notes_test_block(c.body));
    }
    // An empty list still renders both markers and the heading.
    EXPECT_EQ(render_zotero_annotations_block({}), notes_test_block(""));
}

TEST(ZoteroAnnotationsBlock, KeepsOnlyAnnotationsWithTextOrComment)
{
    std::vector<AnnotationFallback> records;
    ZoteroAnnotation annotation;
    annotation.kind = ZoteroAnnotationKind::Image;
    // Whitespace alone counts as absent, so the page label "5" is not enough to keep this
    // annotation.
    annotation.text = " \n ";
    annotation.comment = "\t";
    annotation.page_label = "5";
    push_annotation_fallback(records, annotation);
    EXPECT_TRUE(records.empty());

    // The text is still blank from above, so the comment alone earns the record. It is stored
    // trimmed, while the blank text and page label become nullopt.
    annotation.comment = "  a figure \n";
    annotation.page_label = "  ";
    push_annotation_fallback(records, annotation);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], notes_test_record(std::nullopt, "a figure", std::nullopt, ZoteroAnnotationKind::Image));
}

class ZoteroNotesFile : public ::testing::Test {
protected:
    // Must stay declared before the path below, whose initialiser uses it.
    test::TempFolder folder { "zotero-notes" };
    fs::path notes = folder / "notes.md";
};

TEST_F(ZoteroNotesFile, SpliceReplacesAppendsOrStandsAlone)
{
    AnnotationFallback const records[] = { notes_test_record("q", std::nullopt, std::nullopt) };
    auto const block = render_zotero_annotations_block(records);
    // Its body differs from the new block's, so a splice that left the old block in place would
    // fail the comparison.
    std::string const old_block = notes_test_block("\n> old\n");
    struct Case {
        std::string_view name;
        std::optional<std::string> before; // Nothing: no notes.md.
        std::string after;
    };
    // Appending trims trailing blank lines to a single one, so four newlines after "# Notes"
    // become two. A whitespace-only file is replaced outright, and markers in the wrong order are
    // kept as ordinary text.
    Case const cases[] = {
        { "no file", std::nullopt, block },
        { "a blank file", " \n\n", block },
        { "text ending in blank lines", "# Notes\n\n\n\n", "# Notes\n\n" + block },
        { "an old block between texts", "a\n" + old_block + "\nb\n", "a\n" + block + "\nb\n" },
        { "the end marker first", "x <!-- zotero-annotations:end --> y <!-- zotero-annotations:start -->",
            "x <!-- zotero-annotations:end --> y <!-- zotero-annotations:start -->\n\n" + block },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(notes);
        if (c.before)
            test::write_text(notes, *c.before);
        ASSERT_TRUE(splice_annotations_block(folder.path(), records).has_value());
        EXPECT_EQ(test::read_text(notes), c.after);
    }
}

TEST_F(ZoteroNotesFile, SpliceNamesTheFileThatFailed)
{
    // A directory under the file's name makes the read fail.
    fs::create_directory(notes);
    AnnotationFallback const records[] = { notes_test_record("q", std::nullopt, std::nullopt) };
    EXPECT_EQ(splice_annotations_block(folder.path(), records).error(), "read notes.md: Is a directory (os error 21)");
    // A missing file reads as empty notes, so with the whole folder missing the first failure
    // comes from the write.
    EXPECT_EQ(splice_annotations_block(folder / "gone", records).error(),
        "write notes.md: No such file or directory (os error 2)");
}

TEST_F(ZoteroNotesFile, ReplaceMarkedBlockCases)
{
    std::string const start = "<!-- s -->";
    std::string const end = "<!-- e -->";
    // The replacement carries its own markers, which lets a later call find it again.
    std::string const block = start + "\nnew\n" + end;
    struct Case {
        std::string_view name;
        std::optional<std::string> before; // Nothing: no file.
        // Nothing: remove the marked block instead of replacing it.
        std::optional<std::string> block;
        bool changed;
        std::optional<std::string> after; // Nothing: still no file.
    };
    // Removal also takes the whitespace around the block. Text on both sides is rejoined by one
    // blank line, text before it alone ends in one newline, and text after it alone starts the
    // file.
    Case const cases[] = {
        { "replaced in place", "a\n<!-- s -->old<!-- e -->\nb", block, true, "a\n" + block + "\nb" },
        { "the same block again", "a\n" + block + "\nb", block, false, "a\n" + block + "\nb" },
        { "appended after a blank line", "text \n\n", block, true, "text\n\n" + block },
        { "into a missing file", std::nullopt, block, true, block },
        { "the end before the start", "<!-- e --> <!-- s -->", block, true, "<!-- e --> <!-- s -->\n\n" + block },
        { "removed between texts", "top  \n\n<!-- s -->x<!-- e -->\r\n\nrest\n", std::nullopt, true, "top\n\nrest\n" },
        { "removed at the end", "top\n<!-- s -->x<!-- e -->\n\n", std::nullopt, true, "top\n" },
        { "removed at the start", " \n<!-- s -->x<!-- e -->\n\nrest", std::nullopt, true, "rest" },
        { "removed, leaving nothing", "<!-- s -->x<!-- e -->", std::nullopt, true, "" },
        { "nothing to remove", "just text", std::nullopt, false, "just text" },
        { "nothing to remove from a missing file", std::nullopt, std::nullopt, false, std::nullopt },
        { "no removal when the end comes first", "<!-- e --><!-- s -->", std::nullopt, false, "<!-- e --><!-- s -->" },
    };
    auto const file = folder / "notes.md";
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(file);
        if (c.before)
            test::write_text(file, *c.before);
        // The view points into the row's own string, which outlives the call.
        auto const changed = replace_marked_block(file, start, end,
            c.block ? std::optional<std::string_view>(*c.block) : std::nullopt);
        ASSERT_TRUE(changed.has_value()) << changed.error();
        EXPECT_EQ(*changed, c.changed);
        // Removing the whole content leaves an empty file, whereas removing from a missing file
        // must not create one.
        EXPECT_EQ(fs::exists(file), c.after.has_value());
        if (c.after) {
            EXPECT_EQ(test::read_text(file), *c.after);
        }
    }
}

TEST_F(ZoteroNotesFile, ReplaceMarkedBlockNamesThePathThatFailed)
{
    fs::create_directory(notes);
    // Here the message holds the full path, unlike the splice errors, which say just "notes.md".
    EXPECT_EQ(replace_marked_block(notes, "<s>", "<e>", "<s><e>").error(),
        "read " + notes.string() + ": Is a directory (os error 21)");
    auto const gone = folder / "gone" / "notes.md";
    EXPECT_EQ(replace_marked_block(gone, "<s>", "<e>", "<s><e>").error(),
        "write " + gone.string() + ": No such file or directory (os error 2)");
}

TEST(FindPaperFolderPdf, PrefersThePaperIdThenAnyPdfFile)
{
    test::TempFolder folder("zotero-find-pdf");
    // A missing folder gives nullopt, the same as an empty one.
    EXPECT_EQ(find_paper_folder_pdf(folder / "missing", "p1"), std::nullopt);
    EXPECT_EQ(find_paper_folder_pdf(folder.path(), "p1"), std::nullopt);

    test::write_text(folder / ".pdf", "%PDF-");      // No stem.
    test::write_text(folder / "notes.pdfx", "x");    // Another extension.
    fs::create_directory(folder / "folder.pdf");     // Not a file.
    // All three entries above are present and none qualifies.
    EXPECT_EQ(find_paper_folder_pdf(folder.path(), "p1"), std::nullopt);

    // The upper-case extension shows that the match ignores case.
    test::write_text(folder / "Other.PDF", "%PDF-");
    EXPECT_EQ(find_paper_folder_pdf(folder.path(), "p1"), folder / "Other.PDF");
    test::write_text(folder / "p1.pdf", "%PDF-");
    // Other.PDF is still there, so the file named after the id wins over it.
    EXPECT_EQ(find_paper_folder_pdf(folder.path(), "p1"), folder / "p1.pdf");
    // An id that is no plain file name is never joined to the folder.
    fs::create_directory(folder / "paper");
    // Joined to this folder, the id would reach the p1.pdf written above, so nullopt shows the
    // path was not followed.
    EXPECT_EQ(find_paper_folder_pdf(folder / "paper", "../p1"), std::nullopt);
}

} // namespace
} // namespace quorval::zotero
