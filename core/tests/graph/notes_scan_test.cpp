// The notes scan of the research graph: link resolution, the walk's pruning,
// the bounded read and the scan's notes, titles and links.
#include "graph/notes_scan.h"

#include "support/temp_folder.h"
#include "support/text_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace quorval::graph;
namespace fs = std::filesystem;

// One row of the table: the note's path as text, its Markdown, and the expected targets. The
// targets are compared as a vector, so their order and number count, and an empty list means that
// every link in the text is dropped.
struct LinkCase {
    char const* note;
    char const* text;
    std::vector<std::string> want;
};

TEST(ExtractNoteLinks, ResolvesTargetsAgainstTheNoteFolder)
{
    // One folder is written the POSIX way and one the Windows way with a trailing backslash. The
    // row that reaches W1 through "../papers/w1/notes.md" passes only if neither that backslash
    // nor the case of the letters matters in the lookup.
    auto const folders = make_paper_folder_index({
        { .id = "P1", .folder_path = "/u/papers/P1", .title = {}, .published = {} },
        { .id = "W1", .folder_path = "D:\\U\\papers\\W1\\", .title = {}, .published = {} },
    });
    // Targets are resolved against the note's folder before anything else is decided. From
    // /u/notes/deep/a.md, "../../Papers/p1/NOTES.md" drops "deep" and "notes" and gives
    // /u/Papers/p1/NOTES.md, which matches the folder of P1, so the target takes the identifier as
    // the index spells it. In the percent rows only %20 is decoded: "%zz" and "%2." are not two
    // hex digits, and %e9 would leave a lone byte that is not UTF-8, so those stay as written.
    LinkCase const cases[] = {
        // The prefix's case is ignored, the identifier's kept.
        { "/u/notes/a.md", "[p](OV://Paper/AbC)", { "ov://paper/AbC" } },
        { "/u/notes/a.md", "[p](ov://paper/) [d](ov://latex-doc)", {} },
        { "D:\\U\\notes\\a.md", "[o](Sub/Other.MD#Heading)", { "D:\\U\\notes\\Sub\\Other.MD" } },
        // A path to a known paper's notes.md is that paper, whatever the case.
        { "/u/notes/deep/a.md", "[p](../../Papers/p1/NOTES.md)", { "ov://paper/P1" } },
        { "D:\\U\\notes\\a.md", "[p](../papers/w1/notes.md)", { "ov://paper/W1" } },
        { "/u/notes/a.md", "[p](../papers/P2/notes.md)", { "/u/papers/P2/notes.md" } },
        // A backslash in a link is part of a name, not a separator.
        { "D:\\U\\notes\\a.md", "[p](..\\papers\\W1\\notes.md)", { "D:\\U\\notes\\..\\papers\\W1\\notes.md" } },
        { "/u/notes/a.md", "[s](a%20b.md) [z](a%zz.md) [e](a%e9.md) [t](a%2.md)",
            { "/u/notes/a b.md", "/u/notes/a%zz.md", "/u/notes/a%e9.md", "/u/notes/a%2.md" } },
        // ".." never climbs past the root or drive.
        { "/u/notes/a.md", "[r](../../../../../x.md)", { "/x.md" } },
        { "D:\\U\\notes\\a.md", "[r](../../../../x.md)", { "D:\\x.md" } },
        { "/u/notes/a.md", "[r](/abs.md)", { "/u/notes/abs.md" } },
        { "/u/notes/a.md", "[me](a.md) [me](./a.md) [me](sub/../a.md#top)", {} },
        { "/u/notes/a.md",
            "[w](https://x.org/a.md) [m](MAILTO:a@b.md) [f](file:///a.md) [h](#part.md) [i](pic.png) [sp](a b.md)",
            {} },
        // Markdown links first, then embeds; spaces are fine inside embeds.
        { "/u/notes/a.md", "![[My Note.md]] ![[image.png]] [b](b.md)", { "/u/notes/b.md", "/u/notes/My Note.md" } },
        { "/u/notes/a.md", "[b](  b.md  )", {} },
        { "notes/a.md", "[up](../../b.md)", { "notes/b.md" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.note) + " " + c.text);
        std::vector<std::string> got;
        // The source must be the note's path exactly as passed in, backslashes included, because
        // links and notes are matched by that text.
        for (auto const& link : extract_note_links(c.note, c.text, folders)) {
            EXPECT_EQ(link.source, c.note);
            got.push_back(link.target);
        }
        // Rows that expect nothing cover other schemes, a bare fragment, files that are not .md,
        // and links to the note itself. The last are recognised after resolving: "sub/../a.md#top"
        // loses its fragment and becomes the note's own path.
        EXPECT_EQ(got, c.want);
    }
}

