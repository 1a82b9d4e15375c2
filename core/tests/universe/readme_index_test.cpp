/*
 * Runs build_readme_index on throwaway universes and checks the README it leaves, the value it
 * returns and the state it keeps between builds. The result has three outcomes: true when the file
 * was written, false when it was already current, and an error text. Tests that reuse one state
 * exercise what a build remembers, while those that make a new state force a look at the file
 * itself. Expected text comes from a golden file for the full universe and from
 * compose_readme_block for the small ones.
 */
#include "universe/readme_index.h"

#include "universe/readme_render.h"
#include "universe/readme_test_support.h"
#include "support/golden.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace quorval::universe;
using quorval::universe::testing::read_text;
using quorval::universe::testing::TempUniverse;

namespace {

// Fixes the golden group to "readme", so tests pass the bare file name.
std::filesystem::path golden_path(std::string_view name)
{
    return quorval::test::golden_path("readme", name);
}

void expect_matches_golden(std::string const& text, std::string_view name)
{
    quorval::test::expect_matches_golden(text, golden_path(name));
}

// A universe that uses every feature the index shows: papers with and without
// metadata, PDFs found both ways, notes of every kind, special folders, a
// custom order and workspace lists.
void make_full_universe(TempUniverse const& u)
{
    // The main PDF is named by attachments.json alone; the file is not written here, so a link to
    // it can only come from that entry.
    u.write("attention/metadata.yaml",
        "title: Attention Is All You Need\n"
        "authors:\n  - Vaswani, Ashish\n  - Noam Shazeer\n  - Niki Parmar\n"
        "published: '2017-06-12'\nvenue: NeurIPS\narxiv_id: '1706.03762'\ndoi: 10.48550/arXiv.1706.03762\n");
    u.write("attention/attachments.json",
        R"({"items":[{"kind":"pdf","path":"files/Attention paper.pdf","isMain":true}]})");
    u.write("attention/notes.md", "My notes.\n");

    // No attachments.json here, so a PDF has to be found by looking in the folder, where two
    // candidates differ in the case of their extension. The title mixes quotes, brackets,
    // underscores and a run of spaces to exercise collapsing and escaping.
    u.write("bert/metadata.yaml",
        "title: \"BERT: Pre-training of [Deep]   _Bidirectional_ Transformers\"\n"
        "authors: [Jacob Devlin, \"Chang, Ming-Wei\"]\npublished: '2018-10-11'\n");
    u.write("bert/z.pdf", "%PDF");
    u.write("bert/Paper.PDF", "%PDF");

    // The empty title leaves the folder name to stand in, and the only date is the updated one.
    // The DOI has capitals and brackets; "by doi.paperlink" below refers to it in lower case.
    u.write("no title paper/metadata.yaml", "title: ''\nupdated: '2019'\ndoi: 10.1000/ABC(1)\n");
    // Here the published date does not begin with the year, and a second date is present as well.
    u.write("month-date/metadata.yaml", "title: a month-dated paper\npublished: June 2020\nupdated: '2020-01-01'\n");
    // The bracket opens a YAML list that is never closed, so the metadata cannot be parsed.
    u.write("broken-yaml/metadata.yaml", "title: [unclosed\n");
    u.write("html-main/metadata.yaml", "title: Web Page Paper\npublished: '2017'\nvenue: \"  Some\n  Venue | X \"\n");
    // The main attachment is a web page even though a PDF lies next to it.
    u.write("html-main/attachments.json", R"({"items":[{"kind":"html","path":"page.html","isMain":true}]})");
    u.write("html-main/page.pdf", "%PDF");
    // Three folders at the edge of what a paper is: a hidden name, a PDF without metadata, and
    // metadata one level too deep.
    u.write(".hidden-paper/metadata.yaml", "title: Hidden\n");
    u.write("not-a-paper/paper.pdf", "%PDF");
    u.write("nested/inner/metadata.yaml", "title: Nested\n");

    u.write("notes/Reading list.md", "");
    u.write("notes/ideas.excalidraw", "{}");
    u.write("notes/board.kanban", "");
    u.write("notes/map.GRAPH", "");
    u.write("notes/desk.space", "");
    // Five links for the ways a link can end: by folder name, by arXiv id with an empty paperId,
    // by DOI, with a paperId that names no paper, and with content that is not JSON.
    u.write("notes/attention.paperlink", R"({"paperId":"attention"})");
    u.write("notes/by arxiv.PAPERLINK", R"({"paperId":"","arxivId":"1706.03762"})");
    // The literal needs its own delimiter: the DOI ends in a bracket followed by a quote, which
    // would close a plain R"( string early.
    u.write("notes/by doi.paperlink", R"j({"doi":"10.1000/abc(1)"})j");
    u.write("notes/missing.paperlink", R"({"paperId":"nope"})");
    u.write("notes/broken.paperlink", "not json");
    u.write("notes/notes.txt", "");
    u.write("notes/.hidden.md", "");
    u.write("notes/_assets/img.md", "");
    u.write("notes/.trash/old.md", "");
    u.write("notes/Thesis/.workspace.space", "");
    u.write("notes/Thesis/main.md", "");
    // Both markers in one folder, so one kind has to win over the other.
    u.write("notes/tools/.universe-repo.json", "{}");
    u.write("notes/tools/.workspace.space", "");
    u.write("notes/Drafts/b.md", "");
    u.write("notes/Drafts/a.md", "");
    u.write("notes/Drafts/C.md", "");
    // Names two of the four entries, b.md and Sub. a.md and C.md are left to the order that
    // unlisted names get, and they differ in letter case.
    u.write("notes/Drafts/.universe-order.json", R"(["b.md", "Sub"])");
    u.write("notes/Drafts/Sub/deep [1].md", "");
    u.mkdir("notes/empty");

    // The lists cover a paper named twice, a blank name, a list whose papers are all missing, one
    // without an order value, and two with the same order of 2, where something other than the
    // order has to decide.
    u.write("orvantis.json", R"({
  "version": 3,
  "lists": [
    {"name": "  Reading & <fun>  ", "order": 2, "items": [{"paperId": "bert"}, {"paperId": "attention"}, {"paperId": "bert"}]},
    {"name": "   ", "pinned": true, "order": 9, "items": [{"paperId": "month-date"}, {"paperId": "gone"}]},
    {"name": "Gone papers", "items": [{"paperId": "gone"}]},
    {"name": "alpha", "order": 2, "items": [{"paperId": "no title paper"}]}
  ]
})");
    // The extra blank lines at the end test how the user's text is joined to the block.
    u.write("README.md", "# My universe\n\nWhat I keep here.\n\n\n");
}

