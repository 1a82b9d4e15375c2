/*
 * Checks what moves the research graph fingerprint and what leaves it alone, and how the cache key
 * is formed. The fixture lays out a small universe on disk and hands out matching arguments; each
 * test takes a fingerprint, changes one argument or file, and compares. Changes to arguments work
 * on fresh copies, while file edits pile up in the fixture's folder. The last tests need no
 * fixture and cover a missing universe and the key's layout.
 */
#include <gtest/gtest.h>

#include "db/index_db.h"
#include "graph/fingerprint.h"
#include "graph/notes_scan.h"
#include "support/temp_folder.h"
#include "support/text_files.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

using namespace quorval;
using namespace quorval::graph;
namespace fs = std::filesystem;

namespace {

class GraphFingerprint : public ::testing::Test {
protected:
    GraphFingerprint()
    {
        fs::create_directories(universe / "notes" / "topic");
        fs::create_directories(universe / "papers" / "p1");
        fs::create_directories(universe / "papers" / "p2");
        fs::create_directories(universe / ".orvantis");
        test::write_text(universe / "notes" / "topic" / "idea.md", "See [[p1]].");
        // Plain text, so the fingerprint has to cope with an index file that is no valid database.
        test::write_text(universe / ".orvantis" / "index.db", "not really a database");
    }

    // Builds a new value on each call, so a test can alter its copy freely. The second paper has
    // neither title nor date, and the two manual links differ, which the tables below rely on.
    BuildResearchGraphArgs args() const
    {
        BuildResearchGraphArgs out;
        out.root_path = universe.string();
        out.root = PaperRoot { "p1" };
        out.papers = {
            { "p1", (universe / "papers" / "p1").string(), "One", "2020" },
            { "p2", (universe / "papers" / "p2").string(), std::nullopt, std::nullopt },
        };
        out.manual_links = { { "ov://paper/p1", "ov://paper/p2" }, { "/n/a.md", "ov://paper/p1" } };
        return out;
    }

    // Files get a new modification time that a coarse clock still tells apart.
    static void touch_later(fs::path const& file, std::string const& text)
    {
        test::write_text(file, text);
        // Has to follow the write, which sets the modification time itself and would undo the
        // shift.
        fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
    }

    // Declared before universe, whose initializer uses it; members are initialized in declaration
    // order.
    test::TempFolder folder;
    fs::path universe = folder / "u";
};

} // namespace

