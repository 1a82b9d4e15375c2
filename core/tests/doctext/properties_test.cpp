/*
 * Checks how a document's title and authors are found and cleaned, from the string rules up to
 * whole files. The first tests feed literals to the two cleaners and to the core properties
 * reader, whose results are still raw. The later ones run document_properties on files in a
 * folder, where reading and cleaning are combined. Small helpers wrap a fragment in the XML around
 * it, so a case table shows just the part that matters.
 */
#include "doctext/properties.h"

#include "doctext/zip_maker.h"
#include "support/shared_fixtures.h"
#include "support/temp_folder.h"
#include "support/text_files.h"

#include <gtest/gtest.h>

namespace quorval::doctext {
namespace {

using test::ZipItem;

std::filesystem::path const kPropertyFixtures = quorval::test::shared_fixture("fixtures/office");

// The root declares both the cp and the dc prefix, so a fragment may use either. It goes in
// unescaped, which lets a case pass broken markup.
std::string core_xml(std::string_view inner)
{
    return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
           R"(<cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties" xmlns:dc="http://purl.org/dc/elements/1.1/">)"
        + std::string(inner) + "</cp:coreProperties>";
}

std::string package_opf(std::string_view metadata)
{
    return R"(<?xml version="1.0" encoding="UTF-8"?><package xmlns="http://www.idpf.org/2007/opf" version="3.0"><metadata xmlns:dc="http://purl.org/dc/elements/1.1/">)"
        + std::string(metadata) + "</metadata></package>";
}

// The rootfile entries and the name of the package part are separate arguments, so a case can make
// them disagree, as when the container points to missing.opf and the archive holds other.opf.
std::vector<ZipItem> epub_items(std::string_view container_rootfiles, std::string const& package_name, std::string const& package)
{
    return {
        { .name = "mimetype", .content = "application/epub+zip" },
        { .name = "META-INF/container.xml",
            .content = R"(<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles>)"
                + std::string(container_rootfiles) + "</rootfiles></container>" },
        { .name = package_name, .content = package },
    };
}

struct TitleCase {
    std::string_view raw;
    std::optional<std::string_view> want;
};

// One prefix is taken off and no more, so the fourth row keeps its second one. The placeholder
// test comes after that: "Microsoft Word - Document" leaves "Document", which is then dropped. It
// ignores case but must match the whole title, so a longer sentence containing "untitled document"
// stays. In the last row a no-break space next to a plain one collapses to a single space.
const TitleCase kTitleCases[] = {
    { "Microsoft Word - thesis draft.docx", "thesis draft.docx" },
    { "Microsoft PowerPoint - Talk", "Talk" },
    { "  Microsoft Word -  ", "Microsoft Word -" }, // Collapsed before the prefix test.
    { "Microsoft Word - Microsoft PowerPoint - x", "Microsoft PowerPoint - x" },
    { "microsoft word - lower", "microsoft word - lower" },
    { "   \t\n ", std::nullopt },
    { "", std::nullopt },
    { "UNTITLED Document", std::nullopt },
    { "Microsoft Word - Document", std::nullopt },
    { "PowerPoint   Presentation", std::nullopt },
    { "Slide 1", std::nullopt },
    { "An untitled document about things", "An untitled document about things" },
    { " A\u00A0 spaced\n\ntitle ", "A spaced title" },
};

TEST(CleanDocumentTitle, DropsPrefixesAndPlaceholders)
{
    for (auto const& c : kTitleCases) {
        SCOPED_TRACE(c.raw);
        auto const title = clean_document_title(c.raw);
        if (!c.want.has_value()) {
            EXPECT_EQ(title, std::nullopt);
            continue;
        }
        // The assertion ends the test here on an empty result, because the next line dereferences
        // it.
        ASSERT_TRUE(title.has_value());
        EXPECT_EQ(*title, *c.want);
    }
}

TEST(CleanDocumentAuthors, DropsBlanksPlaceholdersAndRepeats)
{
    // White space is collapsed before names are compared and the comparison ignores case, so the
    // seventh and ninth entries repeat the first, whose spelling is kept. A placeholder has to
    // match the whole name, which is why "Administrator of things" survives.
    std::vector<std::string> const candidates {
        "  Ada   Lovelace ", "", "   ", "Microsoft Office User", "ADMIN", "Administrator of things", "ada lovelace", "Grace Hopper", "Ada Lovelace",
    };
    EXPECT_EQ(clean_document_authors(candidates), (std::vector<std::string> { "Ada Lovelace", "Administrator of things", "Grace Hopper" }));
}

struct CorePropertiesCase {
    std::string_view name;
    std::string xml;
    std::optional<std::string> title;
    // Raw values in document order, neither split at semicolons nor freed of blanks.
    std::vector<std::string> creators;
};

TEST(ReadCoreProperties, MatchesLocalNamesAndKeepsTheFirstTitle)
{
    // In the references row, &eacute; is not predefined in XML, and the creator that holds it
    // comes out as an empty string yet keeps its place before "Ann". In the error row the bare
    // ampersand stops the parse inside the title, so the title is lost while the creator closed
    // before it is kept. Self-closing elements count as absent.
    std::vector<CorePropertiesCase> const cases = {
        { "two titles", core_xml("<dc:title>First</dc:title><dc:title>Second</dc:title><dc:creator>A; B</dc:creator>"), "First", { "A; B" } },
        { "no prefix", "<props><title>Plain</title><creator>X</creator><creator>Y</creator></props>", "Plain", { "X", "Y" } },
        { "nested and CDATA", core_xml("<dc:title>a <b>bold</b> <![CDATA[<raw>]]></dc:title>"), "a bold <raw>", {} },
        { "references", core_xml("<dc:title>R&amp;D &#8211; notes</dc:title><dc:creator>Jos&eacute;</dc:creator><dc:creator>Ann</dc:creator>"),
            "R&D \u2013 notes", { "", "Ann" } },
        { "creator abandons the title", core_xml("<dc:title>lost<dc:creator>C</dc:creator></dc:title><dc:title>Found</dc:title>"), "Found", { "C" } },
        { "self-closing", core_xml("<dc:title/><dc:creator/><dc:title>T</dc:title>"), "T", {} },
        { "error keeps what was complete", core_xml("<dc:creator>Done</dc:creator><dc:title>cut & off</dc:title>"), std::nullopt, { "Done" } },
        { "not xml", "{\"title\": \"json\"}", std::nullopt, {} },
        { "entity declaration", "<!DOCTYPE p [<!ENTITY t \"x\">]><p><title>&t;</title></p>", std::nullopt, {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const properties = read_core_properties(c.xml);
        EXPECT_EQ(properties.title, c.title);
        EXPECT_EQ(properties.creators, c.creators);
    }
}

struct PropertiesFileCase {
    std::string_view name;
    std::string file_name;
    std::vector<ZipItem> items;
    std::optional<std::string> title;
    std::vector<std::string> authors;
};

TEST(DocumentProperties, ReadsOfficeAndEpubSources)
{
    // 4u << 20 is 4,194,304 bytes of filler, so the 4 MiB mark falls inside cp:keywords. The title
    // and "Early" lie before it and must be found; "Late" lies behind it and must not.
    std::string big_core = core_xml("<dc:title>Before the cut</dc:title><dc:creator>Early</dc:creator><cp:keywords>"
        + std::string(4u << 20, 'k') + "</cp:keywords><dc:creator>Late</dc:creator>");
    // The first row splits at semicolons into a name, the same name in other case and spacing, a
    // placeholder and an empty piece, which leaves one author. The blanks in " OPS/book.opf " have
    // to be trimmed for the part to be found. Titles such as "Unseen" and "Ignored" show that
    // there is no fallback to another part.
    std::vector<PropertiesFileCase> const cases = {
        { "Word prefix and split creators", "paper.DOCX",
            { { .name = "docProps/core.xml",
                .content = core_xml("<dc:title>Microsoft Word - paper.docx</dc:title><dc:creator>Jane Roe;  jane   roe ; Office User;</dc:creator>") } },
            "paper.docx", { "Jane Roe" } },
        { "placeholder title", "deck.pptx", { { .name = "docProps/core.xml", .content = core_xml("<dc:title>untitled document</dc:title>") } }, std::nullopt, {} },
        { "workbook", "sheet.xlsm", { { .name = "docProps/core.xml", .content = core_xml("<dc:creator>Calc</dc:creator>") } }, std::nullopt, { "Calc" } },
        { "cut at 4 MiB", "big.docx", { { .name = "docProps/core.xml", .content = big_core } }, "Before the cut", { "Early" } },
        { "no core properties", "bare.docx", { { .name = "word/document.xml", .content = "<w:document/>" } }, std::nullopt, {} },
        { "EPUB creators are not split", "book.epub",
            epub_items(R"(<rootfile full-path=" OPS/book.opf " media-type="application/oebps-package+xml"/>)", "OPS/book.opf",
                package_opf("<dc:title>A Book</dc:title><dc:creator>First Author</dc:creator><dc:creator>Second; Third</dc:creator>")),
            "A Book", { "First Author", "Second; Third" } },
        { "EPUB rootfile without a path is passed over", "book.epub",
            epub_items(R"(<rootfile media-type="x"/><opf:rootfile xmlns:opf="urn:x" opf:full-path="p.opf"/>)", "p.opf", package_opf("<dc:title>Second rootfile</dc:title>")),
            "Second rootfile", {} },
        { "EPUB package document missing", "book.epub", epub_items(R"(<rootfile full-path="missing.opf"/>)", "other.opf", package_opf("<dc:title>Unseen</dc:title>")),
            std::nullopt, {} },
        { "EPUB empty path", "book.epub", epub_items(R"(<rootfile full-path="  "/>)", "other.opf", package_opf("<dc:title>Unseen</dc:title>")), std::nullopt, {} },
        { "OpenDocument has no source", "letter.odt", { { .name = "meta.xml", .content = core_xml("<dc:title>Ignored</dc:title>") } }, std::nullopt, {} },
        { "old binary formats have no source", "old.doc", { { .name = "docProps/core.xml", .content = core_xml("<dc:title>Ignored</dc:title>") } }, std::nullopt, {} },
    };
    test::TempFolder folder("properties");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const path = folder / c.file_name;
        // Several cases share the name book.epub, so the archive has to be written right before it
        // is read.
        test::write_zip(path, c.items);
        auto const properties = document_properties(path);
        EXPECT_EQ(properties.title, c.title);
        EXPECT_EQ(properties.authors, c.authors);
    }
}

TEST(DocumentProperties, UnreadableFilesGiveNothing)
{
    test::TempFolder folder("properties");
    test::write_text(folder / "text.docx", "not an archive");
    // The first file exists but is no archive, the other two do not exist; both situations give an
    // empty result.
    for (auto const* name : { "text.docx", "missing.epub", "missing.pptx" }) {
        SCOPED_TRACE(name);
        auto const properties = document_properties(folder / name);
        EXPECT_EQ(properties.title, std::nullopt);
        EXPECT_TRUE(properties.authors.empty());
    }
}

TEST(DocumentProperties, GenuineDocuments)
{
    QV_NEED_SHARED_FIXTURE(kPropertyFixtures);
    struct Genuine {
        std::string_view file;
        std::optional<std::string> title;
        std::vector<std::string> authors;
    };
    Genuine const files[] = {
        { "docx_doc-coreprops.docx", std::nullopt, { "Steve Canny" } }, // Its title is the placeholder "Title".
        { "docx_blk-paras-and-tables.docx", std::nullopt, { "Steve Canny" } },
        { "pptx_prs-properties.pptx", std::nullopt, { "python-pptx" } },
        { "epub3_minimal.epub", "Minimal EPUB 3.0", {} },
        { "epub2_lorem.epub", "Lorem Ipsum", {} },
        { "odt_headerfooter.odt", std::nullopt, {} },
    };
    for (auto const& g : files) {
        SCOPED_TRACE(g.file);
        auto const properties = document_properties(kPropertyFixtures / g.file);
        EXPECT_EQ(properties.title, g.title);
        EXPECT_EQ(properties.authors, g.authors);
    }
}

} // namespace
} // namespace quorval::doctext
