/*
 * Keeps the held universe roots in one guarded vector and deletes their lock files on the way out.
 * Each table method searches and changes the vector inside a single with() call, so a check and
 * the change that depends on it form one step. The release functions empty the table first, then
 * stop each heartbeat before its lock file is examined.
 */
#include "universe/lock_table.h"
#include "base/read_file.h"

#include "base/json_strict.h"
#include "universe/universe_lock.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace quorval::universe {

LockOwner this_process()
{
    auto const& self = ProcessIdentity::current();
    return LockOwner { self.pid, self.hostname, self.machine_id };
}

bool LockTable::insert(HeldLock lock)
{
    return m_locks.with([&](std::vector<HeldLock>& locks) {
        if (std::ranges::any_of(locks, [&](HeldLock const& held) { return held.root == lock.root; }))
            return false;
        locks.push_back(std::move(lock));
        return true;
    });
}

template <class Match>
static std::optional<HeldLock> take_first(std::vector<HeldLock>& locks, Match const& match)
{
    auto it = std::ranges::find_if(locks, match);
    if (it == locks.end())
        return std::nullopt;
    // Moved out before the erase, which ends the element and invalidates the iterator.
    HeldLock lock = std::move(*it);
    locks.erase(it);
    return lock;
}

std::optional<HeldLock> LockTable::take(std::string_view root)
{
    return m_locks.with([&](std::vector<HeldLock>& locks) {
        return take_first(locks, [&](HeldLock const& held) { return held.root == root; });
    });
}

// If a root was taken and inserted again under heartbeat 8, a late call with 7 matches nothing and
// leaves the newer entry in place.
std::optional<HeldLock> LockTable::take_if_held_by(std::string_view root, std::uint64_t heartbeat_id)
{
    return m_locks.with([&](std::vector<HeldLock>& locks) {
        return take_first(locks, [&](HeldLock const& held) { return held.root == root && held.heartbeat_id == heartbeat_id; });
    });
}

std::vector<HeldLock> LockTable::take_all()
{
    return m_locks.with([](std::vector<HeldLock>& locks) { return std::exchange(locks, {}); });
}

bool LockTable::contains(std::string_view root) const
{
    return m_locks.with([&](std::vector<HeldLock> const& locks) {
        return std::ranges::any_of(locks, [&](HeldLock const& held) { return held.root == root; });
    });
}

std::filesystem::path lock_file_path(std::filesystem::path const& root)
{
    return root / ".orvantis" / "lock";
}

void release_lock_file_if_ours(std::filesystem::path const& root, LockOwner const& owner)
{
    auto const path = lock_file_path(root);
    auto const text = files::read_file(path);
    if (!text.has_value() || !text->has_value())
        return;
    // At exit only the writer matters, so the record is read for its owner
    // alone: a record of ours that lost another field is still ours to delete.
    auto const record = json::parse_strict(**text, json::DuplicateKeys::LastWins);
    if (!record || !record->is_object())
        return;
    auto const pid = record->find("pid");
    auto const hostname = record->find("hostname");
    if (pid == record->end() || hostname == record->end() || !pid->is_number_integer() || !hostname->is_string())
        return;
    // Both must match, since another host can have a process with the same pid.
    if (pid->get<std::int64_t>() != owner.pid || hostname->get<std::string>() != owner.hostname)
        return;
    auto const machine_id = record->find("machineId");
    // A record without a text machineId passes on pid and hostname alone; one that has it never
    // equals an unset owner id, so that file stays.
    if (machine_id != record->end() && machine_id->is_string() && machine_id->get<std::string>() != owner.machine_id)
        return;
    std::error_code ignored;
    // The error code form does not throw when the delete fails, so the release loop goes on to the
    // remaining locks.
    std::filesystem::remove(path, ignored);
}

void release_all_universe_locks(LockTable& table, LockOwner const& owner)
{
    for (auto& lock : table.take_all()) {
        // An empty function would throw when called.
        if (lock.stop_heartbeat)
            lock.stop_heartbeat();
        release_lock_file_if_ours(lock.root, owner);
    }
}

void release_all_universe_locks(LockTable& table)
{
    // The owner is worked out only when something is held: it may read or
    // create the machine-id file, which an exit with no universe open should not.
    auto locks = table.take_all();
    if (locks.empty())
        return;
    // The other overload takes its locks from a table, and the caller's is already empty. Roots
    // were unique there, so no insert here is refused and no lock is lost.
    LockTable taken;
    for (auto& lock : locks)
        taken.insert(std::move(lock));
    release_all_universe_locks(taken, this_process());
}

} // namespace quorval::universe
