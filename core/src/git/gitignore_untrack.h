// The second half of the universe .gitignore upkeep: files that were already
// tracked under a newly added line leave the index (they stay on disk), so
// the next commit removes them from the repository.
#pragma once

#include <filesystem>

namespace quorval::git {

class GitContext;
struct GitignoreUpdate;

/// Runs "git rm -r -q --cached --ignore-unmatch --" with the update's
/// pathspecs in `root`, then logs the update. git's outcome is not examined:
/// nothing matching is the usual case, and a failure leaves the files tracked
/// until the next upkeep that appends the line again.
void untrack_newly_ignored(GitContext& context, std::filesystem::path const& root, GitignoreUpdate const& update);

} // namespace quorval::git
