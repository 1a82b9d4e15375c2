// The routines' three services: the one next wake time and the
// "routines-wake" thread that tells the front end when it has come (or when
// the machine has just woken from sleep), and the keep-awake hold kept by the
// "routines-awake" thread while it lasts. Managed state of the application,
// kept by the system area; its threads are stopped and joined at exit.
#pragma once

#include "base/cancel.h"
#include "base/error.h"
#include "base/unique_fd.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace quorval {

namespace rt {
class Clock;
}

/// The event the front end gets when a routine is due; its payload is null.
inline constexpr std::string_view kRoutinesWakeEvent = "routines://wake";

/// `atMs` as a wake time: null, absent, 0, negative or NaN give 0 (none),
/// a fraction is cut toward zero, 2^64 and more give the largest value.
std::uint64_t routines_wake_time_from(std::optional<double> at_ms);

class Routines {
public:
    static constexpr std::string_view kStateName = "Routines";
    /// Between two checks of the wake thread.
    static constexpr std::chrono::milliseconds kTick { 15'000 };
    /// Wall-clock time between two checks beyond which the machine is taken
    /// to have slept (or the clock to have moved on).
    static constexpr std::uint64_t kResumeGapMs = 60'000;
    /// A hold not renewed for this long ends at the next check.
    static constexpr std::chrono::seconds kHoldLimit { 1800 };
    /// The longest the keep-awake thread waits for logind.
    static constexpr std::chrono::milliseconds kKeepAwakeCallLimit { 5'000 };

    /// Takes the system's keep-awake hold on the "routines-awake" thread and
    /// returns the descriptor that keeps it; `cancel` comes when the hold
    /// is released meanwhile.
    using KeepAwake = std::function<Result<files::UniqueFd>(rt::CancellationToken const& cancel)>;

    struct Options {
        std::shared_ptr<rt::Clock> clock;            ///< Unset: the system clock.
        std::chrono::milliseconds tick = kTick;
        KeepAwake keep_awake;                        ///< Unset: logind's sleep block.
    };

    Routines();
    /// Stops and joins the threads (shut_down()).
    ~Routines();
    Routines(Routines const&) = delete;
    Routines& operator=(Routines const&) = delete;

    /// Before any thread starts.
    void configure(Options options);

    /// Replaces the wake time (0: none) with one atomic exchange.
    void set_next_wake(std::uint64_t at_ms);
    [[nodiscard]] std::uint64_t next_wake_at() const;

    /// One check of the wake thread, `previous_ms` and `now_ms` the wall-clock
    /// times of the last check and this one: a due wake time is consumed, and
    /// a due time or a gap beyond kResumeGapMs starts or renews the hold;
    /// then a hold older than kHoldLimit ends. True when it is time to wake.
    bool check(std::uint64_t previous_ms, std::uint64_t now_ms);

    /// Starts the hold (and its thread) or renews it; returns at once.
    void hold_awake();
    /// Ends the hold, if any; returns at once.
    void release_awake();
    [[nodiscard]] bool hold_active() const;

    /// Starts the "routines-wake" thread, once; `wake` runs on it at every
    /// wake, after the hold was taken. Nothing starts after shut_down().
    void start_wake_thread(std::function<void()> wake);
    /// Stops the wake thread, ends the hold and joins every thread, within
    /// the keep-awake call's limit. Idempotent.
    void shut_down();

    /// The wall-clock time of `clock` in milliseconds since the epoch; 0
    /// before it.
    static std::uint64_t wall_ms(rt::Clock const& clock);

private:
    struct AwakeThread {
        std::thread thread;
        rt::CancellationToken stop;
        std::shared_ptr<std::atomic<bool>> done;
    };

    void wake_loop(std::function<void()> const& wake);
    // With m_since_mutex and m_stop_mutex held.
    void start_awake_thread_locked();
    void stop_awake_thread_locked();

    std::shared_ptr<rt::Clock> m_clock;
    std::chrono::milliseconds m_tick = kTick;
    KeepAwake m_keep_awake;

    std::atomic<std::uint64_t> m_next_wake_at { 0 };

    // Lock order: m_since_mutex, then m_stop_mutex; the second is never taken alone.
    mutable std::mutex m_since_mutex;
    std::optional<std::chrono::steady_clock::time_point> m_since;
    std::mutex m_stop_mutex;
    std::optional<AwakeThread> m_awake;
    std::vector<AwakeThread> m_ended; ///< Told to stop; joined when done or at shut_down().
    bool m_closed = false;

    std::mutex m_wake_mutex;
    std::thread m_wake_thread;
    rt::CancellationToken m_wake_stop;
};

} // namespace quorval
