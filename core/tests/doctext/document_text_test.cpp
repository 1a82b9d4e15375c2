/*
 * Checks how documents become plain text, from the small steps (file extension, byte decoding,
 * gathering XML text) up to whole files. Most tests build a small archive in memory or on disk and
 * hand it to extract_document_text, which picks a reader by the file's extension. The expected
 * strings fix the order of parts, the separators between them and what is left out. Other tests
 * cover error texts, named pipes, the size cap, genuine fixture documents and the asynchronous
 * forms, which deliver their results through callbacks.
 */
#include "doctext/document_text.h"

#include "base/runtime.h"
#include "doctext/document_async.h"

#include "doctext/zip_archive.h"
#include "doctext/zip_maker.h"
#include "support/named_pipe.h"
#include "support/shared_fixtures.h"
#include "support/temp_folder.h"
#include "support/text_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <sys/stat.h>

namespace quorval::doctext {
namespace {

using test::ZipItem;

std::filesystem::path const kDocumentFixtures = quorval::test::shared_fixture("fixtures/office");

// The body is inserted as markup, not escaped, so callers write the w: elements themselves; the
// wrapper binds that prefix.
std::string word_xml(std::string_view body)
{
    return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
           R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)"
        + std::string(body) + "</w:body></w:document>";
}

std::string slide_xml(std::string_view runs)
{
    return R"(<p:sld xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main"><p:cSld><p:spTree>)"
        + std::string(runs) + "</p:spTree></p:cSld></p:sld>";
}

// Each page carries the title "T", and the EPUB reader includes it, so the expected text of each
// page built here starts with T.
std::string page_xhtml(std::string_view body)
{
    return R"(<?xml version="1.0" encoding="utf-8"?><!DOCTYPE html><html xmlns="http://www.w3.org/1999/xhtml"><head><title>T</title></head><body>)"
        + std::string(body) + "</body></html>";
}

// The extension of file_name decides which reader runs, so the same items can be read as another
// kind by changing the name.
Result<std::string> text_of_zip(test::TempFolder const& folder, std::string_view file_name, std::vector<ZipItem> const& items)
{
    auto const path = folder / file_name;
    test::write_zip(path, items);
    return extract_document_text(path);
}

struct ExtensionCase {
    std::string_view path;
    std::string_view want;
};

// A dot that starts the name does not begin an extension: ".docx" has none, while in "..docx" the
// second dot counts. Dots in folder names are ignored, and an extension that is not valid UTF-8
// gives an empty string.
constexpr ExtensionCase kExtensionCases[] = {
    { "paper.DOCX", "docx" },
    { "/a/b.c/notes.Tar.GZ", "gz" },
    { ".docx", "" },
    { "..docx", "docx" },
    { "..", "" },
    { "folder.d/README", "" },
    { "trailing.", "" },
    { "name.\xC3\x89TUDE", "\xC3\x89tude" }, // ASCII letters only are lowered.
    { "name.b\xFF", "" },
};

TEST(FileExtensionLowercase, TakesTheTextAfterTheLastDotOfTheName)
{
    for (auto const& c : kExtensionCases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(file_extension_lowercase(std::filesystem::path(std::string(c.path))), c.want);
    }
}

struct DecodeCase {
    std::string_view name;
    std::string_view bytes;
    std::string_view want;
};

// Texts with zero bytes need an explicit length, because a view made from a plain literal stops at
// the first zero. Some literals are split because a hex escape would swallow a following b or e as
// another digit. After a UTF-8 mark a bad byte becomes U+FFFD rather than switching the encoding;
// half a UTF-16 unit at the end does the same. Without a mark, 0x93 and 0x94 become curly quotes,
// as in windows-1252.
constexpr DecodeCase kDecodeCases[] = {
    { "UTF-8 as it is", "na\xC3\xAFve caf\xC3\xA9", "na\xC3\xAFve caf\xC3\xA9" },
    { "UTF-8 mark removed", "\xEF\xBB\xBFhi", "hi" },
    { "UTF-8 mark alone", "\xEF\xBB\xBF", "" },
    { "UTF-8 mark, then a bad byte", "\xEF\xBB\xBF" "a\xFF" "b", "a\xEF\xBF\xBD" "b" },
    { "UTF-16LE mark", std::string_view("\xFF\xFEh\0\xE9\0", 6), "h\xC3\xA9" },
    { "UTF-16BE mark", std::string_view("\xFE\xFF\0h\0\xE9", 6), "h\xC3\xA9" },
    { "UTF-16LE mark, odd last byte", std::string_view("\xFF\xFEh\0x", 5), "h\xEF\xBF\xBD" },
    { "Latin-1 without a mark",
        "Le caf\xE9 de la gare est ferm\xE9 depuis l'\xE9t\xE9 dernier, et la cr\xE8me br\xFBl\xE9"
        "e n'y est plus servie \xE0 personne.",
        "Le caf\xC3\xA9 de la gare est ferm\xC3\xA9 depuis l'\xC3\xA9t\xC3\xA9 dernier, et la cr\xC3\xA8me br\xC3\xBBl\xC3\xA9"
        "e n'y est plus servie \xC3\xA0 personne." },
    { "windows-1252 quotes", "\x93quoted\x94 and \x85 more text in a sentence that is long enough", "\xE2\x80\x9Cquoted\xE2\x80\x9D and \xE2\x80\xA6 more text in a sentence that is long enough" },
};

