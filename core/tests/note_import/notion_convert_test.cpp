/*
 * Converts small Markdown snippets as single Notion pages and compares the resulting text,
 * property block, warnings and planned copies with tables of expected values. Name splitting and
 * relative links are checked on their own. Text cases run with a context that has no lookup
 * tables, while link cases use a fixture that writes an export to a temporary folder and fills the
 * tables leading from id to page, from page to planned note and from title to library paper.
 * Attachment copies come back as a list of jobs, which the tests compare without copying anything.
 */
#include "note_import/notion_convert.h"

#include "support/temp_folder.h"
#include "support/text_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorval::note_import {
namespace {

namespace fs = std::filesystem;

// Both ids are 32 lower-case hex digits, the form the id table uses for its keys. An id written in
// upper case in a link must be lowered before the lookup.
constexpr std::string_view kIdA = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kIdB = "fedcba9876543210fedcba9876543210";

struct NameCase {
    std::string_view name;
    std::string_view title;
    std::optional<std::string_view> id;
};

TEST(NotionName, SplitsTitleAndLowerCasedId)
{
    // An id counts only as 32 hex digits at the end, after a space: with 31 digits the whole name
    // stays the title. A name that is just a space and an id gives an empty title with a valid id,
    // so callers have to cope with an empty title.
    NameCase const cases[] = {
        { "Project 0123456789ABCDEF0123456789abcdef", "Project", "0123456789abcdef0123456789abcdef" },
        { "Project", "Project", std::nullopt },
        { "Project 0123456789abcdef0123456789abcde", "Project 0123456789abcdef0123456789abcde", std::nullopt },
        // The title keeps its own spaces and hex-looking words.
        { "Deep  cafe 0123456789abcdef0123456789abcdef", "Deep  cafe", "0123456789abcdef0123456789abcdef" },
        { " 0123456789abcdef0123456789abcdef", "", "0123456789abcdef0123456789abcdef" },
        // No separating space: not an id.
        { "X0123456789abcdef0123456789abcdef", "X0123456789abcdef0123456789abcdef", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const parsed = parse_notion_name(c.name);
        EXPECT_EQ(parsed.title, c.title);
        EXPECT_EQ(parsed.id, c.id ? std::optional<std::string>(std::string(*c.id)) : std::nullopt);
    }
}

struct TextCase {
    std::string_view label;
    // The rows fill this by position: drop the title heading, lift the property block, copy
    // attachments. As the values are bare booleans, reordering the fields would silently change
    // what the rows test.
    NotionPageOptions options;
    std::string_view input;
    std::string_view want;
    std::optional<std::string_view> properties;
};

// Pages that touch no link target on disk: heading, property block, fences.
TEST(NotionPageConversion, HeadingPropertiesAndFences)
{
    // The heading is looked for before leading line feeds are dropped: in "\n# Title\nBody\n" the
    // first line is empty, so the heading stays while the empty line goes. With both switches on,
    // the heading goes first and the property lines behind it become the yaml block. That block is
    // written with plain line feeds and followed by an empty line even where the source had none;
    // the body after it keeps its CRLF.
    TextCase const cases[] = {
        { "heading dropped", { true, false, false }, "# Title\nBody\n", "Body\n", std::nullopt },
        { "heading kept without the switch", { false, false, false }, "# Title\nBody\n", "# Title\nBody\n",
            std::nullopt },
        { "heading after an empty line stays", { true, false, false }, "\n# Title\nBody\n", "# Title\nBody\n",
            std::nullopt },
        { "heading needs a space", { true, false, false }, "#Tag\nBody\n", "#Tag\nBody\n", std::nullopt },
        { "properties lifted", { true, true, false },
            "# Paper\n\nStatus: Done\nTags: [a] (b)\n\nText after.\n",
            "```yaml\nStatus: Done\nTags: [a] (b)\n```\n\nText after.\n", "Status: Done\nTags: [a] (b)" },
        { "properties with CRLF", { false, true, false }, "Key: v\r\n\r\nBody\r\n",
            "```yaml\nKey: v\n```\n\nBody\r\n", "Key: v" },
        { "block ends at a plain line, which stays", { false, true, false }, "Key: v\nplain line\n",
            "```yaml\nKey: v\n```\n\nplain line\n", "Key: v" },
        { "a link before the colon is no property", { false, true, false }, "See [x](http://a): b\nBody\n",
            "See [x](http://a): b\nBody\n", std::nullopt },
        { "empty value is no property", { false, true, false }, "Key: \nBody\n", "Key: \nBody\n", std::nullopt },
        // White space is Unicode's: a key starting with a no-break space is none.
        { "key after a no-break space is no property", { false, true, false }, "\xc2\xa0Key: v\nBody\n",
            "\xc2\xa0Key: v\nBody\n", std::nullopt },
        { "key of 80 bytes is no property", { false, true, false },
            "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk: v\n",
            "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk: v\n", std::nullopt },
        { "leading line feeds go even without properties", { false, false, false }, "\n\nBody", "Body",
            std::nullopt },
        { "web, mail and heading links stay", { false, false, true },
            "[w](https://x.org/a.md) [m](mailto:a@b.c) [h](#part)", "[w](https://x.org/a.md) [m](mailto:a@b.c) [h](#part)",
            std::nullopt },
        { "four-backtick fence not closed by three", { false, false, false },
            "````\n```\n[p](missing.md)\n````\nafter\n", "````\n```\n[p](missing.md)\n````\nafter\n", std::nullopt },
        { "tilde fence", { false, false, false }, "~~~python\n[a](gone.png)\n~~~\n", "~~~python\n[a](gone.png)\n~~~\n",
            std::nullopt },
    };
    test::TempFolder folder("notion-text");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        PageConversionContext context;
        context.export_folder = folder / "export";
        context.page_file = folder / "export" / "Page.md";
        context.note_path = folder / "notes" / "Page.md";
        context.options = c.options;
        auto const page = convert_notion_page(c.input, context);
        EXPECT_EQ(page.text, c.want);
        EXPECT_EQ(page.property_text, c.properties ? std::optional<std::string>(std::string(*c.properties)) : std::nullopt);
        // The fence rows depend on this check: if missing.md inside a fence were treated as a
        // link, the text could still come out unchanged, but a warning would be added. The message
        // is built only when the check fails, so front() is not called on an empty list.
        EXPECT_TRUE(page.warnings.empty()) << page.warnings.front().kind;
    }
}

// An export as Notion unpacks it, with the notes the import planned for it.
class NotionLinkFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_export = m_root / "Export";
        m_notes = m_root / "notes" / "Export";
        m_page = m_export / ("Home " + std::string(kIdA) + ".md");
        m_other = m_export / "Home" / ("Other Page " + std::string(kIdB) + ".md");
        test::write_text(m_page, "");
        test::write_text(m_other, "");
        // A page link is resolved in two steps: the id leads to the page in the export, and that
        // page leads to its planned note. For the second id this gives Home/Other Page.md below
        // the notes folder, which becomes Home/Other%20Page.md when linked from Home.md.
        m_ids.emplace(std::string(kIdA), m_page);
        m_ids.emplace(std::string(kIdB), m_other);
        m_note_map.emplace(m_page, m_notes / "Home.md");
        m_note_map.emplace(m_other, m_notes / "Home" / "Other Page.md");
        m_titles.emplace("attention is all you need", "paper-1");
    }

    // The context holds pointers to the fixture's tables, so it must not outlive the fixture. at()
    // throws for a page that has no planned note.
    PageConversionContext context_for(fs::path const& page, NotionPageOptions options) const
    {
        PageConversionContext context;
        context.export_folder = m_export;
        context.page_file = page;
        context.note_path = m_note_map.at(page);
        context.ids = &m_ids;
        context.notes = &m_note_map;
        context.titles = &m_titles;
        context.options = options;
        return context;
    }

    test::TempFolder m_root { "notion-links" };
    fs::path m_export;
    fs::path m_notes;
    fs::path m_page;
    fs::path m_other;
    NotionIdIndex m_ids;
    NotionNoteMap m_note_map;
    ImportTitleIndex m_titles;
};

