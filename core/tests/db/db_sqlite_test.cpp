/*
 * Runs the SQLite wrapper against real database files in temporary folders and checks the values
 * that come back as well as the exact codes and messages of failures. Fallible calls answer an
 * IndexResult, so a test first asserts that it holds a value, or an error, and only then reads
 * that side. Tests on the SqliteTest fixture start from a new, empty test.db; the open and
 * read-only tests make their own folder and connections, since opening is what they check. Steps
 * within a test build on each other: later expectations count the tables and rows that earlier
 * statements left.
 */
#include <gtest/gtest.h>

#include "support/index_fixture.h"
#include "db/sqlite.h"

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

using namespace quorval::db;
using namespace quorval::db::test;

namespace {

struct ErrorTextCase {
    IndexError error;
    std::string_view want;
};

// Three kinds answer their message or name bare, while index_other_error wraps its message as
// Other("...") with the quotes included. Callers that compare or show error text depend on that
// difference.
TEST(IndexErrorText, EachKindReadsAsCommandsAnswerIt)
{
    ErrorTextCase const cases[] = {
        { IndexError::connection_closed(), "ConnectionClosed" },
        { IndexError::sqlite(SQLITE_CONSTRAINT_UNIQUE, "UNIQUE constraint failed: tags.tag"),
            "UNIQUE constraint failed: tags.tag" },
        { index_other_error("Author a-1 not found"), "Other(\"Author a-1 not found\")" },
        { IndexError::io("Permission denied (os error 13)"), "Permission denied (os error 13)" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(c.error.text(), c.want);
    }
}

class SqliteTest : public ::testing::Test {
protected:
    // Declared before the connection because members are destroyed in reverse order: the database
    // closes first, and its folder is removed after that.
    TempFolder folder;
    Connection connection = open_file(folder.path() / "test.db");
};

TEST_F(SqliteTest, StatementsComeBackResetWithTheirBindingsCleared)
{
    run_sql(connection, "CREATE TABLE t (id INTEGER, name TEXT); INSERT INTO t VALUES (1, 'one'), (2, 'two');");
    sqlite3_stmt* first_handle = nullptr;
    {
        auto first = connection.prepare("SELECT name FROM t WHERE id = ?");
        ASSERT_TRUE(first.has_value());
        first_handle = first->handle();
        ASSERT_TRUE(first->bind(1, 1).has_value());
        ASSERT_EQ(first->step(), IndexResult<bool>(true));
        EXPECT_EQ(first->column_text(0), "one");
        // Left in the middle of its rows, with a binding.
    }
    auto again = connection.prepare("SELECT name FROM t WHERE id = ?");
    ASSERT_TRUE(again.has_value());
    // The same handle shows that the statement released at the end of the block was kept and
    // handed out again for equal SQL text, not compiled anew.
    EXPECT_EQ(again->handle(), first_handle);
    EXPECT_EQ(again->step(), IndexResult<bool>(false)); // The old binding is gone: id = NULL.

    // The same text twice at once gives two statements that do not disturb each other.
    auto other = connection.prepare("SELECT name FROM t WHERE id = ?");
    ASSERT_TRUE(other.has_value());
    // `again` is still alive, so its handle is in use and the second request for the same text
    // must get a different one.
    EXPECT_NE(other->handle(), again->handle());
    // SQLite answers SQLITE_MISUSE to a bind on a statement that has been stepped and not reset,
    // even when the step had reached the end.
    again->reset();
    ASSERT_TRUE(again->bind(1, 2).has_value());
    ASSERT_TRUE(other->bind(1, 1).has_value());
    ASSERT_EQ(again->step(), IndexResult<bool>(true));
    ASSERT_EQ(other->step(), IndexResult<bool>(true));
    EXPECT_EQ(again->column_text(0), "two");
    EXPECT_EQ(other->column_text(0), "one");

    // A statement may outlive its connection.
    auto moved = std::move(connection);
    { Connection closing = std::move(moved); }
    // The connection object was destroyed at the end of the block above, while `again` and `other`
    // still stand on a row. Both this reset and the two destructors at the end of the test
    // therefore run after it has gone.
    again->reset();
}

TEST_F(SqliteTest, DatabaseFailuresCarrySqlitesCodeAndMessage)
{
    auto missing = connection.prepare("SELECT x FROM nowhere");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, IndexError::Kind::Sqlite);
    // A failed prepare reports the plain SQLITE_ERROR; the failed insert further down reports an
    // extended code.
    EXPECT_EQ(missing.error().code, SQLITE_ERROR);
    EXPECT_EQ(missing.error().text(), "no such table: nowhere");

    run_sql(connection, "CREATE TABLE t (id TEXT PRIMARY KEY)");
    run_sql(connection, "INSERT INTO t VALUES ('a')");
    auto insert = connection.prepare("INSERT INTO t VALUES (?)");
    ASSERT_TRUE(insert.has_value());
    ASSERT_TRUE(insert->bind(1, "a").has_value());
    auto step = insert->step();
    ASSERT_FALSE(step.has_value());
    // This is the extended code, 1555, which is SQLITE_CONSTRAINT (19) plus 6 * 256. With primary
    // codes alone the test would see 19 and could not tell a primary key clash from another
    // constraint. SQLite's message says UNIQUE for both.
    EXPECT_EQ(step.error().code, SQLITE_CONSTRAINT_PRIMARYKEY);
    EXPECT_EQ(step.error().text(), "UNIQUE constraint failed: t.id");

    // Without the reset the bind would fail with SQLITE_MISUSE before its index was looked at.
    // Parameters count from 1 and this statement has one, so index 2 is the first out of range.
    insert->reset();
    auto out_of_range = insert->bind(2, 1);
    ASSERT_FALSE(out_of_range.has_value());
    EXPECT_EQ(out_of_range.error().code, SQLITE_RANGE);
    EXPECT_EQ(out_of_range.error().text(), "column index out of range");
}

TEST_F(SqliteTest, BoundValuesComeBackWithTheirTypes)
{
    // Columns without a declared type have no affinity that converts values, so what is read back
    // has the type that was bound.
    run_sql(connection, "CREATE TABLE v (a, b, c, d, e, f, g)");
    auto insert = connection.prepare("INSERT INTO v VALUES (?, ?, ?, ?, ?, ?, ?)");
    ASSERT_TRUE(insert.has_value());
    // The explicit length carries the string past its inner NUL: 13 characters, the NUL, the four
    // of "tail" and the literal's closing NUL make 19. Built without a length it would stop after
    // 13.
    std::string const text_with_nul("it's \"quoted\"\0tail", 19);
    // The values go to parameters 1 to 7 in order. The integer needs more than 32 bits, nullptr
    // and the empty optional both end up as NULL, and `true` is read back as the integer 1.
    ASSERT_TRUE(insert->bind_all(std::int64_t { -9'000'000'000 }, 2.5, text_with_nul, nullptr,
                          std::optional<int> {}, std::optional<std::string>("x"), true)
                    .has_value());
    // False means the statement finished without a row, which is success for an INSERT; a failure
    // would be the error side of the result.
    ASSERT_EQ(insert->step(), IndexResult<bool>(false));
    EXPECT_EQ(connection.changes(), 1);
    EXPECT_EQ(connection.last_insert_rowid(), 1);

    auto select = connection.prepare("SELECT a, b, c, d, e, f, g FROM v");
    ASSERT_TRUE(select.has_value());
    ASSERT_EQ(select->step(), IndexResult<bool>(true));
    EXPECT_EQ(select->int64_at(0), IndexResult<std::int64_t>(-9'000'000'000));
    EXPECT_EQ(select->double_at(1), IndexResult<double>(2.5));
    EXPECT_EQ(select->text_at(2), IndexResult<std::string>(text_with_nul));
    EXPECT_EQ(select->column_type(3), ColumnType::Null);
    EXPECT_EQ(select->optional_int64_at(4), IndexResult<std::optional<std::int64_t>>(std::nullopt));
    EXPECT_EQ(select->optional_text_at(5), IndexResult<std::optional<std::string>>("x"));
    EXPECT_EQ(select->column_int64(6), 1);

    // text_at checks the stored type and refuses the integer, where SQLite's own column calls
    // would convert it to text. The message names the column by index and by its name in the
    // SELECT.
    auto wrong = select->text_at(0);
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().code, SQLITE_MISMATCH);
    EXPECT_EQ(wrong.error().text(), "column 0 (\"a\") holds Integer, not Text");
    EXPECT_FALSE(select->int64_at(3).has_value()); // NULL is not an integer.
    EXPECT_EQ(select->step(), IndexResult<bool>(false));
}

TEST_F(SqliteTest, CollectTextRowsStopsAtTheFirstValueThatIsNotText)
{
    run_sql(connection, "CREATE TABLE n (name); INSERT INTO n VALUES ('b'), ('a'), (3), ('c')");
    auto statement = connection.prepare("SELECT name FROM n ORDER BY rowid");
    ASSERT_TRUE(statement.has_value());
    // The third row holds the integer 3, so the answer is the error alone: the "b" and "a" read
    // before it are not handed back as a partial list.
    auto rows = collect_text_rows(*statement);
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error().text(), "column 0 (\"name\") holds Integer, not Text");

    run_sql(connection, "DELETE FROM n WHERE name = 3");
    statement = connection.prepare("SELECT name FROM n ORDER BY rowid");
    ASSERT_TRUE(statement.has_value());
    EXPECT_EQ(collect_text_rows(*statement), (IndexResult<std::vector<std::string>>({ "b", "a", "c" })));
}

TEST_F(SqliteTest, TransactionsCommitOrRollBackAndReportTheFirstError)
{
    run_sql(connection, "PRAGMA foreign_keys = ON;"
                        "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
                        "CREATE TABLE child (parent_id INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"
                        "CREATE TABLE log (line TEXT)");

    auto committed = with_transaction(connection, [&] {
        EXPECT_TRUE(connection.in_transaction());
        return connection.exec("INSERT INTO log VALUES ('kept')");
    });
    EXPECT_TRUE(committed.has_value());
    EXPECT_FALSE(connection.in_transaction());

    auto failed = with_transaction(connection, [&]() -> IndexResult<int> {
        (void)connection.exec("INSERT INTO log VALUES ('undone')");
        return std::unexpected(index_other_error("stop"));
    });
    EXPECT_EQ(failed.error().text(), "Other(\"stop\")");
    EXPECT_FALSE(connection.in_transaction());

    // The body closed the transaction itself: no ROLLBACK is issued, so its
    // "no transaction is active" cannot replace the body's error.
    auto closed_early = with_transaction(connection, [&]() -> IndexResult<void> {
        (void)connection.exec("ROLLBACK");
        return std::unexpected(index_other_error("first"));
    });
    EXPECT_EQ(closed_early.error().text(), "Other(\"first\")");

    // COMMIT fails on the deferred key; the transaction is then rolled back.
    auto commit_failed = with_transaction(connection, [&] {
        (void)connection.exec("INSERT INTO log VALUES ('undone too')");
        // No parent 7 exists, yet the insert succeeds and the body answers success; the error
        // comes from COMMIT. SQLite leaves the transaction open after such a failure, so
        // with_transaction has to roll it back itself.
        return connection.exec("INSERT INTO child VALUES (7)");
    });
    ASSERT_FALSE(commit_failed.has_value());
    EXPECT_EQ(commit_failed.error().text(), "FOREIGN KEY constraint failed");
    EXPECT_FALSE(connection.in_transaction());

    // Only the first transaction's line is left: "undone" and "undone too" went with their
    // rollbacks.
    EXPECT_EQ(rows_of(connection, "SELECT line FROM log"), std::vector<std::string> { "kept" });
    EXPECT_EQ(value_of(connection, "SELECT COUNT(*) FROM child"), "0");
}

// A batch shares one commit; a member that fails leaves no row behind and
// takes none of the others with it.
TEST_F(SqliteTest, NestedTransactionsRollBackOnlyTheirOwnWrites)
{
    run_sql(connection, "CREATE TABLE log (line TEXT)");
    auto batch = with_transaction(connection, [&]() -> IndexResult<void> {
        // SQLite refuses a BEGIN while a transaction is open, so the inner call cannot simply
        // start a second one.
        EXPECT_TRUE(with_transaction(connection, [&] { return connection.exec("INSERT INTO log VALUES ('first')"); })
                        .has_value());
        auto failed = with_transaction(connection, [&]() -> IndexResult<void> {
            (void)connection.exec("INSERT INTO log VALUES ('undone')");
            return std::unexpected(index_other_error("stop"));
        });
        EXPECT_EQ(failed.error().text(), "Other(\"stop\")");
        // The inner failure must leave the outer transaction open, or "first" would be lost and
        // "last" would be written outside the batch.
        EXPECT_TRUE(connection.in_transaction());
        return connection.exec("INSERT INTO log VALUES ('last')");
    });
    ASSERT_TRUE(batch.has_value()) << batch.error().text();
    EXPECT_FALSE(connection.in_transaction());
    // The parentheses around the vector keep the macro from taking the comma inside the braces as
    // one between its arguments.
    EXPECT_EQ(rows_of(connection, "SELECT line FROM log ORDER BY rowid"), (std::vector<std::string> { "first", "last" }));
}

TEST_F(SqliteTest, QuotedIdentifiersDoubleTheirQuotes)
{
    EXPECT_EQ(quote_identifier("chunk_vectors_data"), "\"chunk_vectors_data\"");
    EXPECT_EQ(quote_identifier("odd\"name"), "\"odd\"\"name\"");
    run_sql(connection, "CREATE TABLE \"odd\"\"name\" (x)");
    run_sql(connection, "DROP TABLE " + quote_identifier("odd\"name"));
    // The table was created with hand-written quoting, so an empty schema shows that
    // quote_identifier named that same table.
    EXPECT_EQ(value_of(connection, "SELECT COUNT(*) FROM sqlite_master"), "0");
}

TEST(SqliteOpen, RefusesPathsItCannotOpen)
{
    TempFolder folder;
    // The name is six characters with a NUL in second place. SQLite takes paths as C strings, so
    // passing it on would open or create a file called "a" instead of failing.
    auto nul = Connection::open(folder.path() / std::string("a\0b.db", 6));
    ASSERT_FALSE(nul.has_value());
    EXPECT_EQ(nul.error().code, SQLITE_CANTOPEN);

    // SQLite can create a database file but not the folder it belongs in.
    auto no_folder = Connection::open(folder.path() / "missing" / "index.db");
    ASSERT_FALSE(no_folder.has_value());
    EXPECT_EQ(no_folder.error().kind, IndexError::Kind::Sqlite);
    EXPECT_EQ(no_folder.error().text(), "unable to open database file");
}

struct ReadOnlyUriCase {
    std::string_view options; // Appended to "file:<path>".
};

TEST(SqliteReadOnlyOpen, ReadsTheFileAndRefusesEveryWrite)
{
    TempFolder folder;
    auto const file = folder.path() / "library.sqlite";
    {
        auto writer = open_file(file);
        run_sql(writer, "CREATE TABLE t (x TEXT); INSERT INTO t VALUES ('kept');");
    }
    // The empty options matter most: with no mode in the URI, the refusal to write has to come
    // from open_read_only_uri itself.
    constexpr ReadOnlyUriCase kCases[] = { { "" }, { "?mode=ro" }, { "?mode=ro&immutable=1" } };
    for (auto const& c : kCases) {
        SCOPED_TRACE(c.options);
        auto reader = Connection::open_read_only_uri("file:" + file.string() + std::string(c.options));
        ASSERT_TRUE(reader.has_value()) << reader.error().text();
        EXPECT_EQ(value_of(*reader, "SELECT x FROM t"), "kept");
        auto const inserted = reader->exec("INSERT INTO t VALUES ('added')");
        ASSERT_FALSE(inserted.has_value());
        // The low byte of an extended code is its primary code, so variants match too:
        // SQLITE_READONLY_DIRECTORY, 1544, gives 8, which is SQLITE_READONLY.
        EXPECT_EQ(inserted.error().code & 0xff, SQLITE_READONLY);
        EXPECT_FALSE(reader->exec("CREATE TABLE u (y)").has_value());
    }
    // A fresh connection reads what is really in the file: still one row, and one schema entry for
    // t, so neither the insert nor table u got through.
    auto check = open_file(file);
    EXPECT_EQ(value_of(check, "SELECT COUNT(*) FROM t"), "1");
    EXPECT_EQ(value_of(check, "SELECT COUNT(*) FROM sqlite_master"), "1");
}

TEST(SqliteReadOnlyOpen, AMissingFileFailsAndIsNotCreated)
{
    TempFolder folder;
    auto const file = folder.path() / "missing.sqlite";
    for (std::string_view options : { "", "?mode=ro&immutable=1" }) {
        SCOPED_TRACE(options);
        auto reader = Connection::open_read_only_uri("file:" + file.string() + std::string(options));
        ASSERT_FALSE(reader.has_value());
        EXPECT_EQ(reader.error().kind, IndexError::Kind::Sqlite);
        EXPECT_EQ(reader.error().code, SQLITE_CANTOPEN);
        EXPECT_EQ(reader.error().text(), "unable to open database file");
        // A reader that created the file would make a mistyped path look like an empty database,
        // and would spoil the next pass of the loop.
        EXPECT_FALSE(std::filesystem::exists(file));
    }
}

// A writer holding the file locked makes a locking reader fail at once, as no
// busy handler waits; "immutable=1" takes no lock at all and reads through.
TEST(SqliteReadOnlyOpen, ALockedFileFailsAtOnceUnlessOpenedImmutable)
{
    TempFolder folder;
    auto const file = folder.path() / "library.sqlite";
    auto writer = open_file(file);
    run_sql(writer, "CREATE TABLE t (x TEXT); INSERT INTO t VALUES ('kept');");
    run_sql(writer, "BEGIN EXCLUSIVE");

    // Opening succeeds despite the lock, because SQLite first needs a lock when it reads the file.
    auto locking = Connection::open_read_only_uri("file:" + file.string() + "?mode=ro");
    ASSERT_TRUE(locking.has_value()) << locking.error().text();
    auto const started = std::chrono::steady_clock::now();
    auto statement = locking->prepare("SELECT x FROM t");
    // The busy error can come from prepare, which reads the schema, or from step, so both are
    // folded into one result. The clock starts before prepare for the same reason.
    IndexResult<bool> stepped = statement.has_value() ? statement->step() : std::unexpected(statement.error());
    ASSERT_FALSE(stepped.has_value());
    EXPECT_EQ(stepped.error().code & 0xff, SQLITE_BUSY);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));

