// The excerpt function of the search list.
//
// FTS5's snippet() runs the table's tokenizer over every column of a hit to
// find sentences, then once more over the chosen column to place the marks,
// and the table's tokenizer stems every word on the way. A paper's full text
// is some 20 KB, so with 50 hits that is megabytes of stemming for excerpts of
// 16 tokens. `quorval_snippet` picks the same excerpt and marks it the same
// way, but walks only the columns that hold a match, once each, and with the
// unicode61 tokenizer alone: the porter stemmer wrapped around it changes a
// token's text, never where a token starts or ends, and the excerpt depends
// only on those offsets and on FTS5's match positions.
#pragma once

#include "db/sqlite.h"

#include <string_view>

namespace quorval::db {

/// The SQL name of the excerpt function. Called as
/// quorval_snippet(table, column, open, close, ellipsis, tokens), with the
/// arguments and result of FTS5's snippet().
inline constexpr std::string_view kFtsSnippetFunction = "quorval_snippet";

/// Installs `quorval_snippet` on `connection`. Only for FTS5 tables tokenized
/// with unicode61 (with its default options), alone or under porter: on
/// others it would cut tokens where their tokenizer does not.
[[nodiscard]] IndexResult<void> register_fts_snippet(Connection& connection);

} // namespace quorval::db
