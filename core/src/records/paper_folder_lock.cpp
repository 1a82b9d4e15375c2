#include "records/paper_folder_lock.h"

#include "base/runtime.h"

#include <system_error>
#include <utility>

namespace quorval::records {

static rt::KeyedLocks& paper_folder_locks()
{
    // Process-wide because the writers of a folder's sidecars are spread over
    // every importer, the pipeline and the library edits, and they must all
    // meet in one table. Never destroyed: a detached job may still hold a
    // lock at exit.
    static auto* instance = new rt::KeyedLocks();
    return *instance;
}

std::string paper_folder_lock_key(std::filesystem::path const& folder)
{
    return rt::path_lock_key(folder);
}

PaperFolderLock::PaperFolderLock(std::filesystem::path const& folder)
    : m_lock(paper_folder_locks(), paper_folder_lock_key(folder))
{
}

PaperFolderLock::~PaperFolderLock() = default;

std::size_t paper_folder_lock_entries()
{
    return paper_folder_locks().entries();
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