TEST(NoteTitleFromPath, UsesTheFileNameByTheTextsOwnSeparator)
{
    // The extension goes in any casing, but only .md goes: plain.txt keeps its whole name, and a
    // file called just ".md" is left with an empty title.
    std::pair<char const*, char const*> const cases[] = {
        { "/u/notes/Reading List.MD", "Reading List" },
        { "D:\\U\\notes\\a.md", "a" },
        { "D:\\U/mixed\\b.md", "mixed\\b" }, // Both kinds: "/" splits.
        { "/u/notes/plain.txt", "plain.txt" },
        { "/u/notes/.md", "" },
    };
    for (auto const& [path, want] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(note_title_from_path(path), want);
    }
    // The file name is joined with the separator the folder itself uses, and a trailing one is not
    // trimmed first, so this folder yields two backslashes in a row.
    EXPECT_EQ(paper_notes_path("C:\\lib\\p1\\"), "C:\\lib\\p1\\\\notes.md");
    EXPECT_EQ(paper_notes_path("/lib/p1"), "/lib/p1/notes.md");
}

TEST(WalkUniverseNotes, PrunesHiddenFoldersNodeModulesAndNestedUniverses)
{
    quorval::test::TempFolder temp;
    auto const notes = temp / "notes";
    // The rows pair names that differ in one respect: README.MD is taken but x.markdown is not,
    // and Node_Modules is walked while node_modules is skipped. The last pair needs a file system
    // that tells case apart. No parent folder is created here, so write_text has to do that.
    for (auto const* name : { "a.md", "README.MD", "sub/deep/z.md", "Node_Modules/k.md", "marker-dir/y.md",
             "x.markdown", "noext", ".hidden.md", ".git/h.md", "node_modules/m.md", "nested/n.md",
             ".obsidian/o.md" })
        quorval::test::write_text(notes / name, "x");
    quorval::test::write_text(notes / "nested/.universe-repo.json", "{}");
    // A folder named like the marker does not make a nested universe.
    fs::create_directories(notes / "marker-dir/.universe-repo.json");
    // Links to files and to folders are both left out. If they were followed, a.md would come back
    // a second time as link.md, and sub/deep/z.md as linked-sub/deep/z.md.
    fs::create_symlink(notes / "a.md", notes / "link.md");
    fs::create_directory_symlink(notes / "sub", notes / "linked-sub");

    auto const walked = walk_universe_notes(notes.string());
    std::set<std::string> got;
    for (auto const& path : walked)
        got.insert(fs::relative(path, notes).string());
    // The set makes the check independent of the walk's order but would also hide a path returned
    // twice, so the sizes are compared first.
    EXPECT_EQ(walked.size(), got.size());
    EXPECT_EQ(got, (std::set<std::string> { "a.md", "README.MD", "sub/deep/z.md", "Node_Modules/k.md", "marker-dir/y.md" }));
    // Returned paths must begin with the start folder's own text, since other code compares them
    // as strings with paths built from the same root.
    for (auto const& path : walked)
        EXPECT_TRUE(path.starts_with(notes.string() + "/")) << path;

    fs::create_directory_symlink(notes, temp / "notes-link");
    quorval::test::write_text(temp / ".notes/a.md", "x");
    // A start that is a symlink, a hidden folder, a missing folder or a plain file gives an empty
    // walk and no error.
    for (auto const& start : { temp / "notes-link", temp / ".notes", temp / "missing", notes / "a.md" }) {
        SCOPED_TRACE(start.string());
        EXPECT_TRUE(walk_universe_notes(start.string()).empty());
    }
    // The start folder itself is never tested for the marker.
    EXPECT_EQ(walk_universe_notes((notes / "nested").string()).size(), 1u);
    EXPECT_TRUE(universe_has_nested_repo_marker((notes / "nested").string()));
    EXPECT_FALSE(universe_has_nested_repo_marker((notes / "marker-dir").string()));
}

