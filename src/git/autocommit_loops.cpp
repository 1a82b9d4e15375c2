#include "git/autocommit_loops.h"

#include <algorithm>
#include <utility>

#include "base/clock.h"
#include "base/log.h"
#include "base/runtime.h"
#include "git/autocommit_event.h"
#include "git/remote_url.h"

namespace quorval {

static constexpr std::string_view kAutocommitLogTarget = "orvantis_lib::universe::git_autocommit";

void AutocommitSignal::notify()
{
    {
        std::lock_guard lock(m_mutex);
        m_pending = true;
    }
    m_cv.notify_all();
}

bool AutocommitSignal::wait_for(rt::Clock& clock, std::chrono::steady_clock::duration timeout)
{
    std::uint64_t wait = 0;
    {
        std::lock_guard lock(m_mutex);
        if (m_pending) {
            m_pending = false;
            return true;
        }
        wait = ++m_wait;
        m_elapsed = false;
    }
    // The wake-up may run at once (and does with a clock whose time has
    // passed), so no lock is held while it is arranged.
    auto alarm = clock.wake_at(rt::deadline_after(clock.now(), timeout),
        [weak = std::weak_ptr<AutocommitSignal>(weak_from_this()), wait] {
            auto self = weak.lock();
            if (!self)
                return;
            {
                std::lock_guard lock(self->m_mutex);
                if (self->m_wait == wait)
                    self->m_elapsed = true;
            }
            self->m_cv.notify_all();
        });
    bool woken = false;
    {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [&] { return m_pending || m_elapsed; });
        woken = m_pending;
        m_pending = false;
        m_elapsed = false;
        ++m_wait;
    }
    (void)alarm.cancel();
    return woken;
}

AutocommitLoops::AutocommitLoops(rt::Runtime& runtime)
    : m_runtime(runtime)
{
}

AutocommitLoops::~AutocommitLoops()
{
    stop_all();
    std::unique_lock lock(m_mutex);
    m_loop_ended.wait(lock, [&] { return m_running == 0; });
}

void AutocommitLoops::stop_all()
{
    std::vector<std::shared_ptr<AutocommitSignal>> signals;
    {
        std::lock_guard lock(m_mutex);
        m_stopped = true;
        for (auto& [root, entry] : m_loops)
            signals.push_back(entry.signal);
        m_loops.clear();
    }
    for (auto const& signal : signals)
        signal->notify();
}

void AutocommitLoops::set_cycle(AutocommitCycle cycle)
{
    std::lock_guard lock(m_mutex);
    m_cycle = std::move(cycle);
}

AutocommitCycle AutocommitLoops::cycle() const
{
    std::lock_guard lock(m_mutex);
    return m_cycle;
}

void AutocommitLoops::start(shell::Shell& app, std::string const& root, universe::GitAutocommitSettings const& section)
{
    std::shared_ptr<AutocommitSignal> woken;
    std::shared_ptr<AutocommitSignal> started;
    {
        std::lock_guard lock(m_mutex);
        auto found = std::ranges::find(m_loops, root, &std::pair<std::string, Entry>::first);
        if (found != m_loops.end()) {
            found->second.section = section;
            woken = found->second.signal;
            if (!section.enabled)
                m_loops.erase(found);
        } else if (section.enabled && !m_stopped) {
            started = std::make_shared<AutocommitSignal>();
            m_loops.emplace_back(root, Entry { section, started });
            // Without a cycle there is nothing for a loop to run: the entry
            // still keeps the root's section and sync record.
            if (m_cycle)
                ++m_running;
            else
                started.reset();
        }
    }
    if (woken)
        woken->notify();
    if (started)
        m_runtime.spawn_blocking([this, &app, root, started] { run_loop(app, root, started); });
}

std::optional<universe::GitAutocommitSettings> AutocommitLoops::section_of(
    std::string_view root, AutocommitSignal const* signal) const
{
    std::lock_guard lock(m_mutex);
    auto found = std::ranges::find(m_loops, root, &std::pair<std::string, Entry>::first);
    if (found == m_loops.end() || found->second.signal.get() != signal)
        return std::nullopt;
    return found->second.section;
}

