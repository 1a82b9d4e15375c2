/*
 * Checks how a universe folder on disk becomes the data behind its README index. One group feeds
 * tables of text straight to the parsers, label makers and comparers; the other writes a real
 * temporary folder, lists its root and hands that listing to a gatherer. The state object is kept
 * between gather calls of one test and caches what was read, so a test can change the disk and see
 * whether the cache answered. The snapshot beside it collects the folders and notes that were met.
 * In the second group the order of writes, time stamp changes and gather calls gives each
 * expectation its meaning.
 */
#include "universe/readme_scan.h"

#include "universe/readme_index.h"
#include "universe/readme_test_support.h"
#include "universe/readme_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

using namespace quorval::universe;
using quorval::universe::testing::TempUniverse;

namespace {

// A surname is the text before a comma, or the last word when there is no comma. Blank entries do
// not count: the case ending in an empty string has two usable names, so it is joined with an
// ampersand. The longer list keeps its first surname and adds "et al.".
TEST(ReadmeScanFields, AuthorsLabelTakesSurnames)
{
    struct Case {
        std::vector<std::string> authors;
        std::string_view want;
    };
    std::vector<Case> const cases = {
        { {}, "" },
        { { "  " }, "" },
        { { "Ada Lovelace" }, "Lovelace" },
        { { "Lovelace, Ada" }, "Lovelace" },
        { { " van der Berg , Jan", "Grace Brewster Hopper", "" }, "van der Berg & Hopper" },
        { { "A One", " , nobody", "B Two", "C Three" }, "One et al." },
        { { "Plato" }, "Plato" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(authors_label(c.authors), c.want);
    }
}

// The first four bytes must be digits, and what follows them is not checked, so "1999é" still
// gives 1999. The updated date steps in when the published one is absent, not when it is empty: ""
// with "2020" gives no year.
TEST(ReadmeScanFields, YearComesFromPublishedElseUpdated)
{
    struct Case {
        std::optional<std::string> published;
        std::optional<std::string> updated;
        std::optional<std::string> want;
    };
    std::vector<Case> const cases = {
        { "2017-06-12", std::nullopt, "2017" },
        { "2017-06-12T10:00:00Z", "2020", "2017" },
        { std::nullopt, "2019", "2019" },
        { "June 2020", "2020-01-01", std::nullopt }, // Present but not a year: no fallback.
        { "", "2020", std::nullopt },
        { "201", std::nullopt, std::nullopt },
        { "20a1-01", std::nullopt, std::nullopt },
        { "1999é", std::nullopt, "1999" },
        { std::nullopt, std::nullopt, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.published.value_or("<none>") + " / " + c.updated.value_or("<none>"));
        EXPECT_EQ(year_from_dates(c.published, c.updated), c.want);
    }
}

// The dot belongs to the ending, so a bare "md" has no kind. Just the end of the name counts,
// which is why "x.md.bak" is not a note.
TEST(ReadmeScanFields, NoteKindFromNameMatchesEndingsInAnyCase)
{
    struct Case {
        std::string_view name;
        std::optional<NoteKind> want;
    };
    constexpr Case kCases[] = {
        { "a.md", NoteKind::Note },
        { "A.MD", NoteKind::Note },
        { "x.Excalidraw", NoteKind::Drawing },
        { "x.workspace.space", NoteKind::Space },
        { "x.PaperLink", NoteKind::PaperLink },
        { "x.kanban", NoteKind::Board },
        { "x.graph", NoteKind::Graph },
        { "x.txt", std::nullopt },
        { "md", std::nullopt },
        { "x.md.bak", std::nullopt },
    };
    for (auto const& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(note_kind_from_name(c.name), c.want);
    }
}

// Case is folded beyond ASCII: Ü and ü compare equal, so "Über" and "ünter" are decided by b
// before n. For "Alpha" and "alpha" the folded forms tie, and the byte A (0x41) comes before a
// (0x61). The last case gives less whether ß is kept or folded to ss, as S is also the smaller
// byte.
TEST(ReadmeScanFields, CompareNamesIgnoresCaseThenFallsBackToBytes)
{
    struct Case {
        std::string_view a;
        std::string_view b;
        std::strong_ordering want;
    };
    constexpr Case kCases[] = {
        { "apple", "Banana", std::strong_ordering::less },
        { "B", "a", std::strong_ordering::greater },
        { "Alpha", "alpha", std::strong_ordering::less }, // Same folded form: bytes decide.
        { "same", "same", std::strong_ordering::equal },
        { "", "a", std::strong_ordering::less },
        { "Über", "ünter", std::strong_ordering::less },
        { "ÉCOLE", "ecole", std::strong_ordering::greater }, // é sorts after e.
        { "STRASSE", "straße", std::strong_ordering::less },
    };
    for (auto const& c : kCases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
        EXPECT_EQ(compare_names_ci(c.a, c.b), c.want);
    }
}

// Entries that are not strings are skipped one by one, so 3 and null drop out while "b.md" and "a"
// keep their order. A document of another shape, or one that does not parse, gives an empty list
// and not an error.
TEST(ReadmeScanFields, OrderNamesComeFromAnArrayOrAnOrderMember)
{
    struct Case {
        std::string_view text;
        std::vector<std::string> want;
    };
    std::vector<Case> const cases = {
        { R"(["b.md", 3, "a", null])", { "b.md", "a" } },
        { R"({"order": ["x"], "other": 1})", { "x" } },
        { R"({"order": "x"})", {} },
        { R"({"names": ["x"]})", {} },
        { "42", {} },
        { "not json", {} },
        { "", {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_order_names(c.text), c.want);
    }
}

// Unknown members are ignored and a missing id falls back to its default, so "{}" is a valid link.
// A member of the wrong type is different: a numeric paperId fails the whole parse, as broken JSON
// does.
TEST(ReadmeScanFields, PaperLinkRecordDefaultsItsId)
{
    auto const full = parse_paper_link(R"({"paperId":"p","arxivId":"1","doi":"d","extra":true})");
    ASSERT_TRUE(full.has_value()) << full.error();
    EXPECT_EQ(*full, (PaperLinkData { "p", "1", "d" }));

    auto const bare = parse_paper_link("{}");
    ASSERT_TRUE(bare.has_value()) << bare.error();
    EXPECT_EQ(*bare, PaperLinkData {});

    EXPECT_FALSE(parse_paper_link(R"({"paperId": 5})").has_value());
    EXPECT_FALSE(parse_paper_link("[").has_value());
}

// One item without a paperId rejects the entire document, even though the item before it is good.
TEST(ReadmeScanFields, StateListsNeedPaperIdsAndSortPinnedOrderName)
{
    EXPECT_FALSE(parse_state_lists(R"({"lists":[{"name":"a","items":[{"paperId":"x"},{}]}]})").has_value());

    // The sort keys are pinned, then order, then name. p1 and p2 are pinned and tie on order 5, so
    // their names decide. Of the rest, z has order -1 and goes ahead of the lists that give no
    // order; those sort by name without regard to case, with bytes placing A before a.
    auto lists = parse_state_lists(R"({"workspace":{"tabs":[]},"lists":[
        {"name":"b"}, {"name":"A"}, {"name":"z","order":-1}, {"name":"p2","pinned":true,"order":5},
        {"name":"p1","pinned":true,"order":5}, {"name":"a"}]})");
    ASSERT_TRUE(lists.has_value()) << lists.error();
    sort_document_lists(*lists);
    std::vector<std::string> names;
    for (auto const& list : *lists) {
        names.push_back(list.name);
    }
    EXPECT_EQ(names, (std::vector<std::string> { "p1", "p2", "z", "A", "a", "b" }));

    // A missing "lists" member means no lists. It must not be reported as a failure.
    auto const none = parse_state_lists("{}");
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
}

// Gathers from a real folder as a build does.
class ReadmeScan : public ::testing::Test {
protected:
    // Lists the root again on each call, so changes made since the last call are seen, while the
    // same state and snapshot are passed in. A failed listing marks the test as failed and
    // gathering goes on with an empty one.
    PaperEntries papers()
    {
        auto const listing = list_dir_entries(m_universe.root());
        EXPECT_TRUE(listing.has_value());
        return gather_papers(*m_state, m_universe.root(), listing.value_or(std::vector<DirEntry> {}), m_snapshot);
    }
    // Works like papers() but walks the notes folder. The result is empty when the root has no
    // such folder.
    std::optional<NoteNode> notes()
    {
        auto const listing = list_dir_entries(m_universe.root());
        EXPECT_TRUE(listing.has_value());
        return gather_note_tree(*m_state, m_universe.root(), listing.value_or(std::vector<DirEntry> {}), m_snapshot);
    }

