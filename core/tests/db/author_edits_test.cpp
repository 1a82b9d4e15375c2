/*
 * Checks an author edit that must keep two stores in step: a paper folder's metadata.yaml and the
 * author rows of the index database. The fixture builds a temporary universe with one paper in
 * both stores; a test then edits the list and reads the stores back. The edits and the lock a test
 * takes itself share one lock table, so two writers of a folder take turns. When an edit is
 * refused or fails, file and rows must read as they did before.
 */
#include <gtest/gtest.h>

#include "base/keyed_lock.h"
#include "db/author_edits.h"
#include "db/index_db.h"
#include "support/index_fixture.h"
#include "support/text_files.h"
#include "records/metadata_yaml.h"
#include "records/paper_folder_lock.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {
// The table these tests' writers of paper folders meet in, as the program's
// writers meet in the services' one.
quorval::rt::KeyedLocks author_edits_folder_locks;
} // namespace

using namespace quorval;
using namespace quorval::db::test;
using quorval::test::read_text;
using quorval::test::write_text;

namespace fs = std::filesystem;

namespace {

// The keys stand in a different order from the one an edit writes, and the version is an unquoted
// number. The nested reading_note shows whether a key unrelated to authors survives.
constexpr std::string_view kMetadata = "schema_version: 1\n"
                                       "title: \"Graph Networks\"\n"
                                       "authors:\n"
                                       "  - \"Old Author\"\n"
                                       "doi: \"10.1000/abc\"\n"
                                       "reading_note:\n"
                                       "  stars: 4\n";

// A universe with one paper folder "p" holding kMetadata, indexed with the
// author "Old Author".
class AuthorEditsTest : public ::testing::Test {
protected:
    // The file and the papers row must both exist before the edit at the end: the edit finds the
    // folder through the row and fails if it holds no metadata.yaml.
    AuthorEditsTest()
    {
        write_text(folder() / "metadata.yaml", kMetadata);
        exec("INSERT INTO papers (id, folder_path, title) VALUES ('p', '" + folder().string()
            + "', 'Graph Networks');");
        std::vector<std::string> const old { "Old Author" };
        // EXPECT is used because a fatal assertion returns from its function, which does not
        // compile in a constructor.
        EXPECT_TRUE(db::set_paper_authors_in_universe(author_edits_folder_locks, universe.path(), "p", old).has_value());
    }

    fs::path folder() const { return universe.path() / "p"; }

    // A fatal assertion here ends just this helper, not the test that called it.
    void exec(std::string const& sql)
    {
        auto db = db::open_index_db(universe.path());
        ASSERT_TRUE(db.has_value()) << db.error().text();
        auto done = (*db)->call([&](db::Connection& c) { return c.exec(sql); });
        ASSERT_TRUE(done.has_value()) << done.error().text();
    }

    std::vector<std::string> rows(std::string const& sql)
    {
        auto db = db::open_index_db(universe.path());
        EXPECT_TRUE(db.has_value());
        auto listed = (*db)->call([&](db::Connection& c) -> db::IndexResult<std::vector<std::string>> {
            return rows_of(c, sql);
        });
        // A failed query turns into an empty list, which a test expecting rows reports as a
        // mismatch.
        return listed.value_or(std::vector<std::string> {});
    }

    // Sorted by position, so comparing with a vector also checks the order of the authors.
    std::vector<std::string> index_authors(std::string const& paper = "p")
    {
        return rows("SELECT name FROM authors WHERE paper_id = '" + paper + "' ORDER BY position");
    }

