/*
 * Runs a wake loop that calls check() once per tick, and a separate thread that keeps the system
 * awake by holding a descriptor. m_since says whether a hold is on and when it was last renewed;
 * m_awake is the thread behind it, and a stopped one waits in m_ended until it is joined. Wake
 * times and sleep gaps are measured on the wall clock, the age of a hold on the steady clock.
 */
#include "services/routines.h"

#include "base/clock.h"
#include "base/log.h"
#include "base/thread_name.h"
#include "platform/sleep_inhibitor.h"

#include <cmath>
#include <condition_variable>
#include <limits>
#include <system_error>
#include <utility>

namespace quorval {

static constexpr std::string_view kRoutinesLogTarget = "orvantis_lib::commands::routines";

// The range tests come before the cast because converting NaN or an out-of-range double to an
// integer is undefined. 1500.9 gives 1500, and 0.5 gives 0, which means no wake time.
std::uint64_t routines_wake_time_from(std::optional<double> at_ms)
{
    if (!at_ms || std::isnan(*at_ms) || *at_ms <= 0)
        return 0;
    // 2^64 is exact as a double; every double below it converts.
    if (*at_ms >= 18446744073709551616.0)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(*at_ms);
}

static Result<files::UniqueFd> routines_logind_hold(rt::CancellationToken const& cancel)
{
    platform::SleepInhibit inhibit;
    inhibit.who = "Quorval";
    inhibit.why = "A routine is running";
    return platform::inhibit_sleep(inhibit, Routines::kKeepAwakeCallLimit, cancel);
}

Routines::Routines()
    : m_clock(rt::system_clock())
    , m_keep_awake(routines_logind_hold)
{
}

Routines::~Routines()
{
    shut_down();
}

// An unset clock or keep_awake leaves the constructor's default in place, while the tick is always
// replaced. The threads read the clock and tick without a lock, hence the rule to call this first.
void Routines::configure(Options options)
{
    if (options.clock)
        m_clock = std::move(options.clock);
    m_tick = options.tick;
    if (options.keep_awake)
        m_keep_awake = std::move(options.keep_awake);
}

std::uint64_t Routines::wall_ms(rt::Clock const& clock)
{
    auto const since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(clock.system_now().time_since_epoch());
    // A negative count would turn into a huge unsigned time, so it becomes 0.
    return since_epoch.count() < 0 ? 0 : static_cast<std::uint64_t>(since_epoch.count());
}

void Routines::set_next_wake(std::uint64_t at_ms)
{
    (void)m_next_wake_at.exchange(at_ms);
}

std::uint64_t Routines::next_wake_at() const
{
    return m_next_wake_at.load();
}

bool Routines::check(std::uint64_t previous_ms, std::uint64_t now_ms)
{
    // A clock set back gives a gap of 0; plain unsigned subtraction would wrap and look like a
    // long sleep.
    std::uint64_t const gap = now_ms > previous_ms ? now_ms - previous_ms : 0;
    bool wake = false;
    // Only the check that takes the time out of the slot wakes for it; a
    // time set meanwhile stays for a later check.
    std::uint64_t due = m_next_wake_at.load();
    // The strong form matters as there is no retry loop: a spurious failure would put off a due
    // wake to the next tick.
    if (due != 0 && due <= now_ms && m_next_wake_at.compare_exchange_strong(due, 0))
        wake = true;
    else if (gap > kResumeGapMs)
        wake = true;
    // Renewing comes before the age test below, so a hold that has just been renewed cannot expire
    // in the same check.
    if (wake)
        hold_awake();

    std::lock_guard since_lock(m_since_mutex);
    if (m_since && m_clock->now() - *m_since > kHoldLimit) {
        m_since.reset();
        std::lock_guard stop_lock(m_stop_mutex);
        stop_awake_thread_locked();
    }
    return wake;
}

void Routines::hold_awake()
{
    std::lock_guard since_lock(m_since_mutex);
    // A running hold keeps its thread; only its time is renewed below.
    if (!m_since) {
        std::lock_guard stop_lock(m_stop_mutex);
        start_awake_thread_locked();
    }
    m_since = m_clock->now();
}

void Routines::release_awake()
{
    std::lock_guard since_lock(m_since_mutex);
    // Clears and tests in one step, so a second release finds nothing to do.
    if (!std::exchange(m_since, std::nullopt))
        return;
    std::lock_guard stop_lock(m_stop_mutex);
    stop_awake_thread_locked();
}

bool Routines::hold_active() const
{
    std::lock_guard since_lock(m_since_mutex);
    return m_since.has_value();
}

void Routines::start_awake_thread_locked()
{
    stop_awake_thread_locked();
    // Threads told to stop earlier that have finished are joined now, so the
    // list stays short; one still in its call is left for later.
    std::erase_if(m_ended, [](AwakeThread& ended) {
        // Setting done is the last thing the thread's body does, so the join hardly waits.
        if (!ended.done->load())
            return false;
        ended.thread.join();
        return true;
    });
    // shut_down() has already collected the threads to join; one started now would be left
    // joinable, and destroying it would end the process.
    if (m_closed)
        return;
    AwakeThread awake;
    awake.done = std::make_shared<std::atomic<bool>>(false);
    try {
        // The thread works on copies and does not capture this, so it needs none of the object's
        // locks and can be joined without them.
        awake.thread = std::thread([keep_awake = m_keep_awake, stop = awake.stop, done = awake.done] {
            set_current_thread_name("routines-awake");
            auto hold = keep_awake(stop);
            if (!hold.has_value() && !stop.is_cancelled())
                log::warn(kRoutinesLogTarget, "the system is not kept awake", { { "error", hold.error() } });
            // The hold is the descriptor: it lasts until the release comes.
            std::mutex mutex;
            std::condition_variable_any released;
            std::unique_lock lock(mutex);
            // The predicate is never true, so spurious wake-ups go back to waiting and only a
            // cancelled stop ends it, at once if it was cancelled before the wait began.
            released.wait(lock, stop.stop_token(), [] { return false; });
            // Overwriting the result closes the descriptor before done is set, so a thread
            // reported as done no longer holds the system awake.
            hold = std::unexpected(std::string());
            done->store(true);
        });
    } catch (std::system_error const& error) {
        // The hold is still recorded; release and the hold limit clear it.
        log::warn(kRoutinesLogTarget, "the keep-awake thread did not start", { { "error", error.what() } });
        return;
    }
    m_awake = std::move(awake);
}

void Routines::stop_awake_thread_locked()
{
    if (!m_awake)
        return;
    // Only signals and sets the thread aside. Joining here could block the caller, with both
    // mutexes held, until the keep-awake call returns.
    m_awake->stop.cancel();
    m_ended.push_back(std::move(*m_awake));
    m_awake.reset();
}

void Routines::wake_loop(std::function<void()> const& wake)
{
    set_current_thread_name("routines-wake");
    // Lets a cancel interrupt the wait, so shutting down need not sit out the rest of a tick.
    rt::CancelSubscription const subscribe = [this](std::function<void()> woken) {
        return m_wake_stop.on_cancel(std::move(woken));
    };
    auto previous = wall_ms(*m_clock);
    while (!m_wake_stop.is_cancelled()) {
        rt::wait_until_or_cancel(*m_clock, rt::deadline_after(m_clock->now(), m_tick), subscribe);
        if (m_wake_stop.is_cancelled())
            break;
        auto const now = wall_ms(*m_clock);
        if (check(previous, now) && wake)
            wake();
        // The next gap counts from this check, not from the end of wake(), so the callback's
        // running time is part of it.
        previous = now;
    }
}

void Routines::start_wake_thread(std::function<void()> wake)
{
    std::lock_guard lock(m_wake_mutex);
    if (m_wake_thread.joinable() || m_wake_stop.is_cancelled())
        return;
    try {
        m_wake_thread = std::thread([this, wake = std::move(wake)] { wake_loop(wake); });
    } catch (std::system_error const& error) {
        log::warn(kRoutinesLogTarget, "the wake thread did not start", { { "error", error.what() } });
    }
}

void Routines::shut_down()
{
    {
        // The join happens with this mutex held, so the wake callback must not call shut_down() or
        // start_wake_thread(). The wake thread goes first because its check() could otherwise take
        // a new hold.
        std::lock_guard lock(m_wake_mutex);
        m_wake_stop.cancel();
        if (m_wake_thread.joinable())
            m_wake_thread.join();
    }
    // The threads are moved out under the locks and joined after them, so a slow one does not
    // block hold_active() or release_awake().
    std::vector<AwakeThread> threads;
    {
        std::lock_guard since_lock(m_since_mutex);
        m_since.reset();
        std::lock_guard stop_lock(m_stop_mutex);
        m_closed = true;
        stop_awake_thread_locked();
        threads = std::move(m_ended);
        m_ended.clear();
    }
    // Each has been told to stop; one inside its call to logind gives up at
    // once, as the call is cancelled with it.
    for (auto& awake : threads)
        awake.thread.join();
}

} // namespace quorval
