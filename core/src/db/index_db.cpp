#include "db/index_db.h"

#include "base/error.h"
#include "base/log.h"
#include "base/oneshot.h"
#include "base/thread_name.h"
#include "db/fts_functions.h"
#include "db/schema.h"

#include <sqlite3.h>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorval::db {

static constexpr std::string_view kIndexDbLogTarget = "orvantis_lib::db";

// ---- Journal mode ------------------------------------------------------

// statfs magic numbers (linux/magic.h and the file systems' own headers) of
// file systems where several machines or a user-space server stand between
// SQLite and the disk. WAL needs a shared-memory index that every process
// sees coherently through mmap, which these do not promise.
static constexpr std::uint32_t kSharedFileSystems[] = {
    0x6969,     // NFS
    0x517B,     // SMB
    0xFF534D42, // CIFS
    0xFE534D42, // SMB2
    0x65735546, // FUSE (sshfs, rclone, virtiofs, ...)
    0x01021997, // 9p (WSL drive mounts, QEMU shares)
    0x5346414F, // AFS
    0x6B414653, // kAFS
    0x73757245, // Coda
    0x00C36400, // Ceph
    0x01161970, // GFS2
    0x7461636F, // OCFS2
    0x564C,     // NCP
    0x20030528, // OrangeFS
    0x0BD00BD0, // Lustre
    0x47504653, // GPFS
    0x786F4256, // VirtualBox shared folders
};

JournalMode journal_mode_for_fs_type(std::int64_t fs_type)
{
    auto const magic = static_cast<std::uint32_t>(fs_type);
    for (auto const shared : kSharedFileSystems) {
        if (magic == shared)
            return JournalMode::Delete;
    }
    return JournalMode::Wal;
}

JournalMode journal_mode_for_folder(std::filesystem::path const& folder)
{
    struct statfs info {};
    if (::statfs(folder.c_str(), &info) != 0)
        return JournalMode::Wal;
    return journal_mode_for_fs_type(static_cast<std::int64_t>(info.f_type));
}

// ---- The hand-over to and from the connection thread -------------------

// A wake-up through the kernel costs some 5 to 30 microseconds on each side
// of a call, more than most closures take, so each side first spins a little
// for the other: the caller for its answer, the connection thread, after each
// closure, for the next one (commands hand over several in a row). Spinning
// only pays while the other thread is running; on a machine with more busy
// threads than cores it is CPU taken from the thread being waited for. So
// each side keeps a budget that doubles, up to its ceiling, when a spin ended
// with what it waited for, and halves, down to a floor, when it did not: an
// idle machine hands over without the kernel, a crowded one soon only sleeps.
static constexpr auto kCallerSpinCeiling = std::chrono::nanoseconds(std::chrono::microseconds(20));
static constexpr auto kWorkerSpinCeiling = std::chrono::nanoseconds(std::chrono::microseconds(50));
static constexpr auto kSpinFloor = std::chrono::nanoseconds(500);

namespace {

class SpinBudget {
public:
    explicit SpinBudget(std::chrono::nanoseconds ceiling)
        : m_budget(ceiling)
        , m_ceiling(ceiling)
    {
    }
    std::chrono::nanoseconds current() const { return m_budget; }
    void record(bool found)
    {
        m_budget = found ? std::min(m_ceiling, m_budget * 2) : std::max(kSpinFloor, m_budget / 2);
    }

private:
    std::chrono::nanoseconds m_budget;
    std::chrono::nanoseconds m_ceiling;
};

} // namespace

static inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// Spins until `ready` holds or `limit` has passed; the clock is read only
// every few rounds, as it costs more than a round.
template <class Ready>
static bool spin_until(Ready const& ready, std::chrono::nanoseconds limit)
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (int round = 0; round < 16; ++round) {
            if (ready())
                return true;
            cpu_relax();
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return ready();
    }
}

