// Bringing a universe's index back in line with its paper folders after they
// changed behind its back (a sync, a merge, an edit by hand): folders newer
// than their rows or without rows are reindexed, rows whose folder is gone are
// deleted, missing arrival dates are filled from `attachments.json`, and the
// citation connections are rebuilt when they may be out of date. The work is
// a tracked task the user can follow and cancel.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "db/sqlite.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace quorval::events {
class EventSink;
}
namespace quorval::tasks {
class TaskRegistry;
}

namespace quorval::pipeline {

class IndexActivity;

inline constexpr std::string_view kReconcileTaskKind = "index.reconcile";
inline constexpr std::string_view kReprocessTaskKind = "pipeline.reprocess";

/// What the reconcile needs of one index row.
struct IndexedPaper {
    std::int64_t updated_at = 0; ///< 0 when the column is NULL.
    std::optional<std::string> arxiv_id;
    std::optional<std::string> doi;
    std::optional<std::string> title;

    friend bool operator==(IndexedPaper const&, IndexedPaper const&) = default;
};

using IndexedPapers = std::unordered_map<std::string, IndexedPaper>;

/// Every `papers` row by id. The first row that cannot be read fails it.
[[nodiscard]] db::IndexResult<IndexedPapers> load_indexed_papers(db::Connection& connection);
/// The ids of the rows whose `added_at` is NULL, in the database's order.
[[nodiscard]] db::IndexResult<std::vector<std::string>> list_undated_papers(db::Connection& connection);
/// Sets `added_at` of each (id, value) pair in one transaction: all or none.
/// An id without a row changes nothing.
[[nodiscard]] db::IndexResult<void> write_added_at_values(db::Connection& connection,
    std::span<std::pair<std::string, std::int64_t> const> values);

/// One paper folder as the walk found it; times in Unix milliseconds.
struct FolderStamp {
    std::int64_t newest_ms = 0;     ///< `metadata.yaml` and the sidecars that decide the row.
    std::int64_t references_ms = 0; ///< `references.json`; 0 when it is not there.
    bool has_attachments_file = false;

    friend bool operator==(FolderStamp const&, FolderStamp const&) = default;
};

/// What the walk of a universe's root found.
struct FolderScan {
    std::unordered_map<std::string, FolderStamp> stamps; ///< By folder name.
    /// Entries that may be paper folders but could not be examined now (no
    /// permission, an I/O error): their rows are neither rewritten nor deleted.
    std::unordered_set<std::string> unexamined;
};

/// Walks the direct entries of `root`: folders (links followed) whose name
/// does not start with "." and whose `metadata.yaml` can be examined. Fails
/// with the system's reason when the root cannot be listed completely.
[[nodiscard]] Result<FolderScan> scan_paper_folders(std::filesystem::path const& root);

/// The command's answer.
struct ReconcileReport {
    std::uint64_t scanned = 0;
    std::uint64_t reindexed = 0;
    std::uint64_t deleted = 0;
    std::uint64_t backfilled = 0;
    bool connections_rebuilt = false;

    friend bool operator==(ReconcileReport const&, ReconcileReport const&) = default;
};

/// {"scanned", "reindexed", "deleted", "backfilled", "connectionsRebuilt"}.
[[nodiscard]] Json to_json(ReconcileReport const& report);

struct ReconcileContext {
    tasks::TaskRegistry* tasks = nullptr; ///< Where the task is registered.
    std::shared_ptr<events::EventSink> sink; ///< Where the task is announced.
    /// Runs between reading a folder and writing its rows; for tests.
    std::function<void(std::string_view paper_id)> after_load;
    IndexActivity* activity = nullptr; ///< Where the run registers; must be set.
};

/// Whether `tasks` holds a running task of `kind` for the universe at `root`.
[[nodiscard]] bool task_running_on(std::filesystem::path const& root, tasks::TaskRegistry* tasks,
    std::string_view kind);

/// Whether a reprocess batch runs on the universe: one registered in
/// `activity`, or a running "pipeline.reprocess" task of `tasks` for that root.
[[nodiscard]] bool reprocess_running(IndexActivity& activity, std::filesystem::path const& root,
    tasks::TaskRegistry* tasks);

/// Reconciles the universe at `root_path`. Fails with the index's error text
/// when it cannot be opened or read, with a sentence when the root cannot be
/// listed completely or the index is being rebuilt from scratch, and with
/// the error of the second read of the rows; every other failure is logged
/// and left out of the counts.
[[nodiscard]] Result<ReconcileReport> reconcile_index_run(std::string const& root_path,
    ReconcileContext const& context);

} // namespace quorval::pipeline