    // A member is built before the constructor body runs, so its path is ready when the body
    // writes below it.
    TempFolder universe;
};

TEST_F(AuthorEditsTest, TheNewListReachesTheFileAndTheIndexAndEveryOtherKeyStays)
{
    // Surrounding spaces are trimmed and the blank name is dropped, so three entries become two
    // authors.
    std::vector<std::string> const names { " Zuz Rorirori ", "  ", "Vavuz Rovudi" };
    auto done = db::set_paper_authors_in_universe(author_edits_folder_locks, universe.path(), "p", names);
    ASSERT_TRUE(done.has_value()) << done.error();
    // The file is compared whole because the edit rewrites its layout: the version comes back
    // quoted and the doi moves ahead of the title, yet no key is lost.
    EXPECT_EQ(read_text(folder() / "metadata.yaml"),
        "schema_version: \"1\"\n"
        "doi: \"10.1000/abc\"\n"
        "title: \"Graph Networks\"\n"
        "authors:\n"
        "  - \"Zuz Rorirori\"\n"
        "  - \"Vavuz Rovudi\"\n"
        "reading_note:\n"
        "  stars: 4\n");
    EXPECT_EQ(index_authors(), (std::vector<std::string> { "Zuz Rorirori", "Vavuz Rovudi" }));

    // An empty list empties both.
    ASSERT_TRUE(db::set_paper_authors_in_universe(author_edits_folder_locks, universe.path(), "p", {}).has_value());
    // With no authors left the key itself goes, rather than staying with an empty list.
    EXPECT_EQ(read_text(folder() / "metadata.yaml").find("authors"), std::string::npos);
    EXPECT_TRUE(index_authors().empty());
}

TEST_F(AuthorEditsTest, AFailedIndexWritePutsTheFileBack)
{
    // Taken from the file rather than from kMetadata, since the fixture's own edit may have
    // changed the layout.
    auto const before = read_text(folder() / "metadata.yaml");
    // The trigger makes SQLite refuse one particular name, which fails the index half of an edit
    // whose file half is fine.
    exec("CREATE TRIGGER refuse BEFORE INSERT ON authors WHEN NEW.name = 'Bad Author'"
         " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // The accepted name comes first, so a failure on the second must also undo the row of the
    // first.
    std::vector<std::string> const names { "New Author", "Bad Author" };
    auto done = db::set_paper_authors_in_universe(author_edits_folder_locks, universe.path(), "p", names);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), "refused");
    EXPECT_EQ(read_text(folder() / "metadata.yaml"), before);
    EXPECT_EQ(index_authors(), (std::vector<std::string> { "Old Author" }));
}

