/*
 * Checks that an SQLite index of an older shape reaches the current schema, and that an upgrade
 * which stopped halfway can be taken up again. The tests write an old database with raw SQL into a
 * temporary folder, run apply_index_schema or run_index_migrations over it, and then look at
 * columns, indexes, rows and recorded ids. The schema_migrations table carries the state from one
 * run to the next: a recorded id is not run again, and a migration that fails is not recorded. Its
 * steps must therefore cope with work that an earlier attempt has already done.
 */
#include <gtest/gtest.h>

#include "support/index_fixture.h"
#include "db/migrations.h"
#include "db/schema.h"

#include <string>
#include <vector>

using namespace quorval::db;
using namespace quorval::db::test;

namespace {

using Rows = std::vector<std::string>;

// An index as an early release made it: no OpenReview, date or attachment
// columns, no author identities, and a search table without author names.
constexpr char const* kEarlySchema = R"sql(
CREATE TABLE papers (id TEXT PRIMARY KEY, folder_path TEXT NOT NULL, pdf_path TEXT, arxiv_id TEXT, doi TEXT,
    title TEXT, year INTEGER, primary_category TEXT, abstract TEXT, imported_at INTEGER, updated_at INTEGER);
CREATE TABLE authors (paper_id TEXT NOT NULL, position INTEGER NOT NULL, name TEXT NOT NULL,
    PRIMARY KEY (paper_id, position));
CREATE VIRTUAL TABLE papers_fts USING fts5(id UNINDEXED, title, abstract, fulltext, tokenize = 'porter unicode61');
INSERT INTO papers (id, folder_path, title, imported_at) VALUES ('p1', 'papers/p1', 'Deep nets', 10),
    ('p2', 'papers/p2', 'Shallow nets', 20);
INSERT INTO authors VALUES ('p1', 1, 'Grace Hopper'), ('p1', 0, 'Alan Turing');
INSERT INTO papers_fts (rowid, id, title, abstract, fulltext) VALUES (7, 'p1', 'Deep nets', 'abs one', 'body one'),
    (3, 'p2', 'Shallow nets', '', '');
)sql";

// One query and the rows it must return, each with its columns joined by a bar. The comparison is
// ordered, so a query that returns several rows needs an ORDER BY.
struct Check {
    char const* sql;
    Rows want;
};

// A database to start from, given as the SQL that creates it, and the queries to run once the
// schema has been applied.
struct OldDatabaseCase {
    char const* name;
    std::string setup;
    std::vector<Check> checks;
};

