/*
 * Locks a folder in a keyed table, with the lock and the public key function using one derivation
 * so that they agree.
 */
#include "records/paper_folder_lock.h"

#include "base/runtime.h"

#include <system_error>
#include <utility>

namespace quorval::records {

std::string paper_folder_lock_key(std::filesystem::path const& folder)
{
    return rt::path_lock_key(folder);
}

PaperFolderLock::PaperFolderLock(rt::KeyedLocks& table, std::filesystem::path const& folder)
    : m_lock(table, paper_folder_lock_key(folder))
{
}

PaperFolderLock::~PaperFolderLock() = default;

void spawn_locked_folder_edit(rt::Runtime& runtime, rt::KeyedLocks& table, std::filesystem::path folder,
    std::move_only_function<void()> edit)
{
    // The table is captured by reference, while folder and edit are moved in and so outlast the
    // caller's frame.
    runtime.spawn_blocking([&table, folder = std::move(folder), edit = std::move(edit)]() mutable {
        // Declared before the edit runs, so it is released only after the edit ends.
        PaperFolderLock const lock(table, folder);
        edit();
    });
}

} // namespace quorval::records
