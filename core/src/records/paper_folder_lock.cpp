#include "records/paper_folder_lock.h"

#include "base/runtime.h"

#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>

namespace quorval::records {

struct PaperFolderLock::Entry {
    // Recursive: a routine that locks the folder for itself (the link file
    // rewrites, the attachments writer) may run under its caller's lock.
    std::recursive_mutex mutex;
    std::size_t users = 0; ///< Holders and waiters; guarded by the table's mutex.
};

namespace {

struct FolderLockTable {
    std::mutex mutex;
    // Elements of an unordered_map keep their address when it rehashes, so a
    // holder's pointer stays valid while others come and go.
    std::unordered_map<std::string, PaperFolderLock::Entry> entries;
};

FolderLockTable& folder_lock_table()
{
    static auto* instance = new FolderLockTable(); // Never destroyed: a detached job may still hold a lock at exit.
    return *instance;
}

} // namespace

std::string paper_folder_lock_key(std::filesystem::path const& folder)
{
    std::error_code error;
    auto absolute = std::filesystem::absolute(folder, error);
    if (error)
        absolute = folder;
    auto canonical = std::filesystem::weakly_canonical(absolute, error);
    if (error)
        canonical = absolute.lexically_normal();
    auto key = canonical.string();
    while (key.size() > 1 && key.back() == '/')
        key.pop_back();
    return key;
}

PaperFolderLock::PaperFolderLock(std::filesystem::path const& folder)
    : m_key(paper_folder_lock_key(folder))
{
    auto& table = folder_lock_table();
    {
        std::lock_guard guard(table.mutex);
        m_entry = &table.entries.try_emplace(m_key).first->second;
        ++m_entry->users;
    }
    // Waited for outside the table's mutex, so one busy folder never holds
    // up the others.
    m_entry->mutex.lock();
}

PaperFolderLock::~PaperFolderLock()
{
    m_entry->mutex.unlock();
    auto& table = folder_lock_table();
    std::lock_guard guard(table.mutex);
    if (--m_entry->users == 0)
        table.entries.erase(m_key);
}

std::size_t paper_folder_lock_entries()
{
    auto& table = folder_lock_table();
    std::lock_guard guard(table.mutex);
    return table.entries.size();
}

void spawn_locked_folder_edit(rt::Runtime& runtime, std::filesystem::path folder,
    std::move_only_function<void()> edit)
{
    runtime.spawn_blocking([folder = std::move(folder), edit = std::move(edit)]() mutable {
        PaperFolderLock const lock(folder);
        edit();
    });
}

} // namespace quorval::records
