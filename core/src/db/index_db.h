// The per-universe index database: `.orvantis/index.db` under the universe
// root, one SQLite connection per file per process, owned by a thread of its
// own. Every query and write of the index is a closure handed to that thread:
//
//     auto db = QV_TRY(db::open_index_db(root));
//     auto count = db->call([&](db::Connection& c) -> db::IndexResult<std::int64_t> {
//         auto statement = QV_TRY(c.prepare("SELECT COUNT(*) FROM papers WHERE year = ?"));
//         QV_TRY(statement.bind(1, year));
//         QV_TRY(statement.step());
//         return statement.column_int64(0);
//     });
//
// A closure that writes several rows wraps them in db::with_transaction. The
// error type (IndexError, IndexResult, index_other_error) and collect_text_rows
// live in sqlite.h, which this header includes.
#pragma once

#include "base/oneshot.h" // Callers of call() pair it with one-shot channels of their own.
#include "db/sqlite.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace quorval::db {

/// How the connection keeps its journal: WAL where the file system supports
/// shared memory reliably, the rollback journal on network and FUSE file
/// systems, where WAL's shared-memory index can corrupt the database.
enum class JournalMode { Wal, Delete };

namespace detail {

/// Where one call's answer comes back: the connection thread fills `value` and
/// sets `state` to Done, or sets it to Dropped when the closure never
/// answered (it threw, or the thread is gone); the caller waits on `state`.
template <class R>
struct CallSlot {
    static constexpr std::uint32_t kPending = 0;
    static constexpr std::uint32_t kDone = 1;
    static constexpr std::uint32_t kDropped = 2;

    std::optional<R> value;
    std::atomic<std::uint32_t> state { kPending };
};

/// Spins a little, then sleeps, until `state` leaves `pending`. A call to the
/// index thread usually answers within microseconds, well inside the spin,
/// so neither side needs the kernel to wake it.
void wait_for_answer(std::atomic<std::uint32_t>& state, std::uint32_t pending);
/// Publishes `final_state` and wakes a caller that went to sleep.
void publish_answer(std::atomic<std::uint32_t>& state, std::uint32_t final_state);

/// Held by the closure on the connection thread: answers the slot once, and
/// marks it dropped if it is destroyed without answering.
template <class R>
class CallAnswer {
public:
    explicit CallAnswer(std::shared_ptr<CallSlot<R>> slot)
        : m_slot(std::move(slot))
    {
    }
    CallAnswer(CallAnswer&&) noexcept = default;
    CallAnswer& operator=(CallAnswer&&) = delete;
    ~CallAnswer()
    {
        if (m_slot)
            publish_answer(m_slot->state, CallSlot<R>::kDropped);
    }

    void send(R&& value)
    {
        auto slot = std::exchange(m_slot, nullptr);
        slot->value.emplace(std::move(value));
        publish_answer(slot->state, CallSlot<R>::kDone);
    }

private:
    std::shared_ptr<CallSlot<R>> m_slot;
};

/// The connection thread and its queue (defined in index_db.cpp).
struct IndexWorker;
/// The process-wide table behind open_index_db (defined in index_db.cpp).
struct IndexRegistry;

} // namespace detail

/// The journal mode for a file system whose statfs f_type is `fs_type`:
/// Delete for NFS, SMB/CIFS (and SMB2), FUSE, 9p, AFS, Coda, Ceph, GFS2,
/// OCFS2 and similar, Wal for everything else.
JournalMode journal_mode_for_fs_type(std::int64_t fs_type);
/// The journal mode for the file system holding `folder`; Wal when statfs fails.
JournalMode journal_mode_for_folder(std::filesystem::path const& folder);

/// Empties the database of `connection` in place and makes it a fresh index:
/// no table, row or virtual table of the old one survives (a damaged file
/// included), then the journal mode `journal` is set again and the schema
/// applied. The file stays the same, so other holders of the connection go
/// on working on the new index.
[[nodiscard]] IndexResult<void> reset_index_connection(Connection& connection, JournalMode journal);

/// Replaces the whole database of `connection` with a copy of the index file
/// `source` in one write transaction, then sets the journal mode `journal`
/// again. On failure (a full disk, say) the transaction rolls back and the
/// database is exactly as it was. As with a reset, other holders of the
/// connection go on working, on the new contents.
[[nodiscard]] IndexResult<void> replace_index_contents(Connection& connection, std::filesystem::path const& source,
    JournalMode journal);

/// Sets `connection`, the connection of an index file being built beside
/// the live one, to write fast rather than safely: the rollback journal kept
/// in memory, no syncs, a larger page cache. Such a file is read only once it
/// is complete and closed, and one a kill left behind is deleted unread, so
/// a torn file costs nothing; rollbacks of a transaction still work.
[[nodiscard]] IndexResult<void> tune_for_side_build(Connection& connection);