TEST(DecodeDocumentBytes, MarkOverridesTheGuessAndIsRemoved)
{
    for (auto const& c : kDecodeCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_document_bytes(c.bytes), c.want);
    }
}

// An empty paragraph_element means that no line breaks are added.
struct ElementTextCase {
    std::string_view xml;
    std::string_view text_element;
    std::string_view paragraph_element;
    std::string_view want;
};

// In the first case the tab adds nothing, the spaces around b are kept, and the self-closing
// paragraph ends no line, so "a", " b " and "c" give two lines. In the fourth, the unknown entity
// nbsp drops its whole piece, x and y included, and CDATA is not gathered, while the numeric
// reference is resolved.
constexpr ElementTextCase kElementTextCases[] = {
    { "<w:body><w:p><w:r><w:t>a</w:t><w:tab/><w:t xml:space='preserve'> b </w:t></w:r></w:p><w:p/><w:p><w:t>c</w:t></w:p></w:body>", "w:t", "w:p", "a b \nc\n" },
    // Names compare as written: another prefix is another element.
    { "<w:p><x:t>no</x:t><w:t>yes</w:t></w:p>", "w:t", "w:p", "yes\n" },
    // Nested text elements count; a self-closing one opens nothing.
    { "<r><t/>out<t>in<t>deep</t>still</t>out</r>", "t", "", "indeepstill" },
    { "<r><t>a &amp; b</t><t>x&nbsp;y</t><t>&#x263A;</t><t><![CDATA[cdata]]></t></r>", "t", "", "a & b\xE2\x98\xBA" },
    // An XML error keeps what came before it.
    { "<r><t>before</t><t>broken & </t></r>", "t", "", "before" },
    { "not xml at all", "t", "", "" },
};

TEST(XmlElementText, GathersTextElementsAndEndsParagraphs)
{
    for (auto const& c : kElementTextCases) {
        SCOPED_TRACE(c.xml);
        EXPECT_EQ(xml_element_text(c.xml, c.text_element, c.paragraph_element), c.want);
    }
}

TEST(ExtractDocumentText, WordKeepsAtMostOneBlankLineBetweenParagraphs)
{
    test::TempFolder folder("doctext");
    // The self-closing paragraph adds nothing. The empty one and the one holding just a break add
    // a newline each, so three newlines follow "First" and are cut to two. The tab leaves no gap
    // between "Second" and "half", and the footnotes part is not read.
    auto const text = text_of_zip(folder, "report.docx",
        { { .name = "word/document.xml",
            .content = word_xml("<w:p><w:r><w:t>First</w:t></w:r></w:p><w:p/><w:p></w:p><w:p><w:r><w:br/></w:r></w:p>"
                                "<w:p><w:r><w:t>Second</w:t><w:tab/><w:t>half</w:t></w:r></w:p>") },
            { .name = "word/footnotes.xml", .content = word_xml("<w:p><w:r><w:t>Footnote</w:t></w:r></w:p>") } });
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text, "First\n\nSecondhalf\n");
}

