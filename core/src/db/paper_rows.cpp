/*
 * Runs fixed SQL on an index connection it is handed and turns the result columns into row
 * structs, strings or counts. The list readers prepare one statement, step it until no row is
 * left, and return at the first error, dropping the rows gathered so far. The readers that take
 * ids reuse a single prepared statement, binding, stepping and resetting it for each id. The
 * `added_at` functions work as a pair: one finds the rows without a value, the other fills them in
 * inside a transaction.
 */
#include "db/paper_rows.h"

#include "base/error.h"

#include <fmt/core.h>

namespace quorval::db {

// The statements are fixed text, so a count other than the one they were
// written with means the text and the binding code have drifted apart.
static IndexResult<void> expect_location_parameters(Statement const& statement, int wanted)
{
    // The by-id location query holds one `?` and passes with `wanted` 1; the full-table one holds
    // none and passes with 0. A mismatch is returned before any value is bound.
    int const count = statement.parameter_count();
    if (count != wanted)
        return std::unexpected(index_other_error(
            fmt::format("the statement takes {} parameter(s) where {} were expected", count, wanted)));
    return {};
}

// An id without a row is skipped, so ids {a, x, b} with no row for x give two rows. Callers must
// match results by `row.id`, not by position.
IndexResult<std::vector<PaperLocationRow>> read_paper_locations(Connection& connection,
    std::span<std::string const> ids)
{
    auto statement = QV_TRY(
        connection.prepare("SELECT folder_path, pdf_path, arxiv_id, openreview_id FROM papers WHERE id = ?"));
    std::vector<PaperLocationRow> rows;
    rows.reserve(ids.size());
    for (auto const& id : ids) {
        QV_TRY(expect_location_parameters(statement, 1));
        QV_TRY(statement.bind(1, id));
        if (QV_TRY(statement.step())) {
            PaperLocationRow row;
            row.id = id;
            // The folder must be text or the whole call fails; the other three columns may be
            // NULL, which reads as absent.
            row.folder_path = QV_TRY(statement.text_at(0));
            row.pdf_path = QV_TRY(statement.optional_text_at(1));
            row.arxiv_id = QV_TRY(statement.optional_text_at(2));
            row.openreview_id = QV_TRY(statement.optional_text_at(3));
            rows.push_back(std::move(row));
        }
        // SQLite refuses new bindings on a statement that is still on a row, so it is reset before
        // the next id, whether or not this one was found.
        statement.reset();
    }
    return rows;
}

IndexResult<std::vector<PaperLocationRow>> read_all_paper_locations(Connection& connection)
{
    auto statement
        = QV_TRY(connection.prepare("SELECT id, folder_path, pdf_path, arxiv_id, openreview_id FROM papers"));
    QV_TRY(expect_location_parameters(statement, 0));
    std::vector<PaperLocationRow> rows;
    while (QV_TRY(statement.step())) {
        PaperLocationRow row;
        // The id is selected here too, which puts every other column one index higher than in the
        // by-id reader: `folder_path` is 1, not 0.
        row.id = QV_TRY(statement.text_at(0));
        row.folder_path = QV_TRY(statement.text_at(1));
        row.pdf_path = QV_TRY(statement.optional_text_at(2));
        row.arxiv_id = QV_TRY(statement.optional_text_at(3));
        row.openreview_id = QV_TRY(statement.optional_text_at(4));
        rows.push_back(std::move(row));
    }
    return rows;
}

IndexResult<std::vector<std::string>> read_inbound_link_folders(Connection& connection, std::string_view link)
{
    // `links.paper_id` is the paper holding the link and `links.link` its target, so the join
    // yields the linking papers' folders. A link row whose own paper has no `papers` row drops
    // out.
    auto statement = QV_TRY(connection.prepare(
        "SELECT papers.folder_path FROM links JOIN papers ON papers.id = links.paper_id WHERE links.link = ?"));
    QV_TRY(expect_location_parameters(statement, 1));
    QV_TRY(statement.bind(1, link));
    std::vector<std::string> folders;
    while (QV_TRY(statement.step()))
        folders.push_back(QV_TRY(statement.text_at(0)));
    return folders;
}

IndexResult<std::vector<PaperFolderRow>> read_paper_folders(Connection& connection)
{
    auto statement = QV_TRY(connection.prepare("SELECT id, folder_path FROM papers"));
    std::vector<PaperFolderRow> folders;
    while (QV_TRY(statement.step()))
        folders.push_back(PaperFolderRow { QV_TRY(statement.text_at(0)), QV_TRY(statement.text_at(1)) });
    return folders;
}

IndexResult<std::int64_t> count_paper_rows(Connection& connection, std::string_view table, std::string_view paper_id)
{
    // A SQL parameter can stand for a value but not for a table name, so `table` becomes part of
    // the statement's text and only the id is bound.
    auto statement = QV_TRY(connection.prepare("SELECT COUNT(*) FROM " + std::string(table) + " WHERE paper_id = ?"));
    QV_TRY(statement.bind(1, paper_id));
    // COUNT(*) without GROUP BY gives exactly one row even when nothing matches, so the step's
    // answer needs no test and a paper without rows counts 0.
    QV_TRY(statement.step());
    return statement.column_int64(0);
}

IndexResult<std::int64_t> stored_fulltext_chars(Connection& connection, std::string_view paper_id)
{
    // COALESCE covers a row whose text is NULL, not a missing row: "abc" gives 3, NULL gives 0,
    // and no row at all ends in the error below.
    auto statement = QV_TRY(connection.prepare("SELECT COALESCE(LENGTH(text), 0) FROM fulltext WHERE paper_id = ?"));
    QV_TRY(statement.bind(1, paper_id));
    if (!QV_TRY(statement.step()))
        return IndexResult<std::int64_t>(std::unexpect, index_other_error("no full-text row"));
    return statement.column_int64(0);
}

IndexResult<std::vector<PaperIdentityRow>> read_paper_identities(Connection& connection)
{
    // COALESCE turns a NULL `updated_at` into 0, so column 1 can be read as a plain integer.
    auto statement
        = QV_TRY(connection.prepare("SELECT id, COALESCE(updated_at, 0), arxiv_id, doi, title FROM papers"));
    std::vector<PaperIdentityRow> rows;
    while (QV_TRY(statement.step())) {
        PaperIdentityRow row;
        row.id = QV_TRY(statement.text_at(0));
        row.updated_at = QV_TRY(statement.int64_at(1));
        row.arxiv_id = QV_TRY(statement.optional_text_at(2));
        row.doi = QV_TRY(statement.optional_text_at(3));
        row.title = QV_TRY(statement.optional_text_at(4));
        rows.push_back(std::move(row));
    }
    return rows;
}

// An id given twice yields two entries and an unknown one none, so the result can be longer or
// shorter than the set of distinct ids.
IndexResult<std::vector<PaperIdentityRow>> read_paper_identities(Connection& connection,
    std::vector<std::string> const& ids)
{
    auto statement = QV_TRY(connection.prepare(
        "SELECT COALESCE(updated_at, 0), arxiv_id, doi, title FROM papers WHERE id = ?"));
    std::vector<PaperIdentityRow> rows;
    for (auto const& id : ids) {
        QV_TRY(statement.bind(1, id));
        if (QV_TRY(statement.step())) {
            PaperIdentityRow row;
            row.id = id;
            row.updated_at = QV_TRY(statement.int64_at(0));
            row.arxiv_id = QV_TRY(statement.optional_text_at(1));
            row.doi = QV_TRY(statement.optional_text_at(2));
            row.title = QV_TRY(statement.optional_text_at(3));
            rows.push_back(std::move(row));
        }
        statement.reset();
    }
    return rows;
}

IndexResult<std::vector<std::string>> read_undated_paper_ids(Connection& connection)
{
    // Only NULL counts as undated; a stored 0 is a value and is left out.
    auto statement = QV_TRY(connection.prepare("SELECT id FROM papers WHERE added_at IS NULL"));
    return collect_text_rows(statement);
}

IndexResult<void> set_added_at_values(Connection& connection,
    std::span<std::pair<std::string, std::int64_t> const> values)
{
    return with_transaction(connection, [&]() -> IndexResult<void> {
        // The numbered parameters let the id be bound first although the value comes first in the
        // SQL text: ?1 is the id, ?2 the new `added_at`.
        auto update = QV_TRY(connection.prepare("UPDATE papers SET added_at = ?2 WHERE id = ?1"));
        for (auto const& [id, added_at] : values) {
            QV_TRY(update.bind_all(id, added_at));
            QV_TRY(update.step());
            update.reset();
        }
        return {};
    });
}

} // namespace quorval::db
