/*
 * Builds paper inputs, from a bare id to text full of percent signs, and checks the Obsidian note
 * rendered from them. The input functions are plain builders: the golden test renders what each
 * returns, turns it into the text of a new note and compares that with a stored file. The
 * percent-sign input is rendered again to check the managed block line by line. The remaining
 * tests run tables of small cases through the percent escaping, year and link helpers directly.
 */
#include "obsidian_export/note_render.h"

#include "support/golden.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace quorval::obsidian {
namespace {

NoteHighlight highlight(std::string text, std::optional<std::uint32_t> page)
{
    NoteHighlight item;
    item.text = std::move(text);
    item.page = page;
    return item;
}

// Goes through highlight() and then overrides the kind, which highlight() itself leaves at its
// default.
NoteHighlight page_note(std::string text, std::optional<std::uint32_t> page)
{
    auto item = highlight(std::move(text), page);
    item.kind = NoteHighlight::Kind::Note;
    return item;
}

ObsidianNoteInput only_id()
{
    ObsidianNoteInput input;
    input.id = "2101.00001";
    return input;
}

ObsidianNoteInput thirteen_authors()
{
    ObsidianNoteInput input;
    input.id = "ferro 2020/ü"; // Spaces, slashes and non-ASCII bytes are form-encoded in the link.
    input.citekey = "  ferro\t2020  ";
    input.metadata.title = "  Attention\n  in   Many Heads ";
    for (int i = 1; i <= 13; ++i)
        input.metadata.authors.push_back("Author  " + std::to_string(i));
    // Lands between "Author  3" and "Author  4", so the list holds fourteen entries of which
    // thirteen are names.
    input.metadata.authors.insert(input.metadata.authors.begin() + 3, "   "); // Blank names are dropped.
    input.metadata.published = "2017-06-12T17:57:34Z";
    input.metadata.venue = "";                 // Present but empty: hides the journal reference.
    input.metadata.journal_ref = "J. Heads 12";
    input.metadata.doi = " 10.1000/heads(2017) ";
    input.metadata.url = "https://doi.org/10.1000/heads(2017)"; // On the resolver: no Web link.
    input.metadata.abstract = "  First line.\nSecond line.\n\n";
    input.notes_link = "../papers/ferro 2020/notes.md";
    return input;
}

ObsidianNoteInput tagged()
{
    ObsidianNoteInput input;
    input.id = "p1";
    input.metadata.title = "Tags \"quoted\" \\ back";
    input.metadata.published = "June 2017"; // No year.
    // The literal is split because a hex escape takes in every hex digit that follows: unsplit,
    // the "E" of "Esc" would become part of the escape.
    input.metadata.journal_ref = "Proc. \x1B" "Esc";
    input.metadata.arxiv_id = "2101.00001";
    input.metadata.url = "https://arxiv.org/abs/2101.00001"; // The arXiv page: no Web link.
    // The first, second and sixth tags differ only in hash marks, case, spacing and the hyphen.
    input.tags = { "#Deep Learning", "deep-learning", "2020", "/a/b/", "R&D", "  ##Deep   Learning ", "日本語 タグ" };
    return input;
}

ObsidianNoteInput percent_signs()
{
    ObsidianNoteInput input;
    input.id = "p%%2";
    // The line break puts the second half on a line shaped like the program's own "%% ... %%"
    // lines.
    input.citekey = "key%%\n%% quorval-tags: forged %%";
    input.metadata.title = "50%% of %%% quorval:end %%";
    input.metadata.authors = { "A %% B" };
    input.metadata.venue = "Venue %%";
    input.metadata.url = "https://example.org/a%%20b\x01\x7F" "c<d>%";
    input.metadata.abstract = "Ends early? %% quorval:end %%";
    input.notes_link = "notes/My %% notes.md";
    input.highlights = { highlight("x %% quorval:end %%", 1) };
    input.highlights[0].comment = "%%%";
    return input;
}

ObsidianNoteInput highlights()
{
    ObsidianNoteInput input;
    input.id = "h1";
    input.metadata.title = "Highlights";
    auto coloured = highlight("A passage\nover three\n  lines", 3);
    coloured.color = "#ffd400";
    coloured.comment = "First thought.   \r\n\r\n  indented second\n";
    auto plain = highlight("R&D <b> tags", std::nullopt);
    plain.comment = "";
    // Deliberately not in page order: page 3, no page, page 3, no page, with notes and passages
    // mixed.
    input.highlights = {
        page_note("A note\n\nwith a gap  ", 3),
        page_note("Loose note", std::nullopt),
        coloured,
        plain,
    };
    return input;
}

// Holds a function rather than a built input, so each input is made inside the loop, under its own
// trace.
struct GoldenCase {
    std::string_view file;
    ObsidianNoteInput (*input)();
};

TEST(ObsidianNoteRender, NewNotesMatchTheirGoldenFiles)
{
    GoldenCase const cases[] = {
        { "render_only_id.md", only_id },
        { "render_thirteen_authors.md", thirteen_authors },
        { "render_tags.md", tagged },
        { "render_percent_signs.md", percent_signs },
        { "render_highlights.md", highlights },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.file);
        auto const input = c.input();
        auto const text = new_obsidian_note_text(render_obsidian_note(input));
        test::expect_matches_golden(text, test::golden_path("obsidian", c.file));
        EXPECT_EQ(new_obsidian_note_text(render_obsidian_note(input)), text) << "rendering is deterministic";
    }
}

