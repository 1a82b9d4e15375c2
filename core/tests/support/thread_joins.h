// For tests of thread owners: how many threads of a name the process has, and
// a way to tell a thread that was joined from one that was only told to end.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace quorval::test {

/// Threads of this process whose name is `name`, from the kernel's own list.
inline int threads_named(std::string const& name)
{
    int count = 0;
    for (auto const& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name)
            ++count;
    }
    return count;
}

/// How many threads made slow to end have ended.
/// Whether the threads named `name` come down to at most `count` within
/// `limit`. The kernel wakes a join before it takes the ended thread out of
/// /proc, so on a busy machine a thread just joined can still be listed for a
/// moment: a count taken right after a join must allow for that. (Whether the
/// thread was joined at all is what g_slow_exits_done tells.)
inline bool threads_named_at_most(std::string const& name, int count,
    std::chrono::milliseconds limit = std::chrono::seconds(2))
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (threads_named(name) > count) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline std::atomic<int> g_slow_exits_done = 0;

struct SlowExit {
    bool armed = false;
    ~SlowExit()
    {
        if (!armed)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ++g_slow_exits_done;
    }
};
inline thread_local SlowExit t_slow_exit;

/// Called on a thread, it makes the thread slow to end: the thread's own
/// destructor runs after its work, while it unwinds, so only a join waits for
/// it, and g_slow_exits_done counts it once it has.
inline void make_this_thread_slow_to_end()
{
    t_slow_exit.armed = true;
}

} // namespace quorval::test
