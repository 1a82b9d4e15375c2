#include "base/clock.h"

#include <ctime>

#include "base/check.h"
#include "base/thread_name.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace quorval::rt {

bool WakeHandle::cancel()
{
    if (!m_cancel)
        return false;
    auto cancel = std::exchange(m_cancel, nullptr);
    return cancel();
}

void sleep_on(Clock& clock, std::chrono::steady_clock::duration delay)
{
    if (delay <= std::chrono::steady_clock::duration::zero())
        return;
    wait_until_or_cancel(clock, deadline_after(clock.now(), delay), {});
}

void wait_until_or_cancel(Clock& clock, SteadyTime deadline, CancelSubscription const& subscribe)
{
    struct Wait {
        std::mutex mutex;
        std::condition_variable woken;
        bool done = false;
    };
    // Shared, because the clock's wake-up may run after this frame is gone.
    auto const wait = std::make_shared<Wait>();
    auto const wake = [wait] {
        std::lock_guard const lock(wait->mutex);
        wait->done = true;
        wait->woken.notify_all();
    };
    auto timer = clock.wake_at(deadline, wake);
    {
        CancelRegistration registration;
        if (subscribe)
            registration = subscribe(wake);
        std::unique_lock lock(wait->mutex);
        wait->woken.wait(lock, [&] { return wait->done; });
    }
    timer.cancel();
}

namespace {

using WakeKey = std::pair<SteadyTime, std::uint64_t>;

// Wake-ups of every real-time clock. One thread serves the whole process. It
// starts with the first wake-up and runs until stop_timer_thread(), which start-up
// calls at exit after everything that arranges wake-ups has stopped; a wake-up
// arranged later (say, during static destruction) starts it again.
class RealTimeWakeups {
public:
    /// Null once the process's table is destroyed at exit: a wake-up asked
    /// for after that never comes.
    static std::shared_ptr<RealTimeWakeups> instance()
    {
        static Owner const owner;
        if (s_gone.load(std::memory_order_acquire))
            return nullptr;
        return owner.wakeups;
    }

    WakeHandle add(SteadyTime real_deadline, std::function<void()> wake)
    {
        std::uint64_t id = 0;
        {
            std::lock_guard lock(m_mutex);
            id = m_next_id++;
            m_wakeups.emplace(WakeKey { real_deadline, id }, std::move(wake));
            if (!m_thread.joinable())
                m_thread = std::thread([this, generation = m_generation] { run(generation); });
        }
        m_changed.notify_all();
        return WakeHandle([weak = std::weak_ptr(m_self), real_deadline, id] {
            auto self = weak.lock();
            if (!self)
                return false;
            std::function<void()> dropped;
            std::lock_guard lock(self->m_mutex);
            auto const it = self->m_wakeups.find(WakeKey { real_deadline, id });
            if (it == self->m_wakeups.end())
                return false;
            // Destroyed after the lock is released: the wake-up may own objects
            // whose destructors arrange wake-ups of their own.
            dropped = std::move(it->second);
            self->m_wakeups.erase(it);
            return true;
        });
    }

    /// Wakes the thread and joins it. Pending wake-ups stay for the next start.
    void stop()
    {
        std::thread thread;
        {
            std::lock_guard lock(m_mutex);
            if (!m_thread.joinable())
                return;
            QV_CHECK(m_thread.get_id() != std::this_thread::get_id(), "a wake-up cannot stop the timer thread");
            // A thread started after this one sees its own generation and stays.
            ++m_generation;
            thread = std::move(m_thread);
        }
        m_changed.notify_all();
        thread.join();
    }

private:
    // Stops the thread when the program's statics go, should start-up not
    // have stopped it already.
    struct Owner {
        std::shared_ptr<RealTimeWakeups> wakeups = make();
        ~Owner()
        {
            s_gone.store(true, std::memory_order_release);
            wakeups->stop();
        }
    };
    static constinit inline std::atomic<bool> s_gone { false };

    static std::shared_ptr<RealTimeWakeups> make()
    {
        auto wakeups = std::make_shared<RealTimeWakeups>();
        wakeups->m_self = wakeups;
        return wakeups;
    }

    void run(std::uint64_t generation)
    {
        set_current_thread_name("qv-timer");
        std::unique_lock lock(m_mutex);
        while (generation == m_generation) {
            if (m_wakeups.empty()) {
                m_changed.wait(lock);
                continue;
            }
            auto const first = m_wakeups.begin();
            // A copy: the entry may be cancelled, and freed, while this thread waits.
            SteadyTime const deadline = first->first.first;
            if (deadline == SteadyTime::max()) {
                m_changed.wait(lock); // Never due; waiting until max() overflows inside the wait.
                continue;
            }
            if (std::chrono::steady_clock::now() < deadline) {
                m_changed.wait_until(lock, deadline);
                continue;
            }
            auto wake = std::move(first->second);
            m_wakeups.erase(first);
            lock.unlock();
            wake();
            wake = nullptr;
            lock.lock();
        }
    }

