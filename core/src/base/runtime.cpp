#include "base/runtime.h"

#include "base/log.h"
#include "base/oneshot.h"
#include "base/runtime_asio.h"
#include "base/thread_name.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace quorval::rt {

static constexpr std::string_view kRuntimeLogTarget = "quorval::rt";

// Jobs fail in background work nobody waits on; the failure is recorded and
// the thread lives on for the next job.
static void run_job(Job& job)
{
    try {
        job();
    } catch (std::exception const& e) {
        log::error(kRuntimeLogTarget, "job failed", { { "error", e.what() }, { "thread", current_thread_name() } });
    } catch (...) {
        log::error(kRuntimeLogTarget, "job failed", { { "error", "unknown exception" }, { "thread", current_thread_name() } });
    }
}

namespace {

// Threads start when no idle thread can take a job and end after a while
// without work, so a burst of blocking work does not keep hundreds of threads.
// Each thread shares ownership of the pool: a thread that ends on its own is
// detached, and may still be unwinding when the runtime is gone.
class BlockingPool : public std::enable_shared_from_this<BlockingPool> {
public:
    static constexpr auto kIdleTimeout = std::chrono::seconds(10);

    explicit BlockingPool(unsigned max_threads)
        : m_max_threads(std::max(1u, max_threads))
    {
    }

    void spawn(Job job)
    {
        std::unique_lock lock(m_mutex);
        if (m_stopping) {
            lock.unlock();
            return; // The job is dropped here, outside the lock.
        }
        m_queue.push_back(std::move(job));
        if (m_queue.size() <= m_idle) {
            m_work_ready.notify_one();
            return;
        }
        if (m_threads < m_max_threads) {
            ++m_threads;
            std::thread([pool = shared_from_this()] { pool->run(); }).detach();
        }
    }

    void shutdown()
    {
        std::unique_lock lock(m_mutex);
        m_stopping = true;
        m_work_ready.notify_all();
        // A job that shuts its own runtime down cannot wait for itself.
        unsigned const own = t_current == this ? 1 : 0;
        m_all_done.wait(lock, [&] { return m_threads <= own; });
    }

private:
    void run()
    {
        set_current_thread_name("qv-blocking");
        t_current = this;
        std::unique_lock lock(m_mutex);
        for (;;) {
            if (!m_queue.empty()) {
                auto job = std::move(m_queue.front());
                m_queue.pop_front();
                lock.unlock();
                run_job(job);
                job = nullptr;
                lock.lock();
                continue;
            }
            if (m_stopping)
                break;
            ++m_idle;
            bool const woken = m_work_ready.wait_for(lock, kIdleTimeout, [&] { return !m_queue.empty() || m_stopping; });
            --m_idle;
            if (!woken)
                break;
        }
        --m_threads;
        t_current = nullptr;
        m_all_done.notify_all();
    }

    static thread_local BlockingPool const* t_current;

    unsigned const m_max_threads;
    std::mutex m_mutex;
    std::condition_variable m_work_ready;
    std::condition_variable m_all_done;
    std::deque<Job> m_queue;
    unsigned m_threads = 0;
    unsigned m_idle = 0;
    bool m_stopping = false;
};

thread_local BlockingPool const* BlockingPool::t_current = nullptr;

} // namespace

struct TimerHandle::State {
    std::mutex mutex;
    bool cancelled = false;
    bool fired = false;
    Job job;
    WakeHandle wake;
    std::uint64_t id = 0;
    std::weak_ptr<Runtime::Impl> runtime;
};

struct Runtime::Impl {
    explicit Impl(Options const& options)
        : clock(options.clock ? options.clock : system_clock())
        , manual(dynamic_cast<ManualClock*>(clock.get()) != nullptr)
        , work(asio::make_work_guard(io))
        , blocking(std::make_shared<BlockingPool>(options.max_blocking_threads))
    {
    }

    void post(Job job)
    {
        {
            std::lock_guard lock(mutex);
            if (stopping)
                return;
        }
        asio::post(io, [job = std::move(job)]() mutable { run_job(job); });
    }

    void forget_timer(std::uint64_t id)
    {
        std::shared_ptr<TimerHandle::State> forgotten;
        std::lock_guard lock(mutex);
        if (auto const it = timers.find(id); it != timers.end()) {
            forgotten = std::move(it->second);
            timers.erase(it);
        }
    }

    std::shared_ptr<Clock> const clock;
    bool const manual;
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::vector<std::thread> workers;
    std::shared_ptr<BlockingPool> blocking;

    std::mutex mutex;
    bool stopping = false;
    std::uint64_t next_timer_id = 1; // 0 marks a timer that was never registered.
    std::unordered_map<std::uint64_t, std::shared_ptr<TimerHandle::State>> timers;
};

// Takes the job unless the timer was cancelled first; from then on the job
// counts as started and cancel() no longer stops it.
static Job take_timer_job(TimerHandle::State& timer)
{
    std::lock_guard lock(timer.mutex);
    if (timer.cancelled)
        return nullptr;
    return std::move(timer.job);
}

static void cancel_timer(std::shared_ptr<TimerHandle::State> const& timer)
{
    Job dropped;
    WakeHandle wake;
    {
        std::lock_guard lock(timer->mutex);
        if (timer->cancelled)
            return;
        timer->cancelled = true;
        dropped = std::move(timer->job);
        wake = std::move(timer->wake);
    }
    // Removing the wake-up from its clock releases what the job holds now,
    // not when the deadline would have come.
    wake.cancel();
}

