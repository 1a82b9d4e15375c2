// The clocks of the program. Code that reads the time or waits for a deadline
// takes a Clock, so tests can hand it a ManualClock and move time themselves.
#pragma once

#include "base/cancel.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace quorval::rt {

using SteadyTime = std::chrono::steady_clock::time_point;
using SystemTime = std::chrono::system_clock::time_point;

/// `now` + `delay`, held at the end of time instead of overflowing, so
/// "wait for ever" can be written as a huge delay.
inline SteadyTime deadline_after(SteadyTime now, std::chrono::steady_clock::duration delay)
{
    if (delay > SteadyTime::max() - now)
        return SteadyTime::max();
    return now + delay;
}

/// Cancels a wake-up arranged by Clock::wake_at. Destroying the handle does
/// not cancel the wake-up.
class WakeHandle {
public:
    WakeHandle() = default;
    explicit WakeHandle(std::function<bool()> cancel)
        : m_cancel(std::move(cancel))
    {
    }

    /// True when the wake-up was still pending and now never runs; false when
    /// it has run, is running, or was cancelled before.
    bool cancel();

private:
    std::function<bool()> m_cancel;
};

class Clock {
public:
    virtual ~Clock();

    /// Monotonic time, for deadlines and durations.
    virtual SteadyTime now() const = 0;
    /// Wall-clock time, for timestamps that are stored or shown.
    virtual SystemTime system_now() const = 0;

    /// Calls `wake` once when this clock reaches `deadline`. `wake` may run
    /// before wake_at returns (the deadline has passed), so the caller must not
    /// hold a lock that `wake` takes. The default suits any clock that moves
    /// with real time: it waits on a process-wide timer thread for the real
    /// time left until the deadline; `wake` runs on that thread and must be short.
    virtual WakeHandle wake_at(SteadyTime deadline, std::function<void()> wake);
};

/// Blocks the calling thread until `clock` has moved `delay` on: real time
/// for the real clock, a test's advance() for a ManualClock. Never call it on
/// a thread that must advance that clock.
void sleep_on(Clock& clock, std::chrono::steady_clock::duration delay);

/// Registers a callback that runs once when a cancel comes (at once when one
/// already came), as CancellationToken::on_cancel and a task's on_cancel do.
using CancelSubscription = std::function<CancelRegistration(std::function<void()>)>;

/// Blocks the calling thread until `clock` reaches `deadline` or, when
/// `subscribe` is set, until the cancel it reports comes, whichever is first.
void wait_until_or_cancel(Clock& clock, SteadyTime deadline, CancelSubscription const& subscribe);

/// Stops and joins the process-wide thread that serves real-time wake-ups;
/// pending ones stay and run once a later wake-up starts the thread again.
/// Start-up calls it at exit, after whatever arranges wake-ups has stopped.
void stop_timer_thread();

/// `time` in the local time zone, written by strftime's `format` (at most
/// 63 characters of output), for names and messages a person reads.
[[nodiscard]] std::string format_local_time(SystemTime time, char const* format);

/// The real clocks: std::chrono::steady_clock and std::chrono::system_clock.
std::shared_ptr<Clock> system_clock();

/// A clock that moves only when told to. advance() moves both times forward
/// and runs the wake-ups that fall due, in deadline order, on the calling
/// thread; nothing happens on its own.
class ManualClock final : public Clock {
public:
    /// Steady time starts at an arbitrary fixed point; system time at `system_start`
    /// (by default 2024-01-01 00:00:00 UTC).
    explicit ManualClock(SystemTime system_start = SystemTime(std::chrono::seconds(1704067200)));
    ~ManualClock() override;

    SteadyTime now() const override;
    SystemTime system_now() const override;
    WakeHandle wake_at(SteadyTime deadline, std::function<void()> wake) override;

    /// Moves both clocks forward by `by`. Each wake-up due by the new time runs
    /// with the clock standing at its own deadline, earliest first (equal
    /// deadlines in the order they were arranged), including wake-ups that an
    /// earlier one arranges within the same span. Returns when all have run.
    void advance(std::chrono::steady_clock::duration by);
    /// Sets the wall-clock time only; steady time and wake-ups are unaffected.
    void set_system_time(SystemTime time);

    /// The number of wake-ups waiting, so tests can tell that a timer is armed.
    std::size_t pending_wakeups() const;

private:
    struct State;
    // Shared with the cancel functions of the handles, which may outlive the clock.
    std::shared_ptr<State> m_state;
};

} // namespace quorval::rt
