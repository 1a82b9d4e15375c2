#include "git/sync_lock.h"

namespace quorval::git {

void SyncLock::lock()
{
    std::unique_lock held(m_mutex);
    auto const ticket = m_next_ticket++;
    m_turn.wait(held, [&] { return m_serving == ticket; });
}

void SyncLock::unlock()
{
    {
        std::lock_guard held(m_mutex);
        ++m_serving;
    }
    m_turn.notify_all();
}

std::uint64_t SyncLock::waiting() const
{
    std::lock_guard held(m_mutex);
    auto const queued = m_next_ticket - m_serving;
    return queued == 0 ? 0 : queued - 1;
}

std::shared_ptr<SyncLock> SyncLocks::for_root(std::string const& root)
{
    std::lock_guard held(m_mutex);
    auto& lock = m_locks[root];
    if (!lock)
        lock = std::make_shared<SyncLock>();
    return lock;
}

} // namespace quorval::git
