#include "db/schema.h"

#include "base/error.h"
#include "base/log.h"
#include "db/migrations.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace quorval::db {

static constexpr std::string_view kSchemaLogTarget = "orvantis_lib::db";

// Indexes on columns that a migration adds are created by that migration, never
// here: on an older database this script runs before the migrations, and an
// index on a missing column would fail the open.
//
// Beyond the declared schema, these additions change no result and serve hot
// paths: papers_fts_rowids keys the full-text rows (see schema.h);
// idx_papers_list_order serves the paper list's ORDER BY
// COALESCE(imported_at, 0) DESC (with id as a tie-break);
// idx_author_profiles_tier_name_key serves both the name-tier look-up of
// author resolution (tier, name key, oldest first) and the pruning of orphan
// name-tier profiles; and the two covering indexes of kListingIndexes below.
static constexpr std::string_view kSchemaScript = R"sql(
CREATE TABLE IF NOT EXISTS papers (
    id TEXT PRIMARY KEY,
    folder_path TEXT NOT NULL,
    pdf_path TEXT,
    arxiv_id TEXT,
    openreview_id TEXT,
    doi TEXT,
    title TEXT,
    year INTEGER,
    published TEXT,
    primary_category TEXT,
    venue TEXT,
    venue_id TEXT,
    abstract TEXT,
    imported_at INTEGER,
    updated_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_papers_arxiv_id ON papers(arxiv_id);
CREATE INDEX IF NOT EXISTS idx_papers_doi ON papers(doi);
CREATE INDEX IF NOT EXISTS idx_papers_year ON papers(year);
CREATE INDEX IF NOT EXISTS idx_papers_list_order ON papers(COALESCE(imported_at, 0) DESC, id);

CREATE TABLE IF NOT EXISTS authors (
    paper_id TEXT NOT NULL,
    position INTEGER NOT NULL,
    name TEXT NOT NULL,
    author_id TEXT,
    source TEXT NOT NULL DEFAULT 'arxiv',
    PRIMARY KEY (paper_id, position)
);
CREATE INDEX IF NOT EXISTS idx_authors_name ON authors(name);

CREATE TABLE IF NOT EXISTS author_profiles (
    id TEXT PRIMARY KEY,
    display_name TEXT NOT NULL,
    name_key TEXT NOT NULL,
    identity_tier TEXT NOT NULL,
    orcid TEXT,
    openalex_id TEXT,
    family_name TEXT,
    given_names TEXT,
    aliases_json TEXT NOT NULL DEFAULT '[]',
    affiliations_json TEXT,
    homepage TEXT,
    works_count INTEGER,
    cited_by_count INTEGER,
    last_known_year INTEGER,
    openalex_json TEXT,
    created_at INTEGER,
    updated_at INTEGER
);
CREATE UNIQUE INDEX IF NOT EXISTS uniq_author_profiles_orcid ON author_profiles(orcid) WHERE orcid IS NOT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS uniq_author_profiles_openalex_id ON author_profiles(openalex_id)
    WHERE openalex_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_author_profiles_name_key ON author_profiles(name_key);
CREATE INDEX IF NOT EXISTS idx_author_profiles_display_name ON author_profiles(display_name);
CREATE INDEX IF NOT EXISTS idx_author_profiles_tier_name_key
    ON author_profiles(identity_tier, name_key, created_at);

CREATE TABLE IF NOT EXISTS tags (
    paper_id TEXT NOT NULL,
    tag TEXT NOT NULL,
    PRIMARY KEY (paper_id, tag)
);
CREATE INDEX IF NOT EXISTS idx_tags_tag ON tags(tag);

CREATE TABLE IF NOT EXISTS links (
    paper_id TEXT NOT NULL,
    link TEXT NOT NULL,
    PRIMARY KEY (paper_id, link)
);

CREATE TABLE IF NOT EXISTS categories (
    paper_id TEXT NOT NULL,
    category TEXT NOT NULL,
    PRIMARY KEY (paper_id, category)
);

-- Citation edges. Planned sources: 'refs' (from references.json), 'manual'
-- and 'similarity'; only 'refs' is written today.
CREATE TABLE IF NOT EXISTS connections (
    src_paper_id TEXT NOT NULL,
    dst_canon TEXT NOT NULL,
    dst_paper_id TEXT,
    source TEXT NOT NULL DEFAULT 'refs',
    dst_kind TEXT NOT NULL,
    dst_label TEXT,
    dst_year INTEGER,
    PRIMARY KEY (src_paper_id, dst_canon, source)
);

CREATE TABLE IF NOT EXISTS fulltext (
    paper_id TEXT PRIMARY KEY,
    text TEXT,
    extracted_at INTEGER
);

CREATE VIRTUAL TABLE IF NOT EXISTS papers_fts USING fts5(
    id UNINDEXED, title, abstract, fulltext, authors, tokenize = 'porter unicode61'
);
CREATE TABLE IF NOT EXISTS papers_fts_rowids (
    fts_rowid INTEGER PRIMARY KEY,
    paper_id TEXT NOT NULL UNIQUE
);

CREATE TABLE IF NOT EXISTS schema_meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
INSERT OR IGNORE INTO schema_meta(key, value) VALUES ('version', '2');
)sql";