TEST_F(AuthorEditsTest, AnEditWaitsWhileAnotherEditOfTheFolderHoldsItsLock)
{
    // Another read-change-write of the folder (an attachment edit, a
    // backfill) holds the lock; the author edit must not slip in between its
    // read and its write, or one of the two changes would be lost.
    auto const before = read_text(folder() / "metadata.yaml");
    // The future allows a wait with a time limit, which joining a thread does not.
    std::promise<Result<void>> finished;
    auto done = finished.get_future();
    // Declared outside the block so that the join comes after the lock is released. Joining while
    // it is held would deadlock, since the editor is waiting for that lock.
    std::thread editor;
    {
        records::PaperFolderLock const held(author_edits_folder_locks, folder());
        editor = std::thread([&] {
            std::vector<std::string> const names { "New Author" };
            finished.set_value(db::set_paper_authors_in_universe(author_edits_folder_locks, universe.path(), "p", names));
        });
        // A timeout is the wanted outcome: after 300 milliseconds the edit is still blocked.
        EXPECT_EQ(done.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
        EXPECT_EQ(read_text(folder() / "metadata.yaml"), before);
        EXPECT_EQ(index_authors(), (std::vector<std::string> { "Old Author" }));
    }
    // Joined before the fatal assertion below, because an early return with a joinable thread
    // would end the program.
    editor.join();
    auto const result = done.get();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(records::parse_metadata_yaml(read_text(folder() / "metadata.yaml")).value().authors,
        (std::vector<std::string> { "New Author" }));
    EXPECT_EQ(index_authors(), (std::vector<std::string> { "New Author" }));
}

TEST_F(AuthorEditsTest, FoldersOutsideTheUniverseAndUnreadableFilesChangeNothing)
{
    TempFolder elsewhere;
    write_text(elsewhere.path() / "q" / "metadata.yaml", kMetadata);
    // The link sits directly in the universe but leads outside, so looking at the path's spelling
    // alone would accept it.
    fs::create_directory_symlink(elsewhere.path() / "q", universe.path() / "linked");
    write_text(universe.path() / "nested" / "r" / "metadata.yaml", kMetadata);
    fs::create_directory(universe.path() / "bare");
    write_text(universe.path() / "broken" / "metadata.yaml", "title: [unclosed\n");
    write_text(universe.path() / "leaky" / "placeholder", "");
    // Here the folder is real and the metadata file is the link; writing through it would change a
    // file outside the universe.
    fs::create_symlink(elsewhere.path() / "q" / "metadata.yaml", universe.path() / "leaky" / "metadata.yaml");
    struct Case {
        char const* id;
        fs::path folder;
        std::string want_start; // The error begins with this.
    };
    // The dotted path starts with the universe's own path, then climbs out through two parent
    // steps. The nested folder does lie inside, but two levels down, and is refused too. The root
    // case names the universe itself, which is not a paper folder.
    Case const cases[] = {
        { "outside", elsewhere.path() / "q", "The paper folder \"" + (elsewhere.path() / "q").string() + "\" is not inside the universe" },
        { "linked", universe.path() / "linked", "The paper folder \"" + (universe.path() / "linked").string() + "\" is not inside" },
        { "nested", universe.path() / "nested" / "r", "The paper folder" },
        { "dotted", universe.path() / "nested" / ".." / ".." / elsewhere.path().filename() / "q", "The paper folder" },
        { "root", universe.path(), "The paper folder" },
        { "bare", universe.path() / "bare", "The paper folder \"" + (universe.path() / "bare").string() + "\" has no metadata.yaml" },
        { "broken", universe.path() / "broken", "Could not change the authors in" },
        { "leaky", universe.path() / "leaky", "The metadata.yaml of" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.id);
        // The rows are inserted directly, since an edit could not seed a folder that it refuses.
        exec(std::string("INSERT INTO papers (id, folder_path) VALUES ('") + c.id + "', '" + c.folder.string() + "');"
            + "INSERT INTO authors (paper_id, position, name) VALUES ('" + c.id + "', 0, 'Old Author');");
        std::vector<std::string> const names { "New Author" };
        auto done = db::set_paper_authors_in_universe(author_edits_folder_locks, universe.path(), c.id, names);
        ASSERT_FALSE(done.has_value());
        EXPECT_EQ(done.error().substr(0, c.want_start.size()), c.want_start) << done.error();
        EXPECT_EQ(index_authors(c.id), (std::vector<std::string> { "Old Author" }));
    }
    // These files were written by the test and not by an edit, so they must match kMetadata
    // exactly.
    EXPECT_EQ(read_text(elsewhere.path() / "q" / "metadata.yaml"), kMetadata);
    EXPECT_EQ(read_text(universe.path() / "nested" / "r" / "metadata.yaml"), kMetadata);
    // Replacing the file by a rename would leave a regular file here, so the link itself is
    // checked as well.
    EXPECT_TRUE(fs::is_symlink(universe.path() / "leaky" / "metadata.yaml"));
}

// Without a papers row there is no folder to write to, so the edit succeeds with the index alone.
TEST_F(AuthorEditsTest, APaperTheIndexDoesNotKnowGetsRowsAndNoFile)
{
    std::vector<std::string> const names { "Zuz Rorirori" };
    ASSERT_TRUE(db::set_paper_authors_in_universe(author_edits_folder_locks, universe.path(), "unknown", names).has_value());
    EXPECT_EQ(index_authors("unknown"), (std::vector<std::string> { "Zuz Rorirori" }));
    EXPECT_FALSE(fs::exists(universe.path() / "unknown"));
}

// A plain TEST, since the fixture would create the universe that has to be absent here.
TEST(AuthorEdits, AUniverseThatCannotBeOpenedFailsWithTheIndexText)
{
    TempFolder base;
    auto done = db::set_paper_authors_in_universe(author_edits_folder_locks, base.path() / "gone", "p", {});
    ASSERT_FALSE(done.has_value());
    EXPECT_FALSE(done.error().empty());
}

} // namespace