    auto immutable = Connection::open_read_only_uri("file:" + file.string() + "?mode=ro&immutable=1");
    ASSERT_TRUE(immutable.has_value()) << immutable.error().text();
    // The row was committed before the exclusive transaction began and the writer has changed
    // nothing since, so the unlocked read has a settled file to look at.
    EXPECT_EQ(value_of(*immutable, "SELECT x FROM t"), "kept");
    run_sql(writer, "COMMIT");
}

} // namespace

namespace {

std::string pragma_text(Connection& connection, std::string const& name)
{
    auto statement = connection.prepare("PRAGMA " + name);
    if (!statement || !statement->step().value_or(false))
        return "?";
    return statement->column_text(0);
}

TEST_F(SqliteTest, APragmaValueIsOneQuotedLiteralThatNothingEscapes)
{
    run_sql(connection, "CREATE TABLE kept (x INTEGER);");
    ASSERT_TRUE(set_sqlite_pragma(connection, SqlitePragma::JournalMode, "WAL").has_value());
    ASSERT_TRUE(set_sqlite_pragma(connection, SqlitePragma::Synchronous, "NORMAL").has_value());
    EXPECT_EQ(pragma_text(connection, "journal_mode"), "wal");
    // SQLite reports synchronous as a number: NORMAL is 1 and FULL is 2.
    EXPECT_EQ(pragma_text(connection, "synchronous"), "1");
    // A quote stays inside the literal: the statement after it never runs.
    (void)set_sqlite_pragma(connection, SqlitePragma::Synchronous, "FULL'; DROP TABLE kept; --");
    // Preparing this fails if table kept is gone, so success alone shows that the DROP did not
    // run.
    auto still = connection.prepare("SELECT COUNT(*) FROM kept");
    EXPECT_TRUE(still.has_value());
    EXPECT_EQ(pragma_text(connection, "synchronous"), "1");
}

} // namespace
