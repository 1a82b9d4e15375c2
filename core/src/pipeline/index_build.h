// Building a universe's index from its paper folders, the source of truth:
// every paper folder directly under the root is read into its index record
// and written in a nested transaction of its own, a few hundred papers to a
// commit, then the citation connections of the whole universe are rebuilt
// once. Optionally the index is emptied first.
#pragma once

#include "base/error.h"
#include "base/json.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quorval::events {
class EventSink;
}
namespace quorval::tasks {
class TaskRegistry;
}

namespace quorval::pipeline {

class IndexActivity;

/// The name of the event that reports a build's progress.
inline constexpr std::string_view kMigrationProgressEvent = "migration:progress";

/// A build's counts, as every progress event and the command's answer carry
/// them. `scanned` is always `imported` + `errors`.
struct SidecarMigrationProgress {
    std::string root_path;
    std::uint64_t scanned = 0;
    std::uint64_t imported = 0;
    std::uint64_t errors = 0;
    std::uint64_t edges = 0;             ///< Connection rows of the final rebuild; 0 before it.
    std::uint64_t externals_tracked = 0; ///< Outside works of the final rebuild; 0 before it.
    bool done = false;

    friend bool operator==(SidecarMigrationProgress const&, SidecarMigrationProgress const&) = default;
};

/// {"rootPath", "scanned", "imported", "errors", "edges", "externalsTracked", "done"}.
[[nodiscard]] Json to_json(SidecarMigrationProgress const& progress);

/// The paper folders of a build: the direct entries of `root` that are
/// folders (not symbolic links), whose name does not start with "." and that
/// hold an entry named `metadata.yaml` (links followed), in listing order.
/// An entry that cannot be examined is left out. Fails with the system's
/// reason when the root cannot be listed, or stops listing part-way.
[[nodiscard]] Result<std::vector<std::filesystem::path>> list_build_paper_folders(std::filesystem::path const& root);

/// Empties the universe's index and gives it the full schema again, as a
/// new file would have it. The open connection is reset in place, so every
/// holder of it keeps a working handle; an index file that cannot even be
/// opened (damaged) is deleted, with its "-wal" and "-shm" files, and made
/// anew. Fails with the index's error text.
[[nodiscard]] Result<void> reset_index(std::filesystem::path const& root);

enum class ResetFirst : bool { No, Yes };

/// Builds the index of the universe at `root_path` (used as given): reads
/// and writes every paper folder in listing order, announcing
/// "migration:progress" through `sink` after every 10th folder, rebuilds the
/// connections and announces the final counts. Failures: the refusal below,
/// the index's open error, "Could not list the universe folder ...", or the
/// rebuild's error (papers stay written). A folder that cannot be read or
/// written counts in `errors` and is logged. Up to 256 papers share a
/// commit, each written or failing alone; a progress event can count a
/// paper as imported before its batch commits, and should the commit fail,
/// the final counts move that batch's papers to `errors`. An interrupted
/// build leaves the papers of the batches committed before it.
///
/// With `reset` the build starts from an empty index: it writes a new index
/// file beside the old one and copies it over the old one, in one
/// transaction, only once it is complete. A failure of the index file itself
/// (a full disk, a read-only or unwritable folder), in any batch, the
/// connections or the copy, ends the build with that error and leaves the old
/// index exactly as it was; the old index stays readable throughout. Such a
/// build is refused while a reconcile or a reprocess batch of the universe
/// runs (registered with the index activity table or as a running task of
/// `tasks`), and registers in `activity`, which must then be set, until the
/// copy is done.
[[nodiscard]] Result<SidecarMigrationProgress> migrate_sidecars_to_index(std::string const& root_path, ResetFirst reset,
    events::EventSink& sink, tasks::TaskRegistry* tasks = nullptr, IndexActivity* activity = nullptr);

} // namespace quorval::pipeline