// In the early data the authors are inserted with position 1 before position 0, so "Alan Turing,
// Grace Hopper" shows that names are joined by position and not by insertion. The search rows have
// rowids 7 and 3, out of step with the paper order, to show that the rebuild keeps rowids and that
// papers_fts_rowids records them. New columns stand at the end because ALTER TABLE appends them.
std::vector<OldDatabaseCase> old_database_cases()
{
    // The vec0 table is written straight into sqlite_master because CREATE VIRTUAL TABLE fails for
    // a module that SQLite does not have, and a plain DROP TABLE fails for the same reason. The
    // integrity check then shows that removing it left the file whole. The table name with a quote
    // inside needs its identifier escaped when it is dropped. Where p1 has search rows 1 and 5,
    // the one with the higher rowid stays.
    return {
        { "early release: columns, indexes and author names arrive",
            kEarlySchema,
            {
                { "SELECT group_concat(name, ',') FROM pragma_table_info('papers')",
                    { "id,folder_path,pdf_path,arxiv_id,doi,title,year,primary_category,abstract,imported_at,"
                      "updated_at,openreview_id,venue,venue_id,main_attachment_kind,published,added_at" } },
                { "SELECT group_concat(name, ',') FROM pragma_table_info('authors')",
                    { "paper_id,position,name,author_id,source" } },
                { "SELECT position, source FROM authors ORDER BY position", { "0|arxiv", "1|arxiv" } },
                { "SELECT name FROM sqlite_master WHERE name IN ('idx_authors_author_id', 'idx_papers_openreview_id',"
                  " 'idx_papers_main_attachment_kind', 'idx_papers_published') ORDER BY name",
                    { "idx_authors_author_id", "idx_papers_main_attachment_kind", "idx_papers_openreview_id",
                        "idx_papers_published" } },
                { "SELECT group_concat(name, ',') FROM pragma_table_info('papers_fts')",
                    { "id,title,abstract,fulltext,authors" } },
                { "SELECT rowid, id, title, abstract, fulltext, authors FROM papers_fts ORDER BY id",
                    { "7|p1|Deep nets|abs one|body one|Alan Turing, Grace Hopper", "3|p2|Shallow nets|||" } },
                { "SELECT fts_rowid, paper_id FROM papers_fts_rowids ORDER BY paper_id", { "7|p1", "3|p2" } },
                { "SELECT id FROM papers_fts WHERE papers_fts MATCH '\"turing\"'", { "p1" } },
                { "SELECT value FROM schema_meta WHERE key = 'version'", { "2" } },
                { "SELECT sql FROM sqlite_master WHERE name = 'idx_papers_title_scan'",
                    { "CREATE INDEX idx_papers_title_scan ON papers(title, id, folder_path, year, imported_at)" } },
                { "PRAGMA integrity_check", { "ok" } },
            } },
        { "semantic index left as ordinary tables, with an index",
            std::string(kEarlySchema) + R"sql(
CREATE TABLE chunks (id INTEGER PRIMARY KEY, paper_id TEXT, text TEXT);
CREATE TABLE chunk_vectors (chunk_id INTEGER PRIMARY KEY, embedding BLOB);
CREATE INDEX idx_chunk_vectors_embedding ON chunk_vectors(embedding);
CREATE TABLE chunk_vectors_info (key TEXT, value TEXT);
CREATE TABLE "chunk_vectors_odd""name" (x);
INSERT INTO chunks VALUES (1, 'p1', 'text');
INSERT INTO chunk_vectors VALUES (1, x'0011');
)sql",
            {
                { "SELECT name FROM sqlite_master WHERE name LIKE '%chunk%'", {} },
                { "PRAGMA integrity_check", { "ok" } },
            } },
        { "semantic index as a virtual table of a module this program lacks",
            std::string(kEarlySchema) + R"sql(
CREATE TABLE chunks (id INTEGER PRIMARY KEY, text TEXT);
CREATE TABLE chunk_vectors_rowids (rowid INTEGER PRIMARY KEY, id TEXT);
CREATE TABLE chunk_vectors_vector_chunks00 (rowid PRIMARY KEY, vectors BLOB NOT NULL);
PRAGMA writable_schema = ON;
INSERT INTO sqlite_master (type, name, tbl_name, rootpage, sql) VALUES ('table', 'chunk_vectors', 'chunk_vectors', 0,
    'CREATE VIRTUAL TABLE chunk_vectors USING vec0(embedding float[4])');
PRAGMA writable_schema = RESET;
)sql",
            {
                { "SELECT name FROM sqlite_master WHERE name LIKE '%chunk%'", {} },
                { "PRAGMA integrity_check", { "ok" } },
            } },
        { "semantic index as a virtual table of a module SQLite has",
            std::string(kEarlySchema) + R"sql(
CREATE VIRTUAL TABLE chunk_vectors USING fts5(text);
INSERT INTO chunk_vectors VALUES ('a chunk');
)sql",
            {
                { "SELECT name FROM sqlite_master WHERE name LIKE '%chunk%'", {} },
                { "PRAGMA integrity_check", { "ok" } },
            } },
        { "search table with duplicate rows for one paper",
            R"sql(
CREATE VIRTUAL TABLE papers_fts USING fts5(id UNINDEXED, title, abstract, fulltext, authors,
    tokenize = 'porter unicode61');
INSERT INTO papers_fts (rowid, id, title) VALUES (1, 'p1', 'stale'), (5, 'p1', 'fresh'), (6, 'p2', 'other');
)sql",
            {
                { "SELECT rowid, id, title FROM papers_fts ORDER BY rowid", { "5|p1|fresh", "6|p2|other" } },
                { "SELECT fts_rowid, paper_id FROM papers_fts_rowids ORDER BY fts_rowid", { "5|p1", "6|p2" } },
            } },
        { "recorded ids the program does not know",
            R"sql(
CREATE TABLE schema_migrations (id TEXT PRIMARY KEY, applied_at INTEGER NOT NULL);
INSERT INTO schema_migrations VALUES ('0000_legacy', 1), ('0001_authors_author_id', 42);
)sql",
            {
                { "SELECT id, applied_at FROM schema_migrations WHERE applied_at < 100 ORDER BY id",
                    { "0000_legacy|1", "0001_authors_author_id|42" } },
                // 0001 stays recorded, so it does not run again; the script's index-less
                // table keeps no index on author_id.
                { "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_authors_author_id'", { "0" } },
            } },
    };
}

