/*
 * Looks up and scans papers by identifier, title and first author without changing the database.
 * select_dedup_rows copies every paper into memory, while scan_titled_papers hands each titled row
 * to a callback and keeps none. find_titled_paper combines a title scan with an author lookup and
 * stops at the first paper that both predicates accept. FirstAuthorQuery offers the same author
 * lookup as a prepared statement that can be run for many papers.
 */
#include "db/dedup_queries.h"

#include "base/error.h"

#include <fmt/core.h>

#include <limits>
#include <utility>

namespace quorval::db {

IndexResult<std::vector<DedupRow>> select_dedup_rows(Connection& connection)
{
    auto statement = QV_TRY(connection.prepare("SELECT id, doi, arxiv_id, title, year, published FROM papers"));
    std::vector<DedupRow> rows;
    while (QV_TRY(statement.step())) {
        DedupRow row;
        row.id = QV_TRY(statement.text_at(0));
        row.doi = QV_TRY(statement.optional_text_at(1));
        row.arxiv_id = QV_TRY(statement.optional_text_at(2));
        row.title = QV_TRY(statement.optional_text_at(3));
        // The year stays 64 bits wide here, so an odd value does not fail the read as it does in
        // titled_year_at.
        row.year = QV_TRY(statement.optional_int64_at(4));
        row.published = QV_TRY(statement.optional_text_at(5));
        rows.push_back(std::move(row));
    }
    return rows;
}

IndexResult<std::optional<PaperIdFolder>> find_paper_by_identifier_column(Connection& connection,
    std::string_view column, IdentifierComparison comparison, std::string_view value)
{
    std::string sql = "SELECT id, folder_path FROM papers WHERE ";
    sql += column;
    // NOCASE folds ASCII letters only: "10.1000/ABC" equals "10.1000/abc", but "Ä" and "ä" stay
    // different. There is no ORDER BY, so which of several matching papers is returned is left to
    // SQLite.
    sql += comparison == IdentifierComparison::IgnoreAsciiCase ? " = ? COLLATE NOCASE LIMIT 1" : " = ? LIMIT 1";
    auto statement = QV_TRY(connection.prepare(sql));
    QV_TRY(statement.bind(1, value));
    if (!QV_TRY(statement.step()))
        return std::nullopt;
    PaperIdFolder match;
    match.id = QV_TRY(statement.text_at(0));
    match.folder_path = QV_TRY(statement.text_at(1));
    return match;
}

IndexResult<std::optional<PaperIdFolder>> find_titled_paper(Connection& connection,
    std::function<bool(std::string const& title)> const& title_matches,
    std::function<bool(std::optional<std::string> const& first_author)> const& author_matches)
{
    auto titles = QV_TRY(connection.prepare("SELECT id, folder_path, title FROM papers WHERE title IS NOT NULL"));
    if (titles.parameter_count() != 0)
        return std::unexpected(index_other_error("the title scan takes no parameters"));
    // Prepared once ahead of the scan and run again for each paper whose title matches. The lowest
    // position counts as the first author, whatever number it has.
    auto first_author
        = QV_TRY(connection.prepare("SELECT name FROM authors WHERE paper_id = ? ORDER BY position ASC LIMIT 1"));
    while (QV_TRY(titles.step())) {
        if (!title_matches(QV_TRY(titles.text_at(2))))
            continue;
        auto id = QV_TRY(titles.text_at(0));
        std::optional<std::string> name;
        // The statement may still stand on the previous paper's author, and SQLite accepts a new
        // binding only after a reset.
        first_author.reset();
        QV_TRY(first_author.bind(1, id));
        // The name stays absent both when the paper has no author row and when the name is NULL.
        // author_matches is called in either case and decides what an unknown author means.
        if (QV_TRY(first_author.step()))
            name = QV_TRY(first_author.optional_text_at(0));
        if (author_matches(name))
            return PaperIdFolder { std::move(id), QV_TRY(titles.text_at(1)) };
    }
    return std::nullopt;
}

static IndexResult<std::optional<std::int32_t>> titled_year_at(Statement const& row, int column)
{
    auto const year = QV_TRY(row.optional_int64_at(column));
    if (!year.has_value())
        return std::optional<std::int32_t>();
    // The test comes before the cast, so a year such as 3000000000 is reported with its column and
    // not cut down to a wrong 32-bit value.
    if (*year < std::numeric_limits<std::int32_t>::min() || *year > std::numeric_limits<std::int32_t>::max()) {
        return std::unexpected(IndexError::other(
            fmt::format("column {} ({}) holds {}, outside the 32-bit range", column, row.column_name(column), *year)));
    }
    return std::optional<std::int32_t>(static_cast<std::int32_t>(*year));
}

// The text fields are views of the current row, which SQLite keeps only until the next step, so
// visit must copy whatever it wants to keep. It has no way to end the scan early. If a later row
// fails to read, the error is returned after visit has already seen the rows before it.
IndexResult<void> scan_titled_papers(Connection& connection, std::function<void(TitledPaperView const&)> const& visit)
{
    auto statement = QV_TRY(connection.prepare(
        "SELECT p.rowid, p.id, p.title, p.folder_path, p.year, COALESCE(p.imported_at, 0)\n"
        "FROM papers p\n"
        "WHERE p.title IS NOT NULL"));
    while (QV_TRY(statement.step())) {
        TitledPaperView paper;
        paper.rowid = statement.column_int64(0);
        paper.id = QV_TRY(statement.text_view_at(1));
        paper.title = QV_TRY(statement.text_view_at(2));
        paper.folder_path = QV_TRY(statement.text_view_at(3));
        paper.year = QV_TRY(titled_year_at(statement, 4));
        // The query turns a NULL import time into 0, so such papers compare as the oldest beside
        // positive times.
        paper.imported_at = QV_TRY(statement.int64_at(5));
        visit(paper);
    }
    return {};
}

IndexResult<FirstAuthorQuery> FirstAuthorQuery::prepare(Connection& connection)
{
    return FirstAuthorQuery(QV_TRY(
        connection.prepare("SELECT a.name FROM authors a WHERE a.paper_id = ? ORDER BY a.position ASC LIMIT 1")));
}

IndexResult<std::optional<std::string>> FirstAuthorQuery::name_of(std::string_view paper_id)
{
    // The reset lets one prepared statement serve call after call; without it the second bind
    // would be refused.
    m_statement.reset();
    QV_TRY(m_statement.bind(1, paper_id));
    // No author row gives an absent name, the same result as a first author whose name is NULL, so
    // callers cannot tell the two apart.
    if (!QV_TRY(m_statement.step()))
        return std::optional<std::string>();
    return m_statement.optional_text_at(0);
}

} // namespace quorval::db
