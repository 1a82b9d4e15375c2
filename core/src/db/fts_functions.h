// The ranking and excerpt functions of the search list.
//
// FTS5's own bm25() and snippet() give the order and the excerpts the search
// list shows, but both do more work per hit than they need, and a two-word
// search in a large library can match most of it:
//
// - bm25() gathers every match position of the row into one merged, sorted
//   array before it counts them per phrase, and looks up each row's size on
//   its own. `quorval_bm25` counts each phrase's positions where they lie, in
//   the same order, and takes the row sizes of papers_fts (the index's one
//   full-text table) from FTS5's size table: from a copy kept in memory while
//   nothing is written, or with a cursor walking forwards. The sums and the
//   score come out the same to the last bit at a fraction of the cost.
// - snippet() runs the table's tokenizer over every column of a hit to find
//   sentences, then once more over the chosen column to place the marks, and
//   the table's tokenizer stems every word on the way; a paper's full text is
//   some 20 KB. `quorval_snippet` picks the same excerpt and marks it the same
//   way, but walks only the columns that hold a match, once each, and with the
//   unicode61 tokenizer alone: the porter stemmer wrapped around it changes a
//   token's text, never where a token starts or ends, and the excerpt depends
//   only on those offsets and on FTS5's match positions.
#pragma once

#include "db/sqlite.h"

#include <string_view>

namespace quorval::db {

/// SQL name of the ranking function: quorval_bm25(table, weight...) with the
/// arguments and result of FTS5's bm25(), usable as the table's rank.
inline constexpr std::string_view kFtsRankFunction = "quorval_bm25";

/// SQL name of the excerpt function: quorval_snippet(table, column, open,
/// close, ellipsis, tokens) with the arguments and result of FTS5's snippet().
inline constexpr std::string_view kFtsSnippetFunction = "quorval_snippet";

/// Installs both functions on `connection`. `quorval_snippet` is only for
/// FTS5 tables tokenized with unicode61 (with its default options), alone or
/// under porter: on others it would cut tokens where their tokenizer does not.
[[nodiscard]] IndexResult<void> register_fts_functions(Connection& connection);

} // namespace quorval::db