TEST(OldDatabases, ReachTheCurrentSchemaAtOpen)
{
    for (auto const& c : old_database_cases()) {
        SCOPED_TRACE(c.name);
        // A new folder and file for each case, so that no schema or recorded id carries over to
        // the next one.
        TempFolder folder;
        Connection connection = open_file(folder.path() / "index.db");
        run_sql(connection, c.setup);
        auto applied = apply_index_schema(connection);
        ASSERT_TRUE(applied.has_value()) << applied.error().text();
        for (auto const& check : c.checks) {
            // Names the failing query beside the case name, since one case runs several.
            SCOPED_TRACE(check.sql);
            EXPECT_EQ(rows_of(connection, check.sql), check.want);
        }
        // Each known migration must be recorded, whether it ran now or before. The last case
        // counts one more because its unknown 0000_legacy row is kept, while its 0001 row is one
        // of the known ids. The name is a plain pointer, so it is compared through std::string;
        // two pointers would be compared by address.
        EXPECT_EQ(value_of(connection, "SELECT COUNT(*) FROM schema_migrations WHERE id LIKE '00%'"),
            std::to_string(index_migrations().size()
                + (c.name == std::string("recorded ids the program does not know") ? 1 : 0)));
    }
}

TEST(OldDatabases, KeyedSearchRowsWorkAfterTheUpgrade)
{
    TempFolder folder;
    Connection connection = open_file(folder.path() / "index.db");
    // The upgrade has to leave papers_fts_rowids filled for rows that existed before it. The id
    // column of the search table is UNINDEXED, so finding a paper's row by id alone would mean a
    // scan.
    run_sql(connection, kEarlySchema);
    ASSERT_TRUE(apply_index_schema(connection).has_value());
    // One row for p1 to begin with; the final query then shows that the replace did not add a
    // second.
    EXPECT_EQ(count_paper_fts_rows(connection, "p1"), IndexResult<std::int64_t>(1));
    ASSERT_TRUE(replace_paper_fts_row(connection, { "p1", "Deeper nets", "", "", "Alan Turing" }).has_value());
    ASSERT_TRUE(delete_paper_fts_row(connection, "p2").has_value());
    // The replaced row still has rowid 7 from the old table, and the row with rowid 3 went with
    // p2. A new rowid here would mean that the old row had not been found through the mapping.
    EXPECT_EQ(rows_of(connection, "SELECT rowid, id, title FROM papers_fts"), Rows { "7|p1|Deeper nets" });
}

