/*
 * Opens index databases as real SQLite files in temporary folders and checks what callers get
 * back: shared handles, settings, error texts and ordering. One group of tests goes through
 * open_index_db, which keys its cache by the root folder, while others call IndexDb::open with a
 * file and a journal mode of their choice. SQL reaches a database as a closure passed to
 * IndexDb::call, which runs it with a Connection and returns the closure's result to the calling
 * thread. query_text wraps that for single values, so settings and counts are compared as strings.
 */
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/log_output.h"
#include "support/index_fixture.h"
#include "db/index_db.h"
#include "db/schema.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace quorval;
using namespace quorval::db;
using namespace quorval::db::test;
namespace fs = std::filesystem;

namespace {

using Rows = std::vector<std::string>;

// Returns a single value as text. A failure is recorded without stopping the test and yields
// "<failed>", so the caller's comparison fails too instead of reading an absent value. The
// streamed error text is evaluated when the expectation fails, so error() is not touched on
// success.
std::string query_text(IndexDb& db, std::string const& sql)
{
    auto answer = db.call([&](Connection& c) -> IndexResult<std::string> { return value_of(c, sql); });
    EXPECT_TRUE(answer.has_value()) << answer.error().text();
    return answer.value_or("<failed>");
}

TEST(IndexDbPath, JoinsTheRootWithTheIndexFileAndTouchesNothing)
{
    EXPECT_EQ(index_db_path("/lib/U"), fs::path("/lib/U/.orvantis/index.db"));
    EXPECT_EQ(index_db_path("/lib/U/"), fs::path("/lib/U/.orvantis/index.db"));
    EXPECT_EQ(index_db_path("U"), fs::path("U/.orvantis/index.db"));
    // "U" is relative to the working directory, so a helper that created folders while joining the
    // path would leave one behind here.
    EXPECT_FALSE(fs::exists("U"));
}

TEST(OpenIndexDb, OpensOnceAndPreparesTheIndexBeforeHandingItOut)
{
    TempFolder folder;
    // The capture has to exist before the first open, because the migrations log their record
    // during that open.
    log::ScopedCapture capture;
    auto first = open_index_db(folder.path());
    ASSERT_TRUE(first.has_value()) << first.error().text();
    EXPECT_EQ((*first)->path(), folder.path() / ".orvantis" / "index.db");
    EXPECT_TRUE(fs::is_regular_file(folder.path() / ".orvantis" / "index.db"));
    EXPECT_EQ(query_text(**first, "SELECT COUNT(*) FROM schema_migrations"), "10");
    // synchronous and busy_timeout belong to a connection rather than to the file, so they are
    // read through the handle that open_index_db returned. Another connection would report its own
    // values.
    EXPECT_EQ(query_text(**first, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(query_text(**first, "PRAGMA synchronous"), "1"); // NORMAL
    EXPECT_EQ(query_text(**first, "PRAGMA busy_timeout"), "5000");
    EXPECT_EQ(capture.sink().find("schema migrations applied").size(), 1u);

    // Spellings that differ only by separators and "." segments share the connection.
    auto const root = folder.path().string();
    for (auto const& spelling : { root, root + "/", root + "//", root + "/./", root + "/." }) {
        SCOPED_TRACE(spelling);
        auto again = open_index_db(spelling);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->get(), first->get());
    }
    // Still one record after five more opens: a cached handle is returned without preparing the
    // schema again.
    EXPECT_EQ(capture.sink().find("schema migrations applied").size(), 1u);

    // A ".." segment makes another key: a second connection on the same file.
    fs::create_directory(folder.path() / "sub");
    // The folder "sub" must exist for the system to resolve "sub/..", although the path leads
    // straight back to the root.
    auto other = open_index_db(folder.path() / "sub" / "..");
    ASSERT_TRUE(other.has_value());
    EXPECT_NE(other->get(), first->get());
    // The count is 10 again and not 20, so preparing a file that is already prepared adds no
    // migration rows.
    EXPECT_EQ(query_text(**other, "SELECT COUNT(*) FROM schema_migrations"), "10");
}

TEST(OpenIndexDb, RefusesARootThatIsNotAnExistingFolder)
{
    TempFolder folder;
    auto const missing = folder.path() / "moved away";
    auto refused = open_index_db(missing);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, IndexError::Kind::Io);
    EXPECT_EQ(refused.error().text(), "The universe folder \"" + missing.string() + "\" does not exist.");
    EXPECT_FALSE(fs::exists(missing));

    // A regular file at the root is refused with the same sentence as a missing path: the root has
    // to be a folder.
    auto const file = folder.path() / "plain file";
    std::fclose(std::fopen(file.c_str(), "w"));
    EXPECT_EQ(open_index_db(file).error().text(), "The universe folder \"" + file.string() + "\" does not exist.");

    // Nothing was cached: once the folder exists the same root opens.
    fs::create_directory(missing);
    auto opened = open_index_db(missing);
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    EXPECT_TRUE(fs::is_directory(missing / ".orvantis"));
}

TEST(OpenIndexDb, AFailedPreparationCachesNothing)
{
    TempFolder folder;
    // The index folder is made by hand so that the damaged file can be placed in it, which means
    // that open_index_db must also accept a folder that is already there.
    fs::create_directory(folder.path() / ".orvantis");
    auto const index = folder.path() / ".orvantis" / "index.db";
    {
        std::FILE* file = std::fopen(index.c_str(), "wb");
        // The file needs real content, since SQLite takes an empty file for a new database. A
        // hundred lines go well past the 100-byte header that SQLite checks.
        for (int i = 0; i < 100; ++i)
            std::fputs("not an index, just text that is long enough to look like one\n", file);
        std::fclose(file);
    }
    auto failed = open_index_db(folder.path());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, IndexError::Kind::Sqlite);
    EXPECT_EQ(failed.error().text(), "file is not a database");

