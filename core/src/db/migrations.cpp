#include "db/migrations.h"

#include "base/error.h"
#include "base/log.h"
#include "db/index_db.h"

#include <array>
#include <set>

namespace quorval::db {

static constexpr std::string_view kMigrationsLogTarget = "orvantis_lib::db::migrations";

// Runs `sql` unless `table` already has `column`, so that a migration that
// failed after adding the column can run again from its first step.
static IndexResult<void> add_column_when_missing(Connection& connection, std::string_view table,
                                                 std::string_view column, std::string_view sql)
{
    if (QV_TRY(column_exists(connection, table, column)))
        return {};
    return connection.exec(sql);
}

static IndexResult<bool> query_flag(Connection& connection, std::string_view sql)
{
    auto statement = QV_TRY(connection.prepare(sql));
    if (!QV_TRY(statement.step()))
        return false;
    return statement.column_int64(0) != 0;
}

static IndexResult<void> migrate_authors_author_id(Connection& connection)
{
    QV_TRY(add_column_when_missing(connection, "authors", "author_id", "ALTER TABLE authors ADD COLUMN author_id TEXT"));
    return connection.exec("CREATE INDEX IF NOT EXISTS idx_authors_author_id ON authors(author_id)");
}

static IndexResult<void> migrate_authors_source(Connection& connection)
{
    return add_column_when_missing(connection, "authors", "source",
        "ALTER TABLE authors ADD COLUMN source TEXT NOT NULL DEFAULT 'arxiv'");
}

static IndexResult<void> migrate_papers_openreview_columns(Connection& connection)
{
    QV_TRY(add_column_when_missing(connection, "papers", "openreview_id",
        "ALTER TABLE papers ADD COLUMN openreview_id TEXT"));
    QV_TRY(connection.exec("CREATE INDEX IF NOT EXISTS idx_papers_openreview_id ON papers(openreview_id)"));
    QV_TRY(add_column_when_missing(connection, "papers", "venue", "ALTER TABLE papers ADD COLUMN venue TEXT"));
    return add_column_when_missing(connection, "papers", "venue_id", "ALTER TABLE papers ADD COLUMN venue_id TEXT");
}

static IndexResult<void> migrate_papers_main_attachment_kind(Connection& connection)
{
    QV_TRY(add_column_when_missing(connection, "papers", "main_attachment_kind",
        "ALTER TABLE papers ADD COLUMN main_attachment_kind TEXT"));
    return connection.exec(
        "CREATE INDEX IF NOT EXISTS idx_papers_main_attachment_kind ON papers(main_attachment_kind)");
}

static IndexResult<void> migrate_papers_published(Connection& connection)
{
    QV_TRY(add_column_when_missing(connection, "papers", "published", "ALTER TABLE papers ADD COLUMN published TEXT"));
    return connection.exec("CREATE INDEX IF NOT EXISTS idx_papers_published ON papers(published)");
}

// Removes `chunk_vectors` itself. An ordinary table is dropped, which also
// drops its indexes and frees its pages; deleting its schema row instead would
// leave those indexes pointing at a table that no longer exists, and SQLite
// would then refuse to read the schema at all. Only a virtual table whose
// module this program does not register (the removed feature's vector store)
// cannot be dropped, so only then is its schema row deleted.
static IndexResult<void> drop_chunk_vectors(Connection& connection)
{
    auto lookup = QV_TRY(connection.prepare(
        "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'chunk_vectors'"));
    if (!QV_TRY(lookup.step()))
        return {};
    std::string const sql = lookup.column_text(0);
    lookup.reset();
    bool const is_virtual = sql.size() >= 14 && std::string_view(sql).substr(0, 14) == "CREATE VIRTUAL";
    auto dropped = connection.exec("DROP TABLE IF EXISTS chunk_vectors");
    if (dropped.has_value() || !is_virtual)
        return dropped;
    if (!dropped.error().message.starts_with("no such module"))
        return dropped;
    return connection.exec("PRAGMA writable_schema = ON;"
                           "DELETE FROM sqlite_master WHERE type = 'table' AND name = 'chunk_vectors';"
                           "PRAGMA writable_schema = RESET;");
}

static IndexResult<void> migrate_drop_semantic_index(Connection& connection)
{
    QV_TRY(connection.exec("DROP TABLE IF EXISTS chunks"));
    // `chunk_vectors` goes before the tables named after it: when it is a
    // virtual table of a module SQLite has, those are its shadow tables, and
    // dropping it needs them (its module drops them itself).
    QV_TRY(drop_chunk_vectors(connection));
    // All names are read before any drop: dropping while stepping the schema
    // table would change what the statement walks over.
    auto names_query = QV_TRY(connection.prepare(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name GLOB 'chunk_vectors_*'"));
    auto const names = QV_TRY(collect_text_rows(names_query));
    names_query.reset();
    for (auto const& name : names)
        QV_TRY(connection.exec("DROP TABLE IF EXISTS " + quote_identifier(name)));
    return {};
}

static IndexResult<void> migrate_papers_fts_authors(Connection& connection)
{
    if (!QV_TRY(query_flag(connection,
            "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'papers_fts')")))
        return {};
    if (QV_TRY(column_exists(connection, "papers_fts", "authors")))
        return {};
    // Rows keep their rowids, which key them (see schema.h). Names come in
    // author order, as the paper writer joins them.
    return with_transaction(connection, [&] {
        return connection.exec(
            "DROP TABLE IF EXISTS papers_fts_v2;"
            "CREATE VIRTUAL TABLE papers_fts_v2 USING fts5("
            "id UNINDEXED, title, abstract, fulltext, authors, tokenize = 'porter unicode61');"
            "INSERT INTO papers_fts_v2(rowid, id, title, abstract, fulltext, authors)"
            " SELECT f.rowid, f.id, f.title, f.abstract, f.fulltext,"
            " COALESCE((SELECT group_concat(a.name, ', ') FROM"
            " (SELECT name FROM authors WHERE paper_id = f.id ORDER BY position) AS a), '')"
            " FROM papers_fts AS f;"
            "DROP TABLE papers_fts;"
            "ALTER TABLE papers_fts_v2 RENAME TO papers_fts;");
    });
}

static IndexResult<void> migrate_papers_added_at(Connection& connection)
{
    return add_column_when_missing(connection, "papers", "added_at", "ALTER TABLE papers ADD COLUMN added_at INTEGER");
}

// The import duplicate check and the DOI look-ups compare DOIs without case
// (`doi = ? COLLATE NOCASE`), which the binary index on `doi` cannot serve;
// without this index every such look-up read the whole table.
static IndexResult<void> migrate_papers_doi_nocase(Connection& connection)
{
    return connection.exec("CREATE INDEX IF NOT EXISTS idx_papers_doi_nocase ON papers(doi COLLATE NOCASE)");
}

// The duplicate finder reads the title, id, folder, year and import time of
// every titled paper. From the table that is every row with its abstract;
// this index holds just those columns, so the read walks it alone.
static IndexResult<void> migrate_papers_title_scan(Connection& connection)
{
    return connection.exec(
        "CREATE INDEX IF NOT EXISTS idx_papers_title_scan ON papers(title, id, folder_path, year, imported_at)");
}

static constexpr std::array kMigrations = {
    IndexMigration { "0001_authors_author_id", "Add author_id column + index to authors join table",
        migrate_authors_author_id },
    IndexMigration { "0002_authors_source", "Add source column (default 'arxiv') to authors join table",
        migrate_authors_source },
    IndexMigration { "0003_papers_openreview_columns", "Add openreview_id + venue + venue_id columns + index to papers",
        migrate_papers_openreview_columns },
    IndexMigration { "0004_papers_main_attachment_kind",
        "Add main_attachment_kind column to papers (e.g. 'pdf', 'web_url', 'docx')",
        migrate_papers_main_attachment_kind },
    IndexMigration { "0005_papers_published",
        "Add published (ISO date) column + index to papers for full-date list sorting", migrate_papers_published },
    IndexMigration { "0006_drop_semantic_index", "Drop the removed semantic-search chunk + vector tables",
        migrate_drop_semantic_index },
    IndexMigration { "0007_papers_fts_authors", "Add author names to the papers_fts search index",
        migrate_papers_fts_authors },
    IndexMigration { "0008_papers_added_at", "Add added_at (synced arrival date from attachments.json) to papers",
        migrate_papers_added_at },
    IndexMigration { "0009_papers_doi_nocase", "Add a case-insensitive index on papers.doi for DOI look-ups",
        migrate_papers_doi_nocase },
    IndexMigration { "0010_papers_title_scan",
        "Add a covering index on papers.title for the duplicate finder's title scan", migrate_papers_title_scan },
};

std::span<IndexMigration const> index_migrations()
{
    return kMigrations;
}

IndexResult<bool> column_exists(Connection& connection, std::string_view table, std::string_view column)
{
    auto statement = QV_TRY(connection.prepare("PRAGMA table_info(" + std::string(table) + ")"));
    while (QV_TRY(statement.step())) {
        if (statement.column_text(1) == column)
            return true;
    }
    return false;
}

IndexResult<std::vector<std::string>> run_index_migrations(Connection& connection)
{
    return run_index_migrations(connection, unix_now_ms());
}

IndexResult<std::vector<std::string>> run_index_migrations(Connection& connection, std::int64_t applied_at)
{
    QV_TRY(connection.exec(
        "CREATE TABLE IF NOT EXISTS schema_migrations (id TEXT PRIMARY KEY, applied_at INTEGER NOT NULL)"));
    std::set<std::string, std::less<>> recorded;
    {
        auto statement = QV_TRY(connection.prepare("SELECT id FROM schema_migrations"));
        for (auto& id : QV_TRY(collect_text_rows(statement)))
            recorded.insert(std::move(id));
    }
    std::vector<std::string> applied;
    for (auto const& migration : kMigrations) {
        if (recorded.contains(migration.id))
            continue;
        log::info(kMigrationsLogTarget, "running schema migration: " + std::string(migration.description),
            { log::Field("migration", migration.id) });
        QV_TRY(migration.apply(connection));
        auto record = QV_TRY(connection.prepare("INSERT INTO schema_migrations(id, applied_at) VALUES (?, ?)"));
        QV_TRY(record.bind_all(migration.id, applied_at));
        QV_TRY(record.step());
        applied.emplace_back(migration.id);
    }
    return applied;
}

IndexResult<std::vector<MigrationInfo>> list_index_migrations(Connection& connection)
{
    std::vector<std::pair<std::string, std::int64_t>> rows;
    auto exists = [&]() -> IndexResult<bool> {
        auto statement = QV_TRY(connection.prepare(
            "SELECT 1 FROM sqlite_master WHERE type='table' AND name='schema_migrations'"));
        return statement.step();
    }();
    if (exists.has_value() && *exists) {
        auto statement = QV_TRY(connection.prepare("SELECT id, applied_at FROM schema_migrations"));
        // A row that cannot be read is skipped; a failing step ends the reading
        // with what was read.
        for (;;) {
            auto row = statement.step();
            if (!row.has_value() || !*row)
                break;
            auto id = statement.text_at(0);
            auto at = statement.int64_at(1);
            if (id.has_value() && at.has_value())
                rows.emplace_back(std::move(*id), *at);
        }
    }
    std::vector<MigrationInfo> listing;
    listing.reserve(kMigrations.size());
    for (auto const& migration : kMigrations) {
        MigrationInfo info { std::string(migration.id), std::string(migration.description), false, std::nullopt };
        for (auto const& [id, at] : rows) {
            if (id == migration.id) {
                info.applied = true;
                info.applied_at = at;
                break;
            }
        }
        listing.push_back(std::move(info));
    }
    return listing;
}

IndexResult<bool> schema_meta_marker_set(Connection& connection, std::string_view key)
{
    auto statement = QV_TRY(connection.prepare("SELECT value FROM schema_meta WHERE key = ?"));
    if (!statement.bind(1, key).has_value())
        return false;
    auto row = statement.step();
    if (!row.has_value() || !*row)
        return false;
    return statement.text_at(0).has_value();
}

IndexResult<void> set_schema_meta_marker(Connection& connection, std::string_view key)
{
    auto statement = QV_TRY(connection.prepare("INSERT OR REPLACE INTO schema_meta(key, value) VALUES (?, ?)"));
    QV_TRY(statement.bind_all(key, std::string_view("1")));
    QV_TRY(statement.step());
    return {};
}

} // namespace quorval::db
