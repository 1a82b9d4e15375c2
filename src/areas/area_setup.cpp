#include "areas/area_setup.h"

#include "base/log.h"
#include "services/app_services.h"
#include "workspace/universe_session.h"

namespace quorval {

static constexpr std::string_view kAreasLog = "orvantis_lib::areas";

AreaSetup::AreaSetup(Dispatcher& dispatcher, std::shared_ptr<AppServices const> services)
    : m_dispatcher(dispatcher)
    , m_services(std::move(services))
{
}

AreaSetup::~AreaSetup()
{
    stop_all();
}

void AreaSetup::add_session_participant(std::shared_ptr<workspace::SessionParticipant> participant)
{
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

void AreaSetup::own(std::string name, std::function<void()> stop)
{
    if (!stop)
        return;
    {
        std::lock_guard lock(m_owned_mutex);
        if (!m_stopped) {
            m_owned.push_back({ std::move(name), std::move(stop) });
            return;
        }
    }
    // Started after the exit began: nothing will come back for it.
    stop();
}

void AreaSetup::install_shell_state(shell::Shell& app) const
{
    for (auto const& install : m_shell_states)
        install(app);
}

void AreaSetup::shell_set_up(shell::Shell& app) const
{
    for (auto const& hook : m_shell_setup)
        hook(app);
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

void AreaSetup::stop_all()
{
    for (;;) {
        Owned last;
        {
            std::lock_guard lock(m_owned_mutex);
            m_stopped = true;
            if (m_owned.empty())
                return;
            last = std::move(m_owned.back());
            m_owned.pop_back();
        }
        // Stopped outside the lock: a stop may hand over or wait on work that
        // hands over in turn.
        log::debug(kAreasLog, "stopping " + last.name);
        last.stop();
    }
}

} // namespace quorval