TEST(ObsidianNoteRender, BlockEndsOnlyAtItsOwnEndMarker)
{
    auto const note = render_obsidian_note(percent_signs());
    // find() gives the first occurrence, so equality proves both that the marker appears once and
    // that nothing, not even a newline, follows it.
    EXPECT_EQ(note.block.find(kManagedBlockEnd), note.block.size() - kManagedBlockEnd.size());
    // Obsidian closes a comment at any "%%": only the program's own lines may hold one.
    std::string_view rest = note.block;
    while (!rest.empty()) {
        auto const end = rest.find('\n');
        auto const line = rest.substr(0, end);
        // The last line may lack a newline. Without the npos case, end + 1 would wrap to 0 and the
        // loop would never finish.
        rest = end == std::string_view::npos ? std::string_view {} : rest.substr(end + 1);
        if (line.starts_with("%% ") && line.ends_with(" %%"))
            continue;
        SCOPED_TRACE(line);
        EXPECT_EQ(line.find("%%"), std::string_view::npos);
    }
}

TEST(ObsidianNoteRender, PercentEscapeLeavesNoPairAndReadsBack)
{
    struct Case {
        std::string_view text;
        std::string_view escaped;
    };
    // A backslash goes between each two adjacent percent signs, so three signs take two
    // backslashes; signs already apart stay as they are.
    Case const cases[] = {
        { "50%", "50%" }, { "%%", "%\\%" }, { "a%%%b", "a%\\%\\%b" }, { "%% quorval:end %%", "%\\% quorval:end %\\%" },
        { "% %", "% %" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(escape_comment_percents(c.text), c.escaped);
        EXPECT_EQ(unescape_comment_percents(c.escaped), c.text);
    }
}

TEST(ObsidianNoteRender, YearTakesFourLeadingDigits)
{
    struct Case {
        std::string_view date;
        std::optional<std::int32_t> want;
    };
    // Text after the fourth digit is ignored and leading zeros are plain decimal. The fourth case
    // has a full-width digit, which does not count as one.
    Case const cases[] = {
        { "2017-06-12T17:57:34Z", 2017 }, { "0999", 999 }, { "June 2017", std::nullopt },
        { "201", std::nullopt },          { "20１7", std::nullopt }, { "", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.date);
        EXPECT_EQ(year_from_date(c.date), c.want);
    }
}

TEST(ObsidianNoteRender, LinkTargetsStayOnOneLineAndOutOfComments)
{
    struct Case {
        std::string_view target;
        std::string_view want;
    };
    // A space or parenthesis puts the target in angle brackets, and control characters, U+0085
    // included, are dropped. A lone "%" stays, as in "%20", but every sign of a run becomes "%25".
    // In the last case, encoding only the brackets would give "%%3C%%3E", which holds new pairs.
    Case const cases[] = {
        { "https://a.org/x", "[L](https://a.org/x)" },
        { "https://a.org/x y", "[L](<https://a.org/x y>)" },
        { "https://doi.org/10.1/a(b)", "[L](<https://doi.org/10.1/a(b)>)" },
        { "a<b>c", "[L](a%3Cb%3Ec)" },
        { "a\nb\rc\td\x1F" "e\u0085f", "[L](abcdef)" },
        { "a%%b%%%c%20%", "[L](a%25%25b%25%25%25c%20%)" },
        { "%<%>", "[L](%25%3C%25%3E)" }, // The encoded "<" starts with "%" too.
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(markdown_link("L", c.target), c.want);
    }
}

} // namespace
} // namespace quorval::obsidian
