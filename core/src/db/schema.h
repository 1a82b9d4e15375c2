// The index schema: the script that every open runs, and the one place that
// knows how a paper's full-text row is keyed.
//
// Full-text row keying. `papers_fts` keeps the paper id in its `id` column,
// which FTS5 cannot index, so "WHERE id = ?" reads every row of the table
// (full texts included). Each paper's row is instead found through
// `papers_fts_rowids` (`fts_rowid` INTEGER PRIMARY KEY, `paper_id` TEXT NOT
// NULL UNIQUE): the paper's row in `papers_fts` has rowid = its `fts_rowid`.
// The rowid is an INTEGER PRIMARY KEY, so VACUUM never renumbers it, and it is
// independent of `papers`, so re-keying and deleting in any order keep it
// consistent. Code that writes, counts or deletes one paper's full-text row
// uses the three functions below instead of "... papers_fts WHERE id = ?";
// searches (MATCH, bm25, snippet) read `papers_fts` directly as before.
#pragma once

#include "db/sqlite.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace quorval::db {

/// Runs the schema script, the migrations (logging "schema migrations applied"
/// with the ids when any ran) and the version bump from '1' to '2', stopping at
/// the first error, which is returned unchanged. Every step can be repeated.
[[nodiscard]] IndexResult<void> apply_index_schema(Connection& connection);

/// The secondary indexes of `connections` (by `dst_canon`, by `dst_paper_id`).
/// A rewrite of the whole table drops them inside its transaction and makes
/// them again at its end: one sort per index instead of a random insertion
/// per row.
[[nodiscard]] IndexResult<void> drop_connection_indexes(Connection& connection);
[[nodiscard]] IndexResult<void> create_connection_indexes(Connection& connection);

/// The full-text row of one paper.
struct PaperFtsRow {
    std::string_view id;
    std::string_view title;
    std::string_view abstract;
    std::string_view fulltext;
    std::string_view authors; ///< Author names joined with ", ".
};

/// Replaces the paper's `papers_fts` row (deletes any row it has, inserts the
/// new one). Touches one row; run it inside the caller's transaction.
[[nodiscard]] IndexResult<void> replace_paper_fts_row(Connection& connection, PaperFtsRow const& row);
/// Replaces the `papers_fts` rows of several papers as replace_paper_fts_row
/// does, written in the order of their rowids so the search index keeps
/// their terms in memory until the commit. Run it inside the caller's
/// transaction; on a failure some rows may be replaced, so the caller rolls
/// back.
[[nodiscard]] IndexResult<void> replace_paper_fts_rows(Connection& connection, std::span<PaperFtsRow const> rows);
/// Deletes the paper's `papers_fts` row and its key; nothing when it has none.
[[nodiscard]] IndexResult<void> delete_paper_fts_row(Connection& connection, std::string_view paper_id);
/// Deletes the `papers_fts` rows and keys of several papers as
/// delete_paper_fts_row does, in the order of their rowids, so the search
/// index keeps the deletions in memory until the commit. Run it inside the
/// caller's transaction; on a failure some rows may be gone, so the caller
/// rolls back.
[[nodiscard]] IndexResult<void> delete_paper_fts_rows(Connection& connection, std::span<std::string const> paper_ids);
/// The number of `papers_fts` rows the paper has: 0 or 1.
[[nodiscard]] IndexResult<std::int64_t> count_paper_fts_rows(Connection& connection, std::string_view paper_id);

} // namespace quorval::db