TEST(ExtractDocumentText, PresentationSlidesGoByNumber)
{
    test::TempFolder folder("doctext");
    // Numbers are compared as numbers, since by name slide10 would sort before slide2. "+7" reads
    // as 7, but 4294967296 does not fit in 32 bits and counts as unnumbered. Files in a folder
    // below slides, layouts and notes are left out. The upper-case extension must still pick the
    // presentation reader.
    auto const text = text_of_zip(folder, "talk.PPTX", {
        { .name = "ppt/slides/slide10.xml", .content = slide_xml("<a:p><a:r><a:t>Ten</a:t></a:r></a:p>") },
        { .name = "ppt/slides/slideX.xml", .content = slide_xml("<a:t>Unnumbered</a:t>") },
        { .name = "ppt/slides/slide2.xml", .content = slide_xml("<a:p><a:r><a:t> Tw</a:t></a:r><a:r><a:t>o </a:t></a:r></a:p><a:p><a:r><a:t>lines</a:t></a:r></a:p>") },
        { .name = "ppt/slides/slide1.xml", .content = slide_xml("<p:sp/>") },
        { .name = "ppt/slides/slide+7.xml", .content = slide_xml("<a:t>Seven</a:t>") },
        { .name = "ppt/slides/slide4294967296.xml", .content = slide_xml("<a:t>TooLarge</a:t>") },
        { .name = "ppt/slides/slide3/_rels/slide3.xml", .content = slide_xml("<a:t>Relations</a:t>") },
        { .name = "ppt/slideLayouts/slideLayout1.xml", .content = slide_xml("<a:t>Layout</a:t>") },
        { .name = "ppt/notesSlides/notesSlide1.xml", .content = slide_xml("<a:t>Notes</a:t>") },
    });
    ASSERT_TRUE(text.has_value()) << text.error();
    // Slide 1 has no text and adds nothing; runs of one slide join without a
    // separator; names without a readable number come last, in archive order.
    EXPECT_EQ(*text, "Two lines\n\nSeven\n\nTen\n\nUnnumbered\n\nTooLarge\n\n");
}

TEST(ExtractDocumentText, EpubPagesGoByNameAndHideScriptsAndStyles)
{
    test::TempFolder folder("doctext");
    // The spine is ignored and the name decides: "ch10" sorts before "ch2" because the characters
    // are compared one by one.
    auto const text = text_of_zip(folder, "book.epub", {
        { .name = "mimetype", .content = "application/epub+zip" },
        { .name = "OEBPS/content.opf", .content = "<package><spine><itemref idref='ch2'/><itemref idref='ch10'/></spine></package>" },
        // Chapter 2 comes first in the spine; chapter 10's name sorts first.
        { .name = "OEBPS/ch2.xhtml", .content = page_xhtml("<p>  Second   chapter </p><script type='text/javascript'>var hidden = 1;</script>") },
        { .name = "OEBPS/ch10.xhtml",
            .content = page_xhtml("<style>p { color: red }</style><p>Tenth</p>"
                                  "<SCRIPT><script>nested</script>still hidden</SCRIPT><p>shown</p><script src='x.js'/><p>after</p>") },
        { .name = "OEBPS/entities.HTM", .content = page_xhtml("<p>dropped&nbsp;piece</p><p>kept&#160;piece</p>") },
        { .name = "OEBPS/empty.html", .content = page_xhtml("<script>only a script</script>") },
        { .name = "OEBPS/style.css", .content = "p { margin: 0 }" },
    });
    ASSERT_TRUE(text.has_value()) << text.error();
    // Pieces of a page are trimmed and joined by one space, while spaces inside a piece stay.
    // Script tags match in either case and are counted by depth, so "still hidden" stays hidden
    // after the inner one closes; the self-closing script hides nothing after it. A page with just
    // a script still gives its title. The &nbsp; piece is dropped, but &#160; gives a no-break
    // space.
    EXPECT_EQ(*text, "T Tenth shown after\n\nT Second   chapter\n\nT\n\nT kept\xC2\xA0piece\n\n");
}

TEST(ExtractDocumentText, PlainTextIsDecodedAndNotTrimmed)
{
    test::TempFolder folder("doctext");
    // Ten bytes: the mark and four two-byte units. The length is spelled out because of the zero
    // bytes, and the leading space and final newline must survive.
    test::write_text(folder / "utf16.txt", std::string_view("\xFF\xFE \0h\0i\0\n\0", 10));
    EXPECT_EQ(extract_document_text(folder / "utf16.txt").value(), " hi\n");
    test::write_text(folder / "latin.TeX", "\\section{R\xE9sum\xE9} Le caf\xE9 est ferm\xE9 depuis l'\xE9t\xE9.\n");
    EXPECT_EQ(extract_document_text(folder / "latin.TeX").value(), "\\section{R\xC3\xA9sum\xC3\xA9} Le caf\xC3\xA9 est ferm\xC3\xA9 depuis l'\xC3\xA9t\xC3\xA9.\n");
    test::write_text(folder / "empty.md", "");
    // An empty file is a success with empty text, not an error.
    EXPECT_EQ(extract_document_text(folder / "empty.md").value(), "");
}