// The ids as one text, `["0001_a", "0002_b"]`, for the log record's field.
static std::string id_list_text(std::vector<std::string> const& ids)
{
    std::string text = "[";
    for (auto const& id : ids) {
        if (text.size() > 1)
            text += ", ";
        text += '"' + id + '"';
    }
    return text + "]";
}

// Gives every full-text row without a key its key: all rows of a database
// from a release that did not key them, and any row such a release wrote
// since. A paper left with several rows (by a write that failed halfway in
// such a release) keeps its newest; the others were duplicate search hits.
// Not a recorded migration, because the list of applied migrations is part
// of what the program reports, and it runs at every open for the second case.
//
// The check reads FTS5's size table, which holds one small row per full-text
// row under the same rowid: scanning papers_fts itself would read every
// paper's text, gigabytes in a large library, at every open.
static IndexResult<void> key_full_text_rows(Connection& connection)
{
    auto unkeyed = QV_TRY(connection.prepare(
        "SELECT EXISTS (SELECT 1 FROM papers_fts_docsize WHERE id NOT IN (SELECT fts_rowid FROM papers_fts_rowids))"));
    QV_TRY(unkeyed.step());
    if (unkeyed.column_int64(0) == 0)
        return {};
    return with_transaction(connection, [&] {
        return connection.exec(
            "INSERT OR IGNORE INTO papers_fts_rowids(fts_rowid, paper_id)"
            " SELECT max(rowid), id FROM papers_fts WHERE id IS NOT NULL"
            " AND rowid NOT IN (SELECT fts_rowid FROM papers_fts_rowids) GROUP BY id;"
            "DELETE FROM papers_fts WHERE rowid NOT IN (SELECT fts_rowid FROM papers_fts_rowids);");
    });
}

// The author listing joins every authorship to its paper for the year. Read
// from the tables, that is two row look-ups per authorship, and a paper's row
// holds its abstract: with 100,000 papers the listing took seconds. These
// indexes answer both joins on their own. authors.author_id comes with a
// migration, so they are made after the migrations.
static constexpr std::string_view kListingIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_authors_author_paper ON authors(author_id, paper_id);
CREATE INDEX IF NOT EXISTS idx_papers_id_year ON papers(id, year);
)sql";

// The secondary indexes of the citation edges, apart from the script so that
// the full rebuild can drop them and make them again in bulk.
static constexpr std::string_view kConnectionIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_connections_dst_canon ON connections(dst_canon);
CREATE INDEX IF NOT EXISTS idx_connections_dst_paper_id ON connections(dst_paper_id);
)sql";

IndexResult<void> create_connection_indexes(Connection& connection)
{
    return connection.exec(kConnectionIndexes);
}

IndexResult<void> drop_connection_indexes(Connection& connection)
{
    return connection.exec(
        "DROP INDEX IF EXISTS idx_connections_dst_canon; DROP INDEX IF EXISTS idx_connections_dst_paper_id;");
}

IndexResult<void> apply_index_schema(Connection& connection)
{
    QV_TRY(connection.exec(kSchemaScript));
    QV_TRY(create_connection_indexes(connection));
    auto const applied = QV_TRY(run_index_migrations(connection));
    if (!applied.empty())
        log::info(kSchemaLogTarget, "schema migrations applied", { log::Field("applied", id_list_text(applied)) });
    QV_TRY(key_full_text_rows(connection));
    QV_TRY(connection.exec(kListingIndexes));
    return connection.exec("UPDATE schema_meta SET value = '2' WHERE key = 'version' AND value = '1'");
}

static IndexResult<std::optional<std::int64_t>> fts_rowid_of(Connection& connection, std::string_view paper_id)
{
    auto statement = QV_TRY(connection.prepare("SELECT fts_rowid FROM papers_fts_rowids WHERE paper_id = ?"));
    QV_TRY(statement.bind(1, paper_id));
    if (!QV_TRY(statement.step()))
        return std::optional<std::int64_t> {};
    return std::optional<std::int64_t>(statement.column_int64(0));
}

