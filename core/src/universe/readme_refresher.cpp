/*
 * Decides when a universe's README index is rebuilt, and folds bursts of change signals into
 * single builds on blocking workers. ReadmeRefreshers keeps one ReadmeRefresher per root and
 * passes pokes, closes and direct refreshes on to it. A refresher is a state machine under
 * m_task_mutex: a first wait, then building, waiting for a wake-up, and debouncing until changes
 * go quiet. Builds take turns on m_index_mutex, while their snapshot is handed out under
 * m_slot_mutex, so a reader need not wait for a running build.
 */
#include "universe/readme_refresher.h"

#include <algorithm>
#include <exception>

#include "base/log.h"
#include "base/oneshot.h"
#include "universe/universe_settings.h"

namespace quorval::universe {

namespace {

constexpr std::string_view kReadmeRefresherLogTarget = "orvantis_lib::readme_index";

} // namespace

ReadmeRefresher::ReadmeRefresher(std::string root, rt::Runtime& runtime, ReadmeBuild build)
    : m_root(std::move(root))
    , m_runtime(runtime)
    , m_build(std::move(build))
    , m_index_state(new_readme_index_state())
{
}

std::shared_ptr<ReadmeIndexSnapshot const> ReadmeRefresher::published_snapshot() const
{
    std::lock_guard lock(m_slot_mutex);
    return m_published;
}

// Exceptions end here as a logged failure, so the job that called this still gets to move the
// phase on afterwards. Both locks are released before anything is logged.
void ReadmeRefresher::run_build()
{
    std::optional<std::string> task_failure;
    Result<bool> outcome = false;
    {
        std::lock_guard index_lock(m_index_mutex);
        try {
            outcome = m_build(*m_index_state, m_root);
        } catch (std::exception const& e) {
            task_failure = e.what();
        } catch (...) {
            task_failure = "the build ended abnormally";
        }
        // The snapshot is published whatever the build's outcome, so the
        // watcher judges paths against what this build saw.
        auto snapshot = readme_index_snapshot(*m_index_state);
        // Taken inside m_index_mutex, so snapshots are published in the order of their builds.
        // Code holding m_slot_mutex must not ask for m_index_mutex, or the two could deadlock.
        std::lock_guard slot_lock(m_slot_mutex);
        m_published = std::move(snapshot);
    }
    if (task_failure)
        log::warn(kReadmeRefresherLogTarget, "README index refresh task failed", { { "root", m_root }, { "error", *task_failure } });
    else if (!outcome)
        log::warn(kReadmeRefresherLogTarget, "README index refresh failed", { { "root", m_root }, { "error", outcome.error() } });
    else if (*outcome)
        log::debug(kReadmeRefresherLogTarget, "README index updated", { { "root", m_root } });
}

// Runs a build outside the state machine and waits for it: m_phase, m_signal and the timer stay
// untouched. If the task is building already, this build queues behind it on m_index_mutex.
void ReadmeRefresher::refresh_now()
{
    auto [done, finished] = rt::oneshot<bool>();
    m_runtime.spawn_blocking([self = shared_from_this(), done = std::move(done)]() mutable {
        self->run_build();
        done.send(true);
    });
    if (!finished.wait())
        log::warn(kReadmeRefresherLogTarget, "README index refresh task failed",
            { { "root", m_root }, { "error", "the build job did not run" } });
}

void ReadmeRefresher::start_task()
{
    std::unique_lock lock(m_task_mutex);
    if (m_phase != Phase::NotStarted)
        return;
    m_phase = Phase::FirstWait;
    // Covers a close that came before the start, when wake() found NotStarted and had nothing to
    // end.
    if (m_closed) {
        end(lock);
        return;
    }
    arm_timer(lock, kReadmeFirstBuildDelay);
}

void ReadmeRefresher::wake()
{
    std::unique_lock lock(m_task_mutex);
    switch (m_phase) {
    case Phase::NotStarted:
    case Phase::FirstWait:
        // The first wait uses wake-ups up: they neither bring the first build
        // forward nor cause another one. Only a close ends it early.
        if (m_closed && m_phase == Phase::FirstWait)
            end(lock);
        return;
    case Phase::Building:
        // Remembered, not acted on: enter_wait picks it up once the build is over, so a change
        // made during a build leads to another one. Several wake-ups fold into one.
        m_signal = true;
        return;
    case Phase::Waiting:
        // Set once per burst, by its first wake-up; later ones only restart the quiet period.
        m_deadline = rt::deadline_after(m_runtime.clock().now(), kReadmeBurstCap);
        debounce(lock);
        return;
    case Phase::Debouncing:
        // Without this cap, a steady stream of changes would put the build off for ever. A wake-up
        // just before the deadline still gets a full quiet period, so a build may start that much
        // after it.
        if (m_runtime.clock().now() >= m_deadline)
            enter_loop(lock);
        else
            debounce(lock);
        return;
    case Phase::Ended:
        return;
    }
}

void ReadmeRefresher::close()
{
    // Set before wake() takes the lock, so either start_task sees the flag or wake() finds the
    // phase to end. A running build is not interrupted; its wake-up signal leads through
    // enter_wait to debounce, which ends the task.
    m_closed = true;
    wake();
}

bool ReadmeRefresher::task_ended() const
{
    std::lock_guard lock(m_task_mutex);
    return m_phase == Phase::Ended;
}

bool ReadmeRefresher::building() const
{
    std::lock_guard lock(m_task_mutex);
    return m_phase == Phase::Building;
}

void ReadmeRefresher::enter_loop(std::unique_lock<std::mutex>& lock)
{
    if (m_closed) {
        end(lock);
        return;
    }
    // A disabled refresher skips the build but goes on to wait, so the task stays alive.
    if (!enabled) {
        enter_wait(lock);
        return;
    }
    m_phase = Phase::Building;
    m_timer.cancel();
    ++m_timer_generation;
    // The job holds a shared_ptr to the refresher, so it can finish after the registry has dropped
    // its own. It retakes m_task_mutex only after the build, which leaves wake() free to run
    // meanwhile.
    m_runtime.spawn_blocking([self = shared_from_this()] {
        self->run_build();
        std::unique_lock task_lock(self->m_task_mutex);
        self->enter_wait(task_lock);
    });
}

void ReadmeRefresher::enter_wait(std::unique_lock<std::mutex>& lock)
{
    m_phase = Phase::Waiting;
    if (!m_signal)
        return;
    m_signal = false;
    m_deadline = rt::deadline_after(m_runtime.clock().now(), kReadmeBurstCap);
    debounce(lock);
}

void ReadmeRefresher::debounce(std::unique_lock<std::mutex>& lock)
{
    if (m_closed) {
        end(lock);
        return;
    }
    m_phase = Phase::Debouncing;
    arm_timer(lock, kReadmeQuietPeriod);
}

// The lock parameter is not used; it shows that the caller must hold m_task_mutex, as for the
// other phase steps.
void ReadmeRefresher::end(std::unique_lock<std::mutex>&)
{
    m_phase = Phase::Ended;
    m_timer.cancel();
    ++m_timer_generation;
}

void ReadmeRefresher::arm_timer(std::unique_lock<std::mutex>&, std::chrono::steady_clock::duration delay)
{
    m_timer.cancel();
    // Cancelling may come too late for a callback already waiting for the lock. Its older number
    // then makes on_timer ignore it: after a re-arm from 4 to 5, the callback carrying 4 does
    // nothing.
    auto const generation = ++m_timer_generation;
    m_timer = m_runtime.call_after(delay, [self = shared_from_this(), generation] { self->on_timer(generation); });
}

void ReadmeRefresher::on_timer(std::uint64_t generation)
{
    std::unique_lock lock(m_task_mutex);
    if (generation != m_timer_generation)
        return;
    if (m_phase == Phase::FirstWait || m_phase == Phase::Debouncing)
        enter_loop(lock);
}

ReadmeRefreshers::ReadmeRefreshers(rt::Runtime& runtime, std::shared_ptr<platform::CredentialStore> store,
    ReadmeBuild build)
    : m_runtime(runtime)
    , m_store(std::move(store))
    , m_build(std::move(build))
{
}

void ReadmeRefreshers::start(std::string const& root)
{
    auto refresher = std::make_shared<ReadmeRefresher>(root, m_runtime, m_build);
    // Lookup and insertion happen in one locked step, so two starts for the same root cannot both
    // register.
    bool const added = m_refreshers.with([&](Held& held) {
        if (std::ranges::any_of(held, [&](auto const& one) { return one->root() == root; }))
            return false;
        held.push_back(refresher);
        return true;
    });
    if (!added)
        return;
    // Registered but switched off until the settings say otherwise, so
    // wake-ups in between do nothing.
    refresher->enabled = load_universe_settings_blocking(*m_store, root).readme_index;
    refresher->start_task();
}

// Returns a shared owner, or null for an unknown root, so the refresher outlives a close() that
// removes it meanwhile. Roots are compared as exact text.
std::shared_ptr<ReadmeRefresher> ReadmeRefreshers::for_root(std::string_view root) const
{
    return m_refreshers.with([&](Held const& held) -> std::shared_ptr<ReadmeRefresher> {
        for (auto const& refresher : held) {
            if (refresher->root() == root)
                return refresher;
        }
        return nullptr;
    });
}

std::optional<std::pair<std::shared_ptr<ReadmeRefresher>, std::shared_ptr<ReadmeIndexSnapshot const>>>
ReadmeRefreshers::with_snapshot(std::string_view root) const
{
    auto refresher = for_root(root);
    if (!refresher || !refresher->enabled)
        return std::nullopt;
    auto snapshot = refresher->published_snapshot();
    return std::pair { std::move(refresher), std::move(snapshot) };
}

void ReadmeRefreshers::poke(std::string_view root) const
{
    if (auto refresher = for_root(root); refresher && refresher->enabled)
        refresher->wake();
}

void ReadmeRefreshers::refresh_now(std::string_view root) const
{
    if (auto refresher = for_root(root); refresher && refresher->enabled)
        refresher->refresh_now();
}

void ReadmeRefreshers::close(std::string_view root)
{
    // Does not ask for `enabled`, so a switched-off refresher is ended as well. An unknown root is
    // ignored.
    m_refreshers.with([&](Held& held) {
        auto found = std::ranges::find_if(held, [&](auto const& one) { return one->root() == root; });
        if (found == held.end())
            return;
        (*found)->close();
        held.erase(found);
    });
}

void wake_readme_refresher(ReadmeRefresher& refresher) { refresher.wake(); }

} // namespace quorval::universe