TEST(ReadmeIndexBuild, WritesTheWholeIndexAfterTheUserText)
{
    TempUniverse universe;
    make_full_universe(universe);
    auto const state = new_readme_index_state();

    auto const built = build_readme_index(*state, universe.root());
    ASSERT_TRUE(built.has_value()) << built.error();
    EXPECT_TRUE(*built);
    expect_matches_golden(universe.read("README.md"), "full-universe.md");
}

TEST(ReadmeIndexBuild, NewReadmeStartsWithTheFolderName)
{
    TempUniverse universe("My Universe");
    auto const state = new_readme_index_state();

    auto const built = build_readme_index(*state, universe.root());
    ASSERT_TRUE(built.has_value()) << built.error();
    EXPECT_TRUE(*built);
    // With no README to extend, the title is the folder's name; the block is the one for no notes,
    // no lists and no papers.
    EXPECT_EQ(universe.read("README.md"), "# My Universe\n\n" + compose_readme_block(std::nullopt, {}, {}));
}

TEST(ReadmeIndexBuild, WritesOnceAndSkipsTheReadWhileNothingChanged)
{
    TempUniverse universe;
    universe.write("p/metadata.yaml", "title: P\n");
    auto const state = new_readme_index_state();
    // The returned value is compared with true as a whole, so an error fails this line just as
    // false would.
    ASSERT_EQ(build_readme_index(*state, universe.root()), true);
    auto const text = universe.read("README.md");
    auto const time = std::filesystem::last_write_time(universe.path("README.md"));

    ASSERT_EQ(build_readme_index(*state, universe.root()), false);
    EXPECT_EQ(std::filesystem::last_write_time(universe.path("README.md")), time);

    // Same size and time but bytes that no read would accept: the quick check
    // must answer without opening the file.
    std::string garbage(text.size(), '\xff');
    // 0xFF occurs nowhere in valid UTF-8. The write moves the time stamp, so the old one has to be
    // put back afterwards for the quick check to see no difference.
    universe.write("README.md", garbage);
    std::filesystem::last_write_time(universe.path("README.md"), time);
    EXPECT_EQ(build_readme_index(*state, universe.root()), false);

    // Once the stamp moves the file is read, and its bytes are refused.
    std::filesystem::last_write_time(universe.path("README.md"), time + std::chrono::seconds(3));
    // The refused file must stay as it is: a README that cannot be read as text is not
    // overwritten.
    auto const refused = build_readme_index(*state, universe.root());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "stream did not contain valid UTF-8");
    EXPECT_EQ(universe.read("README.md"), garbage);
}

