// One Zotero sync pass over a universe: the library read whole (the local
// database, or the Web API the first time) or by its changes since the last
// pass, every item matched to its paper through the papers' zotero.json,
// linked papers updated and, in two-way mode, their local edits sent back,
// new items imported or linked, and the collection list kept. The pass never
// fails as a call: everything it met is in its summary, and the state file
// records how far it got.
#pragma once

#include "base/env.h"
#include "base/json.h"
#include "zotero/run_support.h"
#include "zotero/sync_context.h"
#include "zotero/sync_state.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace quorval::events {
class EventSink;
}
namespace quorval::imports {
struct ImportServices;
}
namespace quorval::rt {
class Clock;
class KeyedLocks;
}
namespace quorval::tasks {
class Task;
class TaskRegistry;
} // namespace quorval::tasks

namespace quorval::zotero {

struct ZoteroWeb;

/// What a pass needs of the program.
struct ZoteroSyncServices {
    tasks::TaskRegistry* tasks = nullptr;
    std::shared_ptr<events::EventSink> events;
    /// The arXiv import of new items that name an arXiv paper.
    imports::ImportServices const* imports = nullptr;
    /// The Web API of the "web" source; its address comes from the service
    /// table, never from a universe's files.
    ZoteroWeb const* web = nullptr;
    /// Where Zotero's profile folder is found (HOME).
    EnvLookup env = process_environment();
    /// The roots a Zotero import or sync works on right now, shared by both;
    /// required.
    rt::KeyedLocks* busy = nullptr;
    /// The program's writers of the universes' sync state files; required.
    rt::KeyedLocks* state_writes = nullptr;
    /// Stamps lastSync and the links written; the system clock when null.
    rt::Clock const* clock = nullptr;
};

/// The summary with its keys in the order the front end reads them.
[[nodiscard]] Json zotero_sync_summary_json(ZoteroSyncSummary const& summary);

/// `ok` false with `error`, `full` false, every count 0 and every list empty.
[[nodiscard]] ZoteroSyncSummary zotero_sync_failure_summary(std::string error);

/// The keys of the links not yet marked deleted in Zotero that `keys` lacks.
[[nodiscard]] std::vector<std::string> zotero_missing_linked_items(
    std::map<std::string, ZoteroLinkedPaper> const& links, std::set<std::string> const& keys);

/// The collections as the state keeps them, in the same order.
[[nodiscard]] std::vector<ZoteroSyncCollection> zotero_collections_from_raw(
    std::vector<ZoteroCollection> const& collections);

/// Removes every collection with `key`; the rest keep their order.
void zotero_remove_by_key(std::vector<ZoteroSyncCollection>& collections, std::string_view key);

/// Whether `missing` absent links of `active` ones are too many to be real
/// deletions (a wrong account or data folder reads as an empty library).
[[nodiscard]] bool zotero_missing_guard_trips(std::size_t missing, std::size_t active);

/// One pass on `state`, which it changes in place (the caller saves it).
/// `task` is null for a background pass. Blocking.
[[nodiscard]] ZoteroSyncSummary zotero_sync_run(ZoteroSyncArgs const& args, SyncState& state,
    ZoteroSyncServices const& services, ZoteroProgressSink const& progress, tasks::Task* task);

/// Guards the universe, loads zotero-sync.json, runs the pass and saves the
/// state with its end time and error. A save that fails is logged and leaves
/// the summary alone. Blocking.
[[nodiscard]] ZoteroSyncSummary zotero_sync_with_state(ZoteroSyncArgs const& args,
    ZoteroSyncServices const& services, ZoteroProgressSink const& progress, tasks::Task* task);

/// The body of zotero_sync: an interactive pass (`background` false) runs as
/// the cancellable task "sync.zotero", which ends failed with the summary's
/// error or done (cancelled when asked); a background pass has no task.
[[nodiscard]] ZoteroSyncSummary run_zotero_sync(ZoteroSyncArgs const& args, bool background,
    ZoteroSyncServices const& services, ZoteroProgressSink const& progress);

} // namespace quorval::zotero
