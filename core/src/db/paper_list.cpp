#include "db/paper_list.h"

#include "base/check.h"
#include "base/json_record.h"
#include "db/index_db.h"
#include "db/paper_core_internal.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

namespace quorval::db {

namespace {

using ListValue = std::variant<std::string, std::int64_t>;

IndexResult<void> bind_list_values(Statement& statement, std::span<ListValue const> values)
{
    int index = 0;
    for (auto const& value : values) {
        ++index;
        QV_TRY(std::visit([&](auto const& v) { return statement.bind(index, v); }, value));
    }
    return {};
}

IndexResult<PaperListItem> list_item_from_row(Statement const& row)
{
    PaperListItem item;
    static_cast<PaperCore&>(item) = QV_TRY(paper_core_detail::paper_core_from_row(row));
    item.primary_category = QV_TRY(row.optional_text_at(8));
    static_cast<PaperVenue&>(item) = QV_TRY(paper_core_detail::paper_venue_from_row(row, 9));
    item.main_attachment_kind = QV_TRY(row.optional_text_at(11));
    item.published = QV_TRY(row.optional_text_at(12));
    item.added_at = QV_TRY(row.optional_int64_at(13));
    return item;
}

// Runs `sql` (two text columns: paper id, value) over the page's ids and
// appends each value to its paper's list, in row order.
IndexResult<void> attach_to_page(Connection& connection, std::string const& sql, std::vector<PaperListItem>& page,
    std::unordered_map<std::string_view, std::size_t> const& positions,
    std::vector<std::string> PaperListItem::*list)
{
    auto statement = QV_TRY(connection.prepare(sql));
    for (std::size_t i = 0; i < page.size(); ++i)
        QV_TRY(statement.bind(static_cast<int>(i) + 1, page[i].id));
    while (QV_TRY(statement.step())) {
        auto const paper_id = QV_TRY(statement.text_at(0));
        auto value = QV_TRY(statement.text_at(1));
        if (auto const found = positions.find(paper_id); found != positions.end())
            (page[found->second].*list).push_back(std::move(value));
    }
    return {};
}

} // namespace

Result<PaperFilter> paper_filter_from_json(Json const& value)
{
    using json::field;
    using json::WhenAbsent;
    return json::decode_struct<PaperFilter>(value, "PaperFilter",
        json::StructOptions(json::ArrayForm::Allowed, json::UnknownFields::Ignored),
        field("tag", &PaperFilter::tag, WhenAbsent::KeepDefault),
        field("author", &PaperFilter::author, WhenAbsent::KeepDefault),
        field("year", &PaperFilter::year, WhenAbsent::KeepDefault));
}

IndexResult<std::vector<PaperListItem>> list_papers(Connection& connection, PaperFilter const& filter,
    std::uint32_t page, std::uint32_t page_size)
{
    std::uint32_t const limit = page_size == 0 ? 1 : std::min(page_size, kMaxPageSize);
    // At most (2^32 - 1) * 500, far inside the signed 64-bit range SQLite binds.
    std::uint64_t const offset = std::uint64_t { page } * limit;

    std::string where;
    std::vector<ListValue> values;
    auto add_condition = [&](std::string_view condition, ListValue value) {
        where += where.empty() ? " WHERE " : " AND ";
        where += condition;
        values.push_back(std::move(value));
    };
    if (filter.tag)
        add_condition("p.id IN (SELECT paper_id FROM tags WHERE tag = ?)", *filter.tag);
    if (filter.author)
        add_condition("p.id IN (SELECT paper_id FROM authors WHERE name = ?)", *filter.author);
    if (filter.year)
        add_condition("p.year = ?", std::int64_t { *filter.year });
    values.emplace_back(std::int64_t { limit });
    values.emplace_back(static_cast<std::int64_t>(offset));

    // The id after the import time makes the order total, so papers imported
    // in the same millisecond neither repeat nor go missing across pages. The
    // index idx_papers_list_order holds exactly this order.
    std::string const sql = "SELECT p.id, p.folder_path, p.pdf_path, p.arxiv_id, p.openreview_id, p.doi,\n"
                            "       p.title, p.year, p.primary_category, p.venue, p.venue_id,\n"
                            "       p.main_attachment_kind, p.published, p.added_at\n"
                            "FROM papers p"
        + where
        + "\n"
          "ORDER BY COALESCE(p.imported_at, 0) DESC, p.id\n"
          "LIMIT ? OFFSET ?";
    auto statement = QV_TRY(connection.prepare(sql));
    QV_CHECK(statement.parameter_count() == static_cast<int>(values.size()), "one bound value per placeholder");
    QV_TRY(bind_list_values(statement, values));

    std::vector<PaperListItem> items;
    while (QV_TRY(statement.step()))
        items.push_back(QV_TRY(list_item_from_row(statement)));
    if (items.empty())
        return items;

    std::unordered_map<std::string_view, std::size_t> positions;
    positions.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i)
        positions.emplace(items[i].id, i);
    std::string placeholders;
    for (std::size_t i = 0; i < items.size(); ++i)
        placeholders += i == 0 ? "?" : ",?";

