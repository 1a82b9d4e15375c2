// What a universe's Zotero sync has learned, kept in ".orvantis/zotero-sync.json":
// the library and source it follows, the library version read up to, how the
// last pass ended, the collections known, the folders that mirror them and
// which paper each synced item went to. A sync pass loads the record at its
// start and writes it whole at its end; the settings page reads it through
// zotero_sync_status, and the front end stores its collection-to-folder map
// with zotero_sync_set_collection_folders.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "base/json_record_fields.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::rt {
class Clock;
class KeyedLocks;
}

namespace quorval::zotero {

inline constexpr std::string_view kZoteroSyncStateFileName = "zotero-sync.json";

/// A Zotero collection as the sync keeps it; also the element of the sync
/// summary's "collections", written there without indentation.
struct ZoteroSyncCollection {
    std::string key;
    std::optional<std::string> parent_key; // None for a top-level collection.
    std::string name;

    friend bool operator==(ZoteroSyncCollection const&, ZoteroSyncCollection const&) = default;
};

/// The record of zotero-sync.json; every member at its default is what a
/// universe without the file has.
struct SyncState {
    std::string source;  // "local" or "web": the source of the last pass.
    std::string library; // Such as "users/<id>".
    /// The library version up to which changes were read; 0: none yet.
    std::uint64_t library_version = 0;
    std::string last_sync; // End of the last pass, RFC 3339 in UTC.
    std::optional<std::string> last_error;
    /// In the order the sync keeps them.
    std::vector<ZoteroSyncCollection> collections;
    /// Collection key to the folder, relative to the universe root, that
    /// mirrors it. Only zotero_sync_set_collection_folders changes it.
    std::map<std::string, std::string> collection_folders;
    /// Item key to the id of the paper the sync linked it to; entries stay
    /// when the paper goes.
    std::map<std::string, std::string> known;
    /// Items whose last pass failed, ascending: asked for again by the next
    /// pass, so the library version can move past them and one bad item never
    /// makes every later pass read everything again.
    std::vector<std::string> retry;

    friend bool operator==(SyncState const&, SyncState const&) = default;
};

/// What the settings page shows of a universe's sync.
struct ZoteroSyncStatus {
    std::string library;
    std::string source;
    std::uint64_t library_version = 0;
    std::string last_sync;
    std::optional<std::string> last_error;
    std::uint64_t linked_papers = 0;
    std::map<std::string, std::string> collection_folders;

