#include "shell/desktop/child_reaper.h"

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/thread_name.h"

namespace quorval::shell::desktop {

ChildReaper::~ChildReaper()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    reap_ended();
}

void ChildReaper::reap_later(pid_t child)
{
    std::lock_guard lock(m_mutex);
    m_running.push_back(child);
    if (m_thread.joinable() || m_stopping)
        return;
    m_thread = std::thread([this] {
        set_current_thread_name("child-reaper");
        // Polled: waiting for one child would hold up the others and the stop.
        static constexpr auto kPoll = std::chrono::milliseconds(250);
        std::unique_lock lock(m_mutex);
        while (!m_stopping) {
            lock.unlock();
            reap_ended();
            lock.lock();
            m_wake.wait_for(lock, kPoll, [this] { return m_stopping; });
        }
    });
}

void ChildReaper::reap_ended()
{
    std::lock_guard lock(m_mutex);
    std::erase_if(m_running, [](pid_t child) {
        int ignored = 0;
        pid_t done = 0;
        while ((done = ::waitpid(child, &ignored, WNOHANG)) < 0 && errno == EINTR) {
        }
        // Gone as well when it is no longer a child of ours at all.
        return done != 0;
    });
}

} // namespace quorval::shell::desktop
