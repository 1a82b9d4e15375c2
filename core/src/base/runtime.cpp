#include "base/runtime.h"
#include "base/cores.h"

#include "base/check.h"
#include "base/log.h"
#include "base/oneshot.h"
#include "base/permits.h"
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
#include <list>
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
// The pool owns every thread's handle. A thread cannot join itself, so one that
// ends on its own moves its handle to the finished list, and the next spawn()
// or shutdown() joins it; join_all() leaves none.
class BlockingPool {
public:
    BlockingPool(unsigned max_threads, std::chrono::steady_clock::duration idle_timeout)
        : m_max_threads(std::max(1u, max_threads))
        , m_idle_timeout(idle_timeout)
    {
    }

    void spawn(Job job)
    {
        std::list<std::thread> finished;
        std::unique_lock lock(m_mutex);
        finished.swap(m_finished);
        if (m_stopping) {
            lock.unlock();
            join(finished);
            return; // The job is dropped here, outside the lock.
        }
        m_queue.push_back(std::move(job));
        if (m_queue.size() <= m_idle) {
            m_work_ready.notify_one();
        } else if (m_threads < m_max_threads) {
            ++m_threads;
            auto const slot = m_running.emplace(m_running.end());
            // The new thread takes the lock before it looks at its slot, and
            // the handle is in place by the time this lock is released.
            *slot = std::thread([this, slot] { run(slot); });
        }
        lock.unlock();
        join(finished);
    }

    /// Refuses new jobs and waits for the threads to end, all but the calling
    /// one when a job of this pool shuts it down; that one is joined by
    /// join_all() once it has ended.
    void shutdown()
    {
        std::list<std::thread> finished;
        {
            std::unique_lock lock(m_mutex);
            m_stopping = true;
            m_work_ready.notify_all();
            unsigned const own = t_current == this ? 1 : 0;
            m_all_done.wait(lock, [&] { return m_threads <= own; });
            finished.swap(m_finished);
        }
        join(finished);
    }

    /// shutdown() that waits no later than `deadline`: false, with the
    /// threads still running their jobs left as they are, when some thread
    /// is still busy then.
    bool shutdown_until(std::chrono::steady_clock::time_point deadline)
    {
        std::list<std::thread> finished;
        bool ended = false;
        {
            std::unique_lock lock(m_mutex);
            m_stopping = true;
            m_work_ready.notify_all();
            unsigned const own = t_current == this ? 1 : 0;
            ended = m_all_done.wait_until(lock, deadline, [&] { return m_threads <= own; });
            finished.swap(m_finished);
        }
        join(finished);
        return ended;
    }

    /// Shuts down and joins every thread. Never called on a thread of the pool.
    void join_all()
    {
        QV_CHECK(t_current != this, "a blocking job cannot destroy the runtime that runs it");
        shutdown();
    }

private:
    static void join(std::list<std::thread>& threads)
    {
        for (auto& thread : threads)
            thread.join();
    }

    void run(std::list<std::thread>::iterator slot)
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
            bool const woken = m_work_ready.wait_for(lock, m_idle_timeout, [&] { return !m_queue.empty() || m_stopping; });
            --m_idle;
            if (!woken)
                break;
        }
        m_finished.splice(m_finished.end(), m_running, slot);
        --m_threads;
        t_current = nullptr;
        m_all_done.notify_all();
    }

    static thread_local BlockingPool const* t_current;

    unsigned const m_max_threads;
    std::chrono::steady_clock::duration const m_idle_timeout;
    std::mutex m_mutex;
    std::condition_variable m_work_ready;
    std::condition_variable m_all_done;
    std::deque<Job> m_queue;
    std::list<std::thread> m_running;
    std::list<std::thread> m_finished; // Ended, not yet joined.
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

unsigned default_heavy_job_count(unsigned hardware_threads)
{
    return hardware_threads == 0 ? 1 : std::min(hardware_threads, 2u);
}

static unsigned heavy_job_count(unsigned asked)
{
    return asked != 0 ? asked : default_heavy_job_count(usable_cores());
}

struct Runtime::Impl {
    explicit Impl(Options const& options)
        : clock(options.clock ? options.clock : system_clock())
        , manual(dynamic_cast<ManualClock*>(clock.get()) != nullptr)
        , heavy_jobs(heavy_job_count(options.heavy_jobs))
        , work(asio::make_work_guard(io))
        , blocking(options.max_blocking_threads, options.blocking_idle_timeout)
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

