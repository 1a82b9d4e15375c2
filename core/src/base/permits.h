// A counting limit for work that runs as continuations rather than on a
// thread of its own: a waiter holds no thread while it waits, and waiters are
// served in the order they arrived, so work started as 1, 2, 3 gets its
// permits as 1, 2, 3.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

namespace quorval::rt {

class Permits {
public:
    explicit Permits(unsigned permits);
    Permits(Permits const&) = delete;
    Permits& operator=(Permits const&) = delete;

    /// Runs `granted` once a permit is the caller's: at once on this thread
    /// when one is free, otherwise on the thread that releases one.
    void acquire(std::move_only_function<void()> granted);
    /// Gives a permit back, to the longest waiter when there is one.
    void release();

    /// Permits neither held nor promised to a waiter.
    [[nodiscard]] unsigned available() const;

private:
    mutable std::mutex m_mutex;
    unsigned m_available;
    std::deque<std::move_only_function<void()>> m_waiters;
};

} // namespace quorval::rt
