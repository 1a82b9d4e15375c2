// The numbered index migrations: each brings an index made by an earlier
// release one step towards the current schema, runs at most once per database
// (recorded in `schema_migrations`) and can run again after failing halfway.
#pragma once

#include "db/sqlite.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::db {

struct IndexMigration {
    std::string_view id;
    std::string_view description;
    IndexResult<void> (*apply)(Connection&);
};

/// Every migration, in the order they are applied and listed.
std::span<IndexMigration const> index_migrations();

/// One row of the migration status listing (`db_migration_status`).
struct MigrationInfo {
    std::string id;
    std::string description;
    bool applied = false;
    std::optional<std::int64_t> applied_at; ///< Unix milliseconds; set when applied.

    friend bool operator==(MigrationInfo const&, MigrationInfo const&) = default;
};

/// Creates `schema_migrations` when missing and runs every migration it does
/// not record, in list order, recording each with `applied_at` (one value for
/// the whole call; the first overload reads the clock once). Returns the ids
/// applied by this call. The first failure stops it: the failing migration is
/// not recorded and later ones do not run.
[[nodiscard]] IndexResult<std::vector<std::string>> run_index_migrations(Connection& connection);
[[nodiscard]] IndexResult<std::vector<std::string>> run_index_migrations(Connection& connection,
                                                                         std::int64_t applied_at);

/// One MigrationInfo per known migration, in list order. A database without
/// `schema_migrations` lists every migration as not applied; ids recorded but
/// unknown are left out. Fails only when the recorded rows cannot be queried.
[[nodiscard]] IndexResult<std::vector<MigrationInfo>> list_index_migrations(Connection& connection);

/// Whether `table` has a column named `column` (byte for byte); false for a
/// table that does not exist. `table` must be a fixed name, never outside input.
[[nodiscard]] IndexResult<bool> column_exists(Connection& connection, std::string_view table, std::string_view column);

/// Whether `schema_meta` holds a row under `key` (its value is not looked at):
/// the marker of a one-shot migration of the paper folders. Only a statement
/// that cannot be prepared is an error; a failing read counts as not set.
[[nodiscard]] IndexResult<bool> schema_meta_marker_set(Connection& connection, std::string_view key);
/// Stores "1" under `key` in `schema_meta` (insert or replace).
[[nodiscard]] IndexResult<void> set_schema_meta_marker(Connection& connection, std::string_view key);

} // namespace quorval::db