    friend bool operator==(ZoteroSyncStatus const&, ZoteroSyncStatus const&) = default;
};

/// `root`/.orvantis/zotero-sync.json.
[[nodiscard]] std::filesystem::path zotero_sync_state_path(std::filesystem::path const& root);

/// The universe's record; the default record when the file is missing,
/// cannot be read or does not read as a SyncState. Never fails, logs nothing.
[[nodiscard]] SyncState read_zotero_sync_state(std::filesystem::path const& root);

/// Writes the whole record: creates .orvantis (and any missing parents),
/// serialises, writes through the atomic write. Errors: "create .orvantis: …",
/// "serialize zotero-sync.json: …", "write zotero-sync.json: …"; the old file
/// then stays as it was. A stored file that does not read is first kept beside
/// it as "zotero-sync.json.corrupt-<milliseconds since 1970>", once; when that
/// fails, nothing is written ("write zotero-sync.json: …").
[[nodiscard]] Result<void> write_zotero_sync_state(std::filesystem::path const& root, SyncState const& state);
/// The same, naming a damaged file's copy by the wall time of `clock`.
[[nodiscard]] Result<void> write_zotero_sync_state(std::filesystem::path const& root, SyncState const& state,
    rt::Clock const& clock);

/// Reads the text of a zotero-sync.json: every key may be missing; unknown
/// keys are skipped; a known key given twice, a value of the wrong type (a
/// negative or fractional libraryVersion, a folder that is not text) or a
/// collection without "key" or "name" fail with the record reader's message.
[[nodiscard]] Result<SyncState> parse_zotero_sync_state(std::string_view text);

/// The text write_zotero_sync_state stores: two-space pretty JSON, keys in
/// member order, the two maps by ascending key, no line break at the end.
/// Fails only with "serialize zotero-sync.json: …".
[[nodiscard]] Result<std::string> zotero_sync_state_json_text(SyncState const& state);

/// {"key", "parentKey" (null for none), "name"}, in that order.
[[nodiscard]] Json zotero_sync_collection_to_json(ZoteroSyncCollection const& collection);

/// {"library", "source", "libraryVersion", "lastSync", "lastError",
/// "linkedPapers", "collectionFolders"}, in that order, the folders by key.
[[nodiscard]] Json zotero_sync_status_to_json(ZoteroSyncStatus const& status);

/// The stored state's library, source, version, last pass and folders, with
/// the count of the universe's linked papers (0 when it cannot be listed).
/// Never fails.
[[nodiscard]] ZoteroSyncStatus zotero_sync_status(std::filesystem::path const& root);

/// Saves a sync pass's record without losing a folder map stored while the
/// pass ran: holding the root in `writes`, as zotero_sync_set_collection_folders
/// does, the collection folders are taken from the file as it is on disk at
/// that moment, the rest from `state`. Every writer of the program's sync
/// state files shares one `writes`. Errors: those of write_zotero_sync_state.
[[nodiscard]] Result<void> save_zotero_sync_pass_state(std::filesystem::path const& root, SyncState state,
    rt::Clock const& clock, rt::KeyedLocks& writes);

/// Replaces the stored collection-to-folder map by `folders` (keys missing
/// from it are dropped) and writes the whole record, the rest as read. When
/// the stored map already equals `folders`, nothing is written. Errors: those
/// of write_zotero_sync_state. The read and the write hold the root in
/// `writes`.
[[nodiscard]] Result<void> zotero_sync_set_collection_folders(std::filesystem::path const& root,
    std::map<std::string, std::string> const& folders, rt::KeyedLocks& writes);
[[nodiscard]] Result<void> zotero_sync_set_collection_folders(std::filesystem::path const& root,
    std::map<std::string, std::string> const& folders, rt::Clock const& clock, rt::KeyedLocks& writes);

} // namespace quorval::zotero

namespace quorval::json {

template <>
struct Record<zotero::ZoteroSyncCollection> {
    using C = zotero::ZoteroSyncCollection;
    static constexpr auto description = describe<C>("ZoteroSyncCollection", ArrayForm::Allowed,
        field("key", &C::key), field("parentKey", &C::parent_key, WhenAbsent::KeepDefault), field("name", &C::name));
};

template <>
struct Record<zotero::SyncState> {
    using S = zotero::SyncState;
    static constexpr auto description = describe<S>("SyncState", ArrayForm::Allowed,
        field("source", &S::source, WhenAbsent::KeepDefault), field("library", &S::library, WhenAbsent::KeepDefault),
        field("libraryVersion", &S::library_version, WhenAbsent::KeepDefault),
        field("lastSync", &S::last_sync, WhenAbsent::KeepDefault),
        field("lastError", &S::last_error, WhenAbsent::KeepDefault),
        field("collections", &S::collections, WhenAbsent::KeepDefault),
        field("collectionFolders", &S::collection_folders, WhenAbsent::KeepDefault),
        field("known", &S::known, WhenAbsent::KeepDefault), field("retry", &S::retry, WhenAbsent::KeepDefault));
};

template <>
struct Record<zotero::ZoteroSyncStatus> {
    using S = zotero::ZoteroSyncStatus;
    static constexpr auto description = describe<S>("ZoteroSyncStatus", ArrayForm::Allowed,
        field("library", &S::library), field("source", &S::source), field("libraryVersion", &S::library_version),
        field("lastSync", &S::last_sync), field("lastError", &S::last_error),
        field("linkedPapers", &S::linked_papers), field("collectionFolders", &S::collection_folders));
};

} // namespace quorval::json
