// The asynchronous runtime: a pool of worker threads for short jobs, a pool of
// blocking threads for work that waits (files, SQLite, PDFs, child processes,
// HTTP), and timers that follow the runtime's Clock. Asio stays behind this
// header; base/runtime_asio.h gives .cpp files that need it the io_context.
#pragma once

#include "base/clock.h"

#include <chrono>
#include <functional>
#include <memory>

namespace asio {
class io_context;
}

namespace quorval::rt {

class Permits;

/// A job for the runtime. Move-only, so a job can own a OneShotSender or a file.
using Job = std::move_only_function<void()>;

/// The permits of a runtime's heavy_job_permits() unless its options name a
/// count: min(`hardware_threads`, 2), 1 when the count is unknown (0).
[[nodiscard]] unsigned default_heavy_job_count(unsigned hardware_threads);

/// Stops a timer made by Runtime::call_after. Dropping the handle leaves the
/// timer running.
class TimerHandle {
public:
    struct State;

    TimerHandle() = default;
    explicit TimerHandle(std::shared_ptr<State> state);

    /// After this returns the job does not start; a job that has already
    /// started runs to its end. Idempotent.
    void cancel();

private:
    std::shared_ptr<State> m_state;
};

class Runtime {
public:
    struct Options {
        unsigned workers = 0; ///< 0: one per core this process may run on (usable_cores).
        unsigned max_blocking_threads = 512;
        std::shared_ptr<Clock> clock {}; ///< Null: the real clocks.
        /// How long a blocking thread waits for work before it ends.
        std::chrono::steady_clock::duration blocking_idle_timeout = std::chrono::seconds(10);
        /// Permits of heavy_job_permits(); 0: min(hardware threads, 2), 1
        /// when the count is unknown.
        unsigned heavy_jobs = 0;
    };

    Runtime();
    explicit Runtime(Options options);
    /// Shuts down (see shutdown()) and joins every thread, also the one a job
    /// that called shutdown() ran on. Must not run on a thread of this runtime.
    ~Runtime();
    Runtime(Runtime const&) = delete;
    Runtime& operator=(Runtime const&) = delete;

    /// The process-wide runtime with default options, made on first use and
    /// stopped at exit, waiting at most a few seconds for jobs still running
    /// (a job that runs longer is left to the end of the process).
    static Runtime& shared();

    /// Runs `job` on the worker pool. A job that throws is logged (target
    /// `quorval::rt`) and the pool carries on. After shutdown() the job is
    /// dropped without running.
    void spawn(Job job);

    /// Runs `job` on the blocking pool, which starts a thread when none is
    /// idle, up to max_blocking_threads (further jobs queue), and lets a thread
    /// end after blocking_idle_timeout without work; the pool joins it later. Failures and shutdown as for spawn().
    void spawn_blocking(Job job);

    /// Runs `job` once the runtime's clock reaches now + `delay`: on the worker
    /// pool with the real clock; with a ManualClock, on the thread that calls
    /// ManualClock::advance(), in deadline order, before advance() returns.
    /// A delay of zero or less queues the job on the worker pool at once.
    TimerHandle call_after(std::chrono::steady_clock::duration delay, Job job);

    Clock& clock();

    /// The limit on blocking jobs that each hold several copies of large
    /// data at once (a PDF compression holds its large images): shared by
    /// every such job on this runtime, and kept as long as its threads, so a
    /// job still running at shutdown can give its permit back.
    Permits& heavy_job_permits();

    /// Cancels every timer, refuses new jobs, lets queued jobs run and waits for
    /// the threads to end. Idempotent; a job may call it: the workers then
    /// end once the job returns and are joined by the destructor.
    void shutdown();

    /// shutdown() that waits at most `limit`: true once every thread has
    /// ended and been joined; false when some job still runs, and the
    /// runtime must then not be destroyed while it does. Not on a thread of
    /// this runtime.
    [[nodiscard]] bool stop_within(std::chrono::steady_clock::duration limit);

private:
    struct Impl;
    friend struct TimerHandle::State;
    friend asio::io_context& io_context(Runtime&);
    std::shared_ptr<Impl> m_impl;
};

/// Runs `job` on `runtime`'s blocking pool and waits at most `limit` on the
/// runtime's clock. True when the job ended in time (a job that threw counts as
/// ended; the failure is logged). On false the job is left running and nothing
/// is reported.
[[nodiscard]] bool run_with_timeout(Runtime& runtime, std::chrono::steady_clock::duration limit,
                                    Job job);

} // namespace quorval::rt