/// One open index database. Closures handed to call() run on the connection's
/// own thread, one at a time, in hand-over order, each to completion; nothing
/// else touches the connection between two statements of one closure. The
/// thread ends (closing the connection) when the IndexDb is destroyed or its
/// universe's connection is closed (close_index_db), after the closures
/// already handed over have run, and is joined. A thread that takes longer
/// than a bounded wait, or whose last handle dies inside one of its own
/// closures, is joined later, at the next open or close of any index.
class IndexDb {
public:
    /// Opens `file` on a new connection thread, runs the schema and the
    /// migrations (apply_index_schema) as its first work, then sets the journal
    /// mode (`journal`) and "synchronous" to NORMAL. Not cached: use
    /// open_index_db() to get a universe's shared connection.
    [[nodiscard]] static IndexResult<std::shared_ptr<IndexDb>> open(std::filesystem::path const& file,
                                                                    JournalMode journal);

    ~IndexDb();
    IndexDb(IndexDb const&) = delete;
    IndexDb& operator=(IndexDb const&) = delete;

    /// Hands `work` (callable as IndexResult<R>(Connection&)) to the
    /// connection thread and blocks until it has run, returning its result.
    /// Fails with ConnectionClosed when the thread is gone (also after
    /// close_index_db closed this connection), or when the closure
    /// ended by throwing (the exception is logged). Must not be called from
    /// inside a closure of the same IndexDb: that would wait for itself.
    template <class F>
    [[nodiscard]] auto call(F&& work) -> std::invoke_result_t<F&, Connection&>
    {
        using R = std::invoke_result_t<F&, Connection&>;
        auto slot = std::make_shared<detail::CallSlot<R>>();
        bool const queued = post([work = std::forward<F>(work), answer = detail::CallAnswer<R>(slot)](
                                     Connection& c) mutable { answer.send(work(c)); });
        if (!queued)
            return R(std::unexpect, IndexError::connection_closed());
        detail::wait_for_answer(slot->state, detail::CallSlot<R>::kPending);
        if (slot->state.load(std::memory_order_acquire) != detail::CallSlot<R>::kDone)
            return R(std::unexpect, IndexError::connection_closed());
        return std::move(*slot->value);
    }

    /// The index file this connection has open.
    std::filesystem::path const& path() const { return m_path; }
    /// The journal mode asked for at open.
    JournalMode journal_mode() const { return m_journal; }

private:
    friend struct detail::IndexRegistry;
    IndexDb(std::filesystem::path path, JournalMode journal, std::shared_ptr<detail::IndexWorker> worker);
    /// Queues `work`; false when the thread no longer takes work.
    bool post(std::move_only_function<void(Connection&)> work);

    std::filesystem::path m_path;
    JournalMode m_journal;
    std::shared_ptr<detail::IndexWorker> m_worker;
};

/// `root` / ".orvantis" / "index.db", built from the root exactly as given;
/// touches nothing on disk.
std::filesystem::path index_db_path(std::filesystem::path const& root);

/// The universe's shared IndexDb. Connections are cached until
/// close_index_db or close_all_index_dbs under index_db_path(root), keys compared component by component (so
/// a trailing separator, repeated separators and "." segments make no
/// difference; letter case and ".." do). One process-wide lock serialises
/// opens, held across a first open's schema and migration run, so nobody gets
/// a connection before it is prepared. A root that is not an existing folder
/// is refused with an Io-kind error; `.orvantis` is created inside an existing
/// root. The journal is WAL, or DELETE on network and FUSE file systems
/// (logged). A failed open caches nothing; the next open starts again.
[[nodiscard]] IndexResult<std::shared_ptr<IndexDb>> open_index_db(std::filesystem::path const& root);

/// Closes the universe's shared connection, when one is open under the same
/// key as open_index_db uses: the closures already handed over run, later
/// calls on handles still held fail with ConnectionClosed, and the thread is
/// joined (within a bounded wait; a thread still busy after it is joined at a
/// later open or close). The next open_index_db of the root opens afresh.
/// Blocks opens of every universe while it waits.
void close_index_db(std::filesystem::path const& root);

/// close_index_db for every open universe, then joins every thread still
/// finishing; for the program's exit. Runs by itself at exit as well, so a
/// process that never calls it leaves no connection thread running.
void close_all_index_dbs();

/// The current system time in milliseconds since the Unix epoch, truncated;
/// 0 when the clock reads earlier than the epoch.
std::int64_t unix_now_ms();

} // namespace quorval::db
