/*
 * Adds up file sizes under a universe root in one pass, splitting them between git history and
 * everything else. The checked entry point turns away a root that is not a folder, then hands over
 * to the bare walk. A walk that hits a bound returns the partial sums gathered so far.
 */
#include "universe/disk_usage.h"

#include "base/clock.h"
#include "universe/stats.h"

#include <sys/stat.h>

#include <optional>
#include <string>

namespace quorval::universe {

static constexpr std::string_view kHistoryFolder = ".git";
static constexpr std::string_view kProgramFolder = ".orvantis";

UniverseDiskUsage universe_disk_usage_walk(std::filesystem::path const& root, DiskUsageBounds bounds,
    rt::Clock const& clock)
{
    auto const start = clock.now();
    UniverseDiskUsage usage;
    FolderWalk walk(root);
    std::uint64_t handled = 0;
    // Entries come depth first, so everything below a child of the root
    // arrives right after that child: its name is the first component of all
    // of them.
    std::string first_component;
    while (auto entry = walk.next()) {
        ++handled;
        // The count includes the entry in hand: with a limit of 3, the fourth entry ends the walk
        // and the first three stay summed.
        if (handled > bounds.entry_limit) {
            usage.complete = false;
            break;
        }
        auto const now = clock.now();
        auto const elapsed = now > start ? now - start : std::chrono::steady_clock::duration::zero();
        if (elapsed > bounds.time_budget) {
            usage.complete = false;
            break;
        }
        if (entry->depth == 1)
            first_component = entry->name;
        // Only at depth 1: a folder of this name further down is summed as content.
        if (entry->depth == 1 && entry->kind == WalkEntry::Kind::Folder && entry->name == kProgramFolder) {
            walk.skip_current_folder();
            continue;
        }
        if (entry->kind != WalkEntry::Kind::File)
            continue;
        // `sub/.git/x` has the first component `sub` and counts as content, while a plain file
        // named `.git` in the root counts as history.
        if (entry->depth > 0 && first_component == kHistoryFolder) {
            usage.history_bytes += entry->size;
        } else {
            usage.content_bytes += entry->size;
            ++usage.files;
        }
    }
    return usage;
}

Result<UniverseDiskUsage> universe_disk_usage(std::filesystem::path const& root, DiskUsageBounds bounds,
    rt::Clock const& clock)
{
    struct stat info {};
    if (::stat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return std::unexpected(std::string("not a folder"));
    return universe_disk_usage_walk(root, bounds, clock);
}

} // namespace quorval::universe
