// Reading a whole Zotero library straight from the desktop application's own
// database, zotero.sqlite in the user's Zotero data folder, into the library
// model.
//
// The database belongs to Zotero and may be open in a running Zotero at the
// same time, so it is opened read-only and immutable: no lock is taken,
// nothing is written, and a change Zotero makes during a read goes unseen
// (the read may then fail with SQLite's message or return what it saw).
// Each call opens its own connection, runs each statement once, holds the
// whole library in memory and keeps nothing afterwards. Every call blocks:
// run it on the blocking pool.
//
// Only live items (not in Zotero's trash) reach the library. Items of every
// library in the database (the user's, groups, feeds) are read together;
// ZoteroItem::library tells them apart: "users/<id>" from the account's user
// id in the settings table, "groups/<id>", or "local".
#pragma once

#include "base/env.h"
#include "base/error.h"
#include "zotero/model.h"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace quorval::zotero {

/// Live items and live attachments of a database. Notes, attachments and
/// annotations count as items.
struct ZoteroItemCounts {
    std::uint64_t items = 0;
    std::uint64_t attachments = 0;

    friend bool operator==(ZoteroItemCounts const&, ZoteroItemCounts const&) = default;
};

/// The base attachment path of the Zotero profile that uses `data_dir`
/// (found through $HOME/.zotero/zotero), then the library of its database.
/// Blocking. Errors as read_zotero_sqlite.
[[nodiscard]] Result<ZoteroLibrary> read_zotero_local_library(std::filesystem::path const& data_dir,
    EnvLookup const& env);
[[nodiscard]] Result<ZoteroLibrary> read_zotero_local_library(std::filesystem::path const& data_dir);

/// The library of `data_dir`/zotero.sqlite; linked files stored under
/// "attachments:" resolve against `base_attachment_path`. A linked file, or a
/// storage file that is there, becomes a `LocalFile` (its real path) only when
/// confined_regular_file lets it: inside `base_attachment_path`, or inside
/// its own folder `storage/<key>`; otherwise it is a `MissingFile`. `env`
/// names the home folder whose credential locations are refused. Errors:
/// "data dir does not exist: <data_dir>", "zotero.sqlite not found at
/// <path>", "open zotero.sqlite: <SQLite's message>", or SQLite's message
/// of the statement that failed (a missing table, a NULL where a value is
/// required, a value of another kind, named by its column). A failed read
/// returns nothing of what it read.
[[nodiscard]] Result<ZoteroLibrary> read_zotero_sqlite(std::filesystem::path const& data_dir,
    std::optional<std::filesystem::path> const& base_attachment_path, EnvLookup const& env);
[[nodiscard]] Result<ZoteroLibrary> read_zotero_sqlite(std::filesystem::path const& data_dir,
    std::optional<std::filesystem::path> const& base_attachment_path);

/// Counts the live items and attachments of `data_dir`/zotero.sqlite.
/// Errors as read_zotero_sqlite for the opening, then "count items: ..."
/// or "count attachments: ..." over SQLite's message.
[[nodiscard]] Result<ZoteroItemCounts> count_zotero_sqlite_items(std::filesystem::path const& data_dir);

/// The SQLite URI that opens `database` read-only and immutable: the
/// absolute path with "%", "?" and "#" percent-encoded, so a folder named
/// "50%" or "a#b" is opened as it is named.
[[nodiscard]] std::string zotero_sqlite_uri(std::filesystem::path const& database);

} // namespace quorval::zotero
