/*
 * Brings a universe's index in line with its paper folders on disk. A walk of the root gives each
 * paper folder the times of its newest files, and comparing these with the rows' `updated_at`
 * yields one list of papers to write and one of rows to delete. Both lists are worked off in
 * batches that share a transaction, with a slower paper-by-paper second attempt when a batch's
 * search rows fail. Results are counted only after their commit. The citation connections are
 * rebuilt last, from disk, and only if something they depend on changed; if that cannot be done
 * now, they are marked stale.
 */
#include "pipeline/reconcile.h"

#include "base/check.h"
#include "base/json_record.h"
#include "base/folder_listing.h"
#include "base/log.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "db/connections.h"
#include "db/index_db.h"
#include "db/paper_delete.h"
#include "db/paper_rows.h"
#include "db/papers.h"
#include "pipeline/connection_rebuild.h"
#include "pipeline/index_activity.h"
#include "pipeline/reindex.h"
#include "records/attachments.h"
#include "tasks/task_registry.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorval {

// This specialization has to be declared before `to_json` below, whose `encode` call would
// otherwise instantiate the primary template.
template <>
struct json::Record<pipeline::ReconcileReport> {
    using R = pipeline::ReconcileReport;
    static constexpr auto description = json::describe<R>("ReconcileReport", json::ArrayForm::Refused,
        json::field("scanned", &R::scanned), json::field("reindexed", &R::reindexed),
        json::field("deleted", &R::deleted), json::field("backfilled", &R::backfilled),
        json::field("connectionsRebuilt", &R::connections_rebuilt));
};