// The answer word doubles as a futex: the caller marks it before it sleeps,
// so the connection thread makes the wake-up call only for a caller that
// sleeps, never for one still spinning.
static constexpr std::uint32_t kCallerSleeps = 4;
static_assert(std::atomic<std::uint32_t>::is_always_lock_free
    && sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

static std::uint32_t* futex_word(std::atomic<std::uint32_t>& state)
{
    return reinterpret_cast<std::uint32_t*>(&state);
}

namespace detail {

void wait_for_answer(std::atomic<std::uint32_t>& state, std::uint32_t pending)
{
    thread_local SpinBudget budget(kCallerSpinCeiling);
    bool const answered
        = spin_until([&] { return state.load(std::memory_order_acquire) != pending; }, budget.current());
    budget.record(answered);
    if (answered)
        return;
    std::uint32_t expected = pending;
    if (!state.compare_exchange_strong(expected, pending | kCallerSleeps, std::memory_order_acq_rel))
        return; // Answered meanwhile.
    while (state.load(std::memory_order_acquire) == (pending | kCallerSleeps)) {
        ::syscall(SYS_futex, futex_word(state), FUTEX_WAIT_PRIVATE, pending | kCallerSleeps, nullptr, nullptr, 0);
    }
}

void publish_answer(std::atomic<std::uint32_t>& state, std::uint32_t final_state)
{
    if (state.exchange(final_state, std::memory_order_acq_rel) & kCallerSleeps)
        ::syscall(SYS_futex, futex_word(state), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

} // namespace detail

// ---- The connection thread ---------------------------------------------

// How long a close waits for a connection thread to finish the closures
// already handed over. A thread still busy after that (an index build in one
// long transaction) keeps running to the end of its queue and is joined at a
// later open or close, so nothing handed over is lost and nobody waits
// without bound.
static constexpr auto kFinishLimit = std::chrono::seconds(10);

struct detail::IndexWorker {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::move_only_function<void(Connection&)>> queue;
    bool closed = false;
    // Set under the mutex once run() has returned; only the thread's own
    // teardown (its thread-local statement cache) is left then, which a join
    // waits for.
    bool finished = false;
    std::condition_variable finished_changed;
    // Mirrors of `queue.size()` and `closed`, written under the mutex and read
    // without it while the thread spins for its next closure.
    std::atomic<std::size_t> queued { 0 };
    std::atomic<bool> closing { false };
    // Taken by the first one to end the thread (a close, the last handle, a
    // failed open); that one joins the thread or hands it to the registry.
    std::atomic<bool> ending { false };
    std::thread thread;

    // Runs on the connection thread: opens the file, reports the outcome,
    // then serves the queue until it is closed and empty.
    void run(std::filesystem::path const& file, rt::OneShotSender<IndexResult<void>> opened)
    {
        set_current_thread_name("qv-index-db");
        auto connection = Connection::open(file);
        if (!connection.has_value()) {
            opened.send(std::unexpected(connection.error()));
            return;
        }
        opened.send({});
        SpinBudget budget(kWorkerSpinCeiling);
        for (;;) {
            std::move_only_function<void(Connection&)> work;
            budget.record(spin_until(
                [&] {
                    return queued.load(std::memory_order_acquire) > 0 || closing.load(std::memory_order_acquire);
                },
                budget.current()));
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [&] { return closed || !queue.empty(); });
                if (queue.empty())
                    break;
                work = std::move(queue.front());
                queue.pop_front();
                queued.store(queue.size(), std::memory_order_release);
            }
            try {
                work(*connection);
            } catch (std::exception const& e) {
                log::error(kIndexDbLogTarget, "index closure failed", { log::Field("error", e.what()) });
            } catch (...) {
                log::error(kIndexDbLogTarget, "index closure failed", { log::Field("error", "unknown exception") });
            }
            // Dropped here, on this thread: a closure that threw loses its
            // reply sender now, so its caller wakes with ConnectionClosed.
            work = nullptr;
            if (connection->in_transaction()) {
                // A closure must not leave its transaction to the next one.
                log::warn(kIndexDbLogTarget, "index closure left a transaction open; rolled back");
                (void)connection->exec("ROLLBACK");
            }
        }
    }

    void mark_finished()
    {
        {
            std::lock_guard lock(mutex);
            finished = true;
        }
        finished_changed.notify_all();
    }

    // Takes no more work; the thread leaves once the queue is empty.
    void stop()
    {
        {
            std::lock_guard lock(mutex);
            closed = true;
            closing.store(true, std::memory_order_release);
        }
        wake.notify_all();
    }

    bool wait_finished_until(std::chrono::steady_clock::time_point deadline)
    {
        std::unique_lock lock(mutex);
        return finished_changed.wait_until(lock, deadline, [&] { return finished; });
    }

    bool on_own_thread() const { return thread.get_id() == std::this_thread::get_id(); }
};

// ---- The registry of open indexes ---------------------------------------

struct detail::IndexRegistry {
    std::mutex mutex; // Held across a first open, schema and migrations included.
    std::map<std::vector<std::string>, std::shared_ptr<IndexDb>> open;

    // Connection threads told to end that could not be joined on the spot:
    // the last handle died on the thread itself, or the queue outlasted
    // kFinishLimit. Each is joined by the next reap that finds it finished.
    std::mutex finishing_mutex;
    std::vector<std::shared_ptr<IndexWorker>> finishing;

    static IndexRegistry& instance();

    static std::shared_ptr<IndexWorker> const& worker_of(IndexDb const& db) { return db.m_worker; }

    void hand_over(std::shared_ptr<IndexWorker> worker)
    {
        std::lock_guard lock(finishing_mutex);
        finishing.push_back(std::move(worker));
    }

    // Joins the handed-over threads that finish by `deadline`; the others
    // (and one that is the calling thread itself) stay for a later reap.
    void reap(std::chrono::steady_clock::time_point deadline)
    {
        std::vector<std::shared_ptr<IndexWorker>> taken;
        {
            std::lock_guard lock(finishing_mutex);
            taken.swap(finishing);
        }
        std::vector<std::shared_ptr<IndexWorker>> kept;
        for (auto& worker : taken) {
            if (!worker->on_own_thread() && worker->wait_finished_until(deadline))
                worker->thread.join();
            else
                kept.push_back(std::move(worker));
        }
        if (kept.empty())
            return;
        std::lock_guard lock(finishing_mutex);
        for (auto& worker : kept)
            finishing.push_back(std::move(worker));
    }

    // Ends the thread of `worker` once: it runs what was handed over, then
    // is joined here, or handed over when that cannot be done by `deadline`.
    void end(std::shared_ptr<IndexWorker> const& worker, std::chrono::steady_clock::time_point deadline)
    {
        if (worker->ending.exchange(true, std::memory_order_acq_rel))
            return;
        worker->stop();
        if (!worker->thread.joinable())
            return;
        // The last handle can die inside one of its own closures; the thread
        // then finishes the queue on its own and a later reap joins it.
        if (worker->on_own_thread()) {
            hand_over(worker);
            return;
        }
        if (worker->wait_finished_until(deadline)) {
            worker->thread.join();
            return;
        }
        log::warn(kIndexDbLogTarget, "index connection still busy at close; it finishes its work first");
        hand_over(worker);
    }
};

using detail::IndexRegistry;
using detail::IndexWorker;

namespace {

// The registry lives in static storage and is closed, not destroyed, when the
// program ends: its connections end and their threads are joined (also in a
// process that never calls close_all_index_dbs, such as a command-line run),
// while an index handle a static still holds can end against it afterwards.
union IndexRegistryStorage {
    IndexRegistry registry;
    IndexRegistryStorage()
        : registry()
    {
    }
    ~IndexRegistryStorage() { close_all_index_dbs(); }
};

} // namespace

IndexRegistry& IndexRegistry::instance()
{
    static IndexRegistryStorage storage;
    return storage.registry;
}

IndexDb::IndexDb(std::filesystem::path path, JournalMode journal, std::shared_ptr<IndexWorker> worker)
    : m_path(std::move(path))
    , m_journal(journal)
    , m_worker(std::move(worker))
{
}

IndexDb::~IndexDb()
{
    IndexRegistry::instance().end(m_worker, std::chrono::steady_clock::now() + kFinishLimit);
}

bool IndexDb::post(std::move_only_function<void(Connection&)> work)
{
    {
        std::lock_guard lock(m_worker->mutex);
        if (m_worker->closed)
            return false;
        m_worker->queue.push_back(std::move(work));
        m_worker->queued.store(m_worker->queue.size(), std::memory_order_release);
    }
    m_worker->wake.notify_one();
    return true;
}

static constexpr std::string_view kIndexCacheSize = "PRAGMA cache_size = -32768"; // 32 MiB.

static std::string_view journal_mode_pragma(JournalMode mode)
{
    switch (mode) {
    case JournalMode::Wal:
        return "PRAGMA journal_mode='WAL'";
    case JournalMode::Delete:
        return "PRAGMA journal_mode='DELETE'";
    }
    std::unreachable();
}

IndexResult<std::shared_ptr<IndexDb>> IndexDb::open(std::filesystem::path const& file, JournalMode journal)
{
    auto worker = std::make_shared<IndexWorker>();
    auto [sender, receiver] = rt::oneshot<IndexResult<void>>();
    // The thread needs only a plain pointer: whoever ends it holds the
    // worker until the join.
    worker->thread = std::thread([raw = worker.get(), file, sender = std::move(sender)]() mutable {
        raw->run(file, std::move(sender));
        raw->mark_finished();
    });
    auto opened = receiver.wait();
    if (!opened.has_value() || !opened->has_value()) {
        IndexRegistry::instance().end(worker, std::chrono::steady_clock::now() + kFinishLimit);
        if (!opened.has_value())
            return std::unexpected(IndexError::connection_closed());
        return std::unexpected(opened->error());
    }
    std::shared_ptr<IndexDb> db(new IndexDb(file, journal, std::move(worker)));
    QV_TRY(db->call([journal](Connection& connection) -> IndexResult<void> {
        QV_TRY(register_fts_functions(connection));
        QV_TRY(apply_index_schema(connection));
        auto journal_set = connection.exec(journal_mode_pragma(journal));
        if (!journal_set.has_value()) {
            // Leaving WAL needs the file to itself; while another process
            // holds it the index still works in the mode it is in.
            if (journal == JournalMode::Wal)
                return journal_set;
            log::warn(kIndexDbLogTarget, "could not switch the index to the rollback journal",
                { log::Field("error", journal_set.error().text()) });
        }
        QV_TRY(connection.exec("PRAGMA synchronous='NORMAL'"));
        // SQLite's default page cache (2 MiB) holds less than the list-order
        // index of a large library, so every deep list page and search would
        // read its pages back from the file. The cache fills only as pages are
        // read; 32 MiB keeps the hot indexes of a 100,000-paper library.
        return connection.exec(kIndexCacheSize);
    }));
    return db;
}

IndexResult<void> tune_for_side_build(Connection& connection)
{
    QV_TRY(connection.exec("PRAGMA journal_mode='MEMORY'"));
    QV_TRY(connection.exec("PRAGMA synchronous='OFF'"));
    // The build rewrites the search index's segments and the list indexes'
    // pages again and again; 128 MiB keeps them in memory for a large library
    // and fills only as far as the file grows.
    return connection.exec("PRAGMA cache_size = -131072");
}

// SQLite's own way to empty a database on a live connection: with
// RESET_DATABASE set, VACUUM leaves a file with no schema at all, and it
// works on a damaged file too (it abandons the virtual tables without reading
// them). Resetting in place rather than deleting the file matters because the
// connection is shared: a handle held by other work keeps working on the new,
// empty index instead of writing into a file that no longer exists.
IndexResult<void> reset_index_connection(Connection& connection, JournalMode journal)
{
    sqlite3* handle = connection.handle();
    int const enabled = ::sqlite3_db_config(handle, SQLITE_DBCONFIG_RESET_DATABASE, 1, nullptr);
    if (enabled != SQLITE_OK)
        return std::unexpected(IndexError::sqlite(enabled, ::sqlite3_errstr(enabled)));
    auto vacuumed = connection.exec("VACUUM");
    (void)::sqlite3_db_config(handle, SQLITE_DBCONFIG_RESET_DATABASE, 0, nullptr);
    QV_TRY(std::move(vacuumed));
    QV_TRY(connection.exec(journal_mode_pragma(journal)));
    return apply_index_schema(connection);
}

// SQLite's backup copies every page of the source into the destination in
// one write transaction of the destination, so a copy that fails part-way
// rolls back and leaves the destination's own pages, and the connection
// stays the one every holder shares.
IndexResult<void> replace_index_contents(Connection& connection, std::filesystem::path const& source,
    JournalMode journal)
{
    sqlite3* from = nullptr;
    int const opened = ::sqlite3_open_v2(source.c_str(), &from, SQLITE_OPEN_READONLY, nullptr);
    if (opened != SQLITE_OK) {
        auto error = IndexError::sqlite(opened, from != nullptr ? ::sqlite3_errmsg(from) : ::sqlite3_errstr(opened));
        ::sqlite3_close(from);
        return std::unexpected(std::move(error));
    }
    sqlite3_backup* backup = ::sqlite3_backup_init(connection.handle(), "main", from, "main");
    if (backup == nullptr) {
        ::sqlite3_close(from);
        return std::unexpected(connection.last_error(::sqlite3_errcode(connection.handle())));
    }
    int const stepped = ::sqlite3_backup_step(backup, -1);
    int const finished = ::sqlite3_backup_finish(backup);
    ::sqlite3_close(from);
    if (stepped != SQLITE_DONE)
        return std::unexpected(connection.last_error(finished != SQLITE_OK ? finished : stepped));
    if (finished != SQLITE_OK)
        return std::unexpected(connection.last_error(finished));
    QV_TRY(connection.exec(journal_mode_pragma(journal)));
    return {};
}

// ---- The registry of open indexes ---------------------------------------

std::filesystem::path index_db_path(std::filesystem::path const& root)
{
    return root / ".orvantis" / "index.db";
}

// The path's components with "." segments and empty ones (repeated or
// trailing separators) left out, so that paths naming the same folder in
// those ways compare equal; ".." and letter case still make a difference.
static std::vector<std::string> registry_key(std::filesystem::path const& path)
{
    std::vector<std::string> key;
    for (auto const& component : path) {
        auto const& text = component.native();
        if (text.empty() || text == ".")
            continue;
        key.push_back(text);
    }
    return key;
}

IndexResult<std::shared_ptr<IndexDb>> open_index_db(std::filesystem::path const& root)
{
    auto const file = index_db_path(root);
    auto key = registry_key(file);
    auto& reg = IndexRegistry::instance();
    // Whatever has finished since the last open or close is joined now, so
    // ended threads do not pile up in a process that never closes.
    reg.reap(std::chrono::steady_clock::now());
    std::lock_guard lock(reg.mutex);
    if (auto found = reg.open.find(key); found != reg.open.end())
        return found->second;

    // A root that does not exist is most often a universe that was moved or an
    // unmounted drive; creating it would leave an empty universe behind.
    std::error_code error;
    bool const is_folder = std::filesystem::is_directory(root, error);
    if (error && error != std::errc::no_such_file_or_directory)
        return std::unexpected(IndexError::io(os_error_text(error)));
    if (!is_folder)
        return std::unexpected(IndexError::io("The universe folder \"" + root.string() + "\" does not exist."));
    std::filesystem::create_directory(file.parent_path(), error);
    if (error)
        return std::unexpected(IndexError::io(os_error_text(error)));

    auto const journal = journal_mode_for_folder(file.parent_path());
    if (journal == JournalMode::Delete) {
        log::info(kIndexDbLogTarget, "index on a network or FUSE file system; using the rollback journal instead of WAL",
            { log::Field("path", file.string()) });
    }
    auto db = QV_TRY(IndexDb::open(file, journal));
    reg.open.emplace(std::move(key), db);
    return db;
}

void close_index_db(std::filesystem::path const& root)
{
    auto& reg = IndexRegistry::instance();
    auto const deadline = std::chrono::steady_clock::now() + kFinishLimit;
    {
        // Held while the thread finishes, so an open of the same root that
        // comes meanwhile finds the old connection gone, not still writing.
        std::lock_guard lock(reg.mutex);
        auto node = reg.open.extract(registry_key(index_db_path(root)));
        if (!node.empty())
            reg.end(IndexRegistry::worker_of(*node.mapped()), deadline);
    }
    reg.reap(deadline);
}

void close_all_index_dbs()
{
    auto& reg = IndexRegistry::instance();
    auto const deadline = std::chrono::steady_clock::now() + kFinishLimit;
    {
        std::lock_guard lock(reg.mutex);
        auto open = std::exchange(reg.open, {});
        // Every thread is told to end before any is waited for, so they wind
        // down together within the one limit.
        for (auto const& [key, db] : open)
            IndexRegistry::worker_of(*db)->stop();
        for (auto const& [key, db] : open)
            reg.end(IndexRegistry::worker_of(*db), deadline);
    }
    reg.reap(deadline);
    std::lock_guard lock(reg.finishing_mutex);
    if (reg.finishing.empty())
        reg.finishing.shrink_to_fit();
}

std::int64_t unix_now_ms()
{
    auto const since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

} // namespace quorval::db
