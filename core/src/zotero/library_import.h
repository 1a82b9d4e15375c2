// The whole Zotero library into a universe: read from the local database or
// the Web API, every item matched to a paper or made into one, and the
// collections reported with the papers of each (the run makes no folders
// for them). One tracked, cancellable task; one run per universe at a time.
// The run never fails as a call: a refused start or an early end is in the
// summary, and a failing item is counted and listed while the run goes on.
#pragma once

#include "base/env.h"
#include "base/json.h"
#include "zotero/run_support.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorval::events {
class EventSink;
}
namespace quorval::imports {
struct ImportServices;
}
namespace quorval::rt {
class KeyedLocks;
}
namespace quorval::tasks {
class TaskRegistry;
}

namespace quorval::zotero {

struct ZoteroWeb;

/// The argument `args` of zotero_import.
struct ZoteroImportArgs {
    std::string root_path;
    std::string source; // "local" or "web", compared exactly.
    std::string user_id;
    std::string api_key;
    std::string data_dir;
};

/// One item the run could not handle.
/// What a failure was, so a run acts on it without reading its own sentence
/// back: an item that could not be fetched is asked for again on the next
/// pass; anything else leaves the pass incomplete.
enum class ZoteroFailureKind : std::uint8_t { Other, Fetch };

struct ZoteroFailure {
    std::string key;
    std::optional<std::string> title;
    std::string reason; ///< The sentence the summary shows.
    ZoteroFailureKind kind = ZoteroFailureKind::Other; ///< Never shown.

    friend bool operator==(ZoteroFailure const&, ZoteroFailure const&) = default;
};

/// A collection with the papers that hold its items.
struct ZoteroSyncedCollection {
    std::string key;
    std::optional<std::string> parent_key;
    std::string title;
    std::vector<std::string> paper_ids;

    friend bool operator==(ZoteroSyncedCollection const&, ZoteroSyncedCollection const&) = default;
};

struct ZoteroImportSummary {
    bool ok = false;
    std::optional<std::string> error;
    std::uint64_t batch_id = 0;
    std::uint64_t total_items = 0;
    std::uint64_t imported = 0;
    std::uint64_t skipped_existing = 0;
    std::uint64_t failed = 0;
    std::uint64_t pdfs_downloaded = 0;
    std::uint64_t files_imported = 0;
    std::uint64_t links_imported = 0;
    std::uint64_t standalone_imported = 0;
    std::uint64_t linked_files_missing = 0;
    std::uint64_t snapshots_skipped = 0;
    std::uint64_t attachments_failed = 0;
    std::uint64_t notes_written = 0;
    std::uint64_t annotations_imported = 0;
    std::uint64_t annotations_noted = 0;
    std::uint64_t collections_imported = 0;
    std::vector<ZoteroSyncedCollection> collections;
    std::vector<ZoteroFailure> failures;

    friend bool operator==(ZoteroImportSummary const&, ZoteroImportSummary const&) = default;
};

[[nodiscard]] Json zotero_failure_json(ZoteroFailure const& failure);
[[nodiscard]] Json zotero_synced_collection_json(ZoteroSyncedCollection const& collection);
/// The summary with its keys in the order the front end reads them.
[[nodiscard]] Json zotero_import_summary_json(ZoteroImportSummary const& summary);

/// `ok` false with the error and batch number, every count 0, no lists.
[[nodiscard]] ZoteroImportSummary import_failure_summary(std::uint64_t batch_id, std::string error);

/// What a run needs of the program.
struct ZoteroImportServices {
    tasks::TaskRegistry* tasks = nullptr;
    std::shared_ptr<events::EventSink> events;
    /// The arXiv import of items that name an arXiv paper.
    imports::ImportServices const* imports = nullptr;
    /// The Web API: the reader of the "web" source and its downloads.
    ZoteroWeb const* web = nullptr;
    /// Where Zotero's profile folder is found (HOME).
    EnvLookup env = process_environment();
    /// The roots a Zotero import or sync works on right now, shared by both;
    /// required.
    rt::KeyedLocks* busy = nullptr;
};

/// How the Web API's linked files are found on this machine: only a stored
/// path that leads, links followed, to a regular file inside the local
/// Zotero's base attachment folder, and never into a credential location.
/// The records come from a server, and whatever is copied into a paper
/// folder may later be committed and pushed with the universe.
[[nodiscard]] std::function<std::optional<std::filesystem::path>(std::string_view)> zotero_web_linked_file_resolver(
    EnvLookup const& env);

/// The run behind zotero_import. Blocking: run it on the blocking pool.
[[nodiscard]] ZoteroImportSummary import_zotero_library(ZoteroImportArgs const& args,
    ZoteroImportServices const& services, ZoteroProgressSink const& progress);

} // namespace quorval::zotero