// Each call gets a new state with nothing remembered, so the second one can find out that the file
// is current only by reading it.
TEST(ReadmeIndexBuild, FreshStateReadsButDoesNotRewriteACurrentReadme)
{
    TempUniverse universe;
    ASSERT_EQ(build_readme_index(*new_readme_index_state(), universe.root()), true);
    auto const time = std::filesystem::last_write_time(universe.path("README.md"));
    EXPECT_EQ(build_readme_index(*new_readme_index_state(), universe.root()), false);
    EXPECT_EQ(std::filesystem::last_write_time(universe.path("README.md")), time);
}

TEST(ReadmeIndexBuild, HandEditInsideTheBlockIsUndone)
{
    TempUniverse universe;
    universe.write("p/metadata.yaml", "title: P\n");
    auto const state = new_readme_index_state();
    ASSERT_EQ(build_readme_index(*state, universe.root()), true);
    auto const text = universe.read("README.md");

    auto edited = text;
    // Both headings are nine bytes long, so the file keeps its size and the size alone cannot
    // reveal the edit.
    edited.replace(edited.find("## Papers"), 9, "## Stuff!");
    universe.write("README.md", edited);
    EXPECT_EQ(build_readme_index(*state, universe.root()), true);
    EXPECT_EQ(universe.read("README.md"), text);
}

TEST(ReadmeIndexBuild, SplicesIntoTheUsersReadme)
{
    struct Case {
        std::string_view name;
        std::string_view before;
        std::string_view after; // "{B}" stands for the block.
    };
    // Line ends outside the block stay as the user wrote them; the one right after the end marker
    // gives way to the block's own. A begin marker without an end gives up everything after it.
    // White space alone counts as no README, so the title is added, using the folder's name, here
    // "universe".
    constexpr Case kCases[] = {
        { "no markers", "# Mine\n\nText\n\n", "# Mine\n\nText\n\n{B}" },
        { "markers in the middle with CRLF", "Top\r\n<!-- quorval-index:begin -->\r\nold\r\n<!-- quorval-index:end -->\r\nBottom\r\n",
            "Top\r\n{B}Bottom\r\n" },
        { "begin without end", "# Mine\n\nKeep this.\n<!-- quorval-index:begin -->\nold block, cut off",
            "# Mine\n\nKeep this.\n{B}" },
        { "only white space", "  \n\n\t", "# universe\n\n{B}" },
    };
    for (auto const& c : kCases) {
        SCOPED_TRACE(c.name);
        TempUniverse universe;
        universe.write("README.md", c.before);
        auto const built = build_readme_index(*new_readme_index_state(), universe.root());
        ASSERT_TRUE(built.has_value()) << built.error();
        EXPECT_TRUE(*built);
        std::string want(c.after);
        want.replace(want.find("{B}"), 3, compose_readme_block(std::nullopt, {}, {}));
        EXPECT_EQ(universe.read("README.md"), want);
    }
}

