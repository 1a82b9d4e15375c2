// The in-memory sync record of one universe root: when it last pulled and
// pushed, the last error of each step and the conflict that pauses the sync.
// It lives in the root's autocommit entry and is never saved.
#pragma once

#include "git/sync_status.h"

#include <cstdint>
#include <optional>
#include <string>

namespace quorval {

struct GitSyncState {
    std::optional<std::int64_t> last_pull_at_ms; ///< Last successful fetch, ms since the Unix epoch.
    std::optional<std::int64_t> last_push_at_ms; ///< Last successful push, same unit.
    std::optional<std::string> push_error;
    std::optional<std::string> pull_error;
    std::optional<std::string> commit_error;
    /// Upstream commit of the unsettled conflict; while set the sync is paused.
    std::optional<std::string> conflict_upstream;

    friend bool operator==(GitSyncState const&, GitSyncState const&) = default;
};

/// What the sync status shows of the record; the conflict's commit stays inside.
using GitSyncSnapshot = git::SyncRecordView;

} // namespace quorval
