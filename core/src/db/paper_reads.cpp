#include "db/paper_reads.h"

#include "base/error.h"
#include "base/json_record.h"
#include "db/index_db.h"
#include "db/paper_core_internal.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace quorval::db {

namespace {

// Reads the paper row's columns; any misfit yields nothing, which the detail
// answers as "no such paper" rather than failing the whole read.
std::optional<PaperDetail> detail_from_row(Statement const& row)
{
    auto core = paper_core_detail::paper_core_from_row(row);
    auto venue = paper_core_detail::paper_venue_from_row(row, 8);
    auto abstract = row.optional_text_at(10);
    if (!core || !venue || !abstract)
        return std::nullopt;
    PaperDetail paper;
    static_cast<PaperCore&>(paper) = std::move(*core);
    static_cast<PaperVenue&>(paper) = std::move(*venue);
    paper.abstract = std::move(*abstract);
    return paper;
}

// One of the paper's lists. A value that is not text is skipped; a statement
// that cannot run, or a step that fails, is the caller's error.
IndexResult<std::vector<std::string>> read_detail_list(Connection& connection, std::string_view sql,
    std::string_view paper_id)
{
    auto statement = QV_TRY(connection.prepare(sql));
    QV_TRY(statement.bind(1, paper_id));
    std::vector<std::string> values;
    while (QV_TRY(statement.step())) {
        if (auto value = statement.text_at(0))
            values.push_back(std::move(*value));
    }
    return values;
}

} // namespace

IndexResult<std::optional<PaperDetail>> get_paper_row(Connection& connection, std::string_view paper_id)
{
    std::optional<PaperDetail> paper;
    {
        auto row = QV_TRY(connection.prepare(
            "SELECT id, folder_path, pdf_path, arxiv_id, openreview_id, doi, title, year,"
            " venue, venue_id, abstract"
            " FROM papers WHERE id = ?"));
        QV_TRY(row.bind(1, paper_id));
        if (!QV_TRY(row.step()))
            return std::optional<PaperDetail> {};
        paper = detail_from_row(row);
        if (!paper)
            return std::optional<PaperDetail> {};
    }
    // The ORDER BY of tags, categories and links states the order their
    // primary-key indexes give anyway, so it costs no sort.
    paper->authors = QV_TRY(read_detail_list(connection,
        "SELECT name FROM authors WHERE paper_id = ? ORDER BY position", paper_id));
    paper->tags = QV_TRY(read_detail_list(connection,
        "SELECT tag FROM tags WHERE paper_id = ? ORDER BY tag", paper_id));
    paper->categories = QV_TRY(read_detail_list(connection,
        "SELECT category FROM categories WHERE paper_id = ? ORDER BY category", paper_id));
    paper->links = QV_TRY(read_detail_list(connection,
        "SELECT link FROM links WHERE paper_id = ? ORDER BY link", paper_id));
    return paper;
}

IndexResult<std::optional<PaperDetail>> get_paper_row(IndexDb& db, std::string_view paper_id)
{
    return db.call([id = std::string(paper_id)](Connection& connection) { return get_paper_row(connection, id); });
}

Json paper_detail_json(PaperDetail const& paper)
{
    return json::encode(paper);
}

} // namespace quorval::db
