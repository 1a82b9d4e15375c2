// Narrow reads and writes of `papers` rows for the batch jobs and the
// reconciling walk: where a paper's files are, the columns that tell whether
// its folder changed since it was indexed, how many derived rows it holds,
// which papers link to a given one, and the `added_at` backfill. Each function
// runs on the index connection's thread, inside a closure.
#pragma once

#include "db/sqlite.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorval::db {

/// Where one paper's files are, and the identifiers that name its folder.
struct PaperLocationRow {
    std::string id;
    std::string folder_path;
    std::optional<std::string> pdf_path;
    std::optional<std::string> arxiv_id;
    std::optional<std::string> openreview_id;

    friend bool operator==(PaperLocationRow const&, PaperLocationRow const&) = default;
};

/// The rows of `ids` that exist, in the order of `ids` (an id given twice
/// gives its row twice). The first row that cannot be read fails it.
[[nodiscard]] IndexResult<std::vector<PaperLocationRow>> read_paper_locations(Connection& connection,
    std::span<std::string const> ids);
/// Every paper's row, in table order.
[[nodiscard]] IndexResult<std::vector<PaperLocationRow>> read_all_paper_locations(Connection& connection);

/// The folders of the papers whose manual links name `link`, in the
/// database's order; a folder repeats when several of its rows match.
[[nodiscard]] IndexResult<std::vector<std::string>> read_inbound_link_folders(Connection& connection,
    std::string_view link);

/// One paper's id and folder.
struct PaperFolderRow {
    std::string id;
    std::string folder_path;
};

/// Every paper's id and folder, in table order.
[[nodiscard]] IndexResult<std::vector<PaperFolderRow>> read_paper_folders(Connection& connection);

/// The number of rows of `table` whose `paper_id` is the paper's. `table` is
/// one of the index's own table names, never text from outside.
[[nodiscard]] IndexResult<std::int64_t> count_paper_rows(Connection& connection, std::string_view table,
    std::string_view paper_id);
/// The length in characters of the paper's stored full text (0 for NULL); an
/// error of the "other" kind when the paper has no `fulltext` row.
[[nodiscard]] IndexResult<std::int64_t> stored_fulltext_chars(Connection& connection, std::string_view paper_id);

/// The columns that tell whether a paper's folder changed since it was indexed.
struct PaperIdentityRow {
    std::string id;
    std::int64_t updated_at = 0; ///< 0 when the column is NULL.
    std::optional<std::string> arxiv_id;
    std::optional<std::string> doi;
    std::optional<std::string> title;
};

/// Every paper's identity, in table order. The first row that cannot be read fails it.
[[nodiscard]] IndexResult<std::vector<PaperIdentityRow>> read_paper_identities(Connection& connection);
/// The identities of the rows of `ids` that exist, in the order of `ids`.
[[nodiscard]] IndexResult<std::vector<PaperIdentityRow>> read_paper_identities(Connection& connection,
    std::vector<std::string> const& ids);

/// The ids of the rows whose `added_at` is NULL, in the database's order.
[[nodiscard]] IndexResult<std::vector<std::string>> read_undated_paper_ids(Connection& connection);
/// Sets `added_at` of each (id, value) pair in one transaction: all or none.
/// An id without a row changes nothing.
[[nodiscard]] IndexResult<void> set_added_at_values(Connection& connection,
    std::span<std::pair<std::string, std::int64_t> const> values);

} // namespace quorval::db
