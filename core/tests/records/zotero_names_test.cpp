/*
 * Checks how a Zotero attachment record becomes a file name, a title and a yes or no on being a
 * web snapshot, and the two string helpers for extensions and unsafe characters. The record-based
 * tests build their input through one helper whose defaults describe an imported file, so a case
 * spells out just the fields it is about. The tests are pure string checks and touch no disk.
 */
#include <gtest/gtest.h>

#include "records/attachments.h"
#include "records/zotero_names.h"

using namespace quorval::records;

namespace {

// The file name comes first because nearly every case sets it; the other parameters fall back to
// no type, `imported_file` and no title.
ZoteroAttachmentRecord record(std::optional<std::string> file_name, std::optional<std::string> content_type = {},
    std::string link_mode = "imported_file", std::optional<std::string> title = {})
{
    // The fields go in the record's own order, which differs from the parameter order. Type, name
    // and title are all optional strings, so a swap here would still compile and quietly test the
    // wrong thing.
    return { std::move(link_mode), std::move(content_type), std::move(file_name), std::move(title) };
}

struct NameCase {
    std::string_view name;
    ZoteroAttachmentRecord record;
    std::string_view want;
};

TEST(ZoteroAttachmentFileName, MakesASafeNameWithAnExtension)
{
    // The rows pin down an order of steps: the folder part goes first, then outer white space and
    // leading full stops, then `attachment` stands in for an empty name, then the content type may
    // add an extension. The reserved-name check has to see the finished name: `notes` with
    // text/markdown becomes `notes.md` and only then collides, giving `notes (Zotero).md`.
    NameCase const cases[] = {
        { "folder path with backslashes", record("C:\\Users\\me\\Zotero\\paper.pdf"), "paper.pdf" },
        { "folder path with slashes", record("a/b/c.txt"), "c.txt" },
        { "only full stops and spaces", record(" . .. "), "attachment" },
        { "the parent folder", record("x/.."), "attachment" },
        { "nothing left, a PDF type", record(" . .. ", "application/pdf"), "attachment.pdf" },
        { "no name at all", record(std::nullopt, "image/jpeg"), "attachment.jpg" },
        { "type with parameters", record("snapshot", "Text/HTML; charset=utf-8"), "snapshot.html" },
        { "an extension is never doubled", record("paper.PDF", "text/html"), "paper.PDF" },
        { "a space after the full stop is no extension", record("Smith et al. 2020", "application/pdf"),
            "Smith et al. 2020.pdf" },
        { "unknown type adds nothing", record("blob", "application/octet-stream"), "blob" },
        { "reserved record name", record("METADATA.yaml"), "METADATA (Zotero).yaml" },
        { "reserved notes file", record("notes.md"), "notes (Zotero).md" },
        { "reserved folder name", record("Source"), "Source (Zotero)" },
        { "reserved once the extension is added", record("notes", "text/markdown"), "notes (Zotero).md" },
        { "unsafe characters", record("what?: a\tb|c*\"d\"<e>.pdf"), "what__ a_b_c__d__e_.pdf" },
        { "control characters", record("a\x01" "b\x7f" "c\u0085d.txt"), "a_b_c_d.txt" },
        { "leading full stops and spaces", record("  ..hidden.txt "), "hidden.txt" },
        { "Unicode white space is trimmed", record("\u3000paper.pdf\u00a0"), "paper.pdf" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(zotero_attachment_file_name(c.record), c.want);
    }
    // Ties two mappings together: the extension chosen for this content type must be one that the
    // attachment kinds recognise. The adjacent literals join into a single type string.
    EXPECT_EQ(attachment_kind_from_extension(zotero_attachment_file_name(record("slides", "application/"
                                                                                  "vnd.openxmlformats-"
                                                                                  "officedocument.presentationml."
                                                                                  "presentation"))),
        AttachmentKind::Pptx);
}

TEST(ZoteroAttachmentTitle, DropsTitlesThatRepeatTheFileName)
{
    struct Case {
        std::optional<std::string> title;
        std::optional<std::string> file_name;
        std::optional<std::string> want;
    };
    // A title is dropped when, trimmed and without regard to case, it equals the file name or that
    // name without its last extension. For `paper.tar.gz` that is `paper.tar`, so the title
    // `paper` says something different and stays.
    Case const cases[] = {
        { "  Full Text PDF  ", "paper.pdf", "Full Text PDF" },
        { "PAPER.pdf", "paper.pdf", std::nullopt },
        { " Paper ", "paper.pdf", std::nullopt },
        { "paper.tar", "paper.tar.gz", std::nullopt },
        { "paper", "paper.tar.gz", "paper" },
        { "   ", "paper.pdf", std::nullopt },
        { std::nullopt, "paper.pdf", std::nullopt },
        { "Snapshot", std::nullopt, "Snapshot" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.title.value_or("<none>"));
        EXPECT_EQ(zotero_attachment_title(record(c.file_name, std::nullopt, "imported_file", c.title)), c.want);
    }
}

TEST(IsZoteroHtmlSnapshot, NeedsAStoredWebPage)
{
    // Being HTML is not enough: with a linked mode the answer is no, even when type and extension
    // both fit.
    EXPECT_FALSE(is_zotero_html_snapshot(record("page.html", "text/html", "linked_file")));
    EXPECT_FALSE(is_zotero_html_snapshot(record("page.html", "text/html", "linked_url")));
    EXPECT_TRUE(is_zotero_html_snapshot(record("page", "TEXT/HTML; charset=utf-8", "imported_url")));
    // Either sign of HTML will do: here the type outweighs `.bin`, and below `.xhtml` makes up for
    // a type that says nothing.
    EXPECT_TRUE(is_zotero_html_snapshot(record("page.bin", "application/xhtml+xml", "imported_url")));
    EXPECT_TRUE(is_zotero_html_snapshot(record("Page.HTM", std::nullopt, "imported_url")));
    EXPECT_TRUE(is_zotero_html_snapshot(record("page.xhtml", "application/octet-stream", "imported_url")));
    EXPECT_FALSE(is_zotero_html_snapshot(record("page.pdf", "application/pdf", "imported_url")));
    EXPECT_FALSE(is_zotero_html_snapshot(record(std::nullopt, std::nullopt, "imported_url")));
}

TEST(LowercaseExtension, TakesTheTextAfterTheLastFullStop)
{
    EXPECT_EQ(lowercase_extension("Paper.PDF"), "pdf");
    EXPECT_EQ(lowercase_extension("a.tar.GZ"), "gz");
    // A full stop at the very start marks a hidden file, not an extension.
    EXPECT_EQ(lowercase_extension(".bashrc"), "");
    EXPECT_EQ(lowercase_extension("README"), "");
    EXPECT_EQ(lowercase_extension("Smith et al. 2020"), "");
    EXPECT_EQ(lowercase_extension("trailing."), "");
}

TEST(SanitizeFileNameChars, LeavesSlashesAlone)
{
    EXPECT_EQ(sanitize_file_name_chars("a/b\\c:d"), "a/b\\c_d");
    EXPECT_EQ(sanitize_file_name_chars("\u00e9t\u00e9 \u4e2d"), "\u00e9t\u00e9 \u4e2d");
    // The length is passed because the literal holds a NUL, at which a plain C string would end
    // after three characters.
    EXPECT_EQ(sanitize_file_name_chars(std::string("nul\0x", 5)), "nul_x");
    // U+009F is a control character and becomes one underscore although it takes two bytes in
    // UTF-8; U+00A0 next to it is white space and stays.
    EXPECT_EQ(sanitize_file_name_chars("c1\u009f\u00a0"), "c1_\u00a0");
}

} // namespace
