// Tracked tasks: long-running work the user sees in the task list. Every task
// lives in one registry; every change goes to the windows as "task:update"
// with a full snapshot. The working code holds a TaskGuard, reports progress
// and messages through it, polls for a cancel request, and ends the task with
// complete_task or fail_task; a guard dropped before that ends the task
// anyway, so no task stays running for ever.
#pragma once

#include "base/cancel.h"
#include "base/clock.h"
#include "base/json.h"
#include "tasks/task_info.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::events {
class EventSink;
}

namespace quorval::tasks {

/// Progress updates closer together than this are stored but not announced,
/// unless they reach the total.
inline constexpr std::chrono::milliseconds kProgressThrottle { 100 };
/// Finished tasks kept at most, the most recently finished first.
inline constexpr std::size_t kFinishedTasksKept = 50;
/// Finished tasks older than this are pruned.
inline constexpr std::chrono::milliseconds kFinishedTaskLifetime { 10 * 60 * 1000 };

inline constexpr std::string_view kAbortedTaskError = "task aborted unexpectedly";

/// What a creator hands to TaskRegistry::start_task.
struct TaskSpec {
    std::string kind;
    std::string label;
    std::optional<std::string> root_path {};
    std::shared_ptr<Json const> meta {}; ///< Stored with its object keys sorted.
    bool cancellable = false;
};

/// One task's record, shared by the registry and whoever works on the task.
/// Any thread may call any member. Updates to a finished task are ignored.
class Task {
public:
    Task(TaskInfo info, std::shared_ptr<events::EventSink> sink, std::shared_ptr<rt::Clock> clock);
    Task(Task const&) = delete;
    Task& operator=(Task const&) = delete;

    std::string const& id() const { return m_id; }
    TaskInfo snapshot() const;
    bool is_finished() const;
    /// When the task finished (its completedAt, 0 when absent); nullopt while it runs.
    std::optional<std::int64_t> finished_at() const;
    /// Read without the task's lock, so long-running code can poll it cheaply.
    bool is_cancelled() const { return m_cancel_requested.load(std::memory_order_acquire); }

    /// Sets completed, total and fraction (absent while total is 0). Announced
    /// unless a progress or message update went out less than
    /// kProgressThrottle ago and completed < total; the first update and the
    /// one that reaches the total always go out.
    void set_progress(std::uint64_t completed, std::uint64_t total);
    /// Announced whenever the text differs from the current message; never throttled.
    void set_message(std::string_view message);
    /// Ends the task unless it has ended already (then nothing happens, the
    /// error is dropped and nothing is announced).
    void finish(TaskStatus status, std::optional<std::string> error);
    /// Sets the cancel flag and the message "Cancelling…" and announces it,
    /// then runs the on_cancel() callbacks (on this thread, the first time
    /// only); false, with nothing changed, for a finished or non-cancellable
    /// task.
    bool request_cancel();
    /// Runs `callback` once when a cancel is requested; at once, on this
    /// thread, when one already was. Dropping the registration unregisters
    /// it (waiting for a run under way on another thread), so work that
    /// wants to be woken keeps it for as long as it runs.
    [[nodiscard]] rt::CancelRegistration on_cancel(std::function<void()> callback) const;
    /// Announces the current snapshot.
    void emit_update() const;

private:
    std::string const m_id;
    std::shared_ptr<events::EventSink> const m_sink;
    std::shared_ptr<rt::Clock> const m_clock;
    mutable std::mutex m_mutex;
    TaskInfo m_info;
    std::optional<rt::SteadyTime> m_last_emit;
    bool m_finished = false;
    // Written only under m_mutex.
    std::atomic<bool> m_cancel_requested { false };
    // Cancelled after m_cancel_requested is set, outside the lock, so its
    // callbacks see the flag and may call back into the task.
    rt::CancellationToken m_cancelled;
};

/// The working code's handle of a task: movable, not copyable. Dropping a
/// guard whose task is still unfinished ends it as "cancelled" when a cancel
/// was requested, else as "error" with kAbortedTaskError.
class TaskGuard {
public:
    explicit TaskGuard(std::shared_ptr<Task> task);
    TaskGuard(TaskGuard&& other) noexcept = default;
    TaskGuard& operator=(TaskGuard&& other) noexcept;
    ~TaskGuard();

    Task& task() const { return *m_task; }
    /// A plain reference to hand to helpers: it reports and polls, but
    /// dropping it does nothing to the task.
    std::shared_ptr<Task> const& shared() const { return m_task; }
    std::string const& id() const { return m_task->id(); }

    void set_progress(std::uint64_t completed, std::uint64_t total) const { m_task->set_progress(completed, total); }
    void set_message(std::string_view message) const { m_task->set_message(message); }
    bool is_cancelled() const { return m_task->is_cancelled(); }

private:
    friend void complete_task(TaskGuard guard);
    friend void fail_task(TaskGuard guard, std::string error);
    void end_if_unfinished();

    std::shared_ptr<Task> m_task;
};

/// Ends the task as "cancelled" when a cancel was requested, else "done".
void complete_task(TaskGuard guard);
/// Ends the task as "error" with this text.
void fail_task(TaskGuard guard, std::string error);

/// A version 4 UUID from the system's random source, in its 36-character
/// lower-case form.
std::string random_task_id();

/// Where tasks live. Any thread may call any member. A task's own lock is
/// never held while the registry's is taken, and nothing is announced while
/// either is held.
class TaskRegistry {
public:
    using IdSource = std::function<std::string()>;

    explicit TaskRegistry(std::shared_ptr<rt::Clock> clock = rt::system_clock(), IdSource new_id = random_task_id);
    ~TaskRegistry();
    TaskRegistry(TaskRegistry const&) = delete;
    TaskRegistry& operator=(TaskRegistry const&) = delete;

    /// Registers a running task, prunes finished ones, and announces the new
    /// task through `sink` (as every later change of it). A null sink
    /// announces nothing.
    TaskGuard start_task(TaskSpec spec, std::shared_ptr<events::EventSink> sink);
    /// False for an unknown id and for a finished or non-cancellable task. The
    /// task is not ended here: its working code sees is_cancelled() and stops.
    bool cancel_task(std::string_view id);
    /// Asks every running cancellable task not yet asked to stop, as
    /// cancel_task does; how many were asked. At exit, so that no long import
    /// holds the quit up.
    std::size_t cancel_all();
    /// Prunes, then snapshots every task, the most recently started first.
    std::vector<TaskInfo> list_tasks();
    /// Drops finished tasks beyond the kFinishedTasksKept most recently
    /// finished, and those finished more than kFinishedTaskLifetime ago.
    /// Unfinished tasks are never dropped.
    void prune_finished_tasks();

    std::shared_ptr<Task> find(std::string_view id) const;
    std::size_t size() const;

private:
    std::shared_ptr<rt::Clock> m_clock;
    IdSource m_new_id;
    mutable std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<Task>, std::less<>> m_tasks;
};

} // namespace quorval::tasks