namespace pipeline {

static constexpr std::string_view kReconcileLogTarget = "orvantis_lib::commands::migrate_index";
static constexpr std::string_view kRebuildingMessage = "Rebuilding citation connections";
// Bounds how much one failed commit can undo. With 600 papers to write there are three
// transactions, of 256, 256 and 88.
static constexpr std::size_t kReconcilePapersPerCommit = 256;

Json to_json(ReconcileReport const& report)
{
    return json::encode(report);
}

// ---- Index closures -----------------------------------------------------

static IndexedPapers indexed_papers_of(std::vector<db::PaperIdentityRow>&& rows)
{
    IndexedPapers papers;
    // The rows are taken apart by moving their strings; should an id occur twice, the later row
    // wins.
    for (auto& row : rows) {
        papers.insert_or_assign(std::move(row.id),
            IndexedPaper { row.updated_at, std::move(row.arxiv_id), std::move(row.doi), std::move(row.title) });
    }
    return papers;
}

db::IndexResult<IndexedPapers> load_indexed_papers(db::Connection& connection)
{
    return indexed_papers_of(QV_TRY(db::read_paper_identities(connection)));
}

// The identity columns of the rows of `ids` that exist, by id.
static db::IndexResult<IndexedPapers> load_paper_identities(db::Connection& connection,
    std::vector<std::string> const& ids)
{
    return indexed_papers_of(QV_TRY(db::read_paper_identities(connection, ids)));
}

db::IndexResult<std::vector<std::string>> list_undated_papers(db::Connection& connection)
{
    return db::read_undated_paper_ids(connection);
}

db::IndexResult<void> write_added_at_values(db::Connection& connection,
    std::span<std::pair<std::string, std::int64_t> const> values)
{
    return db::set_added_at_values(connection, values);
}

// ---- The walk -----------------------------------------------------------

static std::string lossy_name(std::string_view bytes)
{
    if (is_valid_utf8(bytes))
        return std::string(bytes);
    std::string out;
    // `next_code_point` advances `i` itself, which is why the loop has no step of its own.
    for (std::size_t i = 0; i < bytes.size();)
        append_utf8(out, next_code_point(bytes, i));
    return out;
}

static std::int64_t modified_ms(struct stat const& info)
{
    // Seconds and nanoseconds are cut down to whole milliseconds: 12 s and 345,678,901 ns give
    // 12,345. Times before 1970 are raised to 0 below.
    auto const ms = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1'000'000;
    return std::max<std::int64_t>(ms, 0);
}

// A failure that says nothing about whether the entry is there: the entry
// may still be a paper folder, so its rows must stay.
static bool is_absence(int error_number)
{
    return error_number == ENOENT || error_number == ENOTDIR;
}

// Sorts the root's entries into `stamps` (paper folders, with their file times) and `unexamined`
// (entries whose state could not be found out). An entry in neither set counts as gone, and the
// run deletes its rows.
Result<FolderScan> scan_paper_folders(std::filesystem::path const& root)
{
    // Everything below is opened relative to this descriptor, so the walk stays in the same
    // directory even if the root is renamed meanwhile.
    files::UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd.valid())
        return std::unexpected(errno_message(errno));
    auto entries = files::list_folder_entries(root_fd.get());
    if (!entries.has_value())
        return std::unexpected(errno_message(entries.error()));
    // A change to one of these makes the row out of date. references.json is stamped apart,
    // because a change there also calls for a rebuild of the connections.
    static constexpr char const* kWatched[] = { "tags.yaml", "links.json", "attachments.json", "openalex.json",
        "fulltext.txt" };
    FolderScan scan;
    for (auto const& entry : *entries) {
        std::string_view const raw = entry.name;
        if (raw.starts_with('.'))
            continue;
        // The converted name is for the index and the log. The system calls keep using the raw
        // bytes, since a converted name might not open the folder.
        auto name = lossy_name(raw);
        struct stat info = {};
        // Flag 0 follows symbolic links, so a link to a directory is treated as a directory.
        if (::fstatat(root_fd.get(), entry.name.c_str(), &info, 0) != 0) {
            // errno is copied at once, because the logging calls that follow may overwrite it.
            int const failure = errno;
            if (!is_absence(failure)) {
                log::warn(kReconcileLogTarget, "reconcile could not examine a folder; its rows are kept",
                    { { "folder", name }, { "error", errno_message(failure) } });
                scan.unexamined.insert(std::move(name));
            }
            continue;
        }
        if (!S_ISDIR(info.st_mode))
            continue;
        int const folder_fd = ::openat(root_fd.get(), entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // The entry can vanish or lose its permissions between the check above and this open, so
        // the same distinction is made again.
        if (folder_fd < 0) {
            int const failure = errno;
            if (!is_absence(failure)) {
                log::warn(kReconcileLogTarget, "reconcile could not examine a folder; its rows are kept",
                    { { "folder", name }, { "error", errno_message(failure) } });
                scan.unexamined.insert(std::move(name));
            }
            continue;
        }
        files::UniqueFd folder(folder_fd);
        // metadata.yaml is what makes a folder a paper; a directory without one gets no stamp.
        if (::fstatat(folder.get(), "metadata.yaml", &info, 0) != 0) {
            int const failure = errno;
            // Through a link to nothing the file reads as absent, yet an
            // entry is there (a synced link whose target has not arrived):
            // only a metadata.yaml that is not there at all drops the rows.
            bool const link_there = is_absence(failure)
                && ::fstatat(folder.get(), "metadata.yaml", &info, AT_SYMLINK_NOFOLLOW) == 0;
            if (link_there || !is_absence(failure)) {
                log::warn(kReconcileLogTarget, "reconcile could not examine a folder's metadata.yaml; its rows are kept",
                    { { "folder", name }, { "error", errno_message(failure) } });
                scan.unexamined.insert(std::move(name));
            }
            continue;
        }
        FolderStamp stamp;
        // `info` still holds the result for metadata.yaml here; the loop below reuses the buffer
        // for the sidecars.
        stamp.newest_ms = modified_ms(info);
        for (char const* sidecar : kWatched) {
            // A sidecar that is missing or cannot be read adds nothing to the stamp and does not
            // disqualify the folder.
            if (::fstatat(folder.get(), sidecar, &info, 0) != 0)
                continue;
            stamp.newest_ms = std::max(stamp.newest_ms, modified_ms(info));
            if (std::string_view(sidecar) == "attachments.json")
                stamp.has_attachments_file = true;
        }
        if (::fstatat(folder.get(), "references.json", &info, 0) == 0)
            stamp.references_ms = modified_ms(info);
        scan.stamps.insert_or_assign(std::move(name), stamp);
    }
    return scan;
}

// ---- The run ------------------------------------------------------------

bool task_running_on(std::filesystem::path const& root, tasks::TaskRegistry* tasks, std::string_view kind)
{
    if (tasks == nullptr)
        return false;
    // Kind, status and root must all match; a task without a root path matches no universe.
    for (auto const& task : tasks->list_tasks()) {
        if (task.kind == kind && task.status == tasks::TaskStatus::Running && task.root_path
            && same_universe_root(*task.root_path, root))
            return true;
    }
    return false;
}

bool reprocess_running(IndexActivity& activity, std::filesystem::path const& root, tasks::TaskRegistry* tasks)
{
    // Either sign is enough: a batch registered with the index activity, or a running reprocess
    // task in the registry.
    return reprocess_batch_active(activity, root) || task_running_on(root, tasks, kReprocessTaskKind);
}

// The stamp a reindexed row gets, taken before its sidecars are read. File
// times come from the kernel's coarse clock, which can stand a little behind
// the precise one, so the stamp is read from that same clock and set one
// millisecond back: a file written after this point always reads newer than
// the row, and the next reconcile picks the change up.
static std::int64_t stamp_before_read_ms()
{
    timespec now = {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    // At 12.345 s the stamp is 12,344. A file written later in that same millisecond has the time
    // 12,345, which the strict `<` in the next run's comparison still finds newer.
    auto const ms = static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000 - 1;
    return std::max<std::int64_t>(ms, 0);
}

struct ReindexItem {
    std::string id;
    // True for a paper new to the index and for one whose references.json is newer than its row;
    // writing such a paper makes a rebuild of the connections due.
    bool references_changed = false;
};

// Fills in `added_at` for rows that lack it and returns how many values were written. Its errors
// are only logged and give 0, so they do not stop the reconcile.
static std::uint64_t backfill_added_at(db::IndexDb& index, std::filesystem::path const& root, FolderScan const& scan,
    std::unordered_set<std::string> const& to_reindex)
{
    auto undated = index.call([](db::Connection& connection) { return list_undated_papers(connection); });
    if (!undated.has_value()) {
        log::warn(kReconcileLogTarget, "reconcile could not list undated papers", { { "error", undated.error().text() } });
        return 0;
    }
    std::vector<std::pair<std::string, std::int64_t>> values;
    for (auto const& id : *undated) {
        // Papers due for reindexing are left to that pass.
        if (to_reindex.contains(id))
            continue;
        auto stamp = scan.stamps.find(id);
        if (stamp == scan.stamps.end() || !stamp->second.has_attachments_file)
            continue;
        auto file = records::read_attachments_file_blocking(root / id);
        // A file that cannot be read is given the value 0, while a read that succeeds but yields
        // nothing leaves the paper undated.
        if (!file.has_value()) {
            values.emplace_back(id, 0);
            continue;
        }
        if (!file->has_value())
            continue;
        values.emplace_back(id, records::earliest_attachment_added_at((*file)->items));
    }
    if (values.empty())
        return 0;
    auto written = index.call([&values](db::Connection& connection) { return write_added_at_values(connection, values); });
    if (!written.has_value()) {
        log::warn(kReconcileLogTarget, "reconcile could not backfill added_at", { { "error", written.error().text() } });
        return 0;
    }
    return values.size();
}

static bool identity_differs(IndexedPaper const& before, IndexedPaper const& after)
{
    // `updated_at` is left out on purpose: reindexing rewrites it, so comparing it would make
    // rewritten papers look changed.
    return before.arxiv_id != after.arxiv_id || before.doi != after.doi || before.title != after.title;
}

Result<ReconcileReport> reconcile_index_run(std::string const& root_path, ReconcileContext const& context)
{
    QV_CHECK(context.tasks != nullptr, "a reconcile registers its task");
    QV_CHECK(context.activity != nullptr, "a reconcile registers with the index activity");
    std::filesystem::path const root(root_path);
    // Bound to a local so that the registration lasts until the function returns; if it is
    // refused, the run ends before disk or index is read.
    auto running = QV_TRY(begin_index_work(*context.activity, root, IndexWork::Reconcile));

    // A failed listing has to end the run. Going on with an empty scan would put every indexed
    // paper on the delete list.
    auto scan = scan_paper_folders(root);
    if (!scan.has_value()) {
        return std::unexpected("Could not list the universe folder \"" + root_path + "\": " + scan.error()
            + ". The index was not changed.");
    }
    ReconcileReport report;
    report.scanned = scan->stamps.size();

    auto opened = db::open_index_db(root);
    if (!opened.has_value())
        return std::unexpected(opened.error().text());
    auto& index = **opened;
    // This snapshot serves three times: to find outdated rows, to find rows without a folder, and
    // later to tell whether a rewritten paper's identity changed.
    auto before = index.call([](db::Connection& connection) { return load_indexed_papers(connection); });
    if (!before.has_value())
        return std::unexpected(before.error().text());
    // If the freshness cannot be read, it counts as fresh, so that error alone does not cause a
    // rebuild.
    bool const fresh = db::connections_are_fresh(index).value_or(true);

    std::vector<ReindexItem> to_reindex;
    std::unordered_set<std::string> reindex_ids;
    for (auto const& [id, stamp] : scan->stamps) {
        auto row = before->find(id);
        if (row == before->end()) {
            // With `updated_at` 1000, newest 900 and references 1200, the paper is rewritten and
            // its references count as changed. With newest 1200 and references 900 it is rewritten
            // only. Equal times mean up to date.
            to_reindex.push_back({ id, true });
        } else if (row->second.updated_at < stamp.newest_ms || row->second.updated_at < stamp.references_ms) {
            to_reindex.push_back({ id, row->second.updated_at < stamp.references_ms });
        } else {
            continue;
        }
        reindex_ids.insert(id);
    }
    std::vector<std::string> to_delete;
    for (auto const& [id, row] : *before) {
        // Folders that could not be examined are spared here, which is what keeps their rows after
        // a passing I/O or permission error.
        if (!scan->stamps.contains(id) && !scan->unexamined.contains(id))
            to_delete.push_back(id);
    }

    // Done before the early return below, so dates are filled in even when nothing else needs
    // work. It is not part of the task's progress.
    report.backfilled = backfill_added_at(index, root, *scan, reindex_ids);

    bool const batch_running = reprocess_running(*context.activity, root, context.tasks);
    // Stale connections alone do not start a task while a reprocess batch is running; the rebuild
    // is then left for later.
    if (to_reindex.empty() && to_delete.empty() && (fresh || batch_running))
        return report;

    auto const work_items = to_reindex.size() + to_delete.size();
    std::string const label = work_items == 0
        ? std::string(kRebuildingMessage)
        : "Reconciling index (" + std::to_string(work_items) + " paper" + (work_items == 1 ? "" : "s") + ")";
    auto task = context.tasks->start_task(
        tasks::TaskSpec { std::string(kReconcileTaskKind), label, root_path, nullptr, true }, context.sink);

    // The writes share a commit per batch of papers, each paper in a nested
    // transaction of its own, so one that fails fails alone; an interrupted
    // run leaves the batches committed before it. Progress is reported per
    // paper as it is written. A commit that fails takes its batch back out
    // of the counts.
    bool needs_rebuild = !fresh;
    // Counts papers taken up, whether or not they were written, and runs on through the deletions,
    // so it is measured against `work_items`.
    std::uint64_t finished = 0;
    std::vector<std::string> reindexed_known;
    bool cancelled = false;
    std::size_t reindex_reached = 0; // Folders taken up, written or not.
    // The loop step also runs after `continue` and after a cancelled batch, but not after `break`,
    // so `reindex_reached` covers just the batches that took up papers.
    for (std::size_t next = 0; next < to_reindex.size() && !cancelled; reindex_reached = next) {
        std::size_t const first = next;
        // Keeps the record and the stamp taken before it was read, so a second attempt needs no
        // new disk read. `item` points into `to_reindex`, which must therefore not change from
        // here on.
        struct Loaded {
            ReindexItem const* item;
            std::int64_t stamp;
            db::PaperIndexRecord record;
        };
        std::vector<Loaded> loaded; // Written but for their search rows.
        // Papers also read back after writing; the counting after the commit goes by this list,
        // not by `loaded`.
        std::vector<std::pair<ReindexItem const*, StagedReindex>> staged;
        auto read_back = [&](db::Connection& connection, Loaded const& paper) {
            auto back = read_back_reindex(connection, paper.item->id, paper.record);
            if (back.has_value())
                staged.emplace_back(paper.item, std::move(*back));
            else
                log::warn(kReconcileLogTarget, "reconcile reindex failed",
                    { { "folder", paper.item->id }, { "error", back.error() } });
        };
        // Tells a failed search write, which is worth a second attempt, from other failures, which
        // are not tried again.
        bool search_failed = false;
        auto committed = index.call([&](db::Connection& connection) {
            return db::with_transaction(connection, [&]() -> db::IndexResult<void> {
                std::vector<db::PendingSearchRow> search;
                for (std::size_t taken = 0; taken < kReconcilePapersPerCommit && next < to_reindex.size(); ++taken) {
                    // Cancelling only stops taking up more papers; those already written in this
                    // batch still get their search rows and are committed.
                    if (task.is_cancelled()) {
                        cancelled = true;
                        break;
                    }
                    if (!connection.in_transaction())
                        break; // SQLite rolled the batch back; the commit reports it.
                    // `next` moves on before the paper is loaded, so a paper that fails to load or
                    // write is logged once and not taken up again in this run.
                    auto const& item = to_reindex[next++];
                    auto const stamp = stamp_before_read_ms();
                    auto record = load_reindex_record(root, item.id);
                    // Called between reading the sidecars and writing the row, the window in which
                    // a change on disk must be caught by the earlier stamp.
                    if (record.has_value() && context.after_load)
                        context.after_load(item.id);
                    if (!record.has_value()) {
                        log::warn(kReconcileLogTarget, "reconcile reindex failed",
                            { { "folder", item.id }, { "error", record.error() } });
                    } else if (auto row = db::upsert_paper_rows_but_search(connection, *record, stamp); !row.has_value()) {
                        log::warn(kReconcileLogTarget, "reconcile reindex failed",
                            { { "folder", item.id }, { "error", row.error().text() } });
                    } else {
                        search.push_back(std::move(*row));
                        loaded.push_back(Loaded { &item, stamp, std::move(*record) });
                    }
                    task.set_progress(++finished, work_items);
                }
                // A failure here rolls the whole batch back.
                if (auto written = db::write_search_rows(connection, search, db::OwnSavepoint::No);
                    !written.has_value()) {
                    search_failed = true;
                    return written;
                }
                // Waits until the search rows are written, so that what is read back is the
                // complete paper.
                for (auto const& paper : loaded)
                    read_back(connection, paper);
                return {};
            });
        });
        if (!committed.has_value() && search_failed) {
            // The search rows could not be written together and took the batch
            // with them: it is written again paper by paper, each with its
            // search row in its own nested transaction, so a paper whose search
            // row fails fails alone.
            committed = index.call([&](db::Connection& connection) {
                return db::with_transaction(connection, [&]() -> db::IndexResult<void> {
                    // `staged` is still empty at this point, because the first attempt returned
                    // before reading anything back. No paper can therefore be counted twice.
                    for (auto const& paper : loaded) {
                        if (!connection.in_transaction())
                            break;
                        // Reuses the original stamp: the record is as old as the first read, and a
                        // newer stamp could hide a file changed since.
                        if (auto written = db::upsert_paper_rows(connection, paper.record, paper.stamp); written) {
                            read_back(connection, paper);
                        } else {
                            log::warn(kReconcileLogTarget, "reconcile reindex failed",
                                { { "folder", paper.item->id }, { "error", written.error().text() } });
                        }
                    }
                    return {};
                });
            });
        }
        if (!committed.has_value()) {
            for (auto const& [item, paper] : staged) {
                log::warn(kReconcileLogTarget, "reconcile reindex failed",
                    { { "folder", item->id }, { "error", committed.error().text() } });
            }
            // If `next` did not move, the transaction never took up a paper, and another round
            // would fail at the same place without end. Otherwise the run goes on with the
            // following batch.
            if (next == first) {
                log::warn(kReconcileLogTarget, "reconcile could not begin writing",
                    { { "error", committed.error().text() } });
                break;
            }
            continue;
        }
        // Counters change only here, after the commit, so a batch that was rolled back leaves no
        // trace in the report.
        for (auto const& [item, paper] : staged) {
            log_reindex_committed(paper);
            ++report.reindexed;
            needs_rebuild = needs_rebuild || item->references_changed;
            // Papers new to the index need no identity comparison: their `references_changed` is
            // true and has already asked for the rebuild.
            if (before->contains(item->id))
                reindexed_known.push_back(item->id);
        }
    }
    // Deletions share commits in the same way; their search rows go together
    // after the batch's papers, as the writes' do.
    std::size_t delete_reached = 0;
    for (std::size_t next = 0; next < to_delete.size() && !cancelled; delete_reached = next) {
        std::size_t const first = next;
        std::vector<std::string> deleted; // This batch's papers, gone but for their search rows.
        bool search_failed = false;
        auto committed = index.call([&](db::Connection& connection) {
            return db::with_transaction(connection, [&]() -> db::IndexResult<void> {
                for (std::size_t taken = 0; taken < kReconcilePapersPerCommit && next < to_delete.size(); ++taken) {
                    if (task.is_cancelled()) {
                        cancelled = true;
                        break;
                    }
                    if (!connection.in_transaction())
                        break;
                    auto const& id = to_delete[next++];
                    if (auto gone = db::delete_paper_rows_but_search(connection, id); gone.has_value()) {
                        // Only papers whose rows really went are listed, so one that failed to
                        // delete keeps its search row.
                        deleted.push_back(id);
                    } else {
                        log::warn(kReconcileLogTarget, "reconcile delete failed",
                            { { "id", id }, { "error", gone.error().text() } });
                    }
                    task.set_progress(++finished, work_items);
                }
                auto searched = db::delete_search_rows(connection, deleted);
                // The result is noted before it is returned, because outside the transaction its
                // error looks like any other.
                search_failed = !searched.has_value();
                return searched;
            });
        });
        if (!committed.has_value() && search_failed) {
            // The search rows could not be deleted together and took the batch
            // with them: it is deleted again paper by paper, each with its
            // search row, so a paper whose search row fails fails alone.
            std::vector<std::string> again;
            committed = index.call([&](db::Connection& connection) {
                return db::with_transaction(connection, [&]() -> db::IndexResult<void> {
                    for (auto& id : deleted) {
                        if (!connection.in_transaction())
                            break;
                        if (auto gone = db::delete_paper_rows(connection, id); gone.has_value()) {
                            // Collected anew, since a paper may fail on its own this time; the
                            // result then replaces `deleted`, whose strings have been moved from.
                            again.push_back(std::move(id));
                        } else {
                            log::warn(kReconcileLogTarget, "reconcile delete failed",
                                { { "id", id }, { "error", gone.error().text() } });
                        }
                    }
                    return {};
                });
            });
            deleted = std::move(again);
        }
        if (!committed.has_value()) {
            log::warn(kReconcileLogTarget, "reconcile delete failed",
                { { "papers", static_cast<std::uint64_t>(deleted.size()) }, { "error", committed.error().text() } });
            // As with the writes, a batch that took up nothing would repeat itself, so the loop
            // ends.
            if (next == first)
                break;
            continue;
        }
        report.deleted += deleted.size();
    }

    // Only the rewritten rows are read back: whether a paper's identity
    // changed is a question about those rows alone.
    if (!needs_rebuild && !reindexed_known.empty()) {
        // Skipped when a rebuild is already due, as the answer could not change anything.
        auto after = index.call([&reindexed_known](db::Connection& connection) {
            return load_paper_identities(connection, reindexed_known);
        });
        if (!after.has_value())
            return std::unexpected(after.error().text()); // The guard ends the task.
        for (auto const& id : reindexed_known) {
            auto now = after->find(id);
            // One difference settles the question. `before->at` cannot throw here, because ids
            // enter `reindexed_known` only after being found in `before`.
            if (now == after->end() || identity_differs(before->at(id), now->second)) {
                needs_rebuild = true;
                break;
            }
        }
    }

    if (needs_rebuild) {
        // Asked again instead of reusing `batch_running`, since a batch may have started during
        // the writes. The stale mark records that the rebuild is still owed.
        if (task.is_cancelled() || reprocess_running(*context.activity, root, context.tasks)) {
            if (auto marked = db::mark_connections_stale(root); !marked.has_value()) {
                log::warn(kReconcileLogTarget, "reconcile could not mark connections stale",
                    { { "error", marked.error().text() } });
            }
        } else {
            task.set_message(kRebuildingMessage);
            auto rebuilt = rebuild_connections_from_disk(root);
            // A failed rebuild is logged and leaves the connections marked stale, but does not
            // make the task fail.
            if (rebuilt.has_value()) {
                report.connections_rebuilt = true;
                log::info(kReconcileLogTarget, "reconcile_index rebuilt connections",
                    { { "edges", rebuilt->rows }, { "externals", rebuilt->externals_tracked } });
            } else {
                log::warn(kReconcileLogTarget, "reconcile connections rebuild failed", { { "error", rebuilt.error().text() } });
                (void)db::mark_connections_stale(root);
            }
        }
    }
    // A folder that was not written (a full disk, a read-only index) is not
    // reconciled: a cancelled run leaves the folders it never reached alone,
    // any other run counts every folder it did not write.
    std::uint64_t const failed = ((cancelled ? reindex_reached : to_reindex.size()) - report.reindexed)
        + ((cancelled ? delete_reached : to_delete.size()) - report.deleted);
    // Take 10 papers to write and 4 to delete. Cancelled after reaching 6 and writing 5, with no
    // deletion reached, `failed` is (6 - 5) + (0 - 0) = 1. Not cancelled, with 5 written and 4
    // deleted, it is (10 - 5) + (4 - 4) = 5.
    if (report.reindexed > 0 || report.deleted > 0 || failed > 0) {
        log::info(kReconcileLogTarget, "reconcile_index",
            { { "scanned", report.scanned }, { "reindexed", report.reindexed }, { "deleted", report.deleted },
                { "failed", failed } });
    }
    if (failed > 0 && !cancelled) {
        // `finished` can be below `work_items` here, when a loop broke off before taking up its
        // remaining papers.
        task.set_progress(finished, work_items);
        auto const sentence = std::to_string(failed) + " of " + std::to_string(work_items) + " paper"
            + (work_items == 1 ? "" : "s") + " of \"" + root_path
            + "\" could not be brought up to date in the index; the log says why. The next reconcile tries again.";
        task.set_message(sentence);
        tasks::fail_task(std::move(task), sentence);
        // Returned as a value and not as an error: what was committed stands and is in the report,
        // while the task carries the failure.
        return report;
    }
    // A cancelled run ends here too, even if some of the papers it reached were not written.
    tasks::complete_task(std::move(task));
    return report;
}

} // namespace pipeline
} // namespace quorval
