// What start-up and shut-down need of the application services: analytics.
#pragma once

#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorval {

namespace rt {
class Clock;
}
namespace analytics {
class EventStore;
}
namespace net {
class HttpClient;
}

/// The analytics of one run: where its event database lives, the store once
/// opened, the endpoint the front end set, the one HTTP client of analytics
/// and feedback, and the flusher. Managed state of the application, kept by
/// the system area; any thread may call it. Shipping and store calls block:
/// run them on the blocking pool. The flusher is stopped by stop(), the
/// store's connection thread when the object goes.
class Analytics {
public:
    static constexpr std::string_view kStateName = "Analytics";

    Analytics();
    /// `clock` stamps events and paces the flusher every `tick`.
    Analytics(std::shared_ptr<rt::Clock> clock, std::chrono::steady_clock::duration tick);
    ~Analytics();
    Analytics(Analytics const&) = delete;
    Analytics& operator=(Analytics const&) = delete;

    /// Records `path` unless a path is recorded already.
    void record_db_path_once(std::filesystem::path path);
    /// The path recorded first; nullopt before that.
    [[nodiscard]] std::optional<std::filesystem::path> db_path() const;

    /// The store, opened on first use at the recorded path (or the fallback
    /// when none was recorded); a failed open is retried on the next call.
    [[nodiscard]] Result<std::shared_ptr<analytics::EventStore>> open_store();

    /// Stores one event (dropped when its type is blank or too long, or the
    /// store fails); wakes the flusher once 100 or more wait.
    void emit(std::string_view event_type, Json const* props);
    void set_endpoint(std::optional<std::string> const& site_url, std::optional<std::string> const& api_key,
        std::optional<std::string> const& app_version, std::optional<std::string> const& platform);
    /// One shipping run: at most one batch of the oldest events. `cancel`
    /// gives up the request under way.
    void ship_batch(std::optional<rt::CancellationToken> const& cancel = std::nullopt);
    /// Deletes every stored event.
    [[nodiscard]] Result<void> purge();
    /// Checks a key against the server at `site_url`; the endpoint set by the
    /// front end is neither read nor changed.
    [[nodiscard]] Json verify_key(std::string_view site_url, std::string_view api_key);

    /// The HTTP client of analytics and feedback: 60 s a request, no user
    /// agent, no default headers; built once, a failed build kept.
    [[nodiscard]] Result<net::HttpClient> http_client();

    /// Starts the flusher; later calls do nothing.
    void start_flusher();
    /// Stops and joins the flusher, giving up its request under way;
    /// idempotent. Other shipping runs still work.
    void stop();

private:
    struct Impl;
    mutable std::mutex m_mutex;
    std::optional<std::filesystem::path> m_db_path;
    std::unique_ptr<Impl> m_impl;
};

/// Records the analytics database path ("orvantis/analytics.db" in the
/// shell's data folder) in `analytics` once, and starts its flusher; never
/// fails. The store is not opened here.
void init_analytics(Analytics& analytics);
/// One shipping run of the program's analytics, awaited by the shut-down.
void analytics_ship_batch(Analytics& analytics);

} // namespace quorval