    TempUniverse m_universe;
    // Holds the caches for papers, custom orders and paper links. Tests look into these maps to
    // check that entries for deleted files are dropped.
    std::shared_ptr<ReadmeIndexState> m_state = new_readme_index_state();
    // Filled in by the gatherers as they walk: paper folders with their has-notes flag, note paths
    // relative to the root, and folders that a marker file makes special.
    ReadmeIndexSnapshot m_snapshot;
};

// Takes direct children in their stored order, so one comparison checks both which nodes are there
// and how they are sorted.
std::vector<std::string> child_names(NoteNode const& node)
{
    std::vector<std::string> names;
    for (auto const& child : node.children) {
        names.push_back(child.name);
    }
    return names;
}

TEST_F(ReadmeScan, PaperFoldersAreDirectSubfoldersHoldingMetadata)
{
    // The doubled backslashes reach YAML as \t and \n escapes, which its double quotes turn into a
    // real tab and line break. Runs of white space must then shrink to one space and the ends be
    // trimmed. The quotes around the arXiv id keep it a string; read as a number, 2101.00010 could
    // lose its last zero.
    m_universe.write("plain/metadata.yaml", "title: \"  Spaced \\t out\\n title \"\nauthors: [\"Doe, Jane\"]\n"
                                            "published: '2021-02-03'\nvenue: \" Some\\n Venue \"\n"
                                            "arxiv_id: '2101.00010'\ndoi: 10.1/x\n");
    m_universe.write("plain/notes.md", "mine");
    m_universe.write("empty-title/metadata.yaml", "title: ''\n");
    // Here metadata.yaml is itself a folder. The parent is still expected among the paper folders,
    // just without any readable metadata.
    m_universe.mkdir("notes-folder/metadata.yaml");
    m_universe.mkdir("notes-folder/notes.md");
    m_universe.write(".hidden/metadata.yaml", "title: Hidden\n");
    m_universe.write("outer/inner/metadata.yaml", "title: Nested\n");
    m_universe.write("no-metadata/paper.pdf", "%PDF");
    // The unclosed bracket makes this invalid YAML. The paper stays in the result with a default
    // entry, so one bad file does not hide its folder.
    m_universe.write("broken/metadata.yaml", "title: [unclosed\n");
    m_universe.write("top-file.yaml", "title: x\n");

    auto const found = papers();
    std::vector<std::string> folders;
    // The expected names are in alphabetical order, so this loop also checks that the entries are
    // walked sorted by folder.
    for (auto const& [folder, entry] : found) {
        folders.push_back(folder);
    }
    EXPECT_EQ(folders, (std::vector<std::string> { "broken", "empty-title", "notes-folder", "plain" }));

    PaperEntry const& plain = found.at("plain");
    EXPECT_EQ(plain.title, "Spaced out title");
    EXPECT_EQ(plain.authors, "Doe");
    EXPECT_EQ(plain.year, "2021");
    EXPECT_EQ(plain.venue, "Some Venue");
    EXPECT_EQ(plain.arxiv_id, "2101.00010");
    EXPECT_EQ(plain.doi, "10.1/x");
    EXPECT_TRUE(plain.has_notes);

    EXPECT_EQ(found.at("broken"), PaperEntry {});
    EXPECT_EQ(found.at("empty-title").title, "");
    EXPECT_FALSE(found.at("notes-folder").has_notes); // A folder named notes.md is no notes file.

    EXPECT_EQ(m_snapshot.paper_folders,
        (std::unordered_map<std::string, bool> {
            { "plain", true }, { "empty-title", false }, { "notes-folder", false }, { "broken", false } }));
}

// An attachments.json that parses decides alone: "no-main" gets no path although a.pdf lies in the
// folder. In "main-html" the first main item is a page, and the later main PDF does not replace
// it. When the file is absent or does not parse, the smallest name ending in .pdf, in any case, is
// taken, so "a-pdf" does not qualify and ".pdf" beats "x.pdf".
TEST_F(ReadmeScan, PdfPathComesFromAttachmentsOrTheSmallestPdfName)
{
    struct Case {
        std::string_view folder;
        std::optional<std::string_view> attachments;
        std::vector<std::string_view> files;
        std::optional<std::string> want;
    };
    std::vector<Case> const cases = {
        { "main-pdf", R"({"items":[{"kind":"pdf","path":"a.pdf"},{"kind":"pdf","path":"files/main.pdf","isMain":true}]})",
            { "z.pdf" }, "files/main.pdf" },
        { "main-html", R"({"items":[{"kind":"html","path":"page.html","isMain":true},{"kind":"pdf","path":"b.pdf","isMain":true}]})",
            { "a.pdf" }, std::nullopt },
        { "no-main", R"({"items":[{"kind":"pdf","path":"x.pdf"}]})", { "a.pdf" }, std::nullopt },
        { "missing", std::nullopt, { "z.pdf", "Paper.PDF", "notes.md" }, "Paper.PDF" },
        { "case-mixed", std::nullopt, { "b.Pdf", "c.pdf", "a-pdf" }, "b.Pdf" },
        { "bare-ending", std::nullopt, { "x.pdf", ".pdf" }, ".pdf" },
        { "unparsable", "{not json", { "only.pdf" }, "only.pdf" },
        { "nothing", std::nullopt, { "readme.txt" }, std::nullopt },
    };
    for (auto const& c : cases) {
        m_universe.write(std::string(c.folder) + "/metadata.yaml", "title: T\n");
        if (c.attachments) {
            m_universe.write(std::string(c.folder) + "/attachments.json", *c.attachments);
        }
        for (auto const file : c.files) {
            m_universe.write(std::string(c.folder) + "/" + std::string(file), "%PDF");
        }
    }
    // A.pdf sorts before Paper.PDF, so it would win the "missing" case if folders were counted.
    m_universe.mkdir("missing/A.pdf"); // A folder is never the PDF.

    auto const found = papers();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.folder);
        // Stops the test here with the folder's name in the trace, where at() would throw for a
        // missing key.
        ASSERT_TRUE(found.contains(std::string(c.folder)));
        EXPECT_EQ(found.at(std::string(c.folder)).pdf_path, c.want);
    }
}

