// The universe locks this process holds. Opening a universe puts its root in
// the table with a way to stop the lock's heartbeat; closing it or leaving the
// program takes it out again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorval::universe {

/// Who holds a lock: the process id and the host name the lock file records.
struct LockOwner {
    std::int64_t pid = 0;
    std::string hostname;
};

/// This process: its id and the host name, "unknown-host" when it cannot be read.
LockOwner this_process();

struct HeldLock {
    std::filesystem::path root;
    std::function<void()> stop_heartbeat;
};

class LockTable {
public:
    /// The table of this process.
    static LockTable& process();

    /// Adds a root unless it is already held; false when it was.
    bool insert(HeldLock lock);
    std::optional<HeldLock> take(std::filesystem::path const& root);
    std::vector<HeldLock> take_all();
    bool contains(std::filesystem::path const& root) const;

private:
    mutable std::mutex m_mutex;
    std::vector<HeldLock> m_locks;
};

/// The lock file of a universe root: `.orvantis/lock`.
std::filesystem::path lock_file_path(std::filesystem::path const& root);

/// Deletes a universe's lock file when the record in it still names `owner`.
/// A file that cannot be read, parsed or deleted stays as it is; nothing is reported.
void release_lock_file_if_ours(std::filesystem::path const& root, LockOwner const& owner);

/// Takes every lock out of `table`, stops each heartbeat and deletes each lock
/// file that still names this process. Used once, at exit.
void release_all_universe_locks(LockTable& table = LockTable::process(), LockOwner const& owner = this_process());

} // namespace quorval::universe
