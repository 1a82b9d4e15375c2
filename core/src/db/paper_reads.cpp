#include "db/paper_reads.h"

#include "base/error.h"
#include "base/json_value.h"
#include "db/index_db.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <utility>

namespace quorval::db {

namespace {

// Reads the paper row's columns; any misfit yields nothing, which the detail
// answers as "no such paper" rather than failing the whole read.
std::optional<PaperDetail> detail_from_row(Statement const& row)
{
    auto text = [&](int column) { return row.text_at(column); };
    auto optional_text = [&](int column) { return row.optional_text_at(column); };

    auto id = text(0);
    auto folder_path = text(1);
    if (!id || !folder_path)
        return std::nullopt;
    PaperDetail paper;
    paper.id = std::move(*id);
    paper.folder_path = std::move(*folder_path);

    std::pair<int, std::optional<std::string>*> const texts[] = {
        { 2, &paper.pdf_path },
        { 3, &paper.arxiv_id },
        { 4, &paper.openreview_id },
        { 5, &paper.doi },
        { 6, &paper.title },
        { 8, &paper.venue },
        { 9, &paper.venue_id },
        { 10, &paper.abstract },
    };
    for (auto const& [column, field] : texts) {
        auto value = optional_text(column);
        if (!value)
            return std::nullopt;
        *field = std::move(*value);
    }

    auto const year = row.optional_int64_at(7);
    if (!year)
        return std::nullopt;
    if (*year) {
        if (**year < std::numeric_limits<std::int32_t>::min() || **year > std::numeric_limits<std::int32_t>::max())
            return std::nullopt;
        paper.year = static_cast<std::int32_t>(**year);
    }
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
    Json out = Json::object();
    out["id"] = paper.id;
    out["folderPath"] = paper.folder_path;
    out["pdfPath"] = json::value_or_null(paper.pdf_path);
    out["arxivId"] = json::value_or_null(paper.arxiv_id);
    out["openreviewId"] = json::value_or_null(paper.openreview_id);
    out["doi"] = json::value_or_null(paper.doi);
    out["title"] = json::value_or_null(paper.title);
    out["year"] = json::value_or_null(paper.year);
    out["venue"] = json::value_or_null(paper.venue);
    out["venueId"] = json::value_or_null(paper.venue_id);
    out["abstract_"] = json::value_or_null(paper.abstract);
    out["authors"] = paper.authors;
    out["tags"] = paper.tags;
    out["categories"] = paper.categories;
    out["links"] = paper.links;
    return out;
}

} // namespace quorval::db
