/*
 * Passes a released permit straight to the longest waiter without raising the count, so a newcomer
 * cannot take it in between.
 */
#include "base/permits.h"

#include <utility>

namespace quorval::rt {

Permits::Permits(unsigned permits)
    : m_available(permits)
{
}

void Permits::acquire(std::move_only_function<void()> granted)
{
    {
        std::lock_guard const lock(m_mutex);
        if (m_available == 0 || !m_waiters.empty()) {
            m_waiters.push_back(std::move(granted));
            return;
        }
        --m_available;
    }
    granted();
}

void Permits::release()
{
    std::move_only_function<void()> next;
    {
        std::lock_guard const lock(m_mutex);
        if (m_waiters.empty()) {
            ++m_available;
            return;
        }
        next = std::move(m_waiters.front());
        m_waiters.pop_front();
    }
    // Runs after the lock is gone: the mutex is not recursive, so a continuation calling acquire
    // or release could otherwise deadlock.
    next();
}

unsigned Permits::available() const
{
    std::lock_guard const lock(m_mutex);
    return m_available;
}

} // namespace quorval::rt
