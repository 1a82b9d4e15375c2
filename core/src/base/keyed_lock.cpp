/*
 * Implements locks per key on top of one mutex-guarded map. A constructor registers in the key's
 * entry by raising `users`, takes the key by raising `depth` and keeps a pointer to the entry. The
 * destructor undoes both and erases the entry once `users` reaches zero, so the table must outlive
 * its locks.
 */
#include "base/keyed_lock.h"

#include <utility>

namespace quorval::rt {

std::size_t KeyedLocks::entries() const
{
    std::lock_guard guard(m_mutex);
    return m_entries.size();
}

bool KeyedLocks::busy(std::string const& key) const
{
    std::lock_guard guard(m_mutex);
    return m_entries.contains(key);
}

KeyedLock::KeyedLock(KeyedLocks& table, std::string key)
    : m_table(&table)
    , m_key(std::move(key))
{
    auto const self = std::this_thread::get_id();
    std::unique_lock guard(m_table->m_mutex);
    auto& entry = m_table->m_entries.try_emplace(m_key).first->second;
    // Counted before the wait, so the entry survives the present holder's release while this
    // thread sleeps.
    ++entry.users;
    entry.released.wait(guard, [&] { return entry.depth == 0 || entry.holder == self; });
    entry.holder = self;
    ++entry.depth;
    m_entry = &entry;
}

KeyedLock::KeyedLock(KeyedLocks& table, std::string key, std::try_to_lock_t)
    : m_table(&table)
    , m_key(std::move(key))
{
    std::lock_guard guard(m_table->m_mutex);
    auto [place, made] = m_table->m_entries.try_emplace(m_key);
    // An entry that already exists has a holder or waiter; the key is refused and m_entry stays
    // null, which tells the destructor to do nothing.
    if (!made)
        return;
    place->second.users = 1;
    place->second.depth = 1;
    m_entry = &place->second;
}

KeyedLock::KeyedLock(KeyedLock&& other) noexcept
    : m_table(other.m_table)
    , m_key(std::move(other.m_key))
    , m_entry(std::exchange(other.m_entry, nullptr))
{
}

KeyedLock::~KeyedLock()
{
    if (!m_entry)
        return;
    std::lock_guard guard(m_table->m_mutex);
    if (--m_entry->depth == 0) {
        m_entry->holder = {};
        m_entry->released.notify_one();
    }
    if (--m_entry->users == 0)
        m_table->m_entries.erase(m_key);
}

std::string path_lock_key(std::filesystem::path const& path)
{
    std::error_code error;
    auto absolute = std::filesystem::absolute(path, error);
    if (error)
        absolute = path;
    auto canonical = std::filesystem::weakly_canonical(absolute, error);
    if (error)
        canonical = absolute.lexically_normal();
    auto key = canonical.string();
    // The size test keeps the root "/" from becoming an empty key.
    while (key.size() > 1 && key.back() == '/')
        key.pop_back();
    return key;
}

} // namespace quorval::rt
