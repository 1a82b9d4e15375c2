// The Word add-in's routes under "/word/v1/": pairing, status, search,
// citation data, opening papers, styles and rendering, with the layers that
// screen every request (origin, set-up, bearer token).
//
// The data routes here answer from the library last opened in the
// application (the host's library_root), looked up afresh on every request.
// They run on the server's worker threads, where blocking is allowed, so the
// index lookups, the reads of paper folders and the rendering run inline
// there; a failure that escapes that work is answered as a failed job would
// be (an empty search, a 500 "render").
#pragma once

#include "base/error.h"
#include "base/json.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorval {

struct AppServices;
struct WordApiState;
namespace citations {
struct Cluster;
}
namespace http {
class Router;
struct Request;
struct Response;
}
namespace shell {
class Shell;
}

/// Every "/word/v1/" route and the add-in's fallback, wrapped in its layers,
/// over the managed WordAddin state.
[[nodiscard]] http::Router word_addin_router(shell::Shell& app, AppServices const& services);
/// The same over a given state (tests give theirs).
[[nodiscard]] http::Router word_addin_router(std::shared_ptr<WordApiState const> state);

/// The five data routes (search, styles, render, items, open) over `state`,
/// without layers: the caller wraps them in the bearer check and the rest.
[[nodiscard]] http::Router word_addin_data_routes(std::shared_ptr<WordApiState const> state);

/// GET "/word/v1/search": papers of the library for the query `q` (newest
/// imports when blank), at most `limit` (20 unless given, 1 to 50).
[[nodiscard]] http::Response word_addin_search(WordApiState const& state, http::Request const& request);
/// POST "/word/v1/items": the CSL items of {"ids"}, with the ids it has none for.
[[nodiscard]] http::Response word_addin_items(WordApiState const& state, http::Request const& request);
/// POST "/word/v1/open": asks the application to show the paper {"id"}.
[[nodiscard]] http::Response word_addin_open(WordApiState const& state, http::Request const& request);
/// GET "/word/v1/styles": the built-in styles and the locale codes; needs no library.
[[nodiscard]] http::Response word_addin_styles(WordApiState const& state, http::Request const& request);
/// POST "/word/v1/render": a document's clusters rendered with the body's
/// items and the library's; works without a library.
[[nodiscard]] http::Response word_addin_render(WordApiState const& state, http::Request const& request);

/// The library root, or the 409 "no-library" reply.
[[nodiscard]] std::expected<std::filesystem::path, http::Response> require_library(WordApiState const& state);

struct CitationItems {
    std::vector<Json> items; ///< In the order of the ids.
    /// The ids the index does not know, then those whose folder could not
    /// be read, each group in the order of the ids.
    std::vector<std::string> missing;
};
/// The CSL items of the papers `ids` name in the library at `root`. The
/// error is the index's text (nothing of the partial work is returned).
[[nodiscard]] Result<CitationItems> load_citation_items(std::filesystem::path const& root,
    std::vector<std::string> const& ids);

/// Each id of 1 to 200 bytes, first occurrence only, in order.
[[nodiscard]] std::vector<std::string> unique_item_ids(std::vector<std::string> const& ids);
/// The cite items' ids of every cluster, in order, kept as unique_item_ids keeps them.
[[nodiscard]] std::vector<std::string> cited_item_ids(std::vector<citations::Cluster> const& clusters);

/// One paper a search found, as the index has it.
struct SearchRow {
    std::string id;
    std::string folder;
    std::vector<std::string> authors;
    std::optional<std::string> title;
    std::optional<std::string> venue;
    std::optional<std::int32_t> year;
};
/// {"authors", "id", "item", "title", "venue", "year"}: "item" is the CSL
/// item built from the paper's folder, null when it cannot be built.
[[nodiscard]] Json search_result_json(SearchRow const& row);

} // namespace quorval
