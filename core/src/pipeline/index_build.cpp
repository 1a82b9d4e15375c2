#include "pipeline/index_build.h"

#include "base/check.h"
#include "base/json_record.h"
#include "base/folder_listing.h"
#include "base/log.h"
#include "base/clock.h"
#include "base/unique_fd.h"
#include "db/index_db.h"
#include "db/papers.h"
#include "db/schema.h"
#include "events/event_sink.h"
#include "pipeline/connection_rebuild.h"
#include "pipeline/index_activity.h"
#include "pipeline/index_record.h"
#include "pipeline/reconcile.h"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorval {

template <>
struct json::Record<pipeline::SidecarMigrationProgress> {
    using P = pipeline::SidecarMigrationProgress;
    static constexpr auto description = json::describe<P>("SidecarMigrationProgress", json::ArrayForm::Refused,
        json::field("rootPath", &P::root_path), json::field("scanned", &P::scanned),
        json::field("imported", &P::imported), json::field("errors", &P::errors), json::field("edges", &P::edges),
        json::field("externalsTracked", &P::externals_tracked), json::field("done", &P::done));
};

namespace pipeline {

static constexpr std::string_view kIndexBuildLogTarget = "orvantis_lib::commands::migrate_index";
static constexpr std::uint64_t kProgressEvery = 10;
static constexpr std::size_t kPapersPerCommit = 256;
// A clean rebuild writes a file no one reads before it is complete, so a
// kill loses only that file whatever the batch; its batches are as large as
// the memory of their pending search rows allows (tens of MiB of full text).
static constexpr std::size_t kPapersPerSideCommit = 2048;

Json to_json(SidecarMigrationProgress const& progress)
{
    return json::encode(progress);
}

Result<std::vector<std::filesystem::path>> list_build_paper_folders(std::filesystem::path const& root)
{
    files::UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd.valid())
        return std::unexpected(errno_message(errno));
    auto entries = files::list_folder_entries(root_fd.get());
    if (!entries.has_value())
        return std::unexpected(errno_message(entries.error()));
    std::vector<std::filesystem::path> folders;
    for (auto const& entry : *entries) {
        if (entry.name.starts_with('.') || !files::entry_is_folder(root_fd.get(), entry))
            continue;
        struct stat info = {};
        if (::fstatat(root_fd.get(), (entry.name + "/metadata.yaml").c_str(), &info, 0) != 0)
            continue;
        folders.push_back(root / entry.name);
    }
    return folders;
}

Result<void> reset_index(std::filesystem::path const& root)
{
    auto index = db::open_index_db(root);
    if (index.has_value()) {
        auto const journal = (*index)->journal_mode();
        auto reset = (*index)->call(
            [journal](db::Connection& connection) { return db::reset_index_connection(connection, journal); });
        if (!reset.has_value())
            return std::unexpected(reset.error().text());
        return {};
    }
    // Only a file SQLite refuses is deleted: a missing root or a folder that
    // cannot be made is not the index's fault, and a failed open cached no
    // connection, so no handle points at the file.
    if (index.error().kind != db::IndexError::Kind::Sqlite)
        return std::unexpected(index.error().text());
    auto const file = db::index_db_path(root);
    std::error_code ignored;
    if (std::filesystem::exists(file, ignored)) {
        std::filesystem::remove(file, ignored);
        std::filesystem::remove(file.string() + "-wal", ignored);
        std::filesystem::remove(file.string() + "-shm", ignored);
    }
    auto reopened = db::open_index_db(root);
    if (!reopened.has_value())
        return std::unexpected(reopened.error().text());
    return {};
}

// Failures of the index file itself rather than of one paper's rows: a
// clean rebuild that meets one stops and leaves the old index in place.
static bool is_storage_failure(db::IndexError const& error)
{
    if (error.kind != db::IndexError::Kind::Sqlite)
        return error.kind != db::IndexError::Kind::Other;
    switch (error.code & 0xff) {
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        return true;
    default:
        return false;
    }
}

static void remove_index_files(std::filesystem::path const& file)
{
    std::error_code ignored;
    for (char const* suffix : { "", "-journal", "-wal", "-shm" })
        std::filesystem::remove(file.string() + suffix, ignored);
}