TEST(ExtractDocumentText, UnknownKindsGiveEmptyText)
{
    test::TempFolder folder("doctext");
    // Garbage in each, so only the extension can make them empty.
    for (auto const* name : { ".docx", "letter.odt", "old.doc", "old.ppt", "note.rtf", "page.html", "paper.pdf", "README" }) {
        SCOPED_TRACE(name);
        test::write_text(folder / name, "garbage \xFF\xFE");
        auto const text = extract_document_text(folder / name);
        ASSERT_TRUE(text.has_value()) << text.error();
        EXPECT_EQ(*text, "");
    }
    // Even a missing file gives empty text when its extension has no reader, whereas missing .txt
    // and .docx files fail in the next test.
    EXPECT_EQ(extract_document_text(folder / "missing.odt").value(), "");
}

TEST(ExtractDocumentText, FailuresNameWhatFailed)
{
    test::TempFolder folder("doctext");
    auto const at = [&](std::string_view name) { return (folder / name).string(); };
    // The first words tell the stage that failed: "read" for plain text, "open" for an archive
    // file, "read zip" for its structure and "zip entry" for a part that is not there.
    EXPECT_EQ(extract_document_text(folder / "missing.txt").error(), "read " + at("missing.txt") + ": No such file or directory (os error 2)");
    EXPECT_EQ(extract_document_text(folder / "missing.docx").error(), "open " + at("missing.docx") + ": No such file or directory (os error 2)");
    test::write_text(folder / "text.pptx", "this is no archive");
    EXPECT_EQ(extract_document_text(folder / "text.pptx").error(), "read zip " + at("text.pptx") + ": Unrecognized archive format");
    EXPECT_EQ(text_of_zip(folder, "empty.docx", { { .name = "word/other.xml", .content = "<x/>" } }).error(),
        "zip entry word/document.xml: no such entry in the archive");

    // A damaged slide fails the whole presentation, text of other slides or not.
    auto zip = test::make_zip({ { .name = "ppt/slides/slide1.xml", .content = slide_xml("<a:t>fine</a:t>") },
        { .name = "ppt/slides/slide2.xml", .content = slide_xml(std::string(4000, 'x')) } });
    auto const data = test::zip_entry_data_offset(zip, "ppt/slides/slide2.xml");
    ASSERT_NE(data, std::string::npos);
    // Overwrites six bytes, offsets 2 to 7 of the entry's data, and leaves the archive's directory
    // alone. The archive still opens, and the failure appears only when slide 2 is read, which is
    // why the message names that entry.
    for (std::size_t i = data + 2; i < data + 8; ++i)
        zip[i] = static_cast<char>(0xFF);
    test::write_text(folder / "damaged.pptx", zip);
    auto const damaged = extract_document_text(folder / "damaged.pptx");
    ASSERT_FALSE(damaged.has_value());
    EXPECT_TRUE(damaged.error().starts_with("read zip entry ppt/slides/slide2.xml: ")) << damaged.error();
}

TEST(ExtractDocumentText, NamedPipeNamedLikeADocumentIsRefusedWithoutWaiting)
{
    test::TempFolder folder("doctext");
    for (char const* name : { "pipe.docx", "pipe.txt", "pipe.xlsx", "pipe.xls", "pipe.epub" }) {
        SCOPED_TRACE(name);
        auto const pipe = folder / name;
        test::make_named_pipe(pipe);
        auto const sentence = "the named pipe \"" + pipe.string() + "\" is not a regular file";
        // Opening a named pipe for reading normally waits until a writer appears, and none ever
        // does here. The time limit turns such a wait into a failed test instead of a hang.
        test::finishes_within(std::chrono::seconds(5), pipe, [&] {
            auto const text = extract_document_text(pipe);
            ASSERT_FALSE(text.has_value());
            // Just the end is compared, because the words before it depend on which reader refused
            // the pipe.
            EXPECT_TRUE(text.error().ends_with(sentence)) << text.error();
        });
    }
}

TEST(ExtractDocumentText, PlainTextOverTheDocumentCapFails)
{
    test::TempFolder folder("doctext");
    auto const path = folder / "huge.log";
    {
        // Creates the file empty; the block closes the stream before the file is resized by path.
        std::ofstream out(path, std::ios::binary);
    }
    // One byte over the cap is the smallest size that must fail.
    std::filesystem::resize_file(path, kMaxDocumentBytes + 1); // Sparse: costs no disk.
    EXPECT_EQ(extract_document_text(path).error(), "read " + path.string() + ": file is larger than 1 GiB");
}