// Input and expected text are owned strings because rows join them from ids at run time; a view of
// such a temporary would dangle once the row is built.
struct LinkCase {
    std::string_view label;
    bool from_sub_page;
    std::string input;
    std::string want;
    std::string_view warning; ///< Kind of the one warning expected, or empty.
};

TEST_F(NotionLinkFixture, PageLinksPointAtPlannedNotesOrLibraryPapers)
{
    std::string const upper_b = "FEDCBA9876543210FEDCBA9876543210";
    // Where the id has no entry, the title is tried against the library:
    // Attention%20Is%20All%20You%20Need with 32 c's gives the key of paper-1, and the empty link
    // text is filled with that title. In the next row the text alone leads to the paper, since
    // neither table knows Elsewhere.md. A link that matches nothing stays as written and adds a
    // warning.
    LinkCase const cases[] = {
        { "down into the sub-page folder", false, "[o](Home/Other%20Page%20" + std::string(kIdB) + ".md)",
            // Needs the shared link encoding: the space comes out as %20.
            "[o](Home/Other%20Page.md)", "" },
        { "id in upper case in the link", false, "[o](Home/Other%20Page%20" + upper_b + ".md)",
            "[o](Home/Other%20Page.md)", "" },
        { "up with an empty text", true, "[](../Home%20" + std::string(kIdA) + ".md)", "[(untitled)](../Home.md)", "" },
        { "leading ./ removed", false, "[x](./Home%20" + std::string(kIdA) + ".md)", "[x](Home.md)", "" },
        // The next two need the shared title key (lower case, punctuation as spaces).
        { "unknown page, known paper title", false, "[](Attention%20Is%20All%20You%20Need%20" + std::string(32, 'c') + ".md)",
            "[Attention Is All You Need](ov://paper/paper-1)", "" },
        { "the link text finds the paper first", false, "[Attention is all you need!](Elsewhere.md)",
            "[Attention is all you need!](ov://paper/paper-1)", "" },
        { "nothing matches", false, "[n](Nowhere%20" + std::string(32, 'd') + ".md)",
            "[n](Nowhere%20" + std::string(32, 'd') + ".md)", "unresolved_page_link" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto const page = convert_notion_page(c.input, context_for(c.from_sub_page ? m_other : m_page, {}));
        EXPECT_EQ(page.text, c.want);
        if (c.warning.empty()) {
            EXPECT_TRUE(page.warnings.empty());
        } else {
            ASSERT_EQ(page.warnings.size(), 1u);
            EXPECT_EQ(page.warnings[0].kind, c.warning);
            // The warning quotes the target as written, with %20 left undecoded. The text is fixed
            // to the one row that expects a warning; a second such row would need its own detail.
            EXPECT_EQ(page.warnings[0].detail, "could not resolve page link `Nowhere%20" + std::string(32, 'd') + ".md`");
        }
    }
}

TEST_F(NotionLinkFixture, AttachmentsArePlannedInsideTheNoteFolderAndNeverOutsideTheExport)
{
    test::write_text(m_export / "Home" / "a" / "fig.png", "A");
    test::write_text(m_export / "Home" / "b" / "fig.png", "B");
    test::write_text(m_export / "Home" / "Paper.pdf", "%PDF");
    test::write_text(m_export / "Home" / "Shot.PNG", "P");
    test::write_text(m_export / ".cache" / "hidden.txt", "H");
    test::write_text(m_root / "secret" / "id_rsa", "KEY");
    fs::create_symlink(m_root / "secret" / "id_rsa", m_export / "Home" / "key.txt");
    // For Home/keys/id_rsa the last component is an ordinary file and its parent is the link, so a
    // test of the last component alone would not notice that the path leaves the export.
    fs::create_directory_symlink(m_root / "secret", m_export / "Home" / "keys");

    // key.txt is a link to a secret outside the export, keys a linked folder
    // holding it: neither is planned for copying.
    std::string const input = "![](Home/a/fig.png) ![](Home/b/fig.png) [](Home/Paper.pdf) [s](Home/Shot.PNG) "
                              "[h](.cache/hidden.txt) [up](../secret/id_rsa) [k](Home/key.txt) [g](Home/gone.txt) "
                              "[d](Home/keys/id_rsa)";
    auto const page = convert_notion_page(input, context_for(m_page, { false, false, true }));

    // Home stands for the note Home.md here, not for the folder the files came from: hidden.txt
    // from .cache lands in it too.
    auto const assets = m_notes / "_assets" / "Home";
    // The second fig.png needs the shared name choice to become "fig (2).png".
    EXPECT_EQ(page.text,
        "![](./_assets/Home/fig.png) ![](./_assets/Home/fig%20(2).png) [Paper.pdf](./_assets/Home/Paper.pdf) "
        "![s](./_assets/Home/Shot.PNG) [h](./_assets/Home/hidden.txt) [up](../secret/id_rsa) [k](Home/key.txt) "
        "[g](Home/gone.txt) [d](Home/keys/id_rsa)");
    using Copy = std::pair<std::string, std::string>;
    std::vector<Copy> const want_copies {
        { (m_export / "Home" / "a" / "fig.png").string(), (assets / "fig.png").string() },
        { (m_export / "Home" / "b" / "fig.png").string(), (assets / "fig (2).png").string() },
        { (m_export / "Home" / "Paper.pdf").string(), (assets / "Paper.pdf").string() },
        { (m_export / "Home" / "Shot.PNG").string(), (assets / "Shot.PNG").string() },
        // A dot folder is never scanned, yet a page may still link into it.
        { (m_export / ".cache" / "hidden.txt").string(), (assets / "hidden.txt").string() },
    };
    std::vector<Copy> copies;
    for (auto const& job : page.copies)
        copies.emplace_back(job.source.string(), job.destination.string());
    EXPECT_EQ(copies, want_copies);
    std::vector<std::string> details;
    for (auto const& warning : page.warnings) {
        EXPECT_EQ(warning.kind, "missing_attachment");
        details.push_back(warning.detail);
    }
    // A target refused for lying outside the export reads the same as one that does not exist, and
    // the warnings follow the order of the links.
    EXPECT_EQ(details, (std::vector<std::string> { "could not find attachment `../secret/id_rsa`",
                           "could not find attachment `Home/key.txt`", "could not find attachment `Home/gone.txt`",
                           "could not find attachment `Home/keys/id_rsa`" }));
}

TEST_F(NotionLinkFixture, WithoutCopyingAttachmentLinksStayButMissingOnesAreReported)
{
    test::write_text(m_export / "Home" / "fig.png", "A");
    auto const page = convert_notion_page("![](Home/fig.png) [g](gone.txt)", context_for(m_page, {}));
    EXPECT_EQ(page.text, "![](Home/fig.png) [g](gone.txt)");
    EXPECT_TRUE(page.copies.empty());
    ASSERT_EQ(page.warnings.size(), 1u);
    EXPECT_EQ(page.warnings[0].detail, "could not find attachment `gone.txt`");
}

TEST(NotionRelativeLink, ClimbsAndDescendsByComponents)
{
    struct Case {
        fs::path from;
        fs::path to;
        std::string_view want;
    };
    // The common part is counted in whole components. /n/Ab and /n/A/b.md share the characters
    // /n/A but only the component n, so the link climbs once and gives ../A/b.md. Equal paths give
    // a dot, not an empty string.
    Case const cases[] = {
        { "/n/I", "/n/I/A.md", "A.md" },
        { "/n/I/Sub", "/n/I/A.md", "../A.md" },
        { "/n/I/Sub", "/n/I/Other/B.md", "../Other/B.md" },
        { "/n/I", "/n/I", "." },
        { "/n/Ab", "/n/A/b.md", "../A/b.md" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.to.string());
        EXPECT_EQ(notion_relative_link(c.from, c.to), c.want);
    }
}

} // namespace
} // namespace quorval::note_import
