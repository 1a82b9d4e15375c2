/*
 * Keeps a universe's sync record as pretty JSON in one file under its root. Reading turns a
 * missing or damaged file into the default record, so writing looks at the stored file again and
 * keeps a damaged one aside before replacing it. A sync pass and the folder-map setter each change
 * only their own part: both hold the root's key while they read the file, put their part in and
 * write the whole record back.
 */
#include "zotero/sync_state.h"

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/json_record.h"
#include "base/json_write.h"
#include "base/keyed_lock.h"
#include "zotero/link.h"
#include "zotero/link_internal.h"

#include <fmt/format.h>

#include <exception>
#include <system_error>
#include <utility>

namespace quorval::zotero {

namespace fs = std::filesystem;

static constexpr std::string_view kZoteroSyncStateLogTarget = "orvantis_lib::zotero::sync_state";
static constexpr std::string_view kZoteroSyncStateFolder = ".orvantis";

fs::path zotero_sync_state_path(fs::path const& root)
{
    return root / kZoteroSyncStateFolder / kZoteroSyncStateFileName;
}

Result<SyncState> parse_zotero_sync_state(std::string_view text)
{
    auto const value = QV_TRY(json::parse(text));
    return json::decode<SyncState>(value);
}

Result<std::string> zotero_sync_state_json_text(SyncState const& state)
{
    try {
        return json::to_pretty(json::encode(state));
    } catch (std::exception const& error) {
        return std::unexpected(fmt::format("serialize {}: {}", kZoteroSyncStateFileName, error.what()));
    }
}

Json zotero_sync_collection_to_json(ZoteroSyncCollection const& collection)
{
    return json::encode(collection);
}

Json zotero_sync_status_to_json(ZoteroSyncStatus const& status)
{
    return json::encode(status);
}

SyncState read_zotero_sync_state(fs::path const& root)
{
    auto const stored = detail::read_stored_zotero_file(zotero_sync_state_path(root));
    if (!stored.bytes)
        return {};
    // The parse error is dropped, so a caller cannot tell a damaged file from a missing one: both
    // give version 0 and empty maps.
    auto parsed = parse_zotero_sync_state(*stored.bytes);
    if (!parsed)
        return {};
    return std::move(*parsed);
}

Result<void> write_zotero_sync_state(fs::path const& root, SyncState const& state)
{
    return write_zotero_sync_state(root, state, *rt::system_clock());
}

Result<void> write_zotero_sync_state(fs::path const& root, SyncState const& state, rt::Clock const& clock)
{
    auto const file = zotero_sync_state_path(root);
    std::error_code error;
    fs::create_directories(file.parent_path(), error);
    if (error)
        return std::unexpected(fmt::format("create {}: {}", kZoteroSyncStateFolder, os_error_text(error)));

    // Serialised before the stored file is looked at, so a record that cannot become text returns
    // here with the old file untouched and no copy set aside.
    auto const text = QV_TRY(zotero_sync_state_json_text(state));

    // Readers take a damaged file for the default record, so the write would
    // otherwise drop what it held (the known items, the folder map) unseen.
    auto const stored = detail::read_stored_zotero_file(file);
    // A missing file is not damage, so a first write sets nothing aside. A file that is there but
    // gave no bytes or does not parse is damage; "{}" parses, since every key may be absent.
    bool const damaged = !stored.missing && (!stored.bytes || !parse_zotero_sync_state(*stored.bytes));
    if (damaged) {
        if (auto kept = detail::keep_damaged_zotero_file_aside(file, clock, kZoteroSyncStateLogTarget); !kept)
            return std::unexpected(fmt::format("write {}: could not keep the damaged file aside: {}",
                kZoteroSyncStateFileName, kept.error()));
    }
    if (auto written = files::atomic_write_blocking(file, std::string_view(text)); !written)
        return std::unexpected(fmt::format("write {}: {}", kZoteroSyncStateFileName, written.error().text()));
    return {};
}

ZoteroSyncStatus zotero_sync_status(fs::path const& root)
{
    auto state = read_zotero_sync_state(root);
    ZoteroSyncStatus status;
    status.library = std::move(state.library);
    status.source = std::move(state.source);
    status.library_version = state.library_version;
    status.last_sync = std::move(state.last_sync);
    status.last_error = std::move(state.last_error);
    // Counted from the papers themselves, not from `known`, whose entries stay after their paper
    // is gone.
    status.linked_papers = collect_zotero_linked_papers(root).size();
    status.collection_folders = std::move(state.collection_folders);
    return status;
}

Result<void> zotero_sync_set_collection_folders(fs::path const& root, std::map<std::string, std::string> const& folders,
    rt::KeyedLocks& writes)
{
    return zotero_sync_set_collection_folders(root, folders, *rt::system_clock(), writes);
}

// The folder map and a sync pass's record are written by different
// commands that may run at once; each read-modify-write of a universe's file
// holds the universe's key, so neither writer undoes the other. Every
// spelling of one root is one key.

Result<void> save_zotero_sync_pass_state(fs::path const& root, SyncState state, rt::Clock const& clock,
    rt::KeyedLocks& writes)
{
    rt::KeyedLock const held(writes, rt::path_lock_key(root));
    // `state` holds the map as it was when the pass began. If the pass loaded A -> "x" and the
    // front end stored A -> "y" meanwhile, the file's "y" wins here. Reading before the lock would
    // let a map stored in between be lost.
    state.collection_folders = read_zotero_sync_state(root).collection_folders;
    return write_zotero_sync_state(root, state, clock);
}

Result<void> zotero_sync_set_collection_folders(fs::path const& root, std::map<std::string, std::string> const& folders,
    rt::Clock const& clock, rt::KeyedLocks& writes)
{
    rt::KeyedLock const held(writes, rt::path_lock_key(root));
    auto state = read_zotero_sync_state(root);
    // A missing or damaged file reads as an empty map, so giving an empty `folders` then returns
    // here and leaves the disk as it is.
    if (state.collection_folders == folders)
        return {};
    state.collection_folders = folders;
    return write_zotero_sync_state(root, state, clock);
}

} // namespace quorval::zotero
