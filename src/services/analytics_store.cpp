#include "services/analytics_store.h"

#include "db/index_db.h"
#include "db/sqlite.h"
#include "platform/app_dirs.h"

#include <chrono>
#include <future>
#include <thread>
#include <system_error>
#include <utility>

namespace quorval::analytics {

namespace {

constexpr char const* kAnalyticsSchema = "\nCREATE TABLE IF NOT EXISTS events (\n  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
                                         "  ts_ms INTEGER NOT NULL,\n  event_type TEXT NOT NULL,\n  props_json TEXT\n);\n";

constexpr char const* kAnalyticsClosed = "the analytics store is closed";

// A wake-up through the kernel costs about as much as an insert with its
// count and trim, more on a busy machine, so after each closure the thread
// looks for the next one for a moment before it sleeps (events come in
// bursts), and a caller spins for its answer, which takes some tens of
// microseconds, before it sleeps. Callers wait on the blocking pool, where
// a short spin takes nothing from the event loop.
constexpr auto kAnalyticsWorkerSpin = std::chrono::microseconds(50);
constexpr auto kAnalyticsCallerSpin = std::chrono::microseconds(500);

void analytics_cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

Result<void> analytics_prepare_connection(db::Connection& connection)
{
    auto check = [](db::IndexResult<void> done) -> Result<void> {
        if (!done)
            return std::unexpected(done.error().text());
        return {};
    };
    QV_TRY(check(connection.exec(kAnalyticsSchema)));
    QV_TRY(check(db::set_sqlite_pragma(connection, db::SqlitePragma::JournalMode, "WAL")));
    return check(db::set_sqlite_pragma(connection, db::SqlitePragma::Synchronous, "NORMAL"));
}

template <class T>
Result<T> analytics_text_error(db::IndexResult<T> result)
{
    if (!result)
        return std::unexpected(result.error().text());
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*result);
}

} // namespace

std::optional<std::filesystem::path> fallback_analytics_db_path()
{
    auto const& dirs = platform::AppDirs::current();
    std::optional<std::filesystem::path> base = dirs.local_data;
    if (!base)
        base = dirs.roaming_data;
    if (!base) {
        if (auto home = platform::account_home())
            base = std::filesystem::path(*home);
    }
    if (!base)
        return std::nullopt;
    return *base / "orvantis" / "analytics.db";
}

Result<std::shared_ptr<EventStore>> EventStore::open(std::filesystem::path const& file)
{
    std::error_code error;
    std::filesystem::create_directories(file.parent_path(), error);
    if (error)
        return std::unexpected(error.message());
    std::shared_ptr<EventStore> store(new EventStore());
    std::promise<Result<void>> opened;
    auto outcome = opened.get_future();
    store->m_thread = std::thread([raw = store.get(), file, &opened] {
        raw->run(file, [&opened](Result<void> result) { opened.set_value(std::move(result)); });
    });
    auto result = outcome.get();
    if (!result) {
        store->close();
        return std::unexpected(std::move(result).error());
    }
    return store;
}

EventStore::~EventStore()
{
    close();
}

void EventStore::close()
{
    {
        std::lock_guard lock(m_mutex);
        m_closing = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
}

void EventStore::run(std::filesystem::path file, std::function<void(Result<void>)> opened)
{
    auto connection = db::Connection::open(file);
    if (!connection) {
        std::lock_guard lock(m_mutex);
        m_closing = true;
        opened(std::unexpected(connection.error().text()));
        return;
    }
    if (auto prepared = analytics_prepare_connection(*connection); !prepared) {
        std::lock_guard lock(m_mutex);
        m_closing = true;
        opened(std::move(prepared));
        return;
    }
    opened({});
    for (;;) {
        auto const spin_end = std::chrono::steady_clock::now() + kAnalyticsWorkerSpin;
        while (m_queued.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < spin_end) {
            for (int round = 0; round < 16; ++round)
                analytics_cpu_relax();
        }
        Work work;
        {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [this] { return m_closing || !m_queue.empty(); });
            if (m_queue.empty())
                break;
            work = std::move(m_queue.front());
            m_queue.pop_front();
            m_queued.fetch_sub(1, std::memory_order_release);
        }
        work(&*connection);
    }
}