    // With the damaged file gone, the same root must open. A handle or an error remembered from
    // the first attempt would make this second call fail.
    fs::remove(index);
    auto opened = open_index_db(folder.path());
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    EXPECT_EQ(query_text(**opened, "SELECT value FROM schema_meta WHERE key = 'version'"), "2");
}

TEST(OpenIndexDb, AnIndexFolderThatCannotBeMadeFailsWithTheSystemsMessage)
{
    TempFolder folder;
    // A regular file takes the name of the index folder, so making the folder fails with EEXIST,
    // which is 17 on Linux. The message is the system's own text with that number.
    std::fclose(std::fopen((folder.path() / ".orvantis").c_str(), "w"));
    auto refused = open_index_db(folder.path());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, IndexError::Kind::Io);
    EXPECT_EQ(refused.error().text(), "File exists (os error 17)");
}

TEST(OpenIndexDb, OpensOfSeveralUniversesAtOnceAllSucceed)
{
    TempFolder folder;
    constexpr int kUniverses = 4;
    // Sized before a thread starts, so the vector never reallocates and each thread writes its own
    // element. That is why no lock is needed.
    std::vector<std::shared_ptr<IndexDb>> opened(kUniverses);
    std::vector<std::thread> openers;
    for (int i = 0; i < kUniverses; ++i) {
        fs::create_directory(folder.path() / std::to_string(i));
        // i is captured by value because the loop goes on changing it while the thread runs.
        openers.emplace_back([&, i] {
            auto db = open_index_db(folder.path() / std::to_string(i));
            EXPECT_TRUE(db.has_value()) << db.error().text();
            // A failed open leaves a null pointer here. The fatal check follows after the joins on
            // the main thread, since ASSERT inside the lambda would leave the lambda and not the
            // test.
            opened[i] = db.value_or(nullptr);
        });
    }
    for (auto& opener : openers)
        opener.join();
    for (int i = 0; i < kUniverses; ++i) {
        SCOPED_TRACE(i);
        ASSERT_NE(opened[i], nullptr);
        EXPECT_EQ(opened[i]->path(), folder.path() / std::to_string(i) / ".orvantis" / "index.db");
        EXPECT_EQ(query_text(*opened[i], "SELECT COUNT(*) FROM schema_migrations"), "10");
    }
}

struct FsTypeCase {
    // Sixty-four bits wide, so that a magic number with its top bit set, such as 0xFF534D42, can
    // be held both as a positive value and as a sign-extended 32-bit word.
    std::int64_t fs_type;
    char const* name;
    JournalMode want;
};

TEST(JournalModeFor, NetworkAndFuseFileSystemsUseTheRollbackJournal)
{
    // The signed case covers a platform where the type field is a signed 32-bit word: 0xFF534D42
    // then arrives as -11317950 and must still be recognised as cifs. The last four entries are
    // local file systems, which keep the write-ahead log.
    FsTypeCase const cases[] = {
        { 0x6969, "nfs", JournalMode::Delete },
        { 0xFF534D42, "cifs", JournalMode::Delete },
        { 0xFE534D42, "smb2", JournalMode::Delete },
        { 0x517B, "smb", JournalMode::Delete },
        { 0x65735546, "fuse", JournalMode::Delete },
        { 0x01021997, "9p", JournalMode::Delete },
        { static_cast<std::int64_t>(static_cast<std::int32_t>(0xFF534D42)), "cifs as a signed word",
            JournalMode::Delete },
        { 0xEF53, "ext4", JournalMode::Wal },
        { 0x9123683E, "btrfs", JournalMode::Wal },
        { 0x58465342, "xfs", JournalMode::Wal },
        { 0x01021994, "tmpfs", JournalMode::Wal },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(journal_mode_for_fs_type(c.fs_type), c.want);
    }
}

