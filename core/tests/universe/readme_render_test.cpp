/*
 * Checks the functions that turn papers, notes and lists into the README's Markdown, without
 * touching the disk. The tests go from the small parts to the whole: first the text encoders, then
 * a single paper line, the notes tree and the complete block, and last the splicing of a block
 * into the user's text. Expected output is spelled out byte for byte, so a change in spacing,
 * order or wording fails here.
 */
#include "universe/readme_render.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace quorval::universe;

namespace {

struct TextCase {
    std::string_view input;
    std::string_view want;
};

TEST(ReadmeEncoders, EscapeMarkdownInlineCollapsesSpaceAndEscapesTheTenCharacters)
{
    constexpr TextCase kCases[] = {
        { "  Hello \t\n world  ", "Hello world" },
        { "a#b*c<d>e[f\\g]h_i`j|k", "a\\#b\\*c\\<d\\>e\\[f\\\\g\\]h\\_i\\`j\\|k" },
        { "x & y (z) ! ~ \"q\" 'r' {s} +-=.", "x & y (z) ! ~ \"q\" 'r' {s} +-=." },
        { "no\u00A0break\u2003em\u3000wide", "no break em wide" },
        { " \t\r\n ", "" },
        { "", "" },
        { "Ünïcödé_", "Ünïcödé\\_" },
    };
    for (auto const& c : kCases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(escape_markdown_inline(c.input), c.want);
    }
}

// Works on bytes, not characters: "é" is two bytes in UTF-8 and gives %C3%A9. Slashes stay so that
// the path keeps its parts, and round brackets are encoded because they would interfere with the
// end of a Markdown link target.
TEST(ReadmeEncoders, PercentEncodePathKeepsUnreservedBytesAndSlashes)
{
    constexpr TextCase kCases[] = {
        { "notes/My Note.md", "notes/My%20Note.md" },
        { "a-b.c_d~e/F9", "a-b.c_d~e/F9" },
        { "100% #1 (x)\\y", "100%25%20%231%20%28x%29%5Cy" },
        { "é", "%C3%A9" },
        { "arXiv:2101?x=1&y", "arXiv%3A2101%3Fx%3D1%26y" },
        { "", "" },
    };
    for (auto const& c : kCases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(percent_encode_path(c.input), c.want);
    }
}

// The label goes into a summary element, so the characters that matter are those of HTML. An
// ampersand is escaped once: "<" ends up as "&lt;", not "&amp;lt;". A name with nothing left after
// trimming gets the placeholder.
TEST(ReadmeEncoders, ListLabelTrimsCollapsesAndEscapesHtml)
{
    constexpr TextCase kCases[] = {
        { "  Reading & <fun>  ", "Reading &amp; &lt;fun&gt;" },
        { "   ", "Untitled list" },
        { "", "Untitled list" },
        { "a \n\t b", "a b" },
        { "[x]_*", "[x]_*" }, // Inside an HTML element, so no Markdown escapes.
    };
    for (auto const& c : kCases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(list_label(c.input), c.want);
    }
}

struct PaperLineCase {
    std::string_view name;
    std::string_view folder;
    PaperEntry paper;
    std::string_view want;
};

// Parts appear in a fixed order with a middle dot between them, and an absent part leaves no stray
// separator. Of the two identifiers at most one is linked: arXiv if there is one, else the DOI.
TEST(ReadmePaperLine, WritesOnlyThePartsThatArePresent)
{
    PaperEntry full;
    full.title = "A [b] _c_";
    full.authors = "Smith & Jones";
    full.year = "2020";
    full.venue = "ICML | Workshop";
    full.pdf_path = "files/main paper.pdf";
    full.has_notes = true;
    full.arxiv_id = "2101.00010";
    full.doi = "10.1/x";

    PaperEntry doi_only;
    doi_only.title = "T";
    doi_only.doi = "10.1000/a(b)";

    // The folder name is used twice in different forms: escaped as link text, "my\_paper 1", and
    // percent-encoded as the target, "my_paper%201/".
    PaperEntry untitled;
    untitled.year = "1999";

    std::vector<PaperLineCase> const cases = {
        { "untitled: folder name as link text", "my_paper 1", untitled, "[my\\_paper 1](my_paper%201/) \u00B7 1999" },
        { "every part, arXiv wins over DOI", "p", full,
            "[A \\[b\\] \\_c\\_](p/) \u00B7 Smith & Jones \u00B7 2020 \u00B7 ICML \\| Workshop \u00B7 "
            "[PDF](p/files/main%20paper.pdf) \u00B7 [notes](p/notes.md) \u00B7 "
            "[arXiv](https://arxiv.org/abs/2101.00010)" },
        { "DOI encoded as a path", "d", doi_only, "[T](d/) \u00B7 [DOI](https://doi.org/10.1000/a%28b%29)" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(render_paper_line(c.folder, c.paper), c.want);
    }
}

// Makes a leaf directly under notes/. The name is copied, not moved, because the path is built
// from it as well. Leaving out the link for a PaperLink node stands for a file whose content could
// not be read.
NoteNode file_node(std::string name, NoteKind kind, std::optional<PaperLinkData> link = std::nullopt)
{
    return NoteNode { name, "notes/" + name, kind, {}, std::move(link) };
}

TEST(ReadmeNotesTree, DrawsEveryKindAndResolvesPaperLinksInOrder)
{
    // Papers a and b share an arXiv id on purpose, so a link by that id has two candidates and
    // must settle on a.
    PaperEntries papers;
    papers["a"].arxiv_id = "1234.5678";
    papers["a"].doi = "10.1/AbC";
    papers["b"].arxiv_id = "1234.5678";
    papers["Ü paper"].doi = "10.2/ÄB";

    NoteNode folder { "My Folder", "notes/My Folder", NoteKind::Folder, {}, std::nullopt };
    folder.children.push_back(NoteNode { "Deep.MD", "notes/My Folder/Deep.MD", NoteKind::Note, {}, std::nullopt });
    // The links pin down the lookup. A known paperId decides alone, so "by id" goes to b although
    // its arXiv id matches nothing. An empty or unknown id falls through to the other identifiers:
    // "x" names no paper, so its DOI leads to a. An arXiv id must match exactly, which
    // "1234.5678v2" does not, while DOIs ignore letter case even beyond ASCII, as with "ÄB" and
    // "äb".
    std::vector<NoteNode> const nodes = {
        folder,
        NoteNode { "Latex", "notes/Latex", NoteKind::LatexProject, {}, std::nullopt },
        NoteNode { "Repo", "notes/Repo", NoteKind::GitRepository, {}, std::nullopt },
        file_node("draw.excalidraw", NoteKind::Drawing),
        file_node("s.space", NoteKind::Space),
        file_node("k.kanban", NoteKind::Board),
        file_node("g.graph", NoteKind::Graph),
        file_node(".md", NoteKind::Note),
        file_node("by id.paperlink", NoteKind::PaperLink, PaperLinkData { "b", "9999.0000", std::nullopt }),
        file_node("arxiv.paperlink", NoteKind::PaperLink, PaperLinkData { "", "1234.5678", std::nullopt }),
        file_node("version.paperlink", NoteKind::PaperLink, PaperLinkData { "", "1234.5678v2", std::nullopt }),
        file_node("doi.paperlink", NoteKind::PaperLink, PaperLinkData { "x", std::nullopt, "10.1/ABC" }),
        file_node("unicode doi.paperlink", NoteKind::PaperLink, PaperLinkData { "", std::nullopt, "10.2/äb" }),
        file_node("broken.paperlink", NoteKind::PaperLink),
    };

    // Children are indented by two spaces per level. Link text drops the extension in any case, so
    // ".md" leaves it empty, but the target keeps the full name. Folders get a trailing slash. A
    // resolved paper link points to the paper's folder, an unresolved one to the link file itself.
    EXPECT_EQ(render_notes_tree(nodes, 0, papers),
        "- 📁 [My Folder](notes/My%20Folder/)\n"
        "  - 📝 [Deep](notes/My%20Folder/Deep.MD)\n"
        "- 📐 [Latex](notes/Latex/) · LaTeX project\n"
        "- 📦 [Repo](notes/Repo/) · git repository\n"
        "- 🎨 [draw](notes/draw.excalidraw)\n"
        "- 🪟 [s](notes/s.space)\n"
        "- 📋 [k](notes/k.kanban)\n"
        "- 🕸️ [g](notes/g.graph)\n"
        "- 📝 [](notes/.md)\n"
        "- 📄 [by id](b/)\n"
        "- 📄 [arxiv](a/)\n"
        "- 📄 [version](notes/version.paperlink) · paper not in this universe\n"
        "- 📄 [doi](a/)\n"
        "- 📄 [unicode doi](%C3%9C%20paper/)\n"
        "- 📄 [broken](notes/broken.paperlink) · paper not in this universe\n");
}

// Notes and papers keep their headings with a placeholder below them, whereas the lists section
// disappears completely when there are none.
TEST(ReadmeBlock, EmptyUniverseGetsPlaceholders)
{
    EXPECT_EQ(compose_readme_block(std::nullopt, {}, {}),
        "<!-- quorval-index:begin - generated by Quorval from the files in this folder; everything up to the end "
        "marker is rewritten automatically -->\n"
        "\n"
        "_Index of this universe, generated by Quorval and kept up to date automatically. Edits inside this "
        "section are overwritten._\n"
        "\n"
        "## Universe\n"
        "\n"
        "_No notes yet._\n"
        "\n"
        "## Papers (0)\n"
        "\n"
        "_No papers yet._\n"
        "\n"
        "<!-- quorval-index:end -->\n");
}

TEST(ReadmeBlock, GroupsPapersByYearAndLeavesOutEmptyLists)
{
    PaperEntries papers;
    auto const dated = [](std::string title, std::optional<std::string> year) {
        PaperEntry paper;
        paper.title = std::move(title);
        paper.year = std::move(year);
        return paper;
    };
    // Titles are sorted without regard to case, so alpha precedes Beta. Paper x has no title and
    // is sorted by that empty title, hence first, although the folder name "x" shown for it would
    // come last. Years run from newest to oldest, with undated papers at the end.
    papers["z"] = dated("alpha", "2020");
    papers["y"] = dated("Beta", "2020");
    papers["x"] = dated("", "2020");
    papers["w"] = dated("old", "1999");
    papers["v"] = dated("none", std::nullopt);
    // A list none of whose papers exist is left out. In the other, the missing paper is skipped
    // but the repeated one is kept, so three items give a count of 2.
    std::vector<DocumentList> const lists = {
        DocumentList { "gone", false, 0, { { "missing" } } },
        DocumentList { "twice", false, 0, { { "w" }, { "missing" }, { "w" } } },
    };
    // A notes folder without children must read the same as having no notes folder at all.
    NoteNode empty_notes { "notes", "notes", NoteKind::Folder, {}, std::nullopt };

    auto const block = compose_readme_block(empty_notes, lists, papers);
    // Cuts out the part between the introduction and the end marker, as the wording around it is
    // covered by the test for the empty universe.
    auto const begin = block.find("## Universe");
    auto const end = block.find("<!-- quorval-index:end");
    ASSERT_NE(begin, std::string::npos);
    EXPECT_EQ(block.substr(begin, end - begin),
        "## Universe\n"
        "\n"
        "_No notes yet._\n"
        "\n"
        "## Lists\n"
        "\n"
        "<details>\n"
        "<summary>twice (2)</summary>\n"
        "\n"
        "- [old](w/) · 1999\n"
        "- [old](w/) · 1999\n"
        "\n"
        "</details>\n"
        "\n"
        "## Papers (5)\n"
        "\n"
        "<details>\n"
        "<summary>2020 (3)</summary>\n"
        "\n"
        "- [x](x/) · 2020\n"
        "- [alpha](z/) · 2020\n"
        "- [Beta](y/) · 2020\n"
        "\n"
        "</details>\n"
        "\n"
        "<details>\n"
        "<summary>1999 (1)</summary>\n"
        "\n"
        "- [old](w/) · 1999\n"
        "\n"
        "</details>\n"
        "\n"
        "<details>\n"
        "<summary>Undated (1)</summary>\n"
        "\n"
        "- [none](v/)\n"
        "\n"
        "</details>\n"
        "\n");
}

// An empty optional means there is no README file, which is separate from a file holding only
// white space even though both expect the same result.
struct SpliceCase {
    std::string_view name;
    std::optional<std::string_view> current;
    std::string want; // "{B}" stands for the block.
};

std::string with_block(std::string text, std::string_view block)
{
    // The search resumes after the inserted block, so text inside the block is not replaced and
    // the loop ends even if the block held the placeholder itself.
    for (auto at = text.find("{B}"); at != std::string::npos; at = text.find("{B}", at + block.size())) {
        text.replace(at, 3, block);
    }
    return text;
}

TEST(ReadmeSplice, KeepsTheUserTextAroundTheBlock)
{
    std::string const block = std::string(kReadmeBeginMarker) + "\nNEW\n" + std::string(kReadmeEndMarker) + "\n";
    // The begin line here is shorter than kReadmeBeginMarker, and no_end uses yet another wording:
    // a block is recognised by how its begin line starts, not by the full text.
    std::string const old_block = "<!-- quorval-index:begin -->\nOLD\n<!-- quorval-index:end -->";
    std::string const crlf = "# Mine\r\n\r\n" + old_block + "\r\nAfter\r\n";
    std::string const lf = "Intro\n" + old_block + "\n\nAfter";
    std::string const no_end = "Intro\n<!-- quorval-index:begin anything -->\nmy words\nno end here\n";
    std::string const end_first = "<!-- quorval-index:end -->\nA\n" + old_block + "B";
    std::string const two_blocks = "X" + old_block + "Y" + old_block + "Z";
    // The one line end after the end marker is consumed because the block brings its own; without
    // that each rewrite would add a blank line. In the LF case two newlines follow the marker, so
    // the second survives in front of "After". Text without markers is trimmed at its end and
    // separated from the block by one blank line.
    std::vector<SpliceCase> const cases = {
        { "no README", std::nullopt, "# Name\n\n{B}" },
        { "only white space", " \n\t\r\n\u00A0", "# Name\n\n{B}" },
        { "no markers: trailing blank lines trimmed", "# Mine\n\nText.  \n\n\n", "# Mine\n\nText.\n\n{B}" },
        { "CRLF after the end marker is consumed once", crlf, "# Mine\r\n\r\n{B}After\r\n" },
        { "one LF after the end marker is consumed", lf, "Intro\n{B}\nAfter" },
        { "begin without end replaces the rest", no_end, "Intro\n{B}" },
        { "an end marker before the begin marker is ignored", end_first,
            "<!-- quorval-index:end -->\nA\n{B}B" },
        { "only the first block is replaced", two_blocks, "X{B}Y" + old_block + "Z" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(splice_readme_text(c.current, "Name", block), with_block(c.want, block));
    }
}

TEST(ReadmeSplice, SplicingTheSameBlockAgainChangesNothing)
{
    std::string const block = std::string(kReadmeBeginMarker) + "\nNEW\n" + std::string(kReadmeEndMarker) + "\n";
    // The "\n" that closes the block is taken off and put back by the new copy, and the "\r\n"
    // after it is kept as user text. Repeated builds therefore leave the file byte for byte the
    // same.
    std::string const text = "# Mine\r\n\r\nText\r\n\r\n" + block + "\r\nFooter\r\n";
    EXPECT_EQ(splice_readme_text(text, "Name", block), text);
}

// A trailing slash or a final "." is passed over to reach the name before it. The root, a lone "."
// and ".." have no plain name and give an empty string. A byte that is not valid UTF-8 becomes
// U+FFFD, so the title can always be written as text.
TEST(ReadmeTitleName, TakesThePlainLastComponent)
{
    constexpr TextCase kCases[] = {
        { "/a/My Universe", "My Universe" },
        { "/a/b/", "b" },
        { "/a/b/.", "b" },
        { "/", "" },
        { "/a/..", "" },
        { ".", "" },
        { "rel", "rel" },
        { "/x/bad\xff", "bad\uFFFD" },
    };
    for (auto const& c : kCases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(readme_title_name(std::filesystem::path(std::string(c.input))), c.want);
    }
}

} // namespace