TEST(ReadmeIndexBuild, AnUnterminatedBlockIsKeptAsideBeforeTheRewrite)
{
    TempUniverse universe;
    // The rewrite drops everything from the begin marker on, which here includes a section the
    // user wrote. The copy is what preserves it, so it must hold the whole old text.
    std::string const before = "# Mine\n<!-- quorval-index:begin -->\nold\n\n## My own section, after a lost end marker\n";
    universe.write("README.md", before);
    auto const state = new_readme_index_state();
    ASSERT_EQ(build_readme_index(*state, universe.root()), true);

    std::vector<std::filesystem::path> copies;
    // The rest of the copy's name is not fixed, so it is searched for by its prefix.
    for (auto const& entry : std::filesystem::directory_iterator(universe.root())) {
        if (entry.path().filename().string().starts_with("README.md.corrupt-"))
            copies.push_back(entry.path());
    }
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_text(copies[0]), before);

    // The rewritten file has both markers: later builds copy nothing.
    universe.write("notes/a.md", "x");
    // The new note alters the index, so this build has something to write and still must not make
    // a second copy.
    ASSERT_TRUE(build_readme_index(*state, universe.root()).has_value());
    auto const count = std::ranges::count_if(std::filesystem::directory_iterator(universe.root()),
        [](auto const& entry) { return entry.path().filename().string().starts_with("README.md.corrupt-"); });
    EXPECT_EQ(count, 1);
}

// The README is found whatever its case and written back under the name it has. The folder called
// Readme.md must not be picked instead, and no second README.md may appear beside the user's file.
// Having both names side by side needs a file system that tells case apart.
TEST(ReadmeIndexBuild, KeepsTheLetterCaseOfAnExistingReadme)
{
    TempUniverse universe;
    universe.write("readme.MD", "hello\n");
    universe.mkdir("Readme.md"); // A folder of that name is not the README.
    ASSERT_EQ(build_readme_index(*new_readme_index_state(), universe.root()), true);
    EXPECT_EQ(universe.read("readme.MD"), "hello\n\n" + compose_readme_block(std::nullopt, {}, {}));
    EXPECT_FALSE(std::filesystem::exists(universe.path("README.md")));
}

TEST(ReadmeIndexBuild, FailuresLeaveTheReadmeAndMemoryAlone)
{
    TempUniverse universe;
    auto const state = new_readme_index_state();
    // A root that does not exist is an error, not an empty universe.
    auto const missing = build_readme_index(*state, universe.path("absent"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

    // Creating a folder below README.md makes README.md itself a folder. There is no README file
    // to find, so the build runs into the folder at the default name.
    universe.mkdir("README.md/inside");
    auto const folder = build_readme_index(*state, universe.root());
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error(), "Is a directory (os error 21)");
    // The block is remembered only after success; otherwise a later build could take the failed
    // write for done.
    EXPECT_FALSE(state->last_block.has_value());
    EXPECT_TRUE(std::filesystem::is_directory(universe.path("README.md")));
}

TEST(ReadmeIndexBuild, PublishesTheSnapshotOfEachBuild)
{
    TempUniverse universe;
    universe.write("p/metadata.yaml", "title: P\n");
    universe.write("p/notes.md", "");
    universe.write("notes/Proj/.workspace.space", "");
    auto const state = new_readme_index_state();
    // Holding on to this pointer lets the last check show that a build publishes a new object and
    // leaves the one a reader already has untouched.
    auto const before = readme_index_snapshot(*state);
    EXPECT_TRUE(before->note_paths.empty());

    ASSERT_TRUE(build_readme_index(*state, universe.root()).has_value());
    auto const after = readme_index_snapshot(*state);
    EXPECT_NE(after, before);
    // The notes folder itself is part of the set, while p/notes.md is not: it belongs to a paper
    // and shows up as the true in paper_folders.
    EXPECT_EQ(after->note_paths, (std::unordered_set<std::string> { "notes", "notes/Proj" }));
    EXPECT_EQ(after->special_folders,
        (std::unordered_map<std::string, NoteKind> { { "notes/Proj", NoteKind::LatexProject } }));
    EXPECT_EQ(after->paper_folders, (std::unordered_map<std::string, bool> { { "p", true } }));
    EXPECT_TRUE(before->note_paths.empty()); // A published snapshot never changes.
}

} // namespace