TEST(IndexDbOpen, TheRollbackJournalIsSetWhenAsked)
{
    TempFolder folder;
    auto const file = folder.path() / "index.db";
    {
        // WAL mode is stored in the file, so the second open has to convert it back. The inner
        // scope releases the first handle beforehand, because SQLite cannot leave WAL mode while
        // another connection has the file open.
        auto wal = IndexDb::open(file, JournalMode::Wal);
        ASSERT_TRUE(wal.has_value());
        EXPECT_EQ(query_text(**wal, "PRAGMA journal_mode"), "wal");
    }
    auto rollback = IndexDb::open(file, JournalMode::Delete);
    ASSERT_TRUE(rollback.has_value()) << rollback.error().text();
    EXPECT_EQ(query_text(**rollback, "PRAGMA journal_mode"), "delete");
    EXPECT_FALSE(fs::exists(folder.path() / "index.db-wal"));
}

class IndexDbCallTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so the tests can use db
        // without checking it for null.
        auto opened = IndexDb::open(folder.path() / "index.db", JournalMode::Wal);
        ASSERT_TRUE(opened.has_value()) << opened.error().text();
        db = *opened;
    }

    // Members are destroyed in reverse order, so db lets go of its handle before the folder object
    // goes away. Keep folder declared first.
    TempFolder folder;
    std::shared_ptr<IndexDb> db;
};