TEST(ReadNotePrefix, ReadsWholeCharactersUpToTheLimitAndOnlyUtf8)
{
    quorval::test::TempFolder temp;
    std::string const e_acute = "\xc3\xa9";
    // The two bytes of the accented letter fall on either side of the limit: the first is the last
    // byte allowed, the second is one too many. Keeping the first alone would end the text in
    // broken UTF-8, so the expected size is the limit minus one.
    std::string const huge_cut = std::string(kNoteReadLimitBytes - 1, 'a') + e_acute + "tail";
    struct Case {
        char const* name;
        std::string bytes;
        std::optional<std::size_t> want_size; // nullopt: refused
    };
    // Sizes are in bytes, not characters: "# Hello " is 8 and the accented letter 2, which makes
    // 10. An empty file is a value of size 0 and must stay distinct from a refused one.
    Case const cases[] = {
        { "small.md", "# Hello " + e_acute, 10 },
        { "empty.md", "", 0 },
        { "latin1.md", "caf\xe9", std::nullopt },
        { "exact.md", std::string(kNoteReadLimitBytes, 'a'), kNoteReadLimitBytes },
        // A character across the limit is left out whole.
        { "straddle.md", huge_cut, kNoteReadLimitBytes - 1 },
        // Bytes past the limit are never looked at.
        { "bad-tail.md", std::string(kNoteReadLimitBytes, 'a') + "\xff\xfe", kNoteReadLimitBytes },
        { "bad-head.md", "\xff" + std::string(kNoteReadLimitBytes, 'a'), std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        quorval::test::write_text(temp / c.name, c.bytes);
        auto const got = read_note_prefix((temp / c.name).string());
        // This has to be an ASSERT: once both sides agree, a present result guarantees that
        // want_size may be dereferenced below.
        ASSERT_EQ(got.has_value(), c.want_size.has_value());
        if (got) {
            EXPECT_EQ(got->size(), *c.want_size);
            EXPECT_EQ(*got, c.bytes.substr(0, *c.want_size));
        }
    }
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
    // A read that opened it like a plain file would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo((temp / "pipe.md").c_str(), 0600), 0);
    EXPECT_FALSE(read_note_prefix((temp / "pipe.md").string()).has_value());
    EXPECT_FALSE(read_note_prefix((temp / "missing.md").string()).has_value());
    EXPECT_FALSE(read_note_prefix(temp.path().string()).has_value());
}

TEST(ScanNotesForGraph, ReadsNotesAndPaperNotesWithTitlesAndDistinctLinks)
{
    quorval::test::TempFolder temp;
    auto const root = temp.path();
    auto const notes = root / "notes";
    // Four links, two results: the repeated paper link counts once and the link to the note itself
    // is dropped.
    quorval::test::write_text(notes / "ideas.md", "See [p](../papers/P1/notes.md), [again](../papers/P1/notes.md), "
                                                  "[other](other.md) and [self](ideas.md).");
    // Blank but not empty: this note is still listed, while empty.md and latin1.md are not. The
    // link inside latin1.md disappears along with its note.
    quorval::test::write_text(notes / "other.md", "  \n\t ");
    quorval::test::write_text(notes / "empty.md", "");
    quorval::test::write_text(notes / "latin1.md", "caf\xe9 [x](ideas.md)");
    quorval::test::write_text(root / "papers/P1/notes.md", "Back to [ideas](../../notes/ideas.md)");
    quorval::test::write_text(root / "papers/P2/notes.md", "untitled paper");
    quorval::test::write_text(root / "papers/P3/notes.md", "");
    quorval::test::write_text(notes / "inside/notes.md", "a paper folder under notes");
    std::string const p1 = (root / "papers/P1").string();
    // P1's title is trimmed, and P2's blank one falls back to the title taken from the file name,
    // "notes". P3's empty file and P4's absent one add no note.
    std::vector<PaperBrief> const papers = {
        { .id = "P1", .folder_path = p1, .title = "  Attention Is All  ", .published = {} },
        { .id = "P2", .folder_path = (root / "papers/P2").string(), .title = "   ", .published = {} },
        { .id = "P3", .folder_path = (root / "papers/P3").string(), .title = "Empty", .published = {} },
        { .id = "P4", .folder_path = (root / "papers/P4").string(), .title = "Missing", .published = {} },
        // Its notes.md was walked already: the walked candidate, without
        // the paper, stands.
        { .id = "P5", .folder_path = (notes / "inside").string(), .title = "Inside", .published = {} },
        { .id = "P1again", .folder_path = p1, .title = "Twice", .published = {} },
    };

    auto const result = scan_notes_for_graph(root.string(), papers);

    std::string const ideas = (notes / "ideas.md").string();
    std::string const other = (notes / "other.md").string();
    std::string const p1_notes = (root / "papers/P1/notes.md").string();
    std::set<std::pair<std::string, std::string>> walked;
    // Three walked notes, then P1 and P2. The indexing below relies on this count, hence the
    // ASSERT.
    ASSERT_EQ(result.notes.size(), 5u);
    // Only the position of the walked notes as a group is fixed, before the papers' notes; their
    // order among themselves is left open by collecting them in a set.
    for (std::size_t i = 0; i < 3; ++i)
        walked.emplace(result.notes[i].path, result.notes[i].title);
    EXPECT_EQ(walked, (std::set<std::pair<std::string, std::string>> {
                          { ideas, "ideas" }, { other, "other" }, { (notes / "inside/notes.md").string(), "notes" } }));
    // P1 and P1again share this folder, so the note appears once and carries the title of the
    // paper listed first, although links to it name the later one.
    EXPECT_EQ(result.notes[3], (ScannedNote { p1_notes, "Attention Is All" }));
    EXPECT_EQ(result.notes[4], (ScannedNote { (root / "papers/P2/notes.md").string(), "notes" }));

    std::set<std::pair<std::string, std::string>> links;
    for (auto const& link : result.links)
        links.emplace(link.source, link.target);
    EXPECT_EQ(links.size(), result.links.size()) << "a link is listed once";
    // The folder index keeps the later paper of one folder.
    EXPECT_EQ(links, (std::set<std::pair<std::string, std::string>> {
                         { ideas, "ov://paper/P1again" }, { ideas, other }, { p1_notes, ideas } }));

    EXPECT_TRUE(scan_notes_for_graph((root / "nowhere").string(), {}).notes.empty());
}

TEST(ScanNotesForGraph, KeepsCandidateOrderWhateverReadEndsFirst)
{
    quorval::test::TempFolder temp;
    std::vector<PaperBrief> papers;
    std::vector<std::string> want;
    for (int i = 0; i < 60; ++i) {
        auto const folder = temp / ("papers/p" + std::to_string(i));
        // Large and small files alternate, so later reads often end first.
        quorval::test::write_text(folder / "notes.md", std::string(i % 2 == 0 ? 300'000 : 10, 'a' + i % 26));
        papers.push_back({ .id = "p" + std::to_string(i), .folder_path = folder.string(), .title = {}, .published = {} });
        want.push_back((folder / "notes.md").string());
    }
    // The root has no notes folder, so the candidates come from the papers alone and the expected
    // order is that of the papers vector.
    auto const result = scan_notes_for_graph(temp.path().string(), papers);
    std::vector<std::string> got;
    for (auto const& note : result.notes)
        got.push_back(note.path);
    EXPECT_EQ(got, want);
}

} // namespace