namespace {

// Reads the folders' records in order on a thread of its own, a few ahead of
// the writer, so reading and parsing the sidecars overlaps the index writes.
// The writer still takes the records in listing order: the outcome is that
// of reading each folder just before writing it.
class RecordReadAhead {
public:
    explicit RecordReadAhead(std::vector<std::filesystem::path> const& folders)
        : m_thread([this, &folders] { read_all(folders); })
    {
    }
    RecordReadAhead(RecordReadAhead const&) = delete;
    RecordReadAhead& operator=(RecordReadAhead const&) = delete;
    ~RecordReadAhead()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopped = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }

    /// The next folder's record; call it once per folder.
    Result<db::PaperIndexRecord> next()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return !m_ready.empty(); });
        auto record = std::move(m_ready.front());
        m_ready.pop_front();
        lock.unlock();
        m_changed.notify_all();
        return record;
    }

private:
    static constexpr std::size_t kAhead = 16;

    void read_all(std::vector<std::filesystem::path> const& folders)
    {
        for (auto const& folder : folders) {
            auto record = load_paper_record_blocking(folder);
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [this] { return m_stopped || m_ready.size() < kAhead; });
            if (m_stopped)
                return;
            m_ready.push_back(std::move(record));
            lock.unlock();
            m_changed.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Result<db::PaperIndexRecord>> m_ready;
    bool m_stopped = false;
    std::thread m_thread; // Last: it starts once the members above exist.
};

} // namespace