    QV_TRY(attach_to_page(connection,
        "SELECT paper_id, name FROM authors WHERE paper_id IN (" + placeholders + ") ORDER BY paper_id, position",
        items, positions, &PaperListItem::authors));
    // Ordered by the tags' primary key, so a paper's tags read the same way
    // every time (and as the detail lists them).
    QV_TRY(attach_to_page(connection,
        "SELECT paper_id, tag FROM tags WHERE paper_id IN (" + placeholders + ") ORDER BY paper_id, tag", items,
        positions, &PaperListItem::tags));
    return items;
}

IndexResult<std::vector<PaperListItem>> list_papers(IndexDb& db, PaperFilter const& filter, std::uint32_t page,
    std::uint32_t page_size)
{
    return db.call([filter, page, page_size](Connection& connection) {
        return list_papers(connection, filter, page, page_size);
    });
}

Json paper_list_item_json(PaperListItem const& item)
{
    return json::encode(item);
}

namespace {

// Appends members to a fresh object without the key lookup of operator[]:
// every key here is written once, in the record's order.
class ObjectBuilder {
public:
    explicit ObjectBuilder(std::size_t members)
        : m_value(Json::value_t::object)
        , m_members(m_value.get_ref<Json::object_t&>())
    {
        m_members.reserve(members);
    }

    void add(char const* key, Json value) { m_members.Json::object_t::Container::emplace_back(key, std::move(value)); }
    void add(char const* key, std::optional<std::string>&& text)
    {
        add(key, text ? Json(std::move(*text)) : Json(nullptr));
    }
    template <class Number>
    void add(char const* key, std::optional<Number> number)
    {
        add(key, number ? Json(*number) : Json(nullptr));
    }
    void add(char const* key, std::vector<std::string>&& texts)
    {
        Json list(Json::value_t::array);
        auto& elements = list.get_ref<Json::array_t&>();
        elements.reserve(texts.size());
        for (auto& text : texts)
            elements.emplace_back(std::move(text));
        add(key, std::move(list));
    }

    Json take() { return std::move(m_value); }

private:
    Json m_value;
    Json::object_t& m_members;
};

} // namespace

// Written out by hand in the order of the record's description (the test
// holds the two to the same text); a page of 500 papers is the largest answer
// the library view asks for, and building it member by member through the
// record writer costs as much as reading the page.
Json paper_list_json(std::vector<PaperListItem>&& page)
{
    Json out(Json::value_t::array);
    auto& items = out.get_ref<Json::array_t&>();
    items.reserve(page.size());
    for (auto& item : page) {
        ObjectBuilder object(16);
        object.add("id", Json(std::move(item.id)));
        object.add("folderPath", Json(std::move(item.folder_path)));
        object.add("pdfPath", std::move(item.pdf_path));
        object.add("arxivId", std::move(item.arxiv_id));
        object.add("openreviewId", std::move(item.openreview_id));
        object.add("doi", std::move(item.doi));
        object.add("title", std::move(item.title));
        object.add("year", item.year);
        object.add("published", std::move(item.published));
        object.add("primaryCategory", std::move(item.primary_category));
        object.add("venue", std::move(item.venue));
        object.add("venueId", std::move(item.venue_id));
        object.add("authors", std::move(item.authors));
        object.add("tags", std::move(item.tags));
        object.add("mainAttachmentKind", std::move(item.main_attachment_kind));
        object.add("addedAt", item.added_at);
        items.push_back(object.take());
    }
    return out;
}

Json paper_list_json(std::span<PaperListItem const> page)
{
    Json out = Json::array();
    for (auto const& item : page)
        out.push_back(paper_list_item_json(item));
    return out;
}

} // namespace quorval::db
