/*
 * Runs tasks from start to end and announces their changes. start_task files a shared Task under
 * its id and hands back a guard; complete_task, fail_task or the guard's own destruction then ends
 * the task. Each change is made under the task's mutex and announced once that is released.
 * Finished tasks stay listed until a later start or listing prunes them. The registry's mutex may
 * be held while a task's is taken, so code holding a task's mutex must not call into the registry.
 */
#include "tasks/task_registry.h"

#include "base/check.h"
#include "base/json_write.h"
#include "base/uuid.h"
#include "events/event_sink.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <random>
#include <span>
#include <utility>


namespace quorval::tasks {

// Milliseconds since the Unix epoch; a clock set before 1970 reads as 0.
static std::int64_t unix_ms(rt::SystemTime time)
{
    auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// ---- Task ----

Task::Task(TaskInfo info, std::shared_ptr<events::EventSink> sink, std::shared_ptr<rt::Clock> clock)
    : m_id(info.id)
    , m_sink(std::move(sink))
    , m_clock(std::move(clock))
    , m_info(std::move(info))
{
}

TaskInfo Task::snapshot() const
{
    std::lock_guard lock(m_mutex);
    return m_info;
}

bool Task::is_finished() const
{
    std::lock_guard lock(m_mutex);
    return m_finished;
}

std::optional<std::int64_t> Task::finished_at() const
{
    std::lock_guard lock(m_mutex);
    if (!m_finished)
        return std::nullopt;
    // finish sets m_finished and completed_at under one lock, so the 0 is only a fallback.
    return m_info.completed_at.value_or(0);
}

// Stores the counts and announces them at a limited rate. With 3 of 12 the fraction is 0.25. Calls
// after the end are ignored.
void Task::set_progress(std::uint64_t completed, std::uint64_t total)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_finished)
            return;
        auto& progress = m_info.progress ? *m_info.progress : m_info.progress.emplace();
        progress.completed = completed;
        progress.total = total;
        progress.fraction = total == 0 ? std::nullopt
                                       : std::optional<double>(static_cast<double>(completed) / static_cast<double>(total));
        // The throttle applies only while completed is below total, so the last step (12 of 12)
        // and a total of 0 go out at once, as does a first update.
        auto const now = m_clock->now();
        // The values stay stored either way; a later announcement shows them.
        if (completed < total && m_last_emit && now - *m_last_emit < kProgressThrottle)
            return;
        m_last_emit = now;
    }
    // Must stay outside the block above: emit_update locks m_mutex again through snapshot.
    emit_update();
}

// Announces without a throttle, but only when the text differs from the stored one. It also
// restarts the interval that set_progress measures.
void Task::set_message(std::string_view message)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_finished)
            return;
        if (!m_info.progress)
            m_info.progress.emplace();
        else if (m_info.progress->message == message)
            return;
        m_info.progress->message = std::string(message);
        m_last_emit = m_clock->now();
    }
    emit_update();
}

// The first ending wins: a second call changes nothing and announces nothing, so status, time and
// error stay as first set.
void Task::finish(TaskStatus status, std::optional<std::string> error)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_finished)
            return;
        m_finished = true;
        m_info.status = status;
        m_info.completed_at = unix_ms(m_clock->system_now());
        m_info.error = std::move(error);
    }
    emit_update();
}

// Asks the task to stop but does not end it: the status stays as it is until the guard is used up
// or destroyed. Asking again before then also returns true.
bool Task::request_cancel()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_finished || !m_info.cancellable)
            return false;
        m_cancel_requested.store(true, std::memory_order_release);
        if (!m_info.progress)
            m_info.progress.emplace();
        m_info.progress->message = "Cancelling\u2026";
    }
    emit_update();
    // Hooks run after the announcement and without m_mutex, so a hook may call the task's own
    // methods.
    m_cancelled.cancel();
    return true;
}

rt::CancelRegistration Task::on_cancel(std::function<void()> callback) const
{
    return m_cancelled.on_cancel(std::move(callback));
}