TEST_F(ReadmeScan, UnchangedPaperIsNotReadAgain)
{
    m_universe.write("p/metadata.yaml", "title: First\n");
    EXPECT_EQ(papers().at("p").title, "First");

    // Same size and time: the cache must answer without reading the file.
    auto const metadata = m_universe.path("p/metadata.yaml");
    // "First" and "Other" have the same length, so the rewrite leaves the file size as it was.
    // write() moves the time of an existing file on by a second, so the old time has to be put
    // back after the write, not before it.
    auto const time = std::filesystem::last_write_time(metadata);
    // Kept and restored as well, so that the folder's own stamp cannot be the cause of a new read.
    auto const folder_time = std::filesystem::last_write_time(m_universe.path("p"));
    m_universe.write("p/metadata.yaml", "title: Other\n");
    std::filesystem::last_write_time(metadata, time);
    std::filesystem::last_write_time(m_universe.path("p"), folder_time);
    EXPECT_EQ(papers().at("p").title, "First");

    // The size is still the same, so a changed time must be enough to make the cached entry stale.
    std::filesystem::last_write_time(metadata, time + std::chrono::seconds(5));
    EXPECT_EQ(papers().at("p").title, "Other");

    // A new file in the folder changes the folder's stamp (moved on by hand
    // here, as a coarse clock may not), so the PDF appears.
    m_universe.write("p/paper.pdf", "%PDF");
    std::filesystem::last_write_time(m_universe.path("p"), folder_time + std::chrono::seconds(5));
    EXPECT_EQ(papers().at("p").pdf_path, "paper.pdf");

    // The cache entry has to go along with the folder; otherwise the state would keep papers that
    // no longer exist.
    m_universe.remove("p");
    EXPECT_TRUE(papers().empty());
    EXPECT_TRUE(m_state->papers.empty());
}