void AutocommitLoops::run_loop(shell::Shell& app, std::string const& root, std::shared_ptr<AutocommitSignal> const& signal)
{
    for (;;) {
        auto const section = section_of(root, signal.get());
        if (!section || !section->enabled)
            break;
        if (auto const cycle = this->cycle())
            cycle(app, *this, root, *section);
        auto const minutes = std::max<std::uint64_t>(section->interval_minutes, 1);
        if (!section_of(root, signal.get()))
            break;
        (void)signal->wait_for(m_runtime.clock(), std::chrono::minutes(minutes));
    }
    std::lock_guard lock(m_mutex);
    --m_running;
    m_loop_ended.notify_all();
}

void AutocommitLoops::wake(std::string_view root)
{
    std::shared_ptr<AutocommitSignal> signal;
    {
        std::lock_guard lock(m_mutex);
        auto found = std::ranges::find(m_loops, root, &std::pair<std::string, Entry>::first);
        if (found == m_loops.end())
            return;
        signal = found->second.signal;
    }
    signal->notify();
}

void AutocommitLoops::stop(std::string_view root)
{
    std::shared_ptr<AutocommitSignal> signal;
    {
        std::lock_guard lock(m_mutex);
        auto found = std::ranges::find(m_loops, root, &std::pair<std::string, Entry>::first);
        if (found == m_loops.end())
            return;
        signal = found->second.signal;
        m_loops.erase(found);
    }
    signal->notify();
    log::info("orvantis_lib::git", "git autocommit loop stopped (universe closed)", { { "root", std::string(root) } });
}

std::optional<universe::GitAutocommitSettings> AutocommitLoops::section(std::string_view root) const
{
    std::lock_guard lock(m_mutex);
    auto found = std::ranges::find(m_loops, root, &std::pair<std::string, Entry>::first);
    if (found == m_loops.end())
        return std::nullopt;
    return found->second.section;
}

void AutocommitLoops::boot_from_settings(shell::Shell& app, platform::CredentialStore& store, std::string const& root)
{
    auto settings = universe::load_universe_settings_blocking(store, root);
    if (settings.git_autocommit.enabled)
        start(app, root, settings.git_autocommit);
}

void AutocommitLoops::update_sync(std::string_view root, std::function<void(GitSyncState&)> const& change)
{
    std::lock_guard lock(m_mutex);
    auto found = std::ranges::find(m_loops, root, &std::pair<std::string, Entry>::first);
    if (found != m_loops.end())
        change(found->second.sync);
}

void AutocommitLoops::mark_pulled(std::string_view root)
{
    auto const now = std::chrono::duration_cast<std::chrono::milliseconds>(
        m_runtime.clock().system_now().time_since_epoch()).count();
    update_sync(root, [&](GitSyncState& sync) { sync.last_pull_at_ms = now; });
}

void AutocommitLoops::mark_pushed(std::string_view root)
{
    auto const now = std::chrono::duration_cast<std::chrono::milliseconds>(
        m_runtime.clock().system_now().time_since_epoch()).count();
    update_sync(root, [&](GitSyncState& sync) { sync.last_push_at_ms = now; });
}

void AutocommitLoops::clear_push_error(std::string_view root)
{
    update_sync(root, [](GitSyncState& sync) { sync.push_error.reset(); });
}

void AutocommitLoops::clear_pull_error(std::string_view root)
{
    update_sync(root, [](GitSyncState& sync) { sync.pull_error.reset(); });
}

void AutocommitLoops::clear_commit_error(std::string_view root)
{
    update_sync(root, [](GitSyncState& sync) { sync.commit_error.reset(); });
}

void AutocommitLoops::clear_sync_conflict(std::string_view root)
{
    update_sync(root, [](GitSyncState& sync) { sync.conflict_upstream.reset(); });
}

