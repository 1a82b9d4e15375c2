/*
 * Writes one paper record into the index's tables and its search index so that they change
 * together. write_paper_rows makes the row writes in a fixed order and hands back the author names
 * as one string, which the search row needs. upsert_paper_rows then replaces that search row in
 * the same transaction, while the batch path returns its text as a PendingSearchRow for
 * write_search_rows to store later. One `now_ms` is passed down through a paper's writes, so its
 * timestamps agree.
 */
#include "db/papers.h"

#include "base/error.h"
#include "base/json_record.h"
#include "base/utf8.h"
#include "db/authors_internal.h"
#include "db/index_db.h"
#include "db/names.h"
#include "db/schema.h"

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace quorval::db {

using authors_detail::run_statement;

// A first write at 1000 sets `imported_at` and `updated_at` to 1000; a second at 2000 hits the
// conflict branch and leaves 1000 and 2000. The other columns follow the record even where it has
// no value, so an absent `added_at` overwrites a stored one with NULL.
static IndexResult<void> upsert_paper_row(Connection& connection, PaperIndexRecord const& r, std::int64_t now_ms)
{
    // `imported_at` is missing from the update list, so the first import time
    // survives every later write.
    auto statement = QV_TRY(connection.prepare(
        "INSERT INTO papers(id, folder_path, pdf_path, arxiv_id, openreview_id, doi, title, year,\n"
        "published, primary_category, venue, venue_id, abstract,\n"
        "main_attachment_kind, imported_at, updated_at, added_at)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14,\n"
        "COALESCE((SELECT imported_at FROM papers WHERE id = ?1), ?15), ?15, ?16)\n"
        "ON CONFLICT(id) DO UPDATE SET\n"
        "folder_path = excluded.folder_path,\n"
        "pdf_path = excluded.pdf_path,\n"
        "arxiv_id = excluded.arxiv_id,\n"
        "openreview_id = excluded.openreview_id,\n"
        "doi = excluded.doi,\n"
        "title = excluded.title,\n"
        "year = excluded.year,\n"
        "published = excluded.published,\n"
        "primary_category = excluded.primary_category,\n"
        "venue = excluded.venue,\n"
        "venue_id = excluded.venue_id,\n"
        "abstract = excluded.abstract,\n"
        "main_attachment_kind = excluded.main_attachment_kind,\n"
        "updated_at = excluded.updated_at,\n"
        "added_at = excluded.added_at"));
    // The values fill ?1 to ?16 in this order, so a new column must be added at the same place in
    // both. `now_ms` is bound once as ?15 and serves both timestamps.
    QV_TRY(statement.bind_all(r.id, r.folder_path, r.pdf_path, r.arxiv_id, r.openreview_id, r.doi, r.title, r.year,
        r.published, r.primary_category, r.venue, r.venue_id, r.abstract, r.main_attachment_kind, now_ms, r.added_at));
    QV_TRY(statement.step());
    return {};
}

// The two author sources are never merged: one entry in `author_inputs` is enough for
// `author_names` to be ignored entirely.
static std::vector<AuthorEntry> author_entries_of(PaperIndexRecord const& record)
{
    if (!record.author_inputs.empty())
        return record.author_inputs;
    std::vector<AuthorEntry> entries;
    entries.reserve(record.author_names.size());
    for (auto const& name : record.author_names) {
        // Trimming only tests for blank names: "  " is dropped, while " X " is kept with its
        // spaces.
        if (!trim_unicode_white_space(name).empty())
            entries.push_back(AuthorEntry { name, std::nullopt, std::nullopt, false });
    }
    return entries;
}

// Tells "no profile" from failure: a malformed authorship, an id that does not normalise or an id
// no profile holds gives an empty optional, and only a database failure gives an error.
static IndexResult<std::optional<std::string>> profile_for_authorship(Connection& connection, Json const& authorship)
{
    if (!authorship.is_object())
        return std::optional<std::string>();
    auto const* author = json::find_member(authorship, "author");
    auto const* id = author != nullptr ? json::find_member(*author, "id") : nullptr;
    if (id == nullptr || !id->is_string())
        return std::optional<std::string>();
    // The lookup compares the normalised id, not the string as it stands in the JSON.
    auto const openalex_id = normalize_openalex_author_id(id->get_ref<std::string const&>());
    if (!openalex_id)
        return std::optional<std::string>();
    auto statement = QV_TRY(connection.prepare("SELECT id FROM author_profiles WHERE openalex_id = ?"));
    QV_TRY(statement.bind(1, *openalex_id));
    if (!QV_TRY(statement.step()))
        return std::optional<std::string>();
    return std::optional<std::string>(QV_TRY(statement.text_at(0)));
}

// Authorships are a bonus: one that fails is skipped. A failure that made
// SQLite roll the whole transaction back (a full disk, an I/O error) is
// different: the writes before it are gone, so the paper's write fails.
static IndexResult<void> apply_authorships(Connection& connection, PaperIndexRecord const& record, std::int64_t now_ms)
{
    for (auto const& authorship : record.openalex_authorships) {
        auto profile = profile_for_authorship(connection, authorship);
        // Starts out as success, so an authorship without a matching profile passes the check
        // below and the loop moves on.
        IndexResult<void> applied;
        if (!profile)
            applied = std::unexpected(std::move(profile).error());
        else if (*profile)
            applied = apply_openalex_authorship(connection, **profile, authorship, record.year, now_ms);
        // An error with the transaction still open is dropped here. This test relies on the caller
        // having opened one: without it, any failure would look like a rollback.
        if (!applied && !connection.in_transaction())
            return applied;
    }
    return {};
}

// Clearing the old rows first means a value gone from the record also goes from the index, and an
// empty list leaves the paper with none. The insert statements use OR IGNORE, so a value repeated
// in the list, as in {a, a}, is stored once and does not fail the write.
static IndexResult<void> replace_list(Connection& connection, std::string_view delete_sql, std::string_view insert_sql,
                                      std::string_view paper_id, std::vector<std::string> const& values)
{
    QV_TRY(run_statement(connection, delete_sql, paper_id));
    if (values.empty())
        return {};
    auto insert = QV_TRY(connection.prepare(insert_sql));
    for (auto const& value : values) {
        // Has no effect on the first pass; later it frees the statement from the previous insert
        // so that new values can be bound.
        insert.reset();
        QV_TRY(insert.bind_all(paper_id, value));
        QV_TRY(insert.step());
    }
    return {};
}

// Two authors A and B give "A, B"; no authors give an empty string.
static std::string joined_author_names(std::vector<ResolvedAuthor> const& authors)
{
    std::string text;
    for (std::size_t i = 0; i < authors.size(); ++i) {
        if (i > 0)
            text += ", ";
        text += authors[i].name;
    }
    return text;
}

// Every row of the paper but its search row; gives the author names the
// search row carries.
static IndexResult<std::string> write_paper_rows(Connection& connection, PaperIndexRecord const& record,
    std::int64_t now_ms)
{
    QV_TRY(upsert_paper_row(connection, record, now_ms));
    auto const entries = author_entries_of(record);
    auto const written = QV_TRY(replace_paper_author_rows(connection, record.id, entries, now_ms));
    QV_TRY(apply_authorships(connection, record, now_ms));
    // `released_profile_ids` comes from rewriting the author rows, so pruning can only follow that
    // step. It also waits for the authorships, so it judges the profiles as those left them.
    QV_TRY(prune_released_name_profiles(connection, written.released_profile_ids));
    QV_TRY(replace_list(connection, "DELETE FROM tags WHERE paper_id = ?",
        "INSERT OR IGNORE INTO tags(paper_id, tag) VALUES (?, ?)", record.id, record.tags));
    QV_TRY(replace_list(connection, "DELETE FROM categories WHERE paper_id = ?",
        "INSERT OR IGNORE INTO categories(paper_id, category) VALUES (?, ?)", record.id, record.categories));
    QV_TRY(replace_list(connection, "DELETE FROM links WHERE paper_id = ?",
        "INSERT OR IGNORE INTO links(paper_id, link) VALUES (?, ?)", record.id, record.links));
    // Without a full text the stored one stays; the search row still
    // reflects the record and carries none.
    if (record.fulltext) {
        // Presence decides, not length: a full text that is present but empty still replaces the
        // stored one.
        QV_TRY(run_statement(connection,
            "INSERT OR REPLACE INTO fulltext(paper_id, text, extracted_at)\nVALUES (?, ?, ?)", record.id,
            *record.fulltext, now_ms));
    }
    // Built from the authors as resolved by the row writes, not from the record's own names, so
    // the search row agrees with the author rows.
    return joined_author_names(written.authors);
}

IndexResult<void> upsert_paper_rows(Connection& connection, PaperIndexRecord const& record, std::int64_t now_ms)
{
    return with_transaction(connection, [&]() -> IndexResult<void> {
        // The names are needed before the search row can be built. Title, abstract and full text
        // that are absent become empty strings there, though the `papers` row holds NULL for them.
        auto const authors = QV_TRY(write_paper_rows(connection, record, now_ms));
        return replace_paper_fts_row(connection,
            PaperFtsRow { record.id, record.title.value_or(""), record.abstract.value_or(""),
                record.fulltext.value_or(""), authors });
    });
}

IndexResult<PendingSearchRow> upsert_paper_rows_but_search(Connection& connection, PaperIndexRecord const& record,
    std::int64_t now_ms, OwnSavepoint savepoint)
{
    // Shared by both paths below, so the rows written are the same with or without a nested
    // transaction.
    auto const write = [&]() -> IndexResult<PendingSearchRow> {
        auto authors = QV_TRY(write_paper_rows(connection, record, now_ms));
        return PendingSearchRow { record.id, record.title.value_or(""), record.abstract.value_or(""),
            record.fulltext.value_or(""), std::move(authors) };
    };
    // Asking for No is not enough by itself: with no transaction open, each statement would commit
    // on its own and a failure would leave part of the paper behind. That case falls through to
    // with_transaction.
    if (savepoint == OwnSavepoint::No && connection.in_transaction())
        return write();
    return with_transaction(connection, write);
}

IndexResult<void> write_search_rows(Connection& connection, std::span<PendingSearchRow const> rows,
    OwnSavepoint savepoint)
{
    // Built in the order of `rows` and handed over in a single call, so the search index gets the
    // whole batch at once.
    std::vector<PaperFtsRow> views;
    views.reserve(rows.size());
    for (auto const& row : rows)
        views.push_back(PaperFtsRow { row.id, row.title, row.abstract, row.fulltext, row.authors });
    // The same rule as for the paper's rows: the direct path needs both No and an open
    // transaction.
    if (savepoint == OwnSavepoint::No && connection.in_transaction())
        return replace_paper_fts_rows(connection, views);
    return with_transaction(connection, [&] { return replace_paper_fts_rows(connection, views); });
}

IndexResult<void> upsert_paper_rows(Connection& connection, PaperIndexRecord const& record)
{
    return upsert_paper_rows(connection, record, unix_now_ms());
}

IndexResult<void> upsert_paper(IndexDb& index, PaperIndexRecord record)
{
    // The closure owns the record, since it runs on the connection's thread. The clock is read
    // when the closure runs, not when it is handed over, so time spent waiting does not make the
    // stamp older.
    return index.call([record = std::move(record)](Connection& connection) {
        return upsert_paper_rows(connection, record);
    });
}

} // namespace quorval::db