// Plain folders come first, sorted without regard to case. Folders with a marker file are sorted
// among the notes, which is why Both and Latex follow b.md. The file c.TXT has no known kind and
// is left out.
TEST_F(ReadmeScan, NoteTreeSkipsHiddenAssetsAndUnknownFilesAndOrdersFoldersFirst)
{
    m_universe.write("notes/b.md", "");
    m_universe.write("notes/A.md", "");
    m_universe.write("notes/c.TXT", "");
    m_universe.write("notes/.hidden.md", "");
    m_universe.write("notes/zeta/x.md", "");
    m_universe.write("notes/Alpha/y.md", "");
    m_universe.write("notes/_assets/img.md", "");
    m_universe.write("notes/.trash/old.md", "");
    m_universe.write("notes/Latex/.workspace.space", "");
    m_universe.write("notes/Latex/main.md", "");
    // With both markers present the repository marker wins over the workspace one.
    m_universe.write("notes/Both/.workspace.space", "");
    m_universe.write("notes/Both/.universe-repo.json", "{}");
    // A marker has to be a file. A folder of that name leaves its parent an ordinary folder.
    m_universe.mkdir("notes/FakeMarker/.universe-repo.json");

    auto const tree = notes();
    ASSERT_TRUE(tree.has_value());
    EXPECT_EQ(tree->name, "notes");
    EXPECT_EQ(child_names(*tree),
        (std::vector<std::string> { "Alpha", "FakeMarker", "zeta", "A.md", "b.md", "Both", "Latex" }));
    auto const kind_of = [&](std::string_view name) {
        return std::find_if(tree->children.begin(), tree->children.end(),
            [&](NoteNode const& n) { return n.name == name; })->kind;
    };
    EXPECT_EQ(kind_of("Both"), NoteKind::GitRepository);
    EXPECT_EQ(kind_of("Latex"), NoteKind::LatexProject);
    EXPECT_EQ(kind_of("FakeMarker"), NoteKind::Folder);

    // The notes folder itself is recorded too. notes/Latex/main.md is absent because a special
    // folder is listed as one node and its contents are not walked.
    EXPECT_EQ(m_snapshot.note_paths,
        (std::unordered_set<std::string> { "notes", "notes/Alpha", "notes/Alpha/y.md", "notes/FakeMarker",
            "notes/zeta", "notes/zeta/x.md", "notes/A.md", "notes/b.md", "notes/Both", "notes/Latex" }));
    EXPECT_EQ(m_snapshot.special_folders,
        (std::unordered_map<std::string, NoteKind> {
            { "notes/Both", NoteKind::GitRepository }, { "notes/Latex", NoteKind::LatexProject } }));
}

