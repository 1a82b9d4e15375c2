#include "db/search.h"

#include "base/html.h"
#include "base/json_record.h"
#include "base/json_value.h"
#include "db/fts_query.h"
#include "db/index_db.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <utility>

namespace quorval::db {

namespace {

// FTS5's snippet() inserts its markers into the paper's text as they are, and
// that text comes from outside (PDFs, web pages, metadata services). So the
// statement asks for two private-use characters as markers, the excerpt is
// HTML-escaped, and only then do the markers become the tags. They come from
// the last plane: text extracted from PDFs often holds characters of the
// first private-use block (symbol fonts, ligatures), hardly ever these.
constexpr std::string_view kOpenMarker = "\xF4\x8F\xBF\xBC";  // U+10FFFC
constexpr std::string_view kCloseMarker = "\xF4\x8F\xBF\xBD"; // U+10FFFD

// The excerpt with HTML's special characters escaped and the markers turned
// into <mark> and </mark>. Markers pair up: one that would open a second mark
// or close none (the paper's own text may hold these characters) is dropped,
// and a mark still open at the end is closed, so the tags always balance.
std::string excerpt_html(std::string_view excerpt)
{
    static_assert(kOpenMarker.size() == kCloseMarker.size());
    std::string out;
    out.reserve(excerpt.size() + excerpt.size() / 8);
    bool open = false;
    for (std::size_t i = 0; i < excerpt.size();) {
        auto const open_at = excerpt.find(kOpenMarker, i);
        auto const close_at = excerpt.find(kCloseMarker, i);
        auto const marker = std::min(open_at, close_at);
        html::append_escaped(out, excerpt.substr(i, marker - i), html::Escape::TextAndQuotes);
        if (marker == std::string_view::npos)
            break;
        bool const opens = marker == open_at;
        if (opens && !open)
            out += "<mark>";
        else if (!opens && open)
            out += "</mark>";
        open = opens;
        i = marker + kOpenMarker.size();
    }
    if (open)
        out += "</mark>";
    return out;
}

} // namespace

Result<SearchArgs> search_args_from_json(Json const& value)
{
    using json::field;
    using json::WhenAbsent;
    return json::decode_struct<SearchArgs>(value, "SearchArgs",
        json::StructOptions(json::ArrayForm::Allowed, json::UnknownFields::Ignored),
        field("rootPath", &SearchArgs::root_path), field("query", &SearchArgs::query),
        field("limit", &SearchArgs::limit, WhenAbsent::KeepDefault),
        field("tag", &SearchArgs::tag, WhenAbsent::KeepDefault),
        field("anyWords", &SearchArgs::any_words, WhenAbsent::KeepDefault));
}

IndexResult<std::vector<FtsHit>> search_fts(Connection& connection, std::string_view match_expression,
    std::optional<std::string_view> tag, std::uint32_t limit)
{
    std::uint32_t const clamped = limit == 0 ? 1 : std::min(limit, kMaxSearchLimit);
    // The order is bm25 with weights by column position: id, title, abstract,
    // fulltext, authors, the order the schema fixes for papers_fts. It is given
    // as FTS5's rank rather than as ORDER BY bm25(...): FTS5 then hands the
    // rows over already ranked and the LIMIT stops early, so the excerpt is
    // made for the hits returned instead of for every matching paper (a
    // two-word query matches most of a large library). quorval_bm25 and
    // quorval_snippet give what bm25() and snippet() give, with less work per
    // hit (see fts_functions.h).
    std::string sql = "SELECT id, title, quorval_snippet(papers_fts, -1, char(1114108), char(1114109), '\u2026', 16) AS snip\n"
                      "FROM papers_fts\n"
                      "WHERE papers_fts MATCH ?";
    if (tag)
        sql += " AND id IN (SELECT paper_id FROM tags WHERE tag = ?)";
    sql += "\n"
           "AND rank MATCH 'quorval_bm25(0.0, 10.0, 5.0, 1.0, 10.0)'\n"
           "ORDER BY rank\n"
           "LIMIT ?";
    auto statement = QV_TRY(connection.prepare(sql));
    int index = 0;
    QV_TRY(statement.bind(++index, match_expression));
    if (tag)
        QV_TRY(statement.bind(++index, *tag));
    QV_TRY(statement.bind(++index, std::int64_t { clamped }));

    std::vector<FtsHit> hits;
    while (QV_TRY(statement.step())) {
        auto id = statement.text_at(0);
        auto title = statement.optional_text_at(1);
        auto excerpt = statement.text_at(2);
        if (!id || !title || !excerpt)
            continue;
        hits.push_back({ std::move(*id), std::move(*title), excerpt_html(*excerpt) });
    }
    return hits;
}

IndexResult<std::vector<FtsHit>> search_fts(IndexDb& db, std::string_view match_expression,
    std::optional<std::string_view> tag, std::uint32_t limit)
{
    std::optional<std::string> owned_tag;
    if (tag)
        owned_tag.emplace(*tag);
    return db.call([match = std::string(match_expression), owned_tag = std::move(owned_tag), limit](
                       Connection& connection) {
        return search_fts(connection, match, owned_tag, limit);
    });
}

Result<std::vector<FtsHit>> papers_search_fts(SearchArgs const& args)
{
    auto db = open_index_db(std::filesystem::path(args.root_path));
    if (!db)
        return std::unexpected(db.error().text());
    auto const match = build_fts_match_query(args.query, args.any_words ? " OR " : " ");
    if (!match)
        return std::vector<FtsHit> {};
    auto hits = search_fts(**db, *match, args.tag, args.limit);
    if (!hits)
        return std::unexpected(hits.error().text());
    return std::move(*hits);
}

Json fts_hit_json(FtsHit const& hit)
{
    Json out = Json::object();
    out["id"] = hit.id;
    out["title"] = json::value_or_null(hit.title);
    out["snippet"] = hit.snippet;
    return out;
}

Json fts_hits_json(std::span<FtsHit const> hits)
{
    Json out = Json::array();
    for (auto const& hit : hits)
        out.push_back(fts_hit_json(hit));
    return out;
}

} // namespace quorval::db
