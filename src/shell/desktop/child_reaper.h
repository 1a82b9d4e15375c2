// Waits for child processes that the program started and no longer watches
// (an opener that stays until the application it started ends, a desktop
// tool whose result does not matter), so none is left a zombie. One thread,
// started at the first child, polls them; the destructor stops and joins it.
// A child still running then is left to the system, which reaps it when this
// process ends.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace quorval::shell::desktop {

class ChildReaper {
public:
    ChildReaper() = default;
    ~ChildReaper();
    ChildReaper(ChildReaper const&) = delete;
    ChildReaper& operator=(ChildReaper const&) = delete;

    /// Reaps `child` once it ends.
    void reap_later(pid_t child);

private:
    void reap_ended();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<pid_t> m_running;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace quorval::shell::desktop