TEST_F(GraphFingerprint, IgnoresOrderAndRepeatsButNotContent)
{
    auto const base = research_graph_fingerprint(args());
    // regex_match tests the whole string, so this demands exactly sixteen lower-case hex digits.
    EXPECT_TRUE(std::regex_match(base, std::regex("[0-9a-f]{16}"))) << base;
    EXPECT_EQ(research_graph_fingerprint(args()), base);

    struct Case {
        std::string name;
        std::function<void(BuildResearchGraphArgs&)> change;
        bool changes;
    };
    // Manual links behave as a set of unordered pairs: swapping ends, repeating or reordering them
    // changes nothing, while dropping one does. Papers may come in any order too, but their fields
    // count, and a missing title differs from an empty one.
    Case const cases[] = {
        { "ends of a manual link swapped", [](auto& a) { std::swap(a.manual_links[0].a, a.manual_links[0].b); }, false },
        { "a manual link given twice", [](auto& a) { a.manual_links.push_back(a.manual_links[1]); }, false },
        { "manual links reordered", [](auto& a) { std::swap(a.manual_links[0], a.manual_links[1]); }, false },
        { "papers reordered", [](auto& a) { std::swap(a.papers[0], a.papers[1]); }, false },
        { "a title", [](auto& a) { a.papers[1].title = "Two"; }, true },
        { "a publication date", [](auto& a) { a.papers[0].published = "2021"; }, true },
        { "an empty title against none", [](auto& a) { a.papers[1].title = ""; }, true },
        { "another root", [](auto& a) { a.root = PaperRoot { "p2" }; }, true },
        { "a latex ref's year", [](auto& a) { a.root = LatexRoot { "doc", { { {}, "doi:1", {}, 1999 } } }; }, true },
        { "a manual link's end", [](auto& a) { a.manual_links[1].a = "/n/b.md"; }, true },
        { "a manual link dropped", [](auto& a) { a.manual_links.pop_back(); }, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from unchanged arguments, so each row is compared with base for its own change
        // only.
        auto changed = args();
        c.change(changed);
        EXPECT_EQ(research_graph_fingerprint(changed) != base, c.changes);
    }
}

TEST_F(GraphFingerprint, FollowsTheFilesABuildReads)
{
    struct Case {
        std::string name;
        std::function<void()> edit;
    };
    // The order of rows matters: the second edits the notes.md that the first created.
    Case const cases[] = {
        { "a paper's notes.md created", [&] { touch_later(universe / "papers" / "p2" / "notes.md", "x"); } },
        { "a paper's notes.md edited", [&] { touch_later(universe / "papers" / "p2" / "notes.md", "xy"); } },
        { "the index written", [&] { touch_later(universe / ".orvantis" / "index.db", "changed"); } },
        { "the write-ahead log appears", [&] { touch_later(universe / ".orvantis" / "index.db-wal", "w"); } },
        { "a note edited", [&] { touch_later(universe / "notes" / "topic" / "idea.md", "See [[p2]]."); } },
        { "a note added", [&] { touch_later(universe / "notes" / "new.md", ""); } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken anew for each row, because the edits of earlier rows are still on disk.
        auto const before = research_graph_fingerprint(args());
        c.edit();
        EXPECT_NE(research_graph_fingerprint(args()), before);
    }
}

TEST_F(GraphFingerprint, RefusedPaperFoldersCountAsWithoutNotes)
{
    auto const refuse_all = [](std::string_view) { return false; };
    // No paper folder has a notes.md yet, so this is the value that a refused folder must keep
    // giving after the file appears.
    auto const before = research_graph_fingerprint(args(), refuse_all);
    touch_later(universe / "papers" / "p1" / "notes.md", "private");
    EXPECT_EQ(research_graph_fingerprint(args(), refuse_all), before);
    // With the default check the new notes.md does count, which shows that the refusal, not a
    // missed file, kept the value above unchanged.
    EXPECT_NE(research_graph_fingerprint(args()), before);
}

TEST(GraphFingerprintEmpty, AnEmptyUniverseStillHasSixteenDigits)
{
    test::TempFolder folder;
    BuildResearchGraphArgs args;
    // This path is never created, so the fingerprint must come out well formed with no files to
    // look at.
    args.root_path = (folder / "nothing-here").string();
    auto const fingerprint = research_graph_fingerprint(args);
    EXPECT_TRUE(std::regex_match(fingerprint, std::regex("[0-9a-f]{16}"))) << fingerprint;
}

TEST(GraphCacheKey, NamesOneUniverseAndOneRoot)
{
    auto const key = graph_cache_key("/u", GlobalRoot {});
    // The key is the root path, a byte of value 1, then sixteen hex digits. The hex escape ends at
    // the bracket, which is no hex digit.
    EXPECT_TRUE(std::regex_match(key, std::regex("/u\x01[0-9a-f]{16}")));
    EXPECT_NE(graph_cache_key("/U", GlobalRoot {}), key);
    EXPECT_NE(graph_cache_key("/u", PaperRoot { "" }), key);
    // Both roots carry the same text, so the kind of root has to enter the hash.
    EXPECT_NE(graph_cache_key("/u", PaperRoot { "a" }), graph_cache_key("/u", NoteRoot { "a" }));
    // The root's hash is the fingerprint hasher fed byte 0 alone.
    auto hasher = make_fingerprint_hasher();
    hasher.write_byte(0);
    // The hash is appended at run time; hex digits written straight after the escape in one
    // literal would be read as part of it.
    EXPECT_EQ(key, std::string("/u\x01") + hash_text(hasher.finish()));
}
