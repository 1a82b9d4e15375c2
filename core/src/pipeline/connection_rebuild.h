// The full rebuild of a universe's citation connections from the reference
// lists on disk: every "refs" row is recomputed from each indexed paper's
// `references.json` against the library as it is now, and the freshness
// marker is stamped, all in one transaction.
//
// The papers are listed first; then one closure on the index connection
// rewrites every row while helper threads, one per spare core, read and match
// the reference lists a bounded number of papers ahead of it. The rows go in
// in one transaction, so no reader ever sees a half-rebuilt table.
#pragma once

#include "base/json.h"
#include "db/connection_keys.h"
#include "db/sqlite.h"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace quorval::db {
class IndexDb;
}
namespace quorval::rt {
class Clock;
}

namespace quorval::pipeline {

using db::Connection;
using db::IndexResult;
using records::RefRow;

/// What a rebuild wrote.
struct ConnectionRebuildStats {
    std::uint64_t externals_tracked = 0; ///< Distinct keys among the rows without a library target.
    std::uint64_t rows = 0;              ///< Rows inserted.

    bool operator==(ConnectionRebuildStats const&) const = default;
};

/// {"externalsTracked", "rows"}.
[[nodiscard]] Json connection_rebuild_stats_json(ConnectionRebuildStats const& stats);

/// One indexed paper and its folder, as the `papers` table holds them.
struct PaperFolder {
    std::string id;
    std::string folder_path;

    bool operator==(PaperFolder const&) const = default;
};

/// One paper's reference list as read from disk.
struct PaperReferences {
    std::string paper_id;
    std::vector<RefRow> references;
};

/// Every paper's id and folder, in the order the database yields them.
[[nodiscard]] IndexResult<std::vector<PaperFolder>> list_paper_folders(Connection& connection);

/// The references of the `references.json` in `paper_folder`. A missing,
/// unreadable or malformed file gives an empty list; nothing is logged.
[[nodiscard]] std::vector<RefRow> read_paper_reference_rows(std::filesystem::path const& paper_folder);

/// Builds the canon map, then in one transaction deletes every "refs" row,
/// inserts the rows of each paper of `papers` in order, and stamps the
/// freshness marker with `clock`'s wall time. On a failure inside the
/// transaction every row and the marker stay as they were.
[[nodiscard]] IndexResult<ConnectionRebuildStats> rewrite_refs_connections(Connection& connection,
                                                                           std::span<PaperReferences const> papers,
                                                                           rt::Clock const& clock);

/// Opens the universe's index, reads the reference list of every indexed paper
/// (its `folder_path` joined with "references.json") and rewrites all "refs"
/// rows from them, as rewrite_refs_connections does with the lists in memory. Rows of other sources are left alone; papers no longer in
/// the index lose their rows. The marker is stamped with the system clock,
/// or with `clock` when given.
[[nodiscard]] IndexResult<ConnectionRebuildStats> rebuild_connections_from_disk(
    std::filesystem::path const& universe_root);
[[nodiscard]] IndexResult<ConnectionRebuildStats> rebuild_connections_from_disk(
    std::filesystem::path const& universe_root, rt::Clock const& clock);
/// The same on `index`, an index file of the universe that is not (yet) its
/// shared connection, such as a rebuild made beside it.
[[nodiscard]] IndexResult<ConnectionRebuildStats> rebuild_connections_from_disk(db::IndexDb& index,
    rt::Clock const& clock);

} // namespace quorval::pipeline
