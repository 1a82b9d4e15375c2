/*
 * Collects the hooks that the areas register and runs them when the shell reaches the matching
 * moment. Each kind of hook has its own list, run in the order of registration. Owned work is kept
 * apart: own() takes a stop function, and stop_all() runs these in reverse, so later work is
 * stopped before the earlier work it may depend on. Only the owned list and its stopped flag are
 * guarded by a mutex; the hook lists are not, so registering must not overlap with running them.
 */
#include "areas/area_setup.h"

#include "base/clock.h"
#include "base/log.h"

#include <fmt/format.h>
#include "services/app_services.h"
#include "workspace/universe_session.h"

namespace quorval {

static constexpr std::string_view kAreasLog = "orvantis_lib::areas";

AreaSetup::AreaSetup(Dispatcher& dispatcher, std::shared_ptr<AppServices const> services)
    : m_dispatcher(dispatcher)
    , m_services(std::move(services))
{
}

// Does nothing more if stop_all() has already emptied the list. The members are still alive at
// this point, which the stops need for their clock and log lines.
AreaSetup::~AreaSetup()
{
    stop_all();
}

void AreaSetup::add_session_participant(std::shared_ptr<workspace::SessionParticipant> participant)
{
    // Without a session table the participant is simply dropped.
    if (m_services->sessions)
        (void)m_services->sessions->add_participant(std::move(participant));
}

void AreaSetup::on_window_destroyed(WindowHook hook)
{
    m_window_destroyed.push_back(std::move(hook));
}

void AreaSetup::on_page_load(WindowHook hook)
{
    m_page_load.push_back(std::move(hook));
}

void AreaSetup::on_shell_setup(std::function<void(shell::Shell&)> hook)
{
    m_shell_setup.push_back(std::move(hook));
}

void AreaSetup::before_windows(SetupStep step)
{
    m_before_windows.push_back(std::move(step));
}

void AreaSetup::on_warm_caches(std::function<void(shell::Shell&)> hook)
{
    m_warm_caches.push_back(std::move(hook));
}

void AreaSetup::on_loop_ended(std::function<void(shell::Shell&)> hook)
{
    m_loop_ended.push_back(std::move(hook));
}

void AreaSetup::on_deep_link(DeepLinkHook hook)
{
    m_deep_links.push_back(std::move(hook));
}

void AreaSetup::on_exit(std::function<void()> hook)
{
    m_exit.push_back(std::move(hook));
}

void AreaSetup::on_menu_event(MenuHook hook)
{
    m_menu_events.push_back(std::move(hook));
}

// Holds a single function: a second call replaces the first, unlike the hooks above, which add up.
void AreaSetup::set_update_exit(std::function<void(shell::Shell&)> prepare)
{
    m_update_exit = std::move(prepare);
}

// Work without a stop function is ignored. The flag is tested and the entry added under one lock,
// so an entry is either in the list before stop_all() finds it empty or stopped right here on the
// caller's thread, never lost between the two.
void AreaSetup::own(std::string name, std::function<void()> stop, std::chrono::milliseconds bound)
{
    if (!stop)
        return;
    Owned owned { std::move(name), std::move(stop), bound };
    {
        std::lock_guard lock(m_owned_mutex);
        if (!m_stopped) {
            m_owned.push_back(std::move(owned));
            return;
        }
    }
    // Started after the exit began: nothing will come back for it.
    run_stop(owned);
}

// The bound is only measured against and never cuts a stop short: with a bound of 500 ms, a stop
// of 500 ms stays quiet and one of 501 ms logs a warning. The clock falls back to the system's
// when the services carry none.
void AreaSetup::run_stop(Owned const& owned) const
{
    log::debug(kAreasLog, "stopping " + owned.name);
    auto const clock = m_services->clock ? m_services->clock : rt::system_clock();
    auto const started = clock->now();
    owned.stop();
    auto const took = std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - started);
    // The exit waits on each stop in turn: the one that overran is the one
    // that held it.
    if (took > owned.bound)
        log::warn(kAreasLog,
            fmt::format("stopping {} took {} ms, past its bound of {} ms", owned.name, took.count(), owned.bound.count()));
}

// Two full passes, so that a hook of the second list can use the state of every area and not just
// of those registered before it.
void AreaSetup::install_shell_state(shell::Shell& app) const
{
    for (auto const& install : m_shell_states)
        install(app);
    for (auto const& hook : m_shell_installed)
        hook(app);
}

void AreaSetup::on_shell_installed(std::function<void(shell::Shell&)> hook)
{
    m_shell_installed.push_back(std::move(hook));
}

void AreaSetup::shell_set_up(shell::Shell& app) const
{
    for (auto const& hook : m_shell_setup)
        hook(app);
}

// The first step that fails ends the run and its error goes to the caller; the steps after it are
// not run.
Result<void> AreaSetup::set_up_before_windows(shell::Shell& app) const
{
    for (auto const& step : m_before_windows)
        QV_TRY(step(app));
    return {};
}

void AreaSetup::warm_caches(shell::Shell& app) const
{
    for (auto const& hook : m_warm_caches)
        hook(app);
}

void AreaSetup::menu_event(shell::Shell& app, std::string const& id) const
{
    for (auto const& hook : m_menu_events)
        hook(app, id);
}

void AreaSetup::loop_ended(shell::Shell& app) const
{
    for (auto const& hook : m_loop_ended)
        hook(app);
}

void AreaSetup::exit_cleanup() const
{
    for (auto const& hook : m_exit)
        hook();
}

// The first hook that returns true claims the URL and the later ones don't see it, so the order of
// registration decides between two that would both take it. False means that no hook wanted it.
bool AreaSetup::deep_link(shell::Shell& app, Url const& url) const
{
    for (auto const& hook : m_deep_links)
        if (hook(app, url))
            return true;
    return false;
}

void AreaSetup::window_destroyed(shell::Shell& app, std::string const& label) const
{
    for (auto const& hook : m_window_destroyed)
        hook(app, label);
}

void AreaSetup::page_loaded(shell::Shell& app, std::string const& label) const
{
    for (auto const& hook : m_page_load)
        hook(app, label);
}

// Takes one entry at a time from the back: work owned as a, b, c is stopped as c, b, a. An entry
// leaves the list before its stop runs, so it can't be stopped twice, even if this is called again
// meanwhile.
void AreaSetup::stop_all()
{
    for (;;) {
        Owned last;
        {
            std::lock_guard lock(m_owned_mutex);
            // Set before the list is looked at, so once it has been found empty nothing can be
            // added to it any more.
            m_stopped = true;
            if (m_owned.empty())
                return;
            last = std::move(m_owned.back());
            m_owned.pop_back();
        }
        // Stopped outside the lock: a stop may hand over or wait on work that
        // hands over in turn.
        run_stop(last);
    }
}

} // namespace quorval