template <class R, class F>
Result<R> EventStore::call(F work)
{
    using Slot = db::detail::CallSlot<Result<R>>;
    auto slot = std::make_shared<Slot>();
    {
        std::lock_guard lock(m_mutex);
        if (m_closing)
            return std::unexpected(std::string(kAnalyticsClosed));
        m_queue.push_back([answer = db::detail::CallAnswer<Result<R>>(slot), work = std::move(work)](
                              db::Connection* connection) mutable { answer.send(work(*connection)); });
        m_queued.fetch_add(1, std::memory_order_release);
    }
    m_changed.notify_one();
    auto const spin_end = std::chrono::steady_clock::now() + kAnalyticsCallerSpin;
    while (slot->state.load(std::memory_order_acquire) == Slot::kPending && std::chrono::steady_clock::now() < spin_end) {
        for (int round = 0; round < 16; ++round)
            analytics_cpu_relax();
    }
    db::detail::wait_for_answer(slot->state, Slot::kPending);
    if (slot->state.load(std::memory_order_acquire) != Slot::kDone)
        return std::unexpected(std::string(kAnalyticsClosed));
    return std::move(*slot->value);
}

Result<std::int64_t> EventStore::insert_event(std::int64_t ts_ms, std::string event_type,
    std::optional<std::string> props_json)
{
    return call<std::int64_t>([ts_ms, type = std::move(event_type), props = std::move(props_json)](
                                  db::Connection& c) -> Result<std::int64_t> {
        return analytics_text_error([&]() -> db::IndexResult<std::int64_t> {
            {
                auto insert = QV_TRY(c.prepare("INSERT INTO events(ts_ms, event_type, props_json) VALUES (?, ?, ?)"));
                QV_TRY(insert.bind_all(ts_ms, type, props));
                (void)QV_TRY(insert.step());
            }
            std::int64_t count = 0;
            {
                auto counting = QV_TRY(c.prepare("SELECT COUNT(*) FROM events"));
                if (QV_TRY(counting.step()))
                    count = QV_TRY(counting.int64_at(0));
            }
            if (count > kStoreCapacity) {
                auto trim = QV_TRY(c.prepare("DELETE FROM events WHERE id IN (SELECT id FROM events ORDER BY id ASC LIMIT ?)"));
                QV_TRY(trim.bind(1, count - kStoreCapacity));
                (void)QV_TRY(trim.step());
            }
            return count;
        }());
    });
}

Result<std::vector<StoredEvent>> EventStore::select_batch()
{
    return call<std::vector<StoredEvent>>([](db::Connection& c) -> Result<std::vector<StoredEvent>> {
        auto statement = analytics_text_error(c.prepare("SELECT id, ts_ms, event_type, props_json FROM events ORDER BY id ASC LIMIT ?"));
        if (!statement)
            return std::unexpected(std::move(statement).error());
        QV_TRY(analytics_text_error(statement->bind(1, kBatchSize)));
        std::vector<StoredEvent> events;
        for (;;) {
            auto row = statement->step();
            if (!row || !*row)
                break;
            auto id = statement->int64_at(0);
            auto ts = statement->int64_at(1);
            auto type = statement->text_at(2);
            auto props = statement->optional_text_at(3);
            if (id && ts && type && props)
                events.push_back(StoredEvent { *id, *ts, std::move(*type), std::move(*props) });
        }
        return events;
    });
}

Result<void> EventStore::delete_ids(std::vector<std::int64_t> ids)
{
    if (ids.empty())
        return {};
    return call<void>([ids = std::move(ids)](db::Connection& c) -> Result<void> {
        return analytics_text_error([&]() -> db::IndexResult<void> {
            auto statement = QV_TRY(c.prepare("DELETE FROM events WHERE id = ?"));
            for (auto const id : ids) {
                statement.reset();
                QV_TRY(statement.bind(1, id));
                (void)QV_TRY(statement.step());
            }
            return {};
        }());
    });
}

Result<void> EventStore::delete_all()
{
    return call<void>([](db::Connection& c) -> Result<void> { return analytics_text_error(c.exec("DELETE FROM events")); });
}

} // namespace quorval::analytics
