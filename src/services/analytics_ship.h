// The parts of analytics shipping that need neither the store nor the
// network: the endpoint the front end sets, the batch body, the reading of a
// key check's answer, and the flusher that runs a shipping run every 60
// seconds or on a wake-up, with the rules that keep a failing server from
// being asked again and again.
#pragma once

#include "base/clock.h"
#include "base/json.h"
#include "services/analytics_store.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

namespace quorval::analytics {

/// The longest event type kept, in bytes of UTF-8.
inline constexpr std::size_t kMaxEventTypeBytes = 64;
/// A store holding this many events wakes the flusher at every event.
inline constexpr std::int64_t kWakeBacklog = 100;
inline constexpr std::chrono::seconds kFlushInterval { 60 };
inline constexpr std::chrono::seconds kRequestLimit { 60 };

/// Where and as whom events are shipped; in memory only.
struct AnalyticsEndpoint {
    std::optional<std::string> site_url;
    std::optional<std::string> api_key;
    std::optional<std::string> app_version;
    std::optional<std::string> platform;
};

/// One call of the front end's endpoint setting: the address and the key
/// are replaced on every call (absent when missing or blank), the version
/// and the platform only by a text that is not blank.
void update_endpoint(AnalyticsEndpoint& endpoint, std::optional<std::string> const& site_url,
    std::optional<std::string> const& api_key, std::optional<std::string> const& app_version,
    std::optional<std::string> const& platform);

/// `text` trimmed of white space with every trailing "/" removed.
[[nodiscard]] std::string analytics_base_address(std::string_view text);

/// The event type as stored: trimmed; nullopt when empty or over 64 bytes.
[[nodiscard]] std::optional<std::string> stored_event_type(std::string_view event_type);
/// The properties as stored: compact JSON with sorted keys; nullopt for none.
[[nodiscard]] std::optional<std::string> stored_props(Json const* props);

/// The body of one batch: compact, keys sorted, `app_version` and `platform`
/// only when set, `props` only when the stored text parses.
[[nodiscard]] std::string batch_body(std::span<StoredEvent const> events, AnalyticsEndpoint const& endpoint);

/// The answer of a key check.
struct KeyVerification {
    bool valid = false;
    std::string reason;
    std::optional<std::int64_t> user_id;
    std::optional<std::int64_t> key_id;
    std::optional<std::string> name;
};
[[nodiscard]] KeyVerification key_refused(std::string reason);
/// What the server's answer `body` with `status` says of the key.
[[nodiscard]] KeyVerification key_verification_from_answer(int status, std::string_view body);
/// {valid, reason, userId?, keyId?, name?}, in that order.
[[nodiscard]] Json key_verification_json(KeyVerification const& verification);

/// How one shipping run ended, for the flusher's rules.
struct ShipReport {
    enum class Kind { Nothing, SendFailed, Refused, Delivered } kind = Kind::Nothing;
    std::size_t count = 0;     ///< Events in a delivered batch.
    bool deleted = false;      ///< Whether the delivered events were deleted.
};

/// The flusher's wake-up: at most one pending, given without blocking.
/// After a failed or refused send, wake-ups are dropped until the next tick
/// has run, so a server that is down is asked once a minute, not at every
/// reported event; a delivered batch lifts that again.
class AnalyticsFlushSignal {
public:
    enum class WaitEnd { Woken, Tick, Stopped };

    AnalyticsFlushSignal();

    void wake();
    /// The rules after a run: a failed or refused send holds wake-ups back
    /// until the tick; a full batch whose deletion succeeded wakes again.
    void after_ship(ShipReport const& report);
    /// Ends every wait, now and later.
    void stop();

    /// Waits until `tick` has passed on `clock`, a wake-up, or stop().
    WaitEnd wait(rt::Clock& clock, std::chrono::steady_clock::duration tick);

private:
    struct State;
    std::shared_ptr<State> m_state;
};

/// The background task that ships every `tick` and on each wake-up, on a
/// thread of its own; stop() ends and joins it.
class AnalyticsFlusher {
public:
    AnalyticsFlusher(std::shared_ptr<rt::Clock> clock, std::chrono::steady_clock::duration tick,
        AnalyticsFlushSignal& signal, std::function<void()> ship);
    ~AnalyticsFlusher();
    AnalyticsFlusher(AnalyticsFlusher const&) = delete;
    AnalyticsFlusher& operator=(AnalyticsFlusher const&) = delete;

    void stop();

private:
    std::shared_ptr<rt::Clock> m_clock;
    AnalyticsFlushSignal& m_signal;
    std::thread m_thread;
};

} // namespace quorval::analytics