TEST_F(IndexDbCallTest, ClosuresFromTwoTasksRunWholeAndInHandOverOrder)
{
    ASSERT_TRUE(db->call([](Connection& c) { return c.exec("CREATE TABLE trail (task TEXT, step INTEGER)"); }));
    constexpr int kSteps = 40;
    // call returns after its closure has run, so a writer hands over step n+1 once step n is
    // stored. Order within a task is therefore fixed, while the two tasks may interleave freely.
    auto writer = [&](std::string task) {
        for (int step = 0; step < kSteps; ++step) {
            // Two statements per closure with a pause between them: another
            // closure slipping in would show up between the two rows.
            auto done = db->call([&](Connection& c) -> IndexResult<void> {
                for (int half = 0; half < 2; ++half) {
                    auto insert = QV_TRY(c.prepare("INSERT INTO trail VALUES (?, ?)"));
                    QV_TRY(insert.bind_all(task, step));
                    QV_TRY(insert.step());
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
                return {};
            });
            EXPECT_TRUE(done.has_value());
        }
    };
    std::thread a(writer, "a");
    std::thread b(writer, "b");
    a.join();
    b.join();

    auto rows = db->call([](Connection& c) -> IndexResult<Rows> {
        return rows_of(c, "SELECT task || ':' || step FROM trail ORDER BY rowid");
    });
    ASSERT_TRUE(rows.has_value());
    // Two tasks with 40 steps and two rows per step make 160 rows. Nothing is deleted, so rowid
    // order is insertion order.
    ASSERT_EQ(rows->size(), 4u * kSteps);
    int next[2] = { 0, 0 };
    for (std::size_t i = 0; i < rows->size(); i += 2) {
        SCOPED_TRACE(i);
        EXPECT_EQ((*rows)[i], (*rows)[i + 1]); // One closure's rows are adjacent.
        int const task = (*rows)[i][0] == 'a' ? 0 : 1;
        // next holds the step expected from each task. If the row belongs to b and next[1] is 3,
        // the text must be "b:3"; a skipped, repeated or swapped step breaks the match.
        EXPECT_EQ((*rows)[i], std::string(1, "ab"[task]) + ":" + std::to_string(next[task]));
        ++next[task];
    }
}

TEST_F(IndexDbCallTest, ClosureErrorsComeBackAsTheyWereReturned)
{
    auto other = db->call([](Connection&) -> IndexResult<int> {
        return std::unexpected(index_other_error("Author a-9 not found"));
    });
    EXPECT_EQ(other.error().text(), "Other(\"Author a-9 not found\")");

    auto sqlite = db->call([](Connection& c) -> IndexResult<int> {
        // Preparing already fails because the table does not exist, so QV_TRY returns the SQLite
        // error from the closure and the 0 below is not reached.
        QV_TRY(c.prepare("SELECT * FROM missing"));
        return 0;
    });
    EXPECT_EQ(sqlite.error().text(), "no such table: missing");
}

TEST_F(IndexDbCallTest, AThrowingClosureAnswersConnectionClosedAndTheThreadCarriesOn)
{
    log::ScopedCapture capture;
    // The exception must not reach the caller as an exception. It is logged once and answered with
    // an ordinary error, and the query at the end shows that the connection still takes work.
    auto thrown = db->call([](Connection&) -> IndexResult<int> { throw std::runtime_error("boom"); });
    ASSERT_FALSE(thrown.has_value());
    EXPECT_EQ(thrown.error().text(), "ConnectionClosed");
    EXPECT_EQ(capture.sink().find("index closure failed").size(), 1u);
    EXPECT_EQ(query_text(*db, "SELECT 41 + 1"), "42");
}

TEST_F(IndexDbCallTest, ATransactionLeftOpenDoesNotLeakIntoTheNextClosure)
{
    ASSERT_TRUE(db->call([](Connection& c) -> IndexResult<void> {
        QV_TRY(c.exec("CREATE TABLE t (x)"));
        // The table is created before BEGIN and is therefore committed at once, while the insert
        // belongs to the open transaction. Afterwards the table exists with 0 rows, which shows
        // that the leftover transaction was rolled back and not committed.
        QV_TRY(c.exec("BEGIN DEFERRED"));
        return c.exec("INSERT INTO t VALUES (1)");
    }));
    auto open = db->call([](Connection& c) -> IndexResult<bool> { return c.in_transaction(); });
    EXPECT_EQ(open, IndexResult<bool>(false));
    EXPECT_EQ(query_text(*db, "SELECT COUNT(*) FROM t"), "0");
}

TEST_F(IndexDbCallTest, TheLastHandleMayDieInsideItsOwnClosure)
{
    auto* raw = db.get();
    auto [sender, receiver] = rt::oneshot<bool>();
    // Moving db into the thread empties the fixture's pointer, so handle takes over its reference.
    // The raw pointer lets the call start without adding another one, and nothing uses it after
    // the call, when the object may be gone.
    std::thread caller([&, handle = std::move(db)]() mutable {
        (void)raw->call([&](Connection&) -> IndexResult<void> {
            handle.reset(); // The connection thread destroys the IndexDb here.
            return {};
        });
        // Reached when call has returned, so the value received below proves that the caller got
        // its answer although the handle was released during the closure.
        sender.send(true);
    });
    caller.join();
    EXPECT_EQ(receiver.wait(), std::optional<bool>(true));
}

TEST(UnixNowMs, ReadsTheSystemClockInMilliseconds)
{
    // Two direct readings bracket the tested one. All are cut to whole milliseconds, so equal
    // values are allowed. The check relies on the system clock not being set back in between.
    auto const before = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    auto const now = unix_now_ms();
    auto const after = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}

} // namespace

// SQLite's own words for a full disk ("database or disk is full", and "disk
// I/O error" when the WAL's shared memory cannot grow) become one sentence
// that names the universe. The page limit refuses growth as a full disk does,
// with the same result code.
TEST(IndexErrors, AFullDiskIsOneSentenceThatNamesTheUniverse)
{
    TempFolder folder;
    auto opened = open_index_db(folder.path());
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    auto full = (*opened)->call([](Connection& connection) -> IndexResult<void> {
        auto pages = QV_TRY(connection.prepare("PRAGMA page_count"));
        QV_TRY(pages.step());
        // The limit is set to the present size, so any statement that needs a page beyond it is
        // refused. The setting belongs to this connection and is not stored in the file. At 4096
        // bytes a page, the blob below would need about 245 more pages.
        QV_TRY(connection.exec("PRAGMA max_page_count = " + std::to_string(pages.column_int64(0))));
        QV_TRY(connection.exec("CREATE TABLE filler(x BLOB)"));
        return connection.exec("INSERT INTO filler VALUES (zeroblob(1000000))");
    });
    ASSERT_FALSE(full.has_value());
    // The low byte is the primary result code, and extended codes keep their detail above it. For
    // example, 4874 & 0xff is 10, the plain I/O error.
    EXPECT_EQ(full.error().code & 0xff, SQLITE_FULL);
    EXPECT_EQ(full.error().text(), "The disk that holds the universe \"" + folder.path().string()
            + "\" is full. Free some space on it and try again.");
    close_index_db(folder.path());
}
