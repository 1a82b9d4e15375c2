// One universe's repository is changed by one sync operation at a time: the
// autocommit cycle, the merge with the user's resolutions and the reset to
// the remote each hold the root's lock for their whole run. Waiters are
// served in the order they arrived, so a burst of cycles cannot starve the
// user's merge.
//
//     auto lock = context.sync_locks.for_root(root);
//     std::lock_guard held(*lock);
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quorval::git {

/// A lock with a single holder whose waiters are served first come, first
/// served. Meets the Lockable requirements except try_lock.
class SyncLock {
public:
    void lock();
    void unlock();
    /// How many are waiting behind the holder.
    [[nodiscard]] std::uint64_t waiting() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_turn;
    std::uint64_t m_next_ticket = 0;
    std::uint64_t m_serving = 0;
};

/// The locks of every root a sync operation has touched, by root text exactly
/// as given. Entries live for the rest of the run.
class SyncLocks {
public:
    [[nodiscard]] std::shared_ptr<SyncLock> for_root(std::string const& root);

private:
    std::mutex m_mutex;
    std::unordered_map<std::string, std::shared_ptr<SyncLock>> m_locks;
};

} // namespace quorval::git