    void join_workers()
    {
        for (auto& worker : workers) {
            QV_CHECK(worker.get_id() != std::this_thread::get_id(), "a job cannot destroy the runtime that runs it");
            worker.join();
        }
        workers.clear();
    }

    /// Cancels the timers and refuses new jobs; the workers end once the
    /// queued jobs are done. False when an earlier call already did it.
    bool begin_shutdown();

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
    // Before the pools: a job dropped unrun when they go still releases into it.
    Permits heavy_jobs;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::vector<std::thread> workers;
    BlockingPool blocking;

    // Counts the workers whose loop has returned, so a bounded stop can tell
    // whether joining them would wait.
    std::mutex ended_mutex;
    std::condition_variable worker_ended;
    std::size_t ended_workers = 0;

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
        count = usable_cores();
    m_impl->workers.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        // The Runtime joins every worker before the Impl goes, so a plain
        // pointer is enough.
        m_impl->workers.emplace_back([impl = m_impl.get()] {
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
            std::lock_guard lock(impl->ended_mutex);
            ++impl->ended_workers;
            impl->worker_ended.notify_all();
        });
    }
}

Runtime::~Runtime()
{
    shutdown();
    // After a job called shutdown(), the workers finish once that job has
    // returned, and are joined here.
    m_impl->join_workers();
    m_impl->blocking.join_all();
}

namespace {

// The shared runtime's owner. At exit it stops the runtime within a bound: a
// job that outlives it (a call into the system's credential store that never
// returns, say) is left to the end of the process rather than waited for, and
// its runtime is then not destroyed under it.
struct SharedRuntime {
    static constexpr std::chrono::seconds kStopLimit { 5 };
    std::unique_ptr<Runtime> runtime = std::make_unique<Runtime>();

    ~SharedRuntime()
    {
        if (!runtime->stop_within(kStopLimit)) {
            log::warn(kRuntimeLogTarget, "jobs still running at exit were left to end with the process");
            (void)runtime.release();
        }
    }
};

} // namespace

Runtime& Runtime::shared()
{
    static SharedRuntime holder;
    return *holder.runtime;
}

void Runtime::spawn(Job job)
{
    m_impl->post(std::move(job));
}

void Runtime::spawn_blocking(Job job)
{
    m_impl->blocking.spawn(std::move(job));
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

Permits& Runtime::heavy_job_permits()
{
    return m_impl->heavy_jobs;
}

bool Runtime::Impl::begin_shutdown()
{
    auto& impl = *this;
    std::unordered_map<std::uint64_t, std::shared_ptr<TimerHandle::State>> timers;
    {
        std::lock_guard lock(impl.mutex);
        if (impl.stopping)
            return false;
        impl.stopping = true;
        timers.swap(impl.timers);
    }
    for (auto const& [id, timer] : timers)
        cancel_timer(timer);
    timers.clear();
    // Without the guard, run() returns once the queued jobs are done.
    impl.work.reset();
    return true;
}

void Runtime::shutdown()
{
    if (!m_impl->begin_shutdown())
        return;
    // A job that shuts its own runtime down runs on a worker, and every worker
    // counts that job as work still to do, so none of them ends before it
    // returns: joining them here would wait for ever. The destructor joins them.
    bool const on_worker = std::ranges::any_of(m_impl->workers,
        [](std::thread const& worker) { return worker.get_id() == std::this_thread::get_id(); });
    if (!on_worker)
        m_impl->join_workers();
    m_impl->blocking.shutdown();
}

bool Runtime::stop_within(std::chrono::steady_clock::duration limit)
{
    (void)m_impl->begin_shutdown();
    auto const deadline = std::chrono::steady_clock::now() + limit;
    bool const on_worker = std::ranges::any_of(m_impl->workers,
        [](std::thread const& worker) { return worker.get_id() == std::this_thread::get_id(); });
    QV_CHECK(!on_worker, "a job cannot wait for its own runtime to stop");
    bool workers_ended = false;
    {
        std::unique_lock lock(m_impl->ended_mutex);
        workers_ended = m_impl->worker_ended.wait_until(
            lock, deadline, [&] { return m_impl->ended_workers >= m_impl->workers.size(); });
    }
    if (workers_ended)
        m_impl->join_workers();
    bool const blocking_ended = m_impl->blocking.shutdown_until(deadline);
    return workers_ended && blocking_ended;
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
