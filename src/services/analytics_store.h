// The analytics event store: the bounded local queue in which usage events
// wait until they reach the analytics server. One SQLite file with one table,
// `events`, on a connection owned by a thread of its own; every statement is
// a closure handed to that thread, so an insert with its trim, a batch read
// and a deletion never interleave. The store knows nothing of the network.
#pragma once

#include "base/error.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace quorval::db {
class Connection;
}

namespace quorval::analytics {

/// The store keeps the newest this many events.
inline constexpr std::int64_t kStoreCapacity = 5000;
/// A batch read gives at most this many events, oldest first.
inline constexpr std::int64_t kBatchSize = 200;

struct StoredEvent {
    std::int64_t id = 0;
    std::int64_t ts_ms = 0;
    std::string event_type;
    std::optional<std::string> props_json;

    friend bool operator==(StoredEvent const&, StoredEvent const&) = default;
};

/// Where the store lives when set-up recorded no path: "orvantis/analytics.db"
/// under the first base folder that resolves of local application data,
/// roaming application data and the home folder; nullopt when none does.
[[nodiscard]] std::optional<std::filesystem::path> fallback_analytics_db_path();

/// One open store. The connection thread ends, after the closures already
/// handed over, when close() runs or the store is destroyed, and is joined;
/// calls after that fail.
class EventStore {
public:
    /// Creates the parent folders, opens (creating) the file on a new thread,
    /// creates the table and sets WAL and synchronous NORMAL. Any failure is
    /// returned as its text and leaves no thread behind.
    [[nodiscard]] static Result<std::shared_ptr<EventStore>> open(std::filesystem::path const& file);

    ~EventStore();
    EventStore(EventStore const&) = delete;
    EventStore& operator=(EventStore const&) = delete;

    /// Inserts one event, counts the rows, and trims the oldest beyond the
    /// capacity: the count taken before the trim.
    [[nodiscard]] Result<std::int64_t> insert_event(std::int64_t ts_ms, std::string event_type,
        std::optional<std::string> props_json);
    /// Up to kBatchSize events, oldest first. A row whose columns do not read
    /// as their types is left out; a failed step ends the list there.
    [[nodiscard]] Result<std::vector<StoredEvent>> select_batch();
    /// Deletes each id in turn; the first failure stops and is returned.
    [[nodiscard]] Result<void> delete_ids(std::vector<std::int64_t> ids);
    [[nodiscard]] Result<void> delete_all();

    /// Ends and joins the connection thread; idempotent.
    void close();

private:
    using Work = std::move_only_function<void(db::Connection*)>;
    EventStore() = default;
    /// Runs `work` on the connection thread and waits for its answer; the
    /// connection is null when the thread has ended.
    template <class R, class F>
    Result<R> call(F work);
    void run(std::filesystem::path file, std::function<void(Result<void>)> opened);

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Work> m_queue;
    bool m_closing = false;
    /// Closures queued and not yet taken, read by the thread's spin.
    std::atomic<std::size_t> m_queued { 0 };
    std::thread m_thread;
};

} // namespace quorval::analytics
