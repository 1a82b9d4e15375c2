// Ranked full-text search over the library: title, abstract, full text and
// author names of every paper, optionally narrowed to one tag, each hit with a
// highlighted excerpt.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "db/sqlite.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::db {

class IndexDb;

/// The hits a search returns when the caller names no limit.
inline constexpr std::uint32_t kDefaultSearchLimit = 50;
/// The most hits one search returns; larger limits are cut to it.
inline constexpr std::uint32_t kMaxSearchLimit = 1000;

/// One hit.
struct FtsHit {
    std::string id;
    std::optional<std::string> title; ///< As indexed; absent when the row has none.
    /// A short excerpt as HTML: the text is escaped, and the matched terms are
    /// wrapped in "<mark>" and "</mark>", the only tags it holds.
    std::string snippet;

    bool operator==(FtsHit const&) const = default;
};

/// What the front end asks a search for.
struct SearchArgs {
    std::string root_path {}; ///< The universe whose index is searched.
    std::string query {};     ///< Free text as the user typed it.
    std::uint32_t limit = kDefaultSearchLimit;
    std::optional<std::string> tag {}; ///< Only papers carrying exactly this tag.
    bool any_words = false;         ///< Any word may match instead of all of them.
};

/// Reads the arguments from an object with the keys "rootPath" and "query"
/// (required), "limit" (an unsigned 32-bit integer), "tag" and "anyWords", or
/// from an array of those values in that order holding at least the first
/// two. The error is the record reader's message.
[[nodiscard]] Result<SearchArgs> search_args_from_json(Json const& value);

/// The papers whose full-text row matches `match_expression` (an FTS5 MATCH
/// expression, as build_fts_match_query makes it), best first: bm25 with a
/// hit in the title or an author name counting ten times one in the full
/// text, one in the abstract five times. A limit of 0 counts as 1 and one
/// above kMaxSearchLimit as kMaxSearchLimit. A row without an id or excerpt
/// is skipped; any database failure is an error, including an expression
/// FTS5 cannot parse, which it reports only when the statement runs.
[[nodiscard]] IndexResult<std::vector<FtsHit>> search_fts(Connection& connection, std::string_view match_expression,
    std::optional<std::string_view> tag, std::uint32_t limit);
/// The same, handed to the database's connection thread.
[[nodiscard]] IndexResult<std::vector<FtsHit>> search_fts(IndexDb& db, std::string_view match_expression,
    std::optional<std::string_view> tag, std::uint32_t limit);

/// The search behind the library's search box: opens the universe's index,
/// turns the query into quoted words (all required, or any with `any_words`,
/// the last one a prefix) and runs search_fts. Text without a word of two
/// letters or digits gives no hits and runs no statement. The error is the
/// text of the open's or the database's error.
[[nodiscard]] Result<std::vector<FtsHit>> papers_search_fts(SearchArgs const& args);

/// {"id", "title", "snippet"}, the title null when absent.
[[nodiscard]] Json fts_hit_json(FtsHit const& hit);
/// The hits as a JSON array of those objects, in order.
[[nodiscard]] Json fts_hits_json(std::span<FtsHit const> hits);

} // namespace quorval::db