TEST(ExtractDocumentText, ArchiveReadersRunOnArchivesInMemory)
{
    // The readers take an open archive, so no file or extension is involved. Given a Word archive,
    // the presentation and EPUB readers find none of their parts and return empty text, whereas
    // the Word reader treats its missing main part as an error.
    auto const archive = ZipArchive::from_bytes(test::make_zip({ { .name = "word/document.xml", .content = word_xml("<w:p><w:t>memory</w:t></w:p>") } }));
    ASSERT_TRUE(archive.has_value());
    EXPECT_EQ(word_document_text(*archive).value(), "memory\n");
    EXPECT_EQ(presentation_text(*archive).value(), "");
    EXPECT_EQ(epub_text(*archive).value(), "");
}

TEST(ExtractDocumentText, GenuineDocuments)
{
    QV_NEED_SHARED_FIXTURE(kDocumentFixtures);
    // A failure is recorded with the file's name and replaced by empty text, so the remaining
    // documents are still checked.
    auto const text_of = [&](std::string_view name) {
        auto text = extract_document_text(kDocumentFixtures / name);
        EXPECT_TRUE(text.has_value()) << name << ": " << text.error();
        return text.value_or("");
    };
    auto const paragraphs = text_of("docx_blk-paras-and-tables.docx");
    EXPECT_NE(paragraphs.find("Text before"), std::string::npos);
    EXPECT_LT(paragraphs.find("Text before"), paragraphs.find("Text after"));
    // Three newlines in a row would be two blank lines, and at most one is kept.
    EXPECT_EQ(paragraphs.find("\n\n\n"), std::string::npos);
    EXPECT_NE(paragraphs.find("Donec semper facilisis metus finibus malesuada."), std::string::npos);
    EXPECT_EQ(text_of("docx_doc-coreprops.docx"), "\n"); // One empty paragraph.

    auto const slides = text_of("pptx_txt-text.pptx");
    EXPECT_TRUE(slides.starts_with("Foo Bar")) << slides;
    EXPECT_LT(slides.find("Baz"), slides.find("Text run in table cell"));
    EXPECT_EQ(text_of("pptx_prs-properties.pptx"), "");

    // Two pages, each ending in a blank line; the title, heading and text within a page are joined
    // by single spaces.
    EXPECT_EQ(text_of("epub3_minimal.epub"), "Minimal EPUB Loomings Call me Ishmael.\n\nMinimal Nav content 001\n\n");
    EXPECT_NE(text_of("epub2_lorem.epub").find("Lorem ipsum"), std::string::npos);
    EXPECT_NE(text_of("epub3_lorem.epub").find("Lorem ipsum"), std::string::npos);
    EXPECT_EQ(text_of("odt_serious_poem.odt"), "");
}

TEST(DocumentReadersAsync, RunOnTheBlockingPoolAndHandTheResultOver)
{
    test::TempFolder folder;
    auto const notes = folder / "notes.txt";
    test::write_text(notes, "\xEF\xBB\xBFplain words");
    // The second entry holds the title and authors that the properties reader looks for, apart
    // from the body text.
    test::write_zip(folder / "paper.docx",
                    { { "word/document.xml", word_xml("<w:p><w:r><w:t>Body</w:t></w:r></w:p>") },
                      { "docProps/core.xml",
                        R"(<cp:coreProperties xmlns:cp="c" xmlns:dc="d"><dc:title>A Real Title</dc:title>)"
                        R"(<dc:creator>Ada Lovelace; ada lovelace</dc:creator></cp:coreProperties>)" } });

    rt::Runtime runtime;
    std::promise<std::pair<Result<std::string>, std::thread::id>> text;
    // The callbacks capture the promises by reference, so the test must wait for both results
    // before it returns. That is why the checks between the two waits are EXPECT: a failing ASSERT
    // would leave early, with the second callback perhaps still to come.
    extract_document_text_async(runtime, notes, [&](Result<std::string> result) {
        text.set_value({ std::move(result), std::this_thread::get_id() });
    });
    std::promise<DocumentProperties> properties;
    document_properties_async(runtime, folder / "paper.docx",
                              [&](DocumentProperties found) { properties.set_value(std::move(found)); });

    auto [result, thread] = text.get_future().get();
    EXPECT_EQ(result, "plain words");
    // A different thread id shows that the callback did not run on the caller's thread.
    EXPECT_NE(thread, std::this_thread::get_id());
    auto const found = properties.get_future().get();
    EXPECT_EQ(found.title, "A Real Title");
    // The creator field is split at the semicolon, and the second name, which differs only in
    // case, is dropped as a repeat.
    EXPECT_EQ(found.authors, std::vector<std::string> { "Ada Lovelace" });
}

} // namespace
} // namespace quorval::doctext
