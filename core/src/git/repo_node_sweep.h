// Repo nodes across a change of HEAD. Markers travel with the universe, so a
// pull, a settled merge or a reset that deletes a marker means the node is
// gone everywhere, and this device's clone must leave the tree with it; a
// marker deleted in one folder while an equal one appears in another means
// the node moved, and the clone follows it. Also lists the markers of the
// working tree for the staging step.
#pragma once

#include "git/repo_node.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::git {

class GitContext;

/// The node whose marker is the file `marker` (relative to `root`), or
/// nullopt when it cannot be read, is not a marker or has no parent folder.
[[nodiscard]] std::optional<RepoNode> read_repo_node_marker_file(
    std::filesystem::path const& root, std::filesystem::path const& marker);

/// The nodes whose markers git lists in the working tree, tracked or new but
/// not ignored, in git's order; empty when git cannot list them.
[[nodiscard]] std::vector<RepoNode> list_repo_nodes(GitContext& context, std::filesystem::path const& root);

/// One marker file that a change added or deleted.
struct MarkerChange {
    enum class Kind { Added, Deleted };
    Kind kind = Kind::Added;
    std::string object; ///< The blob that holds the marker's text on the side where it exists.
    std::string path;   ///< Relative to the root, as git printed it.
    friend bool operator==(MarkerChange const&, MarkerChange const&) = default;
};

/// The additions and deletions in the output of "git diff --raw -z
/// --no-abbrev". Anything else (other statuses, headers of another shape,
/// a header without its path) is passed over.
[[nodiscard]] std::vector<MarkerChange> parse_marker_changes(std::string_view raw);

/// A marker read from one side of a change.
struct ChangedMarker {
    std::string path;
    RepoNodeMarker marker;
};

/// One item per deleted marker with a parent folder; the first unused added
/// marker with the same url and dir (in order) gives its new folder.
[[nodiscard]] std::vector<RemovedRepoNode> pair_removed_repo_nodes(
    std::vector<ChangedMarker> const& deleted, std::vector<ChangedMarker> const& added);

/// After HEAD moved away from `old_commit`: clears away (or moves after its
/// node) the clone of every node whose marker the move deleted. Does nothing
/// without an old commit or outside a universe; every failure only makes it
/// do less, since it must never turn a successful pull into a failure.
void sweep_removed_repo_nodes(GitContext& context, std::filesystem::path const& root,
    std::optional<std::string> const& old_commit, CloneDisposal const& disposal = {});

} // namespace quorval::git
