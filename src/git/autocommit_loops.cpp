#include "git/autocommit_loops.h"

#include <algorithm>

#include "base/log.h"
#include "base/runtime.h"

namespace quorval {

void AutocommitSignal::notify()
{
    {
        std::lock_guard lock(m_mutex);
        m_pending = true;
    }
    m_cv.notify_all();
}

bool AutocommitSignal::wait_for(std::chrono::steady_clock::duration timeout)
{
    std::unique_lock lock(m_mutex);
    bool const woken = m_cv.wait_for(lock, timeout, [&] { return m_pending; });
    m_pending = false;
    return woken;
}

AutocommitLoops::AutocommitLoops(rt::Runtime& runtime)
    : m_runtime(runtime)
{
}

void AutocommitLoops::set_runner(AutocommitLoopRunner runner)
{
    std::lock_guard lock(m_mutex);
    m_runner = std::move(runner);
}

void AutocommitLoops::start(shell::Shell& app, std::string const& root, universe::GitAutocommitSettings const& section)
{
    std::shared_ptr<AutocommitSignal> woken;
    std::shared_ptr<AutocommitSignal> started;
    AutocommitLoopRunner runner;
    {
        std::lock_guard lock(m_mutex);
        auto found = std::ranges::find(m_loops, root, &std::pair<std::string, Entry>::first);
        if (found != m_loops.end()) {
            found->second.section = section;
            woken = found->second.signal;
            if (!section.enabled)
                m_loops.erase(found);
        } else if (section.enabled) {
            started = std::make_shared<AutocommitSignal>();
            m_loops.emplace_back(root, Entry { section, started });
            runner = m_runner;
        }
    }
    if (woken)
        woken->notify();
    if (started && runner) {
        m_runtime.spawn_blocking(
            [&app, runner = std::move(runner), root, started] { runner(app, root, started); });
    }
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

} // namespace quorval
