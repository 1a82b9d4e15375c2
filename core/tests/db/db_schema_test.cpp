/*
 * Applies the index schema to database files in different states and checks the result: new,
 * already prepared, holding a preset version row, or not a database at all. The full-text tests
 * start from an applied schema and check that papers_fts and its key table papers_fts_rowids stay
 * in step through replacing, deleting, reopening and VACUUM. The last test reads SQLite's query
 * plans to make sure that frequent statements use their indexes. All of it works directly on a
 * Connection, and query results are compared as strings with columns joined by a bar.
 */
#include <gtest/gtest.h>

#include "base/log_output.h"
#include "support/index_fixture.h"
#include "db/migrations.h"
#include "db/schema.h"
#include "support/golden.h"

#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace quorval;
using namespace quorval::db;
using namespace quorval::db::test;

namespace {

// Returns the ids in the order of the migration list. The comparison with rows sorted by id
// therefore also requires that list to be in ascending id order, which the four-digit prefixes
// provide.
std::vector<std::string> known_ids()
{
    std::vector<std::string> ids;
    for (auto const& migration : index_migrations())
        ids.emplace_back(migration.id);
    return ids;
}

// Everything a database holds, so that a second run can be shown to change nothing.
std::vector<std::string> snapshot(Connection& connection)
{
    // The schema text comes first, followed by the rows of five tables. Each part has a fixed
    // order and each row carries its table's name, so two snapshots are equal when the contents
    // are, and a mismatch shows where it lies.
    auto all = rows_of(connection, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name");
    for (auto const& table : { "schema_migrations", "schema_meta", "papers", "papers_fts", "papers_fts_rowids" }) {
        for (auto& row : rows_of(connection, std::string("SELECT * FROM ") + table + " ORDER BY 1"))
            all.push_back(std::string(table) + ": " + row);
    }
    return all;
}

class SchemaTest : public ::testing::Test {
protected:
    // folder must stay declared before connection: the connection's initialiser uses its path, and
    // reverse destruction closes the connection before the folder object goes away. No schema is
    // applied here, so each test decides when that happens.
    TempFolder folder;
    Connection connection = open_file(folder.path() / "index.db");
};

TEST_F(SchemaTest, ANewFileGetsEveryTableIndexAndMigration)
{
    log::ScopedCapture capture;
    auto applied = apply_index_schema(connection);
    ASSERT_TRUE(applied.has_value()) << applied.error().text();

    // Every table, index and trigger as SQLite holds it, FTS5's own shadow
    // tables left out (their text belongs to the SQLite version).
    std::string dump;
    // Rows without SQL text are the indexes SQLite makes by itself for keys. The LIKE pattern
    // drops the FTS5 shadow tables but would also drop papers_fts_rowids, which is an ordinary
    // table, so the OR brings it back. papers_fts itself is too short to match the pattern and
    // stays in the dump.
    for (auto const& row : rows_of(connection, "SELECT type || ' ' || name || char(10) || sql || ';' FROM sqlite_master"
                                               " WHERE sql IS NOT NULL AND (name NOT LIKE 'papers_fts_%'"
                                               " OR name = 'papers_fts_rowids') ORDER BY name"))
        dump += row + "\n\n";
    quorval::test::expect_matches_golden(dump, quorval::test::golden_path("db", "schema.sql"));

    EXPECT_EQ(rows_of(connection, "SELECT id FROM schema_migrations ORDER BY id"), known_ids());
    // One distinct value over all rows means that the migrations of a single run share one
    // timestamp.
    EXPECT_EQ(value_of(connection, "SELECT COUNT(DISTINCT applied_at) FROM schema_migrations"), "1");
    EXPECT_EQ(rows_of(connection, "SELECT key, value FROM schema_meta"), std::vector<std::string> { "version|2" });

    auto const records = capture.sink().find("schema migrations applied");
    ASSERT_EQ(records.size(), 1u);
    // The field lists the ids in the order they were applied, as one string, so a reordered or
    // missing migration changes the text.
    EXPECT_EQ(*records[0].field("applied"),
        "[\"0001_authors_author_id\", \"0002_authors_source\", \"0003_papers_openreview_columns\", "
        "\"0004_papers_main_attachment_kind\", \"0005_papers_published\", \"0006_drop_semantic_index\", "
        "\"0007_papers_fts_authors\", \"0008_papers_added_at\", \"0009_papers_doi_nocase\", "
        "\"0010_papers_title_scan\"]");
    // The message carries the description and the field carries the id, so this record ties the
    // two together for the first migration.
    auto const running = capture.sink().find("running schema migration: Add author_id column + index to authors join table");
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(*running[0].field("migration"), "0001_authors_author_id");
}

TEST_F(SchemaTest, RunningAgainChangesNothing)
{
    ASSERT_TRUE(apply_index_schema(connection).has_value());
    // Gives the snapshot a paper of its own, so a second run that rewrote or dropped existing rows
    // would be noticed.
    run_sql(connection, "INSERT INTO papers (id, folder_path, imported_at) VALUES ('p1', 'papers/p1', 5)");
    auto const before = snapshot(connection);

    log::ScopedCapture capture;
    // A second connection on the same file, with the first still open, stands for a later start of
    // the program.
    Connection again = open_file(folder.path() / "index.db");
    ASSERT_TRUE(apply_index_schema(again).has_value());
    EXPECT_EQ(snapshot(again), before);
    // A run with nothing to do logs nothing at all, not even a record with an empty list.
    EXPECT_TRUE(capture.sink().records().empty());
    // A default-constructed result holds an empty vector, so this expects success with no
    // migration applied, and not an error.
    EXPECT_EQ(run_index_migrations(again), IndexResult<std::vector<std::string>> {});
}

// setup runs on a file that holds just a schema_meta table, and want is the version read back
// after the schema has been applied.
struct VersionCase {
    char const* setup;
    char const* want;
};

TEST(SchemaVersion, OnlyVersionOneIsRaised)
{
    // Version 1 is raised to 2 and a missing row is filled in with 2. A newer version such as 3 is
    // left as it is, so opening a file from a later release does not lower its number.
    VersionCase const cases[] = {
        { "INSERT INTO schema_meta VALUES ('version', '1')", "2" },
        { "SELECT 1", "2" }, // No version row: the script inserts one.
        { "INSERT INTO schema_meta VALUES ('version', '3')", "3" },
        { "INSERT INTO schema_meta VALUES ('version', '')", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.setup);
        TempFolder folder;
        Connection connection = open_file(folder.path() / "index.db");
        // The table is made by hand before the script runs, so the script has to accept a
        // schema_meta that already exists and keep its row.
        run_sql(connection, "CREATE TABLE schema_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
        run_sql(connection, c.setup);
        ASSERT_TRUE(apply_index_schema(connection).has_value());
        EXPECT_EQ(rows_of(connection, "SELECT value FROM schema_meta WHERE key = 'version'"),
            std::vector<std::string> { c.want });
    }
}

TEST(SchemaScript, AFileThatIsNotADatabaseFailsAtTheScript)
{
    TempFolder folder;
    {
        std::FILE* file = std::fopen((folder.path() / "index.db").c_str(), "wb");
        std::fputs("this is a README, not an index\n", file);
        for (int i = 0; i < 200; ++i)
            std::fputs("padding line to pass the size of a database header\n", file);
        std::fclose(file);
    }
    // SQLite does not read the file when it opens it. The header is checked when a statement first
    // needs the contents, so the error appears in apply_index_schema and not here.
    Connection connection = open_file(folder.path() / "index.db");
    auto applied = apply_index_schema(connection);
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error().code, SQLITE_NOTADB);
    EXPECT_EQ(applied.error().text(), "file is not a database");
}

// ---- Full-text rows ----------------------------------------------------

class PaperFtsRowsTest : public SchemaTest {
protected:
    void SetUp() override { ASSERT_TRUE(apply_index_schema(connection).has_value()); }

    // Binds the match expression as a parameter, so the double quotes and star of FTS5 syntax need
    // no SQL escaping. Sorting by id keeps the expected lists independent of rank and of the order
    // of insertion.
    std::vector<std::string> search(std::string const& match)
    {
        auto statement = connection.prepare("SELECT id FROM papers_fts WHERE papers_fts MATCH ? ORDER BY id");
        EXPECT_TRUE(statement.has_value());
        EXPECT_TRUE(statement->bind(1, match).has_value());
        return collect_text_rows(*statement).value_or(std::vector<std::string> { "<failed>" });
    }
};

TEST_F(PaperFtsRowsTest, OnePaperHasOneRowThroughRewritesAndDeletes)
{
    ASSERT_TRUE(replace_paper_fts_row(connection, { "p1", "Graph networks", "", "", "Ada Lovelace" }).has_value());
    ASSERT_TRUE(replace_paper_fts_row(connection, { "p2", "Attention", "graphs again", "", "" }).has_value());
    // Writes p1 a second time. Three writes for two papers must leave two rows, which the count
    // further down confirms.
    ASSERT_TRUE(replace_paper_fts_row(connection, { "p1", "Sparse transformers", "", "", "Ada Lovelace" }).has_value());

    EXPECT_EQ(count_paper_fts_rows(connection, "p1"), IndexResult<std::int64_t>(1));
    EXPECT_EQ(count_paper_fts_rows(connection, "p3"), IndexResult<std::int64_t>(0));
    // The star makes this a prefix search, so "graph" finds "graphs" in p2. It would find "Graph
    // networks" too if the first row of p1 were still indexed.
    EXPECT_EQ(search("\"graph\"*"), std::vector<std::string> { "p2" }); // p1's old title is gone.
    EXPECT_EQ(search("\"lovelace\""), std::vector<std::string> { "p1" });
    EXPECT_EQ(value_of(connection, "SELECT COUNT(*) FROM papers_fts"), "2");

    ASSERT_TRUE(delete_paper_fts_row(connection, "p1").has_value());
    // Deleting an id that was never indexed is a success, so callers need not check for the row
    // first.
    ASSERT_TRUE(delete_paper_fts_row(connection, "never-indexed").has_value());
    EXPECT_EQ(count_paper_fts_rows(connection, "p1"), IndexResult<std::int64_t>(0));
    EXPECT_EQ(rows_of(connection, "SELECT id FROM papers_fts"), std::vector<std::string> { "p2" });
    // The key table has to lose p1 together with the full-text row, or it would go on pointing at
    // a row that is gone.
    EXPECT_EQ(rows_of(connection, "SELECT paper_id FROM papers_fts_rowids"), std::vector<std::string> { "p2" });

    // A paper indexed again after its delete is found as before.
    ASSERT_TRUE(replace_paper_fts_row(connection, { "p1", "Back again", "", "", "" }).has_value());
    EXPECT_EQ(search("\"back\""), std::vector<std::string> { "p1" });
    EXPECT_EQ(count_paper_fts_rows(connection, "p1"), IndexResult<std::int64_t>(1));
}

TEST_F(PaperFtsRowsTest, RowsWrittenWithoutAKeyAreKeyedAtTheNextOpen)
{
    ASSERT_TRUE(replace_paper_fts_row(connection, { "p1", "Keyed title", "", "", "" }).has_value());
    // An earlier release writes by id only: a fresh row for p1 and one for p2.
    run_sql(connection, "INSERT INTO papers_fts(id, title, abstract, fulltext, authors) VALUES "
                        "('p1', 'Rewritten title', '', '', ''), ('p2', 'Plain', '', '', '');");
    ASSERT_TRUE(apply_index_schema(connection).has_value());

    EXPECT_EQ(rows_of(connection, "SELECT paper_id FROM papers_fts_rowids ORDER BY paper_id"),
        (std::vector<std::string> { "p1", "p2" }));
    EXPECT_EQ(count_paper_fts_rows(connection, "p1"), IndexResult<std::int64_t>(1));
    EXPECT_EQ(count_paper_fts_rows(connection, "p2"), IndexResult<std::int64_t>(1));
    EXPECT_EQ(value_of(connection, "SELECT COUNT(*) FROM papers_fts"), "2");
    // The count of recorded migrations is unchanged, so the repair runs as part of applying the
    // schema and is not recorded as a migration.
    EXPECT_EQ(rows_of(connection, "SELECT count(*) FROM schema_migrations"),
        std::vector<std::string> { std::to_string(index_migrations().size()) });
}

TEST_F(PaperFtsRowsTest, RowsKeepTheirKeysThroughVacuum)
{
    for (auto const* id : { "a", "b", "c", "d" })
        ASSERT_TRUE(replace_paper_fts_row(connection, { id, id, "", "", "" }).has_value());
    // The delete leaves a gap that renumbering would close. Say a to d have rowids 1 to 4: if
    // VACUUM moved c to 2 and d to 3, the stored key 3 for c would point at d, and the replacement
    // below would hit the wrong paper.
    ASSERT_TRUE(delete_paper_fts_row(connection, "b").has_value());
    run_sql(connection, "VACUUM");
    ASSERT_TRUE(replace_paper_fts_row(connection, { "c", "renamed", "", "", "" }).has_value());
    EXPECT_EQ(rows_of(connection, "SELECT id, title FROM papers_fts ORDER BY id"),
        (std::vector<std::string> { "a|a", "c|renamed", "d|d" }));
}

// The added indexes and the keyed full-text rows only pay off when SQLite
// actually uses them for the statements that need them.
struct PlanCase {
    // The two other fields are substrings to look for in the plan: one that must appear and one
    // that must not. An empty never_in_plan means there is nothing to exclude.
    char const* sql;
    char const* want_in_plan;
    char const* never_in_plan;
};

TEST_F(PaperFtsRowsTest, HotStatementsAvoidFullScans)
{
    // TEMP B-TREE in a plan means a separate sorting step, so excluding it requires the index to
    // deliver the rows in order. The DELETE case names author_profiles in its excluded scan
    // because its subquery may still scan authors. The title case expects a scan, but one answered
    // from the covering index alone, so it excludes nothing.
    PlanCase const cases[] = {
        { "SELECT COUNT(*) FROM papers_fts WHERE rowid = 1", "VIRTUAL TABLE INDEX 0:=", "" },
        { "SELECT fts_rowid FROM papers_fts_rowids WHERE paper_id = 'x'", "sqlite_autoindex_papers_fts_rowids_1",
            "SCAN" },
        { "SELECT p.id FROM papers p ORDER BY COALESCE(p.imported_at, 0) DESC LIMIT 10 OFFSET 0",
            "idx_papers_list_order", "TEMP B-TREE" },
        { "SELECT id FROM papers ORDER BY COALESCE(imported_at, 0) DESC, id LIMIT 10", "idx_papers_list_order",
            "TEMP B-TREE" },
        { "DELETE FROM author_profiles WHERE identity_tier = 'name'"
          " AND id NOT IN (SELECT DISTINCT author_id FROM authors WHERE author_id IS NOT NULL)",
            "idx_author_profiles_tier_name_key", "SCAN author_profiles" },
        { "SELECT id FROM author_profiles WHERE identity_tier = 'name' AND name_key = 'smith|j'"
          " ORDER BY created_at ASC LIMIT 1",
            "idx_author_profiles_tier_name_key", "TEMP B-TREE" },
        // The import's DOI duplicate check compares without case.
        { "SELECT id, folder_path FROM papers WHERE doi = '10.1000/ABC' COLLATE NOCASE LIMIT 1",
            "idx_papers_doi_nocase", "SCAN papers" },
        // The duplicate finder's scan of every titled paper stays off the table.
        { "SELECT p.rowid, p.id, p.title, p.folder_path, p.year, COALESCE(p.imported_at, 0)"
          " FROM papers p WHERE p.title IS NOT NULL",
            "USING COVERING INDEX idx_papers_title_scan", "" },
        { "SELECT a.name FROM authors a WHERE a.paper_id = 'x' ORDER BY a.position ASC LIMIT 1",
            "sqlite_autoindex_authors_1", "TEMP B-TREE" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.sql);
        std::string plan;
        // EXPLAIN QUERY PLAN describes a statement without running it, so the DELETE case removes
        // nothing. A plan can have several rows, which are joined so that one search covers them
        // all.
        for (auto const& row : rows_of(connection, std::string("EXPLAIN QUERY PLAN ") + c.sql))
            plan += row + "\n";
        EXPECT_NE(plan.find(c.want_in_plan), std::string::npos) << plan;
        // An empty needle is found at position 0 of any text, so without this check the cases that
        // exclude nothing would fail.
        if (*c.never_in_plan != '\0') {
            EXPECT_EQ(plan.find(c.never_in_plan), std::string::npos) << plan;
        }
    }
}

} // namespace