void Task::emit_update() const
{
    if (!m_sink)
        return;
    // Copied under the lock, announced after it: two racing updates may go
    // out in either order, but each is a consistent snapshot.
    auto const info = snapshot();
    events::emit_core_event(*m_sink, events::kTaskUpdateEvent, info);
}

// ---- TaskGuard ----

TaskGuard::TaskGuard(std::shared_ptr<Task> task)
    : m_task(std::move(task))
{
    QV_CHECK(m_task, "a guard needs a task");
}

// Ends the task held so far before taking over the other one. Without the self check, assigning a
// guard to itself would end its own task.
TaskGuard& TaskGuard::operator=(TaskGuard&& other) noexcept
{
    if (this != &other) {
        end_if_unfinished();
        m_task = std::move(other.m_task);
    }
    return *this;
}

TaskGuard::~TaskGuard()
{
    end_if_unfinished();
}

void TaskGuard::end_if_unfinished()
{
    // Emptying the guard first makes a second call, or one on a moved-from guard, do nothing.
    auto const task = std::exchange(m_task, nullptr);
    if (!task)
        return;
    // A task that complete_task or fail_task ended already stays as it is.
    if (task->is_cancelled())
        task->finish(TaskStatus::Cancelled, std::nullopt);
    else
        task->finish(TaskStatus::Error, std::string(kAbortedTaskError));
}

void complete_task(TaskGuard guard)
{
    // Taking the task out of the guard leaves the guard's destructor nothing to end.
    auto const task = std::exchange(guard.m_task, nullptr);
    QV_CHECK(task, "complete_task on a guard that was moved from");
    // A requested cancel decides the status even when the work ran to its end.
    task->finish(task->is_cancelled() ? TaskStatus::Cancelled : TaskStatus::Done, std::nullopt);
}

void fail_task(TaskGuard guard, std::string error)
{
    auto const task = std::exchange(guard.m_task, nullptr);
    QV_CHECK(task, "fail_task on a guard that was moved from");
    // Unlike complete_task, a failure is recorded as Error even after a cancel was requested.
    task->finish(TaskStatus::Error, std::move(error));
}

// ---- Ids ----

// Without the system's random source (a seccomp filter, an ancient kernel) a
// task still needs an id that no other task of this process holds; a seeded
// generator behind a lock gives that.
static void fill_from_fallback(std::span<unsigned char> bytes)
{
    static std::mutex mutex;
    // Seeded once, on the first call; the language makes this initialisation thread-safe, while
    // the mutex covers the draws.
    static std::mt19937_64 generator = [] {
        std::random_device device;
        std::seed_seq seed { device(), device(), device(), device(),
            static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()) };
        return std::mt19937_64(seed);
    }();
    std::lock_guard lock(mutex);
    for (auto& byte : bytes)
        byte = static_cast<unsigned char>(generator());
}

std::string random_task_id()
{
    if (auto id = random_uuid_v4())
        return *id;
    std::array<unsigned char, 16> bytes {};
    fill_from_fallback(bytes);
    return uuid_v4_text(bytes);
}

// ---- TaskRegistry ----

TaskRegistry::TaskRegistry(std::shared_ptr<rt::Clock> clock, IdSource new_id)
    : m_clock(std::move(clock))
    , m_new_id(std::move(new_id))
{
}

TaskRegistry::~TaskRegistry() = default;

TaskGuard TaskRegistry::start_task(TaskSpec spec, std::shared_ptr<events::EventSink> sink)
{
    TaskInfo info;
    info.id = m_new_id();
    info.kind = std::move(spec.kind);
    info.label = std::move(spec.label);
    info.status = TaskStatus::Running;
    info.started_at = unix_ms(m_clock->system_now());
    info.cancellable = spec.cancellable;
    info.root_path = std::move(spec.root_path);
    if (spec.meta)
        info.meta = std::make_shared<Json const>(json::with_sorted_keys(*spec.meta));
    auto task = std::make_shared<Task>(std::move(info), std::move(sink), m_clock);

    // Runs before the insertion and takes m_mutex itself, so it cannot move into the locked block
    // below.
    prune_finished_tasks();
    // Declared outside the block so that a task displaced by an equal id is released after the
    // registry's lock.
    std::shared_ptr<Task> replaced;
    {
        std::lock_guard lock(m_mutex);
        auto [it, inserted] = m_tasks.try_emplace(task->id(), task);
        if (!inserted)
            replaced = std::exchange(it->second, task);
    }
    // Announced only once the task is filed, so a listener that reacts to the update can already
    // find or cancel it by id.
    task->emit_update();
    return TaskGuard(std::move(task));
}

