/*
 * Runs a caller's check as a chain of one-shot timers: arm() books the next check(), and check()
 * calls arm() again once its work is done, so two checks of one sweeper never overlap. The mutex
 * guards both flags and the timer handle, and is let go while the caller's check runs.
 */
#include "voice/idle_sweeper.h"

#include "base/runtime.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

namespace quorval::voice {

namespace {

struct IdleSweeper : std::enable_shared_from_this<IdleSweeper> {
    rt::Runtime& runtime;
    std::chrono::steady_clock::duration period;
    std::chrono::steady_clock::duration check_limit;
    std::function<void()> check_once;
    std::mutex mutex;
    std::condition_variable idle;
    bool stopped = false;
    bool checking = false;
    rt::TimerHandle timer;

    IdleSweeper(rt::Runtime& r, std::chrono::steady_clock::duration p, std::chrono::steady_clock::duration limit,
        std::function<void()> check)
        : runtime(r)
        , period(p)
        , check_limit(limit)
        , check_once(std::move(check))
    {
    }

    void arm()
    {
        std::lock_guard lock(mutex);
        if (stopped)
            return;
        // The timer holds only a weak reference; the stop function handed to the owner is what
        // keeps the sweeper alive.
        timer = runtime.call_after(period, [weak = weak_from_this()] {
            if (auto self = weak.lock())
                self->check();
        });
    }

    void check()
    {
        {
            std::lock_guard lock(mutex);
            if (stopped)
                return;
            // Set under the lock that read `stopped`, so stop() either prevents this check or sees
            // it running.
            checking = true;
        }
        check_once();
        {
            std::lock_guard lock(mutex);
            checking = false;
        }
        idle.notify_all();
        arm();
    }

    void stop()
    {
        std::unique_lock lock(mutex);
        stopped = true;
        timer.cancel();
        // Waiting releases the mutex, which check() needs to clear its flag.
        idle.wait_for(lock, check_limit, [this] { return !checking; });
    }
};

} // namespace

std::function<void()> start_idle_sweeper(rt::Runtime& runtime, std::chrono::steady_clock::duration period,
    std::chrono::steady_clock::duration check_limit, std::function<void()> check)
{
    auto sweeper = std::make_shared<IdleSweeper>(runtime, period, check_limit, std::move(check));
    sweeper->arm();
    return [sweeper] { sweeper->stop(); };
}

} // namespace quorval::voice