TEST(MigrationRunner, AHalfAppliedMigrationResumesFromItsFirstStep)
{
    TempFolder folder;
    Connection connection = open_file(folder.path() / "index.db");
    // 0003 failed after adding openreview_id: the column is there, its index
    // and the two venue columns are not, and 0003 is not recorded.
    run_sql(connection, std::string(kEarlySchema) + R"sql(
ALTER TABLE papers ADD COLUMN openreview_id TEXT;
ALTER TABLE authors ADD COLUMN author_id TEXT;
ALTER TABLE authors ADD COLUMN source TEXT NOT NULL DEFAULT 'arxiv';
CREATE INDEX idx_authors_author_id ON authors(author_id);
CREATE TABLE schema_migrations (id TEXT PRIMARY KEY, applied_at INTEGER NOT NULL);
INSERT INTO schema_migrations VALUES ('0001_authors_author_id', 1), ('0002_authors_source', 1);
)sql");
    // The time is passed in, so rows recorded by this run (77) can be told from the earlier ones
    // (1). SQLite refuses to add a column twice, so 0003 gets through only if its first step
    // notices that openreview_id is already there.
    auto applied = run_index_migrations(connection, 77);
    ASSERT_TRUE(applied.has_value()) << applied.error().text();
    // Lists just the migrations that ran now, in the order they ran; 0001 and 0002 were recorded
    // before and are absent.
    EXPECT_EQ(*applied,
        (Rows { "0003_papers_openreview_columns", "0004_papers_main_attachment_kind", "0005_papers_published",
            "0006_drop_semantic_index", "0007_papers_fts_authors", "0008_papers_added_at", "0009_papers_doi_nocase",
            "0010_papers_title_scan" }));
    // openreview_id appears once and in its earlier place, with the venue columns added behind it.
    EXPECT_EQ(column_names(connection, "papers"),
        (Rows { "id", "folder_path", "pdf_path", "arxiv_id", "doi", "title", "year", "primary_category", "abstract",
            "imported_at", "updated_at", "openreview_id", "venue", "venue_id", "main_attachment_kind", "published",
            "added_at" }));
    // The index that the interrupted attempt never reached now exists.
    EXPECT_EQ(value_of(connection, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_papers_openreview_id'"), "1");
    // The older records keep their time, and the new ones share the time passed to the run.
    EXPECT_EQ(rows_of(connection, "SELECT DISTINCT applied_at FROM schema_migrations ORDER BY 1"), (Rows { "1", "77" }));
}

TEST(MigrationRunner, AFailedMigrationIsNotRecordedAndRunsAgainAtTheNextOpen)
{
    TempFolder folder;
    Connection connection = open_file(folder.path() / "index.db");
    // Tables and indexes share one set of names in SQLite, so this table blocks the index that
    // 0003 creates after adding its first column.
    run_sql(connection, std::string(kEarlySchema) + "CREATE TABLE idx_papers_openreview_id (x);");

    auto failed = apply_index_schema(connection);
    ASSERT_FALSE(failed.has_value());
    // SQLite's own message reaches the caller unchanged, so the cause can be read from the error.
    EXPECT_EQ(failed.error().text(), "there is already a table named idx_papers_openreview_id");
    // The run stops at the first failure: 0003 is not recorded, and neither is anything after it,
    // which keeps later migrations from building on a schema that is not there yet.
    EXPECT_EQ(rows_of(connection, "SELECT id FROM schema_migrations ORDER BY id"),
        (Rows { "0001_authors_author_id", "0002_authors_source" }));
    // The step before the failing one stays; the later ones did not run.
    EXPECT_EQ(column_names(connection, "papers").back(), "openreview_id");

    // With the blocking table gone, the same connection can try again. The retry meets
    // openreview_id from the failed attempt and has to pass over it.
    run_sql(connection, "DROP TABLE idx_papers_openreview_id");
    auto retried = apply_index_schema(connection);
    ASSERT_TRUE(retried.has_value()) << retried.error().text();
    EXPECT_EQ(value_of(connection, "SELECT COUNT(*) FROM schema_migrations"), std::to_string(index_migrations().size()));
    // Finds venue and venue_id, the columns that come after the step that failed, so 0003 ran to
    // its end this time.
    EXPECT_EQ(value_of(connection, "SELECT COUNT(*) FROM pragma_table_info('papers') WHERE name LIKE 'venue%'"), "2");
}

TEST(MigrationRunner, TheSearchTableRebuildIsAllOrNothing)
{
    TempFolder folder;
    Connection connection = open_file(folder.path() / "index.db");
    // A view under the rebuild's scratch name makes its first statement fail.
    run_sql(connection, std::string(kEarlySchema) + "CREATE VIEW papers_fts_v2 AS SELECT 1;");

    auto failed = apply_index_schema(connection);
    ASSERT_FALSE(failed.has_value());
    // SQLite gives this message when DROP TABLE names a view, so the rebuild clears its scratch
    // name before using it. A leftover table of that name would simply be dropped.
    EXPECT_EQ(failed.error().text(), "use DROP VIEW to delete view papers_fts_v2");
    // The rebuild works inside a transaction, and a failure has to close it. Left open, it would
    // block the retry below and hold back later writes.
    EXPECT_FALSE(connection.in_transaction());
    // The old table keeps its four columns, and the next check shows its rows with their rowids.
    // Losing them would lose the stored full text, which the rebuild copies from this table.
    EXPECT_EQ(column_names(connection, "papers_fts"), (Rows { "id", "title", "abstract", "fulltext" }));
    EXPECT_EQ(rows_of(connection, "SELECT rowid, id FROM papers_fts ORDER BY rowid"), (Rows { "3|p2", "7|p1" }));
    // The ids begin with a fixed-width number, so the largest text is the latest migration. All or
    // nothing applies to this one migration and not to the whole run: the six before it stay
    // recorded.
    EXPECT_EQ(value_of(connection, "SELECT MAX(id) FROM schema_migrations"), "0006_drop_semantic_index");

    run_sql(connection, "DROP VIEW papers_fts_v2");
    ASSERT_TRUE(apply_index_schema(connection).has_value());
    // p2 has no authors and gets an empty text; a NULL would show as the word NULL.
    EXPECT_EQ(rows_of(connection, "SELECT id, authors FROM papers_fts ORDER BY id"),
        (Rows { "p1|Alan Turing, Grace Hopper", "p2|" }));
}

TEST(MigrationListing, ShowsEveryKnownMigrationInOrder)
{
    TempFolder folder;
    Connection connection = open_file(folder.path() / "index.db");

    // The file is still empty, without a schema_migrations table. The listing has to take that as
    // nothing applied and not as an error.
    auto none = list_index_migrations(connection);
    ASSERT_TRUE(none.has_value());
    // Stops the test on a different length, because the loop indexes both lists with the same
    // number.
    ASSERT_EQ(none->size(), index_migrations().size());
    for (std::size_t i = 0; i < none->size(); ++i) {
        EXPECT_EQ((*none)[i].id, index_migrations()[i].id);
        EXPECT_EQ((*none)[i].description, index_migrations()[i].description);
        EXPECT_FALSE((*none)[i].applied);
        EXPECT_EQ((*none)[i].applied_at, std::nullopt);
    }
    // The loop compares the listing with index_migrations() itself and would not notice a change
    // made in that list. The literals here fix the first entry, whose id is already recorded in
    // existing databases.
    EXPECT_EQ(none->front().id, "0001_authors_author_id");
    EXPECT_EQ(none->front().description, "Add author_id column + index to authors join table");

    // An unknown id is not shown; a row whose time cannot be read counts as not recorded.
    run_sql(connection, "CREATE TABLE schema_migrations (id TEXT PRIMARY KEY, applied_at INTEGER NOT NULL);"
                        "INSERT INTO schema_migrations VALUES ('0000_legacy', 1), ('0002_authors_source', 42),"
                        " ('0005_papers_published', 'soon')");
    // SQLite keeps text that does not convert to a number even in an INTEGER column, so 'soon' is
    // stored as it stands and the type has to be checked on reading.
    auto some = list_index_migrations(connection);
    ASSERT_TRUE(some.has_value());
    // The size is the same as before: 0000_legacy adds no entry, because the listing follows the
    // known migrations and not the table.
    ASSERT_EQ(some->size(), index_migrations().size());
    // Entry 1 is 0002, the one record with both a known id and a readable time.
    EXPECT_EQ((*some)[1], (MigrationInfo { "0002_authors_source",
                              "Add source column (default 'arxiv') to authors join table", true, 42 }));
    // Covers the entries without a record and 0005, whose record has the unreadable time.
    for (std::size_t i = 0; i < some->size(); ++i) {
        if (i != 1) {
            EXPECT_FALSE((*some)[i].applied) << (*some)[i].id;
        }
    }
}

TEST(ColumnExists, MatchesNamesExactlyAndMissingTablesHaveNone)
{
    TempFolder folder;
    Connection connection = open_file(folder.path() / "index.db");
    run_sql(connection, "CREATE TABLE papers (id TEXT, title TEXT)");
    EXPECT_EQ(column_exists(connection, "papers", "title"), IndexResult<bool>(true));
    // Stricter than SQL, which ignores case in ASCII column names: a caller has to pass the name
    // exactly as it was declared.
    EXPECT_EQ(column_exists(connection, "papers", "Title"), IndexResult<bool>(false));
    // Guards against a match on the beginning of a name.
    EXPECT_EQ(column_exists(connection, "papers", "tit"), IndexResult<bool>(false));
    // A missing table is a successful false and not an error, so a caller that needs to tell the
    // two apart must check for the table itself.
    EXPECT_EQ(column_exists(connection, "nothing_here", "id"), IndexResult<bool>(false));
}

} // namespace