// False for an unknown id, a finished task or one that is not cancellable.
bool TaskRegistry::cancel_task(std::string_view id)
{
    auto const task = find(id);
    return task && task->request_cancel();
}

std::size_t TaskRegistry::cancel_all()
{
    // The copied pointers keep each task alive even if it is pruned during the loop below.
    std::vector<std::shared_ptr<Task>> tasks;
    {
        std::lock_guard lock(m_mutex);
        tasks.reserve(m_tasks.size());
        for (auto const& [id, task] : m_tasks)
            tasks.push_back(task);
    }
    // Outside the registry's lock: a cancel announces and runs the task's
    // on-cancel hooks.
    std::size_t asked = 0;
    // Tasks already asked to cancel are skipped, so the answer counts only new requests.
    for (auto const& task : tasks) {
        if (!task->is_cancelled() && task->request_cancel())
            ++asked;
    }
    return asked;
}

std::vector<TaskInfo> TaskRegistry::list_tasks()
{
    prune_finished_tasks();
    std::vector<TaskInfo> infos;
    {
        std::lock_guard lock(m_mutex);
        infos.reserve(m_tasks.size());
        for (auto const& [id, task] : m_tasks)
            infos.push_back(task->snapshot());
    }
    // Newest start first; the stable sort keeps tasks of the same millisecond in the table's
    // order.
    std::stable_sort(infos.begin(), infos.end(),
        [](TaskInfo const& a, TaskInfo const& b) { return a.started_at > b.started_at; });
    return infos;
}

void TaskRegistry::prune_finished_tasks()
{
    auto const cutoff = unix_ms(m_clock->system_now()) - kFinishedTaskLifetime.count();
    // Released after the registry's lock: a task's last reference may hold the
    // last reference to its sink.
    std::vector<std::shared_ptr<Task>> removed;
    std::lock_guard lock(m_mutex);
    using Entry = decltype(m_tasks)::iterator;
    // Collected first and erased later, since the count limit needs the finished tasks ranked by
    // end time. Running tasks never enter this list.
    std::vector<std::pair<std::int64_t, Entry>> finished;
    for (auto it = m_tasks.begin(); it != m_tasks.end(); ++it) {
        if (auto const at = it->second->finished_at())
            finished.emplace_back(*at, it);
    }
    std::stable_sort(finished.begin(), finished.end(), [](auto const& a, auto const& b) { return a.first > b.first; });
    for (std::size_t i = 0; i < finished.size(); ++i) {
        auto const [at, it] = finished[i];
        // Either limit is enough to drop a task. If the count limit were 2, ends at 900, 700 and
        // 500 with a cutoff of 800 would leave only 900: 700 is too old, 500 is both too old and
        // third. An end exactly at the cutoff stays.
        if (i >= kFinishedTasksKept || at < cutoff) {
            removed.push_back(std::move(it->second));
            m_tasks.erase(it);
        }
    }
}

// The returned pointer shares ownership, so the task stays usable after the lock is released, even
// if pruned meanwhile.
std::shared_ptr<Task> TaskRegistry::find(std::string_view id) const
{
    std::lock_guard lock(m_mutex);
    auto const it = m_tasks.find(id);
    return it == m_tasks.end() ? nullptr : it->second;
}

// Counts finished tasks that have not been pruned yet, as it does no pruning itself.
std::size_t TaskRegistry::size() const
{
    std::lock_guard lock(m_mutex);
    return m_tasks.size();
}

} // namespace quorval::tasks
