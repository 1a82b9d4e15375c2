// The user's correction of a paper's author list. The index is derived from
// the paper folders, so a correction made in the index alone would be undone
// by the next reindex of the paper: it is written into the paper's
// `metadata.yaml` as well, and the two are changed together or not at all.
#pragma once

#include "base/error.h"

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace quorval::rt {
class KeyedLocks;
}

namespace quorval::db {

/// Replaces the author list of paper `paper_id` of the universe at `root`:
/// first in the `authors` of its folder's `metadata.yaml` (every other key,
/// unknown ones included, kept; written atomically), then in the index
/// (set_paper_authors). The folder is the one the index row names, and must
/// be a direct child of `root` (links resolved); otherwise nothing changes.
/// When the index write fails the file's previous text is put back (by a
/// rename, so a full disk does not stop it) and the index's error returned;
/// should even that fail, the file's new text stands as the truth and the
/// call succeeds, leaving the index to the next reconcile. A paper
/// the index does not know gets its author rows all the same, and no file is
/// written. The file is edited under its folder's lock in `folder_locks`,
/// the table every writer of paper folders shares. Blocking: reads and writes the file on the calling thread and
/// waits for the index's connection thread. The error is a sentence for the
/// user (the index's own text for an index failure).
[[nodiscard]] Result<void> set_paper_authors_in_universe(rt::KeyedLocks& folder_locks,
    std::filesystem::path const& root, std::string_view paper_id, std::span<std::string const> names);

} // namespace quorval::db
