#include "pipeline/duplicates.h"

#include "base/error.h"
#include "db/index_db.h"
#include "records/identifiers.h"
#include "records/title_similarity.h"
#include "universe/readme_text.h"

#include <string>
#include <utility>

namespace quorval::pipeline {

std::string_view identifier_column_name(IdentifierColumn column)
{
    switch (column) {
    case IdentifierColumn::ArxivId:
        return "arxiv_id";
    case IdentifierColumn::OpenreviewId:
        return "openreview_id";
    case IdentifierColumn::Doi:
        return "doi";
    }
    std::unreachable();
}

bool is_placeholder_title(std::string_view title)
{
    auto const trimmed = universe::trim_white_space(title);
    return trimmed == "Untitled" || trimmed.starts_with("Untitled (doi:");
}

// DOIs are case-insensitive over ASCII, and the importers and the index do not
// agree on one case (a DOI typed by hand, one copied from a landing page), so
// an exact comparison would let the same paper in twice. NOCASE cannot use the
// binary index on `doi`, so this one check reads the table; once per import.
static std::string identifier_query(IdentifierColumn column)
{
    std::string sql = "SELECT id, folder_path FROM papers WHERE ";
    sql += identifier_column_name(column);
    sql += column == IdentifierColumn::Doi ? " = ? COLLATE NOCASE LIMIT 1" : " = ? LIMIT 1";
    return sql;
}

static db::IndexResult<std::optional<PaperMatch>> query_paper_by_identifier(db::Connection& connection,
    std::string const& sql, std::string_view value)
{
    auto statement = QV_TRY(connection.prepare(sql));
    QV_TRY(statement.bind(1, value));
    if (!QV_TRY(statement.step()))
        return std::nullopt;
    PaperMatch match;
    match.id = QV_TRY(statement.text_at(0));
    match.folder_path = QV_TRY(statement.text_at(1));
    return match;
}

std::optional<PaperMatch> find_paper_by_identifier(std::filesystem::path const& root, IdentifierColumn column,
    std::string_view value)
{
    auto db = db::open_index_db(root);
    if (!db.has_value())
        return std::nullopt;
    auto const sql = identifier_query(column);
    auto found = (*db)->call(
        [&sql, value](db::Connection& connection) { return query_paper_by_identifier(connection, sql, value); });
    if (!found.has_value())
        return std::nullopt;
    return std::move(*found);
}

static db::IndexResult<std::optional<PaperMatch>> scan_papers_by_title(db::Connection& connection,
    std::string const& wanted_key, std::optional<std::string> const& wanted_family)
{
    auto titles = QV_TRY(connection.prepare("SELECT id, folder_path, title FROM papers WHERE title IS NOT NULL"));
    if (titles.parameter_count() != 0)
        return std::unexpected(db::index_other_error("the title scan takes no parameters"));
    auto first_author
        = QV_TRY(connection.prepare("SELECT name FROM authors WHERE paper_id = ? ORDER BY position ASC LIMIT 1"));
    while (QV_TRY(titles.step())) {
        if (records::title_dedup_key(QV_TRY(titles.text_at(2))) != wanted_key)
            continue;
        auto id = QV_TRY(titles.text_at(0));
        // An existing paper's empty family key still counts as known, unlike
        // the import's: the index holds a first author, only an odd one.
        std::optional<std::string> family;
        first_author.reset();
        QV_TRY(first_author.bind(1, id));
        if (QV_TRY(first_author.step())) {
            if (auto name = QV_TRY(first_author.optional_text_at(0)); name.has_value())
                family = records::author_family_key(*name);
        }
        if (!wanted_family.has_value() || !family.has_value() || *family == *wanted_family)
            return PaperMatch { std::move(id), QV_TRY(titles.text_at(1)) };
    }
    return std::nullopt;
}

std::optional<PaperMatch> find_paper_by_title(std::filesystem::path const& root, std::string_view title,
    std::optional<std::string_view> first_author)
{
    auto db = db::open_index_db(root);
    if (!db.has_value())
        return std::nullopt;
    if (universe::trim_white_space(title).empty() || is_placeholder_title(title))
        return std::nullopt;
    auto const wanted_key = records::title_dedup_key(title);
    if (wanted_key.size() < kMinTitleKeyLength)
        return std::nullopt;
    std::optional<std::string> wanted_family;
    if (first_author.has_value()) {
        if (auto family = records::author_family_key(*first_author); !family.empty())
            wanted_family = std::move(family);
    }
    auto found = (*db)->call([&](db::Connection& connection) {
        return scan_papers_by_title(connection, wanted_key, wanted_family);
    });
    if (!found.has_value())
        return std::nullopt;
    return std::move(*found);
}

} // namespace quorval::pipeline
