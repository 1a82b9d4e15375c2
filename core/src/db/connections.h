// The citation connection store: the `connections` rows of one universe's
// index, the library canon map read from its papers, the replacement of one
// paper's rows, the reads of a paper's connections in both directions, and the
// freshness marker `connections_rebuilt_at` in `schema_meta`.
//
// The marker says that the rows were rebuilt from every paper's
// `references.json` after the last time anything marked them stale; only its
// presence is tested. A per-paper replacement leaves it alone: it matches one
// paper against the library of that moment, so papers added later become
// targets of earlier ones only through a full rebuild (connection_rebuild.h).
#pragma once

#include "base/json.h"
#include "db/connection_keys.h"
#include "db/sqlite.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::db {

class IndexDb;

/// The source of every row made from a paper's `references.json`. Rows of any
/// other source are never touched by the operations here.
inline constexpr std::string_view kRefsSource = "refs";
/// The `schema_meta` key of the freshness marker.
inline constexpr std::string_view kConnectionsRebuiltAtKey = "connections_rebuilt_at";

/// What `paper_id` cites (rows whose `src_paper_id` is it) and what cites it
/// (rows whose `dst_paper_id` is it), each in the order the database yields.
struct PaperConnections {
    std::vector<ConnectionRow> outgoing;
    std::vector<ConnectionRow> incoming;

    bool operator==(PaperConnections const&) const = default;
};

/// {"srcPaperId", "dstCanon", "dstPaperId", "source", "dstKind", "dstLabel",
/// "dstYear"} in this order; the three optional keys are left out when absent.
[[nodiscard]] Json connection_row_json(ConnectionRow const& row);
/// {"outgoing": [...], "incoming": [...]}.
[[nodiscard]] Json paper_connections_json(PaperConnections const& connections);

/// A year column: NULL gives nothing; an integer outside the signed 32-bit
/// range or a value that is not an integer fails as a conversion error.
[[nodiscard]] IndexResult<std::optional<std::int32_t>> optional_year_at(Statement const& statement, int column);

/// The insert statement of `connections`, prepared once and run per row, the
/// row's seven fields bound in column order (absent values as NULL).
class ConnectionInserter {
public:
    [[nodiscard]] static IndexResult<ConnectionInserter> prepare(Connection& connection);
    [[nodiscard]] IndexResult<void> insert(ConnectionRow const& row);

private:
    explicit ConnectionInserter(Statement statement)
        : m_statement(std::move(statement))
    {
    }
    Statement m_statement;
};

/// Every paper's id, arXiv id, DOI and title, in table order.
[[nodiscard]] IndexResult<std::vector<LibraryPaperKeys>> read_library_paper_keys(Connection& connection);
/// Reads every paper's keys (read_library_paper_keys) and builds the map from
/// them. Runs outside any transaction of its own.
[[nodiscard]] IndexResult<LibraryCanonMap> build_library_canon_map(Connection& connection);

/// Replaces the paper's rows of `source` with `rows` in one transaction; on a
/// failure the paper's earlier rows stay and the error is returned. Call it
/// outside any transaction.
[[nodiscard]] IndexResult<void> replace_paper_connections(Connection& connection, std::string_view paper_id,
                                                          std::string_view source, std::span<ConnectionRow const> rows);

/// Runs a SELECT whose seven columns are those of ConnectionRow in order,
/// binding `parameters` (texts) by position. A parameter count other than the
/// statement's fails before anything runs; NULL in a required column or a year
/// outside the 32-bit range fails the read. No partial list is returned.
[[nodiscard]] IndexResult<std::vector<ConnectionRow>> query_connection_rows(
    Connection& connection, std::string_view sql, std::span<std::string_view const> parameters);

/// The paper's outgoing, then incoming rows. An id no row names gives two empty lists.
[[nodiscard]] IndexResult<PaperConnections> read_paper_connections(Connection& connection, std::string_view paper_id);

/// Whether the freshness marker is present.
[[nodiscard]] IndexResult<bool> connections_are_fresh(Connection& connection);
/// Writes the freshness marker (insert or replace) with `rebuilt_at_ms` as
/// decimal digits. The full rebuild runs it inside its own transaction.
[[nodiscard]] IndexResult<void> stamp_connections_rebuilt(Connection& connection, std::int64_t rebuilt_at_ms);
/// Deletes the freshness marker; succeeds when there is none. No row is touched.
[[nodiscard]] IndexResult<void> clear_connections_marker(Connection& connection);
/// Deletes every row of the "refs" source and leaves the other sources' rows.
/// Meant to run inside the rebuild's transaction.
[[nodiscard]] IndexResult<void> delete_refs_connections(Connection& connection);

// Operations that run as one closure on the index connection's thread.

/// Replaces the paper's "refs" rows with those its references make against
/// `map`; gives the number of rows written. The marker is not touched.
[[nodiscard]] IndexResult<std::size_t> upsert_paper_connections(IndexDb& index, std::string_view paper_id,
                                                                std::span<RefRow const> references,
                                                                LibraryCanonMap const& map);
/// The library's canon map, built once and shared read-only by the jobs of a batch.
[[nodiscard]] IndexResult<std::shared_ptr<LibraryCanonMap const>> load_library_canon_map(IndexDb& index);
[[nodiscard]] IndexResult<bool> connections_are_fresh(IndexDb& index);
/// Opens the universe's index and deletes the freshness marker.
[[nodiscard]] IndexResult<void> mark_connections_stale(std::filesystem::path const& universe_root);
/// read_paper_connections on the index's thread.
[[nodiscard]] IndexResult<PaperConnections> load_paper_connections(IndexDb& index, std::string_view paper_id);

} // namespace quorval::db
