// The universe locks this process holds. Opening a universe puts its root in
// the table with a way to stop the lock's heartbeat; closing it or leaving the
// program takes it out again.
#pragma once

#include "base/guarded.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::universe {

/// Who holds a lock: what a lock file records about its writer.
struct LockOwner {
    std::int64_t pid = 0;
    std::string hostname;
    /// Unset when this machine has no identifier; a record that carries one
    /// is ours only when it is the same.
    std::optional<std::string> machine_id;
};

/// This process: its id, the host name ("unknown-host" when it cannot be
/// read) and the machine identifier, loaded once.
LockOwner this_process();

/// One held root. The root is the text the front end passed, compared byte
/// for byte: two spellings of one folder are two roots.
struct HeldLock {
    HeldLock(std::string held_root, std::function<void()> stop, std::uint64_t heartbeat = 0)
        : root(std::move(held_root))
        , stop_heartbeat(std::move(stop))
        , heartbeat_id(heartbeat)
    {
    }

    std::string root;
    std::function<void()> stop_heartbeat;
    /// Names the heartbeat that holds the entry, so a heartbeat that finds its
    /// lock taken over removes its own entry and never a newer one.
    std::uint64_t heartbeat_id = 0;
};

class LockTable {
public:
    /// Adds a root unless it is already held; false when it was.
    bool insert(HeldLock lock);
    std::optional<HeldLock> take(std::string_view root);
    /// Takes the root out only while the entry belongs to `heartbeat_id`.
    std::optional<HeldLock> take_if_held_by(std::string_view root, std::uint64_t heartbeat_id);
    std::vector<HeldLock> take_all();
    bool contains(std::string_view root) const;

private:
    Guarded<std::vector<HeldLock>> m_locks;
};

/// The lock file of a universe root: `.orvantis/lock`.
std::filesystem::path lock_file_path(std::filesystem::path const& root);

/// Deletes a universe's lock file when the record in it still names `owner`.
/// A file that cannot be read, parsed or deleted stays as it is; nothing is reported.
void release_lock_file_if_ours(std::filesystem::path const& root, LockOwner const& owner);

/// Takes every lock out of `table`, stops each heartbeat and deletes each lock
/// file that still names `owner`. Used once, at exit; blocking, logs nothing.
void release_all_universe_locks(LockTable& table, LockOwner const& owner);
/// The same for this process: the owner is worked out only when the table
/// holds something.
void release_all_universe_locks(LockTable& table);

} // namespace quorval::universe