// Names from the order file come first in the order given, even ahead of folders. A name that
// matches nothing is ignored, and the second "c.md" has no effect. The remaining children keep the
// usual sorting, here Folder, a.md, d.md.
TEST_F(ReadmeScan, CustomOrderMovesNamedChildrenToTheFront)
{
    for (auto const* name : { "a.md", "b.md", "c.md", "d.md" }) {
        m_universe.write(std::string("notes/") + name, "");
    }
    m_universe.mkdir("notes/Folder");
    m_universe.write("notes/.universe-order.json", R"({"order":["c.md","missing.md","b.md","c.md"]})");
    auto tree = notes();
    ASSERT_TRUE(tree.has_value());
    EXPECT_EQ(child_names(*tree), (std::vector<std::string> { "c.md", "b.md", "Folder", "a.md", "d.md" }));
    EXPECT_EQ(m_state->orders.size(), 1u);

    // This is valid JSON but names nothing, so the default sorting returns. The rewrite also
    // changes the file's stamp, so the order read before must not be used again.
    m_universe.write("notes/.universe-order.json", "12");
    tree = notes();
    EXPECT_EQ(child_names(*tree), (std::vector<std::string> { "Folder", "a.md", "b.md", "c.md", "d.md" }));

    // Deleting the order file must also clear its cached order.
    m_universe.remove("notes/.universe-order.json");
    tree = notes();
    EXPECT_TRUE(m_state->orders.empty());
}