    std::weak_ptr<RealTimeWakeups> m_self;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::uint64_t m_next_id = 0;
    std::map<WakeKey, std::function<void()>> m_wakeups;
    std::thread m_thread; // Not joinable while stopped.
    std::uint64_t m_generation = 0;
};

class SystemClock final : public Clock {
public:
    SteadyTime now() const override { return std::chrono::steady_clock::now(); }
    SystemTime system_now() const override { return std::chrono::system_clock::now(); }
};

} // namespace

Clock::~Clock() = default;

WakeHandle Clock::wake_at(SteadyTime deadline, std::function<void()> wake)
{
    // Translating through the time left keeps clocks that run at real speed
    // from an offset (say, a test clock shifted by a day) working too.
    auto const left = deadline - now();
    auto wakeups = RealTimeWakeups::instance();
    if (!wakeups)
        return WakeHandle();
    return wakeups->add(deadline_after(std::chrono::steady_clock::now(), left), std::move(wake));
}

void stop_timer_thread()
{
    if (auto wakeups = RealTimeWakeups::instance())
        wakeups->stop();
}

std::string format_local_time(SystemTime time, char const* format)
{
    auto const seconds = std::chrono::system_clock::to_time_t(time);
    std::tm local {};
    ::localtime_r(&seconds, &local);
    char text[64];
    auto const size = std::strftime(text, sizeof text, format, &local);
    return std::string(text, size);
}

std::shared_ptr<Clock> system_clock()
{
    // Holders keep their copy alive past the program's statics.
    static std::shared_ptr<Clock> const clock = std::make_shared<SystemClock>();
    return clock;
}

struct ManualClock::State {
    std::mutex mutex;
    SteadyTime now;
    SystemTime system_now;
    std::uint64_t next_id = 0;
    std::map<WakeKey, std::function<void()>> wakeups;
};

ManualClock::ManualClock(SystemTime system_start)
    : m_state(std::make_shared<State>())
{
    // Far from the epoch, so code that subtracts an hour or a day stays positive.
    m_state->now = SteadyTime(std::chrono::hours(24 * 365));
    m_state->system_now = system_start;
}

ManualClock::~ManualClock() = default;

SteadyTime ManualClock::now() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->now;
}

SystemTime ManualClock::system_now() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->system_now;
}

WakeHandle ManualClock::wake_at(SteadyTime deadline, std::function<void()> wake)
{
    std::uint64_t id = 0;
    {
        std::lock_guard lock(m_state->mutex);
        if (deadline <= m_state->now) {
            id = std::uint64_t(-1);
        } else {
            id = m_state->next_id++;
            m_state->wakeups.emplace(WakeKey { deadline, id }, std::move(wake));
        }
    }
    if (id == std::uint64_t(-1)) {
        wake();
        return {};
    }
    return WakeHandle([weak = std::weak_ptr(m_state), deadline, id] {
        auto state = weak.lock();
        if (!state)
            return false;
        std::function<void()> dropped;
        std::lock_guard lock(state->mutex);
        auto const it = state->wakeups.find(WakeKey { deadline, id });
        if (it == state->wakeups.end())
            return false;
        dropped = std::move(it->second);
        state->wakeups.erase(it);
        return true;
    });
}

void ManualClock::advance(std::chrono::steady_clock::duration by)
{
    std::unique_lock lock(m_state->mutex);
    auto const target = m_state->now + by;
    for (;;) {
        auto const first = m_state->wakeups.begin();
        if (first == m_state->wakeups.end() || first->first.first > target)
            break;
        auto const step = first->first.first - m_state->now;
        if (step > std::chrono::steady_clock::duration::zero()) {
            m_state->now += step;
            m_state->system_now += std::chrono::duration_cast<SystemTime::duration>(step);
        }
        auto wake = std::move(first->second);
        m_state->wakeups.erase(first);
        lock.unlock();
        wake();
        wake = nullptr;
        lock.lock();
    }
    auto const rest = target - m_state->now;
    if (rest > std::chrono::steady_clock::duration::zero()) {
        m_state->now += rest;
        m_state->system_now += std::chrono::duration_cast<SystemTime::duration>(rest);
    }
}

void ManualClock::set_system_time(SystemTime time)
{
    std::lock_guard lock(m_state->mutex);
    m_state->system_now = time;
}

std::size_t ManualClock::pending_wakeups() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->wakeups.size();
}

} // namespace quorval::rt
