/*
 * Keeps the list of held universe roots and removes their lock files again. Each table operation
 * takes the mutex for its whole scan, so a root appears at most once. Lock files are deleted only
 * after the pid and host name in them match the given owner, which keeps another process's lock in
 * place.
 */
#include "universe/lock_table.h"

#include <nlohmann/json.hpp>

#include <climits>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace quorval::universe {

LockOwner this_process()
{
    LockOwner owner;
    owner.pid = static_cast<std::int64_t>(::getpid());
    // Zero-filled with one spare byte, so the name stays terminated even if gethostname cuts it
    // short.
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name) == 0 && name[0] != '\0')
        owner.hostname = name;
    else
        owner.hostname = "unknown-host";
    return owner;
}

LockTable& LockTable::process()
{
    static LockTable table;
    return table;
}

bool LockTable::insert(HeldLock lock)
{
    std::lock_guard guard(m_mutex);
    for (auto const& held : m_locks) {
        if (held.root == lock.root)
            return false;
    }
    m_locks.push_back(std::move(lock));
    return true;
}

std::optional<HeldLock> LockTable::take(std::filesystem::path const& root)
{
    std::lock_guard guard(m_mutex);
    for (auto it = m_locks.begin(); it != m_locks.end(); ++it) {
        if (it->root == root) {
            HeldLock lock = std::move(*it);
            m_locks.erase(it);
            return lock;
        }
    }
    return std::nullopt;
}

std::vector<HeldLock> LockTable::take_all()
{
    std::lock_guard guard(m_mutex);
    // Swapping the whole list out lets the caller run the heartbeat callbacks without the mutex.
    return std::exchange(m_locks, {});
}

bool LockTable::contains(std::filesystem::path const& root) const
{
    std::lock_guard guard(m_mutex);
    for (auto const& held : m_locks) {
        if (held.root == root)
            return true;
    }
    return false;
}

std::filesystem::path lock_file_path(std::filesystem::path const& root)
{
    return root / ".orvantis" / "lock";
}

void release_lock_file_if_ours(std::filesystem::path const& root, LockOwner const& owner)
{
    auto const path = lock_file_path(root);
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return;
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions off, bad JSON gives a discarded value, which is_object rejects.
    auto record = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
    if (!record.is_object())
        return;
    auto pid = record.find("pid");
    auto hostname = record.find("hostname");
    if (pid == record.end() || hostname == record.end() || !pid->is_number_integer() || !hostname->is_string())
        return;
    // Both must match, since different hosts can use the same pid.
    if (pid->get<std::int64_t>() != owner.pid || hostname->get<std::string>() != owner.hostname)
        return;
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

void release_all_universe_locks(LockTable& table, LockOwner const& owner)
{
    for (auto& lock : table.take_all()) {
        if (lock.stop_heartbeat)
            lock.stop_heartbeat();
        release_lock_file_if_ours(lock.root, owner);
    }
}

} // namespace quorval::universe