TEST_F(ReadmeScan, PaperLinksAreReadOnceAndForgottenWhenGone)
{
    m_universe.write("notes/ok.PAPERLINK", R"({"paperId":"p","doi":"10.1/X"})");
    // A link file that does not parse still shows up in the tree, only without link data. It is
    // cached like a good one, hence the two entries expected below.
    m_universe.write("notes/bad.paperlink", "{");
    auto tree = notes();
    ASSERT_TRUE(tree.has_value());
    ASSERT_EQ(tree->children.size(), 2u);
    EXPECT_EQ(tree->children[0].name, "bad.paperlink");
    EXPECT_FALSE(tree->children[0].link.has_value());
    EXPECT_EQ(tree->children[1].kind, NoteKind::PaperLink);
    EXPECT_EQ(tree->children[1].link, (PaperLinkData { "p", std::nullopt, "10.1/X" }));
    EXPECT_EQ(m_state->paper_links.size(), 2u);

    // The new record replaces the old one as a whole: the doi read earlier must not survive in the
    // result.
    m_universe.write("notes/ok.PAPERLINK", R"({"paperId":"q"})");
    tree = notes();
    EXPECT_EQ(tree->children[1].link, (PaperLinkData { "q", std::nullopt, std::nullopt }));

    m_universe.remove("notes/bad.paperlink");
    tree = notes();
    EXPECT_EQ(m_state->paper_links.size(), 1u);

    // With no notes folder there is no tree to walk, yet the cached links must still be cleared on
    // this path.
    m_universe.remove("notes");
    EXPECT_FALSE(notes().has_value());
    EXPECT_TRUE(m_state->paper_links.empty());
}

// Forty nested folders are made, each with one note. The tree goes down to d32, which still shows
// n32.md but not its subfolder d33. The limit therefore counts folders below notes, not notes
// itself.
TEST_F(ReadmeScan, DeepTreeStopsBelowThirtyTwoLevels)
{
    std::string relative = "notes";
    for (int level = 1; level <= 40; ++level) {
        relative += "/d" + std::to_string(level);
        m_universe.write(relative + "/n" + std::to_string(level) + ".md", "");
    }
    auto const tree = notes();
    ASSERT_TRUE(tree.has_value());
    NoteNode const* node = &*tree;
    int folders = 0;
    // Follows the folder child of each node until there is none, so the count comes from the tree
    // and not from an assumed depth.
    while (true) {
        auto const sub = std::find_if(node->children.begin(), node->children.end(),
            [](NoteNode const& n) { return n.kind == NoteKind::Folder; });
        if (sub == node->children.end()) {
            break;
        }
        node = &*sub;
        ++folders;
    }
    EXPECT_EQ(folders, 32);
    EXPECT_EQ(child_names(*node), (std::vector<std::string> { "n32.md" }));
}

TEST_F(ReadmeScan, LinkedFolderIsShownButNotEntered)
{
    m_universe.write("notes/real/a.md", "");
    // The link points back at its own parent, so entering it would walk the same folders again and
    // again. It is listed as a folder with no children, and its path is still recorded in the
    // snapshot.
    std::filesystem::create_directory_symlink(m_universe.path("notes"), m_universe.path("notes/loop"));
    // A link to a file is listed as a note under the link's own name.
    std::filesystem::create_symlink(m_universe.path("notes/real/a.md"), m_universe.path("notes/alias.md"));

    auto const tree = notes();
    ASSERT_TRUE(tree.has_value());
    EXPECT_EQ(child_names(*tree), (std::vector<std::string> { "loop", "real", "alias.md" }));
    EXPECT_EQ(tree->children[0].kind, NoteKind::Folder);
    EXPECT_TRUE(tree->children[0].children.empty());
    EXPECT_TRUE(m_snapshot.note_paths.contains("notes/loop"));
}

TEST_F(ReadmeScan, ListsAreReadAgainOnlyWhenTheFileChanges)
{
    // No orvantis.json exists yet, which gives an empty result and not a failure.
    EXPECT_TRUE(gather_lists(*m_state, m_universe.root()).empty());

    m_universe.write("orvantis.json", R"({"lists":[{"name":"b","items":[]},{"name":"a","pinned":true}]})");
    auto lists = gather_lists(*m_state, m_universe.root());
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_EQ(lists[0].name, "a");

    // The item has no paperId, so the whole file is rejected. The result must then be empty; the
    // lists cached from the earlier good file must not be returned.
    m_universe.write("orvantis.json", R"({"lists":[{"name":"c","items":[{"id":"no paperId"}]}]})");
    EXPECT_TRUE(gather_lists(*m_state, m_universe.root()).empty());
}

} // namespace
