// What one Zotero sync pass shares between its steps: the command's
// arguments, the summary being built, the run's settings (which side wins a
// conflict, whether local edits are written back), the papers' collection
// membership the front end reported, and the program's services. The run
// owns one; the change detection, the per-item step and the linking of
// unlinked items read and add to it.
#pragma once

#include "base/env.h"
#include "base/json.h"
#include "zotero/field_views.h"
#include "zotero/files.h"
#include "zotero/library_import.h"
#include "zotero/link.h"
#include "zotero/run_support.h"
#include "zotero/sync_state.h"
#include "zotero/web.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::imports {
struct ImportServices;
}
namespace quorval::rt {
class Clock;
}
namespace quorval::tasks {
class Task;
}

namespace quorval::zotero {

struct ZoteroWeb;

/// The argument `args` of zotero_sync.
struct ZoteroSyncArgs {
    std::string root_path;
    std::string source; // "local" or "web", compared exactly.
    std::string user_id;
    std::string api_key;
    std::string data_dir;
    std::string mode;     // "pull" or "two_way".
    std::string conflict; // "local" (ASCII case ignored) lets local values win.
    bool import_new = true;
    /// Collection key to the ids of the papers in that collection's folder.
    std::map<std::string, std::vector<std::string>> membership;
    bool full = false;
};

/// The collection membership of one linked paper after a run.
struct ZoteroMembershipChange {
    std::string paper_id;
    std::vector<std::string> collections;
    std::vector<std::string> added;
    std::vector<std::string> removed;

    friend bool operator==(ZoteroMembershipChange const&, ZoteroMembershipChange const&) = default;
};

struct ZoteroSyncSummary {
    bool ok = false;
    std::optional<std::string> error;
    bool full = false;
    std::uint64_t checked = 0;
    std::uint64_t updated = 0;
    std::uint64_t pushed = 0;
    std::uint64_t imported = 0;
    std::uint64_t linked = 0;
    std::uint64_t removed_in_zotero = 0;
    std::uint64_t duplicates = 0;
    std::uint64_t annotations_changed = 0;
    std::uint64_t notes_updated = 0;
    std::uint64_t pdfs_added = 0;
    std::uint64_t attachments_added = 0;
    std::uint64_t linked_files_missing = 0;
    std::vector<ZoteroConflict> conflicts;
    std::vector<ZoteroFailure> failures;
    /// Ascending and each once, as reported.
    std::set<std::string> changed_paper_ids;
    std::vector<ZoteroSyncCollection> collections;
    std::vector<std::string> deleted_collections;
    std::vector<ZoteroMembershipChange> papers;
};

/// Added and removed collection keys of one paper, as the per-item step
/// recorded them.
struct ZoteroMembershipDelta {
    std::vector<std::string> added;
    std::vector<std::string> removed;
};

/// One linked paper of the run: its folder name, folder and link. The run
/// keeps them in a map by item key and updates them in place.
using ZoteroLinkedPaper = LinkedPaper;

/// The run's context, handed to its steps.
struct ZoteroSyncContext {
    ZoteroSyncArgs const& args;
    ZoteroSyncSummary& summary;
    std::filesystem::path root;
    /// "users/<trimmed user id>" for the Web API; the local library's id.
    std::string library_id;
    ZoteroWinner prefer = ZoteroWinner::Zotero;
    ZoteroSyncMode mode = ZoteroSyncMode::Pull;
    /// The remote side was not read whole or an item failed: the library
    /// version must not move on.
    bool incomplete = false;
    ZoteroPaperCollections paper_collections;
    ZoteroReportedCollections reported_collections;
    std::map<std::string, ZoteroMembershipDelta> membership_changes;

    /// The program's side. `web` is null for the local source.
    ZoteroWeb const* web = nullptr;
    /// Downloads of files only the Web API holds; absent for the local source.
    std::optional<ZoteroFileAccess> files;
    imports::ImportServices const* imports = nullptr;
    /// Null for a background pass, which has no task.
    tasks::Task* task = nullptr;
    /// How linked files the Web API names are found on this machine.
    ZoteroPathResolver resolve_linked;
    EnvLookup env = process_environment();
    /// Stamps the links written; the system clock when null.
    rt::Clock const* clock = nullptr;
    /// Where the run's progress messages go, and the batch id they carry.
    ZoteroProgressSink progress;
    std::uint64_t batch_id = 0;

    bool two_way() const { return mode == ZoteroSyncMode::TwoWay; }
    bool cancelled() const;
    /// Adds a failure to the summary.
    void fail(std::string key, std::optional<std::string> title, std::string reason,
        ZoteroFailureKind kind = ZoteroFailureKind::Other);
    /// Sends one progress message ("fetch", "items", "push" or "done") and
    /// sets the task's message and progress from it.
    void report(std::string_view phase, std::uint64_t completed, std::uint64_t total,
        std::optional<std::string> title = std::nullopt) const;
};

} // namespace quorval::zotero