void AutocommitLoops::clear_sync_errors(std::string_view root)
{
    update_sync(root, [](GitSyncState& sync) {
        sync.push_error.reset();
        sync.pull_error.reset();
        sync.commit_error.reset();
        sync.conflict_upstream.reset();
    });
}

std::optional<GitSyncSnapshot> AutocommitLoops::git_sync_snapshot(std::string_view root) const
{
    std::lock_guard lock(m_mutex);
    auto found = std::ranges::find(m_loops, root, &std::pair<std::string, Entry>::first);
    if (found == m_loops.end())
        return std::nullopt;
    auto const& sync = found->second.sync;
    return GitSyncSnapshot {
        .last_pull_at_ms = sync.last_pull_at_ms,
        .last_push_at_ms = sync.last_push_at_ms,
        .pull_error = sync.pull_error,
        .push_error = sync.push_error,
        .commit_error = sync.commit_error,
        .paused = sync.conflict_upstream.has_value(),
    };
}

void AutocommitLoops::report_push_failed(shell::Shell& app, std::string_view root, std::string_view error)
{
    report_failure(app, ReportKind::Push, root, error);
}

void AutocommitLoops::report_pull_failed(shell::Shell& app, std::string_view root, std::string_view error)
{
    report_failure(app, ReportKind::Pull, root, error);
}

void AutocommitLoops::report_commit_failed(shell::Shell& app, std::string_view root, std::string_view error)
{
    report_failure(app, ReportKind::Commit, root, error);
}

void AutocommitLoops::report_failure(shell::Shell& app, ReportKind kind, std::string_view root, std::string_view error)
{
    auto text = git::redact_url_credentials(error);
    {
        std::lock_guard lock(m_mutex);
        auto found = std::ranges::find(m_loops, root, &std::pair<std::string, Entry>::first);
        if (found != m_loops.end()) {
            auto& sync = found->second.sync;
            auto& field = kind == ReportKind::Push ? sync.push_error
                : kind == ReportKind::Pull         ? sync.pull_error
                                                   : sync.commit_error;
            if (field == text)
                return;
            field = text;
        } else if (kind != ReportKind::Commit) {
            return;
        }
    }
    // Logged and emitted outside the lock: neither may hold up the loops.
    std::string root_text(root);
    switch (kind) {
    case ReportKind::Push:
        log::warn(kAutocommitLogTarget, "git autocommit push failed", { { "root", root_text }, { "error", text } });
        emit_autocommit_event(app, autocommit_event::PushFailed { std::move(root_text), std::move(text) });
        return;
    case ReportKind::Pull:
        log::warn(kAutocommitLogTarget, "git autocommit pull failed", { { "root", root_text }, { "error", text } });
        emit_autocommit_event(app, autocommit_event::PullFailed { std::move(root_text), std::move(text) });
        return;
    case ReportKind::Commit:
        log::warn(kAutocommitLogTarget, "git autocommit could not commit", { { "root", root_text }, { "error", text } });
        emit_autocommit_event(app, autocommit_event::CommitFailed { std::move(root_text), std::move(text) });
        return;
    }
    std::unreachable();
}

void AutocommitLoops::report_sync_conflict(
    shell::Shell& app, std::string_view root, std::string_view upstream, std::vector<std::string> files)
{
    {
        std::lock_guard lock(m_mutex);
        auto found = std::ranges::find(m_loops, root, &std::pair<std::string, Entry>::first);
        if (found != m_loops.end()) {
            auto& conflict = found->second.sync.conflict_upstream;
            if (conflict == upstream)
                return;
            conflict = std::string(upstream);
        }
    }
    log::warn(kAutocommitLogTarget, "git autocommit: local and remote conflict, sync paused",
        { { "root", std::string(root) }, { "files", files.size() } });
    emit_autocommit_event(app,
        autocommit_event::SyncConflict { std::string(root), std::string(upstream), std::move(files) });
}

} // namespace quorval
