// A table of locks named by strings, for "one writer at a time" per file,
// folder or root. An entry is made when the first holder or waiter of its
// key arrives and removed when the last one leaves, so the table holds only
// the keys in use right now, however many distinct keys pass through it.
//
// The table is an object, not a process-wide static: whoever owns the files
// (the services, or a test) owns the table, and every writer of those files
// is handed the same one.
//
//     rt::KeyedLock const lock(table, key);          // waits for the key
//     rt::KeyedLock const busy(table, key, std::try_to_lock);
//     if (!busy) return "already running";           // a busy set
//
// Waiting blocks the calling thread: take a waiting lock on a blocking-pool
// thread, never on a worker of the runtime's async pool.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace quorval::rt {

class KeyedLocks {
public:
    KeyedLocks() = default;
    KeyedLocks(KeyedLocks const&) = delete;
    KeyedLocks& operator=(KeyedLocks const&) = delete;

    /// How many keys the table holds entries for: those held or waited for
    /// right now.
    [[nodiscard]] std::size_t entries() const;

    /// Whether someone holds or waits for `key` right now.
    [[nodiscard]] bool busy(std::string const& key) const;

private:
    friend class KeyedLock;

    struct Entry {
        std::condition_variable released;
        std::size_t users = 0; ///< Holders and waiters.
        std::size_t depth = 0; ///< How often the holder took it; 0: free.
        /// The thread that waited for it and may take it again; none for a
        /// key taken with try, which any thread may release.
        std::thread::id holder;
    };

    // Guards the entries and every field of them; waiting for a key releases
    // it, so one busy key never holds up the others.
    mutable std::mutex m_mutex;
    // Elements of an unordered_map keep their address when it rehashes, so a
    // holder's pointer stays valid while others come and go.
    std::unordered_map<std::string, Entry> m_entries;
};

/// Holds one key of a table from construction to destruction.
class KeyedLock {
public:
    /// Waits until no other thread holds `key`, then holds it. The thread
    /// that holds a key may take it again. Hold one key of a table at a
    /// time: two threads each holding one and waiting for the other's would
    /// wait forever.
    KeyedLock(KeyedLocks& table, std::string key);
    /// Takes `key` only if nobody holds or waits for it, the holding thread
    /// included (a busy set refuses a second run even from the first run's
    /// thread); otherwise holds nothing and converts to false. A key taken
    /// this way may move to, and be released on, another thread.
    KeyedLock(KeyedLocks& table, std::string key, std::try_to_lock_t);
    /// The moved-from lock holds nothing. Move a waited-for lock only within
    /// its thread: another thread would not be its holder.
    KeyedLock(KeyedLock&& other) noexcept;
    KeyedLock& operator=(KeyedLock&&) = delete;
    ~KeyedLock();

    [[nodiscard]] bool owns_lock() const { return m_entry != nullptr; }
    explicit operator bool() const { return owns_lock(); }

    [[nodiscard]] std::string const& key() const { return m_key; }

private:
    KeyedLocks* m_table;
    std::string m_key;
    KeyedLocks::Entry* m_entry = nullptr;
};

/// The key of a file or folder: absolute, with links resolved as far as the
/// path exists, "." and ".." folded and no trailing separator, so every
/// spelling of one place is one key.
[[nodiscard]] std::string path_lock_key(std::filesystem::path const& path);

} // namespace quorval::rt
