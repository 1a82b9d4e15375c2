// How much space a universe folder takes: its content apart from the git
// history in the `.git` folder at its root.
#pragma once

#include "base/error.h"

#include <chrono>
#include <cstdint>
#include <filesystem>

namespace quorval::rt {
class Clock;
}

namespace quorval::universe {

/// The answer of `universe_disk_usage`.
struct UniverseDiskUsage {
    std::uint64_t content_bytes = 0; ///< Files whose first component below the root is not `.git`.
    std::uint64_t history_bytes = 0; ///< Files whose first component is `.git`.
    std::uint64_t files = 0;         ///< Files summed in content_bytes only.
    bool complete = true;            ///< False when a bound stopped the walk.

    friend bool operator==(UniverseDiskUsage const&, UniverseDiskUsage const&) = default;
};

/// The bounds of one disk-usage walk and the clock that times it.
struct DiskUsageBounds {
    std::uint64_t entry_limit = 1'000'000;
    std::chrono::nanoseconds time_budget = std::chrono::seconds(30);
};

/// Sums file sizes below `root` (links followed at the root only). The
/// root's own `.orvantis` folder is never listed. Every entry produced counts
/// toward the entry limit (the root and the `.orvantis` folder's own entry
/// included); the clock is read as each entry arrives, and the walk stops,
/// with `complete` false and that entry not handled, at the first entry past
/// the limit or once the elapsed time exceeds the budget. Never fails.
UniverseDiskUsage universe_disk_usage_walk(std::filesystem::path const& root, DiskUsageBounds bounds,
    rt::Clock const& clock);

/// Checks that `root` (links followed) is a folder, failing with "not a
/// folder" when it is not or cannot be read, then walks it.
[[nodiscard]] Result<UniverseDiskUsage> universe_disk_usage(std::filesystem::path const& root,
    DiskUsageBounds bounds, rt::Clock const& clock);

} // namespace quorval::universe