TimerHandle::TimerHandle(std::shared_ptr<State> state)
    : m_state(std::move(state))
{
}

void TimerHandle::cancel()
{
    if (!m_state)
        return;
    cancel_timer(m_state);
    if (auto runtime = m_state->runtime.lock())
        runtime->forget_timer(m_state->id);
}

Runtime::Runtime()
    : Runtime(Options {})
{
}

Runtime::Runtime(Options options)
    : m_impl(std::make_shared<Impl>(options))
{
    unsigned count = options.workers;
    if (count == 0)
        count = std::max(1u, std::thread::hardware_concurrency());
    m_impl->workers.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        // The thread shares ownership: one that a job's shutdown() detached
        // must not outlive the io_context it runs.
        m_impl->workers.emplace_back([impl = m_impl] {
            set_current_thread_name("qv-worker");
            for (;;) {
                try {
                    impl->io.run();
                    break;
                } catch (std::exception const& e) {
                    // Only handlers posted through runtime_asio.h get here; ours catch their own.
                    log::error(kRuntimeLogTarget, "job failed", { { "error", e.what() }, { "thread", current_thread_name() } });
                } catch (...) {
                    log::error(kRuntimeLogTarget, "job failed", { { "error", "unknown exception" }, { "thread", current_thread_name() } });
                }
            }
        });
    }
}

Runtime::~Runtime()
{
    shutdown();
}

Runtime& Runtime::shared()
{
    static Runtime* const runtime = new Runtime();
    return *runtime;
}

void Runtime::spawn(Job job)
{
    m_impl->post(std::move(job));
}

void Runtime::spawn_blocking(Job job)
{
    m_impl->blocking->spawn(std::move(job));
}

// Runs the timer's job where the clock says: inline for a ManualClock, on a
// worker otherwise.
static void fire_timer(std::shared_ptr<TimerHandle::State> const& timer)
{
    {
        std::lock_guard lock(timer->mutex);
        if (timer->cancelled || timer->fired)
            return;
        timer->fired = true;
    }
    auto runtime = timer->runtime.lock();
    if (!runtime)
        return;
    runtime->forget_timer(timer->id);
    if (runtime->manual) {
        // The test that advances the clock sees the job's effects as soon as advance() returns.
        if (auto job = take_timer_job(*timer))
            run_job(job);
        return;
    }
    runtime->post([timer] {
        if (auto job = take_timer_job(*timer))
            run_job(job);
    });
}

TimerHandle Runtime::call_after(std::chrono::steady_clock::duration delay, Job job)
{
    auto timer = std::make_shared<TimerHandle::State>();
    timer->job = std::move(job);
    timer->runtime = m_impl;
    if (delay <= std::chrono::steady_clock::duration::zero()) {
        // Already due: queued like any job, never run inside this call.
        timer->fired = true;
        m_impl->post([timer] {
            if (auto job = take_timer_job(*timer))
                run_job(job);
        });
        return TimerHandle(timer);
    }
    {
        std::lock_guard lock(m_impl->mutex);
        if (m_impl->stopping) {
            timer->cancelled = true;
            timer->job = nullptr;
            return TimerHandle(timer);
        }
        timer->id = m_impl->next_timer_id++;
        m_impl->timers.emplace(timer->id, timer);
    }
    auto wake = m_impl->clock->wake_at(deadline_after(m_impl->clock->now(), delay), [timer] { fire_timer(timer); });
    bool cancelled_meanwhile = false;
    {
        std::lock_guard lock(timer->mutex);
        cancelled_meanwhile = timer->cancelled;
        if (!cancelled_meanwhile && !timer->fired)
            timer->wake = wake;
    }
    if (cancelled_meanwhile)
        wake.cancel();
    return TimerHandle(timer);
}

Clock& Runtime::clock()
{
    return *m_impl->clock;
}

void Runtime::shutdown()
{
    std::unordered_map<std::uint64_t, std::shared_ptr<TimerHandle::State>> timers;
    {
        std::lock_guard lock(m_impl->mutex);
        if (m_impl->stopping)
            return;
        m_impl->stopping = true;
        timers.swap(m_impl->timers);
    }
    for (auto const& [id, timer] : timers)
        cancel_timer(timer);
    timers.clear();

    // Without the guard, run() returns once the queued jobs are done.
    m_impl->work.reset();
    for (auto& worker : m_impl->workers) {
        if (worker.get_id() == std::this_thread::get_id())
            worker.detach();
        else
            worker.join();
    }
    m_impl->workers.clear();
    m_impl->blocking->shutdown();
}

asio::io_context& io_context(Runtime& runtime)
{
    return runtime.m_impl->io;
}

bool run_with_timeout(Runtime& runtime, std::chrono::steady_clock::duration limit, Job job)
{
    auto [done, finished] = oneshot<bool>();
    // A job that throws drops `done` unsent, which also wakes the wait below.
    runtime.spawn_blocking([job = std::move(job), done = std::move(done)]() mutable {
        job();
        done.send(true);
    });
    auto const outcome = finished.wait_for(limit, runtime.clock());
    return outcome.has_value() || outcome.error() == RecvError::Closed;
}

} // namespace quorval::rt
