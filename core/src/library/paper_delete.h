// Deleting a paper from a universe: its folder goes to the trash, its index
// rows go, and the papers that link to it lose those links, in their files
// and in the index. The folder is the source of truth, so it goes first; a
// deletion never removes anything for good.
#pragma once

#include "base/error.h"
#include "db/paper_delete.h"

#include <filesystem>
#include <string_view>

namespace quorval::rt {
class KeyedLocks;
}

namespace quorval::db {
class IndexDb;
}

namespace quorval::library {

/// Deletes `paper_id` from the universe at `root` whose index is `db`, and
/// gives what the deletion affected, read before anything changed (what the
/// preview showed). A paper without a row deletes no folder; its rows and the
/// links naming it are still cleared. A folder the index places anywhere but
/// directly inside `root` under the paper's id is refused and nothing is
/// deleted. A linking paper whose files cannot be rewritten is logged and
/// keeps its link. The link files are rewritten under their folders' locks
/// in `folder_locks`. Errors are sentences for the user. Blocking.
[[nodiscard]] Result<db::DeleteImpact> delete_paper(rt::KeyedLocks& folder_locks, db::IndexDb& db,
    std::filesystem::path const& root, std::string_view paper_id);

} // namespace quorval::library
