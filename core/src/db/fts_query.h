// The full-text match expression for search text typed by a user or passed in
// by a tool. The text never reaches FTS5 as it is: only its words do, each in
// double quotes, so quote characters, punctuation and operator words (OR, NOT,
// NEAR) can neither change the query nor make it fail to parse.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorval::db {

/// Each word of `text` (a run of letters and digits of any script, at least
/// two characters) in double quotes, joined by `joiner` (" " when every word
/// must match, " OR " when any may), with "*" after the last one so that a
/// word still being typed already matches: `"graph" OR "neural" OR "nets"*`.
/// Nothing when the text holds no such word. Words keep their case and order;
/// the table's tokenizer folds case.
[[nodiscard]] std::optional<std::string> build_fts_match_query(std::string_view text, std::string_view joiner);

} // namespace quorval::db
