/*
 * Serves the Word add-in's requests: searching the open library, loading citation items, opening a
 * paper, listing styles and rendering citations. The handlers check their input before they ask
 * for the library root, so malformed input is refused in the same way whether or not a library is
 * open. The index gives the papers' rows and folders, and the citation items are then built from
 * those folders. word_addin_router wraps the data routes in the token check, and all routes in the
 * set-up guard and the origin check, with one WordApiState shared between them.
 */
#include "commands/integration/word_addin_api.h"

#include "base/utf8.h"
#include "citations/addin_bodies.h"
#include "citations/item.h"
#include "citations/render.h"
#include "citations/styles.h"
#include "commands/integration/word_addin_commands.h"
#include "commands/integration/word_addin_host.h"
#include "commands/integration/word_addin_pairing.h"
#include "db/fts_query.h"
#include "db/index_db.h"
#include "db/paper_list.h"
#include "db/paper_reads.h"
#include "db/search.h"
#include "server/http_router.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <exception>
#include <set>
#include <string_view>
#include <utility>

namespace quorval {

namespace {

// The add-in sends whole documents' worth of citation data to these two.
constexpr std::size_t kWordLargeBodyLimit = 16u << 20;
constexpr std::uint32_t kWordDefaultResults = 20;
constexpr std::uint32_t kWordMaxResults = 50;
// Counted in bytes, not characters; an id of exactly 200 bytes is still accepted by
// unique_item_ids.
constexpr std::size_t kWordMaxIdBytes = 200;

constexpr std::string_view kWordNoLibraryMessage = "No library is open in Quorval. Open one, then try again.";
constexpr std::string_view kWordNotFoundMessage = "That paper isn't in this library.";

// A `limit` that is not a plain unsigned 32-bit decimal number is refused,
// an empty one too.
std::expected<std::uint32_t, std::string> word_parse_limit(std::string_view text)
{
    // Tested on its own because from_chars would report an empty text as an invalid argument,
    // which reads as a wrong digit below.
    if (text.empty())
        return std::unexpected(std::string("limit: cannot parse integer from empty string"));
    std::uint32_t value = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Overflow has its own message, so it is told apart first: "4294967296" is too large, while
    // "12a" stops before the letter and counts as an invalid digit. A sign is refused too, since
    // from_chars takes none for an unsigned type.
    if (error == std::errc::result_out_of_range)
        return std::unexpected(std::string("limit: number too large to fit in target type"));
    if (error != std::errc() || end != text.data() + text.size())
        return std::unexpected(std::string("limit: invalid digit found in string"));
    return value;
}

// An absent text becomes JSON null, so the key is present in the reply either way.
Json word_optional_text(std::optional<std::string> const& text)
{
    return text ? Json(*text) : Json(nullptr);
}

// The CSL items (sorted-key objects) go out as the program's JSON values;
// the reply's writer sorts every object again anyway.
Json word_item_value(citations::CslItem const& item)
{
    return Json(item);
}

// Uses the page up: its strings are moved into the rows, which keep the page's order.
std::vector<SearchRow> word_rows_from_page(std::vector<db::PaperListItem>&& page)
{
    std::vector<SearchRow> rows;
    rows.reserve(page.size());
    for (auto& paper : page) {
        rows.push_back(SearchRow { std::move(paper.id), std::move(paper.folder_path), std::move(paper.authors),
            std::move(paper.title), std::move(paper.venue), paper.year });
    }
    return rows;
}

// Gives a full-text hit the same shape as a listed paper, so search_result_json need not know how
// a row was found.
SearchRow word_row_from_detail(db::PaperDetail&& paper)
{
    return SearchRow { std::move(paper.id), std::move(paper.folder_path), std::move(paper.authors),
        std::move(paper.title), std::move(paper.venue), paper.year };
}

// The rows of step "list or search": newest imports for a blank query, else
// every word of the query (the last as a prefix) through the full-text index.
Result<std::vector<SearchRow>> word_search_rows(std::filesystem::path const& root, std::string_view text,
    std::uint32_t count)
{
    auto index = db::open_index_db(root);
    if (!index)
        return std::unexpected(index.error().text());
    // word_addin_search trims the text first, so a query of spaces alone is blank here and lists
    // papers.
    if (text.empty()) {
        auto page = db::list_papers(**index, db::PaperFilter {}, 0, count);
        if (!page)
            return std::unexpected(page.error().text());
        return word_rows_from_page(std::move(*page));
    }
    // No expression means the text holds nothing to match. The answer is then an empty list, not
    // the newest papers.
    auto const expression = db::build_fts_match_query(text, " ");
    if (!expression)
        return std::vector<SearchRow> {};
    auto hits = db::search_fts(**index, *expression, std::nullopt, count);
    if (!hits)
        return std::unexpected(hits.error().text());
    // Rows keep the order of the hits. A hit without a row is skipped and not replaced, so 20 hits
    // with two such papers give 18 rows.
    std::vector<SearchRow> rows;
    rows.reserve(hits->size());
    for (auto const& hit : *hits) {
        auto row = db::get_paper_row(**index, hit.id);
        if (!row)
            return std::unexpected(row.error().text());
        // The full-text index can still list a paper whose row is gone.
        if (*row)
            rows.push_back(word_row_from_detail(std::move(**row)));
    }
    return rows;
}

} // namespace

// A missing host and a host without a library give the same 409. A returned root therefore also
// means that state.host is set, which word_addin_open relies on.
std::expected<std::filesystem::path, http::Response> require_library(WordApiState const& state)
{
    auto root = state.host ? state.host->library_root() : std::nullopt;
    if (!root)
        return std::unexpected(addin_error_reply(409, "no-library", kWordNoLibraryMessage));
    return std::filesystem::path(std::move(*root));
}

// Keeps the first of each repeated id, in the order given, and leaves out empty and overlong ones:
// "a", "", "b", "a" becomes "a", "b". Ids left out here are not looked up later, so they do not
// appear as missing either.
std::vector<std::string> unique_item_ids(std::vector<std::string> const& ids)
{
    std::vector<std::string> kept;
    // The views point into ids and not into kept, whose strings can move when it grows.
    std::set<std::string_view> seen;
    for (auto const& id : ids) {
        if (id.empty() || id.size() > kWordMaxIdBytes || !seen.insert(id).second)
            continue;
        kept.push_back(id);
    }
    return kept;
}

// The result follows the order of first citation across the clusters; a work cited in two clusters
// is listed once.
std::vector<std::string> cited_item_ids(std::vector<citations::Cluster> const& clusters)
{
    std::vector<std::string> ids;
    for (auto const& cluster : clusters) {
        for (auto const& cite : cluster.items)
            ids.push_back(cite.id);
    }
    return unique_item_ids(ids);
}

// Looks up every row first and builds the items afterwards. For the ids A (unreadable folder), B
// (no row) and C (readable), items holds C and missing holds B, then A, so missing need not follow
// the order of ids. A database error fails the whole call.
Result<CitationItems> load_citation_items(std::filesystem::path const& root, std::vector<std::string> const& ids)
{
    auto index = db::open_index_db(root);
    if (!index)
        return std::unexpected(index.error().text());
    CitationItems out;
    // The pointers refer to elements of ids, which must stay unchanged until the second loop ends.
    std::vector<std::pair<std::string const*, std::string>> found;
    for (auto const& id : ids) {
        auto row = db::get_paper_row(**index, id);
        if (!row)
            return std::unexpected(row.error().text());
        if (*row)
            found.emplace_back(&id, std::move((*row)->folder_path));
        else
            out.missing.push_back(id);
    }
    for (auto const& [id, folder] : found) {
        // One unreadable folder (or a failure while reading it) costs that
        // paper its item, not the request.
        std::optional<citations::CslItem> item;
        try {
            auto built = citations::citation_item_from_paper_folder(folder, *id);
            if (built)
                item = std::move(*built);
        } catch (std::exception const&) {
        }
        if (item)
            out.items.push_back(word_item_value(*item));
        else
            out.missing.push_back(*id);
    }
    return out;
}

// Reads the paper's folder and catches nothing, so a failure there reaches word_addin_search. A
// paper that yields no item stays in the results with a null item.
Json search_result_json(SearchRow const& row)
{
    Json out = Json::object();
    out["authors"] = row.authors;
    out["id"] = row.id;
    auto item = citations::citation_item_from_paper_folder(row.folder, row.id);
    out["item"] = item ? word_item_value(*item) : Json(nullptr);
    out["title"] = word_optional_text(row.title);
    out["venue"] = word_optional_text(row.venue);
    out["year"] = row.year ? Json(*row.year) : Json(nullptr);
    return out;
}

http::Response word_addin_search(WordApiState const& state, http::Request const& request)
{
    auto pairs = http::read_query_pairs(request);
    if (!pairs)
        return std::move(pairs).error();
    std::string q;
    std::optional<std::uint32_t> limit;
    // The last value of a repeated name wins, but each limit is parsed as it comes, so one bad
    // limit refuses the request even when a good one follows. Other names are ignored.
    for (auto const& [name, value] : *pairs) {
        if (name == "q") {
            q = value;
        } else if (name == "limit") {
            auto parsed = word_parse_limit(value);
            if (!parsed)
                return http::query_refusal(parsed.error());
            limit = *parsed;
        }
    }
    auto root = require_library(state);
    if (!root)
        return std::move(root).error();
    // An absent limit gives 20, limit=0 gives 1 and limit=200 gives 50; a number out of range is
    // adjusted, not refused.
    auto const count = std::clamp<std::uint32_t>(limit.value_or(kWordDefaultResults), 1, kWordMaxResults);
    auto rows = word_search_rows(*root, trim_unicode_white_space(q), count);
    if (!rows)
        return addin_error_reply(500, "search", rows.error());

    Json results = Json::array();
    try {
        for (auto const& row : *rows)
            results.push_back(search_result_json(row));
    } catch (std::exception const&) {
        // The papers were found; only their citation data broke off. The
        // add-in gets an empty list rather than an error it cannot act on.
        results = Json::array();
    }
    Json body = Json::object();
    body["ok"] = true;
    body["results"] = std::move(results);
    return http::json_response(200, body, http::Keys::Sorted);
}

// An id without a row or a readable item is answered under "missing" with status 200. Status 500
// is left for an index that cannot be opened or queried.
http::Response word_addin_items(WordApiState const& state, http::Request const& request)
{
    auto value = http::read_json_body(request, kWordLargeBodyLimit);
    if (!value)
        return std::move(value).error();
    auto body = citations::decode_items_body(*value);
    if (!body)
        return http::body_shape_refusal(body.error());
    auto root = require_library(state);
    if (!root)
        return std::move(root).error();
    auto loaded = load_citation_items(*root, unique_item_ids(body->ids));
    if (!loaded)
        return addin_error_reply(500, "items", loaded.error());
    Json reply = Json::object();
    reply["items"] = std::move(loaded->items);
    reply["missing"] = std::move(loaded->missing);
    reply["ok"] = true;
    return http::json_response(200, reply, http::Keys::Sorted);
}

http::Response word_addin_open(WordApiState const& state, http::Request const& request)
{
    auto value = http::read_json_body(request);
    if (!value)
        return std::move(value).error();
    auto body = citations::decode_open_body(*value);
    if (!body)
        return http::body_shape_refusal(body.error());
    auto root = require_library(state);
    if (!root)
        return std::move(root).error();
    auto index = db::open_index_db(*root);
    // An index that cannot be opened gets the same 404 as an unknown id, unlike in
    // word_addin_search, where it is a 500.
    if (!index)
        return addin_error_reply(404, "not-found", kWordNotFoundMessage);
    // The result has two levels: row tells whether the lookup worked, and *row whether a paper has
    // this id.
    auto row = db::get_paper_row(**index, body->id);
    if (!row || !*row)
        return addin_error_reply(404, "not-found", kWordNotFoundMessage);
    // The host needs no null check, because require_library gave a root above. The lookup comes
    // first so that the host is not asked to open an id the index lacks.
    state.host->open_paper(body->id);
    Json reply = Json::object();
    reply["ok"] = true;
    return http::json_response(200, reply, http::Keys::Sorted);
}

// Uses neither the state nor the request, so the styles and locales can be listed with no library
// open.
http::Response word_addin_styles(WordApiState const&, http::Request const&)
{
    Json reply = Json::object();
    reply["locales"] = citations::citation_locale_codes();
    reply["ok"] = true;
    reply["styles"] = citations::builtin_styles_json();
    return http::json_response(200, reply, http::Keys::Sorted);
}

http::Response word_addin_render(WordApiState const& state, http::Request const& request)
{
    auto value = http::read_json_body(request, kWordLargeBodyLimit);
    if (!value)
        return std::move(value).error();
    auto body = citations::decode_render_body(*value);
    if (!body)
        return http::body_shape_refusal(body.error());

    // Taken from the clusters, not from the body's items, so an item that is sent but not cited is
    // not looked up in the library.
    auto const ids = cited_item_ids(body->clusters);
    CitationItems library;
    // Rendering works without a library: then only the add-in's items count.
    if (auto root = state.host ? state.host->library_root() : std::nullopt) {
        auto loaded = load_citation_items(*root, ids);
        if (!loaded)
            return addin_error_reply(500, "items", loaded.error());
        library = std::move(*loaded);
    } else {
        // Without a library every cited id is reported under "notInLibrary", even one whose item
        // came with the body.
        library.missing = ids;
    }

    // Declared outside the try so that two kinds of failure stay apart: an exception answers 500,
    // an error returned by render_citations 400.
    Result<citations::RenderOutput> rendered;
    try {
        // The body's items first: a later item replaces an earlier one of
        // the same id, so the library's copy of a work wins.
        std::vector<nlohmann::json> items;
        // Both loops copy. The library's items in particular are needed again below, where they
        // are moved into the reply.
        items.reserve(body->items.size() + library.items.size());
        for (auto const& item : body->items)
            items.emplace_back(item);
        for (auto const& item : library.items)
            items.emplace_back(item);
        rendered = citations::render_citations(body->style, body->locale, body->clusters, items);
    } catch (std::exception const& failure) {
        return addin_error_reply(500, "render", failure.what());
    }
    if (!rendered)
        return addin_error_reply(400, "render", rendered.error());

    Json reply = citations::render_output_json(*rendered);
    // Only the library's items go back; those the add-in sent itself are not repeated.
    reply["items"] = std::move(library.items);
    reply["notInLibrary"] = std::move(library.missing);
    reply["ok"] = true;
    return http::json_response(200, reply, http::Keys::Sorted);
}

http::Router word_addin_data_routes(std::shared_ptr<WordApiState const> state)
{
    // bind refers to the local state, but each lambda it returns copies the shared pointer. The
    // handlers can therefore outlive this call and keep the state alive themselves.
    auto bind = [&state](http::Response (*route)(WordApiState const&, http::Request const&)) {
        return [state, route](http::Request const& request) { return route(*state, request); };
    };
    http::Router router;
    router.get("/word/v1/search", bind(word_addin_search))
        .get("/word/v1/styles", bind(word_addin_styles))
        .post("/word/v1/render", bind(word_addin_render))
        .post("/word/v1/items", bind(word_addin_items))
        .post("/word/v1/open", bind(word_addin_open));
    return router;
}

http::Router word_addin_router(std::shared_ptr<WordApiState const> state)
{
    // The bearer check wraps the data routes only; the status probe and
    // pairing answer without a token. The set-up guard and then the origin
    // check (outermost) wrap every route and the fallback, so a request for
    // no route meets them before its 404.
    http::Router data = word_addin_data_routes(state);
    // This has to come before the merge: afterwards the data routes share a router with the status
    // probe and pairing.
    data.route_layer([state](http::Request const& request, http::Handler const& next) {
        return word_addin_auth(*state, request, next);
    });
    http::Router router;
    router.get("/word/v1/status", [state](http::Request const& request) { return word_addin_api_status(*state, request); });
    router.post("/word/v1/pair", [state](http::Request const& request) { return word_addin_pair(*state, request); });
    router.merge(std::move(data));
    // The layer added later lies further out, so a data request passes word_addin_cors,
    // word_addin_setup_guard and word_addin_auth before its handler. Swapping these two calls
    // would let the set-up guard answer ahead of the origin check.
    router.layer([state](http::Request const& request, http::Handler const& next) {
        return word_addin_setup_guard(*state, request, next);
    });
    router.layer([state](http::Request const& request, http::Handler const& next) {
        return word_addin_cors(*state, request, next);
    });
    return router;
}

// Makes the state once, so that all the routes and layers of this router work on the same one.
http::Router word_addin_router(shell::Shell& app, AppServices const& services)
{
    return word_addin_router(make_word_api_state(app, services));
}

} // namespace quorval