Result<SidecarMigrationProgress> migrate_sidecars_to_index(std::string const& root_path, ResetFirst reset,
    events::EventSink& sink, tasks::TaskRegistry* tasks, IndexActivity* activity)
{
    std::filesystem::path const root(root_path);
    std::optional<IndexWorkGuard> resetting;
    if (reset == ResetFirst::Yes) {
        QV_CHECK(activity != nullptr, "a reset registers with the index activity");
        resetting.emplace(QV_TRY(begin_index_work(*activity, root, IndexWork::Reset)));
        // Work that only shows as a task (started by code that does not
        // register with the activity table) counts as well.
        if (task_running_on(root, tasks, kReconcileTaskKind) || task_running_on(root, tasks, kReprocessTaskKind)) {
            return std::unexpected("The index of \"" + root_path + "\" cannot be rebuilt from scratch while a "
                "reconcile or a reprocess of it is running. Try again when that has finished.");
        }
    }

    auto opened = db::open_index_db(root);
    bool const damaged = !opened.has_value() && reset == ResetFirst::Yes
        && opened.error().kind == db::IndexError::Kind::Sqlite;
    if (!opened.has_value() && !damaged)
        return std::unexpected(opened.error().text());

    // The folders are listed before anything is reset: a root that cannot be
    // listed would otherwise leave an emptied index behind a build that found
    // "no papers".
    auto folders = list_build_paper_folders(root);
    if (!folders.has_value()) {
        return std::unexpected("Could not list the universe folder \"" + root_path + "\": " + folders.error()
            + ". The index was left as it was.");
    }
    // A clean rebuild writes a new index file beside the old one and copies
    // it in only once it is complete: until then, and whenever it fails (a
    // full disk, a read-only folder), the old index is the one every command
    // reads.
    std::filesystem::path side_file;
    db::IndexResult<std::shared_ptr<db::IndexDb>> index = std::unexpected(db::IndexError::connection_closed());
    if (reset == ResetFirst::Yes) {
        side_file = db::index_db_path(root);
        side_file += ".rebuild";
        remove_index_files(side_file);
        index = db::IndexDb::open(side_file, db::JournalMode::Delete);
        if (index.has_value()) {
            if (auto tuned = (*index)->call(db::tune_for_side_build); !tuned.has_value()) {
                index->reset();
                index = std::unexpected(std::move(tuned).error());
            }
        }
        if (!index.has_value()) {
            remove_index_files(side_file);
            return std::unexpected(index.error().text());
        }
    } else {
        index = db::open_index_db(root);
        if (!index.has_value())
            return std::unexpected(index.error().text());
    }
    std::optional<std::string> storage_failure;
    auto const abandon = [&]() -> Result<SidecarMigrationProgress> {
        index->reset();
        remove_index_files(side_file);
        log::warn(kIndexBuildLogTarget, "clean rebuild abandoned; the index was left as it was",
            { { "root", root_path }, { "error", *storage_failure } });
        return std::unexpected(*storage_failure);
    };

    SidecarMigrationProgress progress;
    progress.root_path = root_path;
    RecordReadAhead records(*folders);
    // A few hundred papers share one commit (a clean rebuild, whose file is
    // thrown away whole on a crash, a few thousand): a crash loses at most the
    // batch under way, and every commit leaves whole papers. The index pays for the
    // commit, the search index's new segment and the rewritten pages once per
    // batch rather than per paper. A paper that fails leaves no rows and takes
    // none of the others with it. The batch is first written without a nested
    // transaction per paper, because SQLite copies aside every page a nested
    // transaction changes, tens of pages per paper and most of the build's
    // cost over plain inserts; when a paper fails there, the batch is rolled
    // back and written again with each paper in a nested transaction of its
    // own, so the outcome is that of the nested transactions alone.
    // The batch is written in one closure on the connection thread, which
    // takes the records as the reader hands them over, so the progress events
    // still go out every tenth folder. Batches end by count, not by time:
    // every commit costs the search index a segment and its merging, and
    // commits cut short on a busy machine made the build several times
    // slower; other work on the connection waits for the batch under way.
    // The batch's search rows are written together after its papers (see
    // upsert_paper_rows_but_search).
    std::size_t const papers_per_commit = reset == ResetFirst::Yes ? kPapersPerSideCommit : kPapersPerCommit;
    std::size_t next = 0;
    while (next < folders->size()) {
        enum class Counted : std::uint8_t { No, Imported, Failed };
        struct Taken {
            std::filesystem::path const* folder;
            Result<db::PaperIndexRecord> record;
            Counted counted = Counted::No;
        };
        std::vector<Taken> batch; // The folders this batch took, in order.
        batch.reserve(papers_per_commit);
        auto const take = [&](std::size_t position) -> Taken* {
            if (position < batch.size())
                return &batch[position];
            if (next >= folders->size())
                return nullptr;
            auto const& folder = (*folders)[next++];
            batch.push_back(Taken { &folder, records.next() });
            return &batch.back();
        };
        // A folder is scanned once, however often its batch is written; its
        // outcome may change when a later write of the batch fails.
        auto const count = [&](Taken& paper, Counted outcome) {
            if (paper.counted == outcome)
                return;
            bool const first = paper.counted == Counted::No;
            if (paper.counted == Counted::Imported)
                --progress.imported;
            else if (paper.counted == Counted::Failed)
                --progress.errors;
            paper.counted = outcome;
            ++(outcome == Counted::Imported ? progress.imported : progress.errors);
            if (first && ++progress.scanned % kProgressEvery == 0)
                events::emit_core_event(sink, kMigrationProgressEvent, progress);
        };
        auto const fail = [&](Taken& paper, db::IndexError const& error) {
            log::warn(kIndexBuildLogTarget, "upsert failed",
                { { "folder", paper.folder->string() }, { "error", error.text() } });
            if (reset == ResetFirst::Yes && !storage_failure && is_storage_failure(error))
                storage_failure = error.text();
            count(paper, Counted::Failed);
        };
        std::vector<std::size_t> written; // Positions in `batch` of the papers the last pass wrote.
        bool paper_failed_unguarded = false;
        bool search_failed = false;
        auto const write_batch = [&](db::OwnSavepoint savepoint) {
            written.clear();
            paper_failed_unguarded = false;
            search_failed = false;
            return (*index)->call([&](db::Connection& connection) {
                return db::with_transaction(connection, [&]() -> db::IndexResult<void> {
                    std::vector<db::PendingSearchRow> search;
                    for (std::size_t position = 0; position < papers_per_commit; ++position) {
                        // A failure SQLite answers by rolling back the whole
                        // transaction (a full disk, say) ends the batch: the papers
                        // after it must not go on in autocommit behind the commit.
                        if (!connection.in_transaction())
                            break;
                        Taken* paper = take(position);
                        if (paper == nullptr)
                            break;
                        if (!paper->record.has_value()) {
                            if (paper->counted == Counted::No) {
                                log::warn(kIndexBuildLogTarget, "parse failed",
                                    { { "folder", paper->folder->string() }, { "error", paper->record.error() } });
                                count(*paper, Counted::Failed);
                            }
                            continue;
                        }
                        if (paper->counted == Counted::Failed)
                            continue;
                        auto row = db::upsert_paper_rows_but_search(connection, *paper->record, db::unix_now_ms(),
                            savepoint);
                        if (!row.has_value() && savepoint == db::OwnSavepoint::No) {
                            // The paper may be half written: the batch goes back.
                            paper_failed_unguarded = true;
                            return std::unexpected(std::move(row).error());
                        }
                        if (!row.has_value()) {
                            fail(*paper, row.error());
                            continue;
                        }
                        search.push_back(std::move(*row));
                        written.push_back(position);
                        count(*paper, Counted::Imported);
                    }
                    // A failure here rolls the whole batch back.
                    auto searchable = db::write_search_rows(connection, search, db::OwnSavepoint::No);
                    search_failed = !searchable.has_value();
                    return searchable;
                });
            });
        };
        auto committed = write_batch(db::OwnSavepoint::No);
        if (!committed.has_value() && paper_failed_unguarded)
            committed = write_batch(db::OwnSavepoint::Yes);
        if (!committed.has_value() && search_failed) {
            // The search rows could not be written together and took the batch
            // with them: it is written again paper by paper, each with its
            // search row in its own nested transaction, so a paper whose search
            // row fails fails alone.
            committed = (*index)->call([&](db::Connection& connection) {
                return db::with_transaction(connection, [&]() -> db::IndexResult<void> {
                    for (auto const position : written) {
                        if (!connection.in_transaction())
                            break;
                        auto& paper = batch[position];
                        if (auto upserted = db::upsert_paper_rows(connection, *paper.record); !upserted.has_value())
                            fail(paper, upserted.error());
                    }
                    return {};
                });
            });
        }
        if (committed.has_value()) {
            if (storage_failure)
                return abandon();
            continue;
        }
        if (!batch.empty()) {
            // The commit took the batch's papers with it: they count as failed,
            // as does a paper left unwritten when no transaction could begin.
            for (auto& paper : batch) {
                if (paper.counted != Counted::Failed)
                    fail(paper, committed.error());
            }
            if (storage_failure)
                return abandon();
            continue;
        }
        if (reset == ResetFirst::Yes) {
            storage_failure = committed.error().text();
            return abandon();
        }
        // No transaction could even begin: the batch's folders fail with that
        // error, and the build goes on to the next batch.
        for (std::size_t taken = 0; taken < papers_per_commit && next < folders->size(); ++taken) {
            auto const& folder = (*folders)[next++];
            ++progress.scanned;
            ++progress.errors;
            auto record = records.next();
            log::warn(kIndexBuildLogTarget, record.has_value() ? "upsert failed" : "parse failed",
                { { "folder", folder.string() },
                    { "error", record.has_value() ? committed.error().text() : record.error() } });
            if (progress.scanned % kProgressEvery == 0)
                events::emit_core_event(sink, kMigrationProgressEvent, progress);
        }
    }
    auto rebuilt = reset == ResetFirst::Yes ? rebuild_connections_from_disk(**index, *rt::system_clock())
                                            : rebuild_connections_from_disk(root);
    if (!rebuilt.has_value()) {
        if (reset == ResetFirst::No)
            return std::unexpected(rebuilt.error().text());
        storage_failure = rebuilt.error().text();
        return abandon();
    }
    if (reset == ResetFirst::Yes) {
        // The new file is closed before it is copied, so the copy reads it
        // whole; a damaged old index is made anew first, as a reset does.
        index->reset();
        auto live = db::open_index_db(root);
        if (!live.has_value() && live.error().kind == db::IndexError::Kind::Sqlite) {
            if (auto made = reset_index(root); !made.has_value()) {
                storage_failure = made.error();
                return abandon();
            }
            live = db::open_index_db(root);
        }
        if (!live.has_value()) {
            storage_failure = live.error().text();
            return abandon();
        }
        auto const journal = (*live)->journal_mode();
        auto swapped = (*live)->call([&](db::Connection& connection) {
            return db::replace_index_contents(connection, side_file, journal);
        });
        remove_index_files(side_file);
        if (!swapped.has_value()) {
            log::warn(kIndexBuildLogTarget, "clean rebuild abandoned; the index was left as it was",
                { { "root", root_path }, { "error", swapped.error().text() } });
            return std::unexpected(swapped.error().text());
        }
        resetting.reset();
    }
    progress.edges = rebuilt->rows;
    progress.externals_tracked = rebuilt->externals_tracked;
    progress.done = true;
    events::emit_core_event(sink, kMigrationProgressEvent, progress);
    return progress;
}

} // namespace pipeline
} // namespace quorval