static IndexResult<void> run_with_rowid(Connection& connection, std::string_view sql, std::int64_t rowid)
{
    auto statement = QV_TRY(connection.prepare(sql));
    QV_TRY(statement.bind(1, rowid));
    QV_TRY(statement.step());
    return {};
}

// The rowid of the paper's search row, its key made when it has none.
static IndexResult<std::int64_t> keyed_fts_rowid(Connection& connection, std::string_view paper_id)
{
    {
        auto key = QV_TRY(connection.prepare("INSERT OR IGNORE INTO papers_fts_rowids(paper_id) VALUES (?)"));
        QV_TRY(key.bind(1, paper_id));
        QV_TRY(key.step());
    }
    auto const rowid = QV_TRY(fts_rowid_of(connection, paper_id));
    if (!rowid)
        return std::unexpected(index_other_error("no full-text key for paper " + std::string(paper_id)));
    return *rowid;
}

static IndexResult<void> write_fts_row(Connection& connection, std::int64_t rowid, PaperFtsRow const& row)
{
    // Whatever sits under the rowid goes first: the paper's previous row, or a
    // stray row of an earlier release.
    QV_TRY(run_with_rowid(connection, "DELETE FROM papers_fts WHERE rowid = ?", rowid));
    auto insert = QV_TRY(connection.prepare(
        "INSERT INTO papers_fts(rowid, id, title, abstract, fulltext, authors) VALUES (?, ?, ?, ?, ?, ?)"));
    QV_TRY(insert.bind_all(rowid, row.id, row.title, row.abstract, row.fulltext, row.authors));
    QV_TRY(insert.step());
    return {};
}

IndexResult<void> replace_paper_fts_row(Connection& connection, PaperFtsRow const& row)
{
    return write_fts_row(connection, QV_TRY(keyed_fts_rowid(connection, row.id)), row);
}

IndexResult<void> replace_paper_fts_rows(Connection& connection, std::span<PaperFtsRow const> rows)
{
    // The search index flushes its pending terms to a new segment whenever a
    // write goes below the rowid written last, so the rows go in rowid order.
    std::vector<std::pair<std::int64_t, PaperFtsRow const*>> keyed;
    keyed.reserve(rows.size());
    for (auto const& row : rows)
        keyed.emplace_back(QV_TRY(keyed_fts_rowid(connection, row.id)), &row);
    std::ranges::sort(keyed, {}, &std::pair<std::int64_t, PaperFtsRow const*>::first);
    for (auto const& [rowid, row] : keyed)
        QV_TRY(write_fts_row(connection, rowid, *row));
    return {};
}

IndexResult<void> delete_paper_fts_row(Connection& connection, std::string_view paper_id)
{
    auto const rowid = QV_TRY(fts_rowid_of(connection, paper_id));
    if (!rowid)
        return {};
    QV_TRY(run_with_rowid(connection, "DELETE FROM papers_fts WHERE rowid = ?", *rowid));
    return run_with_rowid(connection, "DELETE FROM papers_fts_rowids WHERE fts_rowid = ?", *rowid);
}

IndexResult<void> delete_paper_fts_rows(Connection& connection, std::span<std::string const> paper_ids)
{
    // As with writes, a deletion below the rowid handled last flushes the
    // search index's pending changes to a new segment.
    std::vector<std::int64_t> rowids;
    rowids.reserve(paper_ids.size());
    for (auto const& id : paper_ids) {
        if (auto const rowid = QV_TRY(fts_rowid_of(connection, id)))
            rowids.push_back(*rowid);
    }
    std::ranges::sort(rowids);
    for (auto const rowid : rowids) {
        QV_TRY(run_with_rowid(connection, "DELETE FROM papers_fts WHERE rowid = ?", rowid));
        QV_TRY(run_with_rowid(connection, "DELETE FROM papers_fts_rowids WHERE fts_rowid = ?", rowid));
    }
    return {};
}

IndexResult<std::int64_t> count_paper_fts_rows(Connection& connection, std::string_view paper_id)
{
    auto const rowid = QV_TRY(fts_rowid_of(connection, paper_id));
    if (!rowid)
        return 0;
    auto statement = QV_TRY(connection.prepare("SELECT COUNT(*) FROM papers_fts WHERE rowid = ?"));
    QV_TRY(statement.bind(1, *rowid));
    QV_TRY(statement.step());
    return statement.column_int64(0);
}

} // namespace quorval::db
