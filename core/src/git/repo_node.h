// Repo nodes: folders of a universe that stand for another git repository.
// The node holds a marker ".universe-repo.json" naming the repository and the
// sub-folder in which each device keeps its own clone, and a .gitignore whose
// rule "/*/" keeps every sub-folder (the clone with it) out of the universe's
// history. The marker travels with the universe; clones never do, so the
// upkeep here moves a clone after its node and clears away the clone of a
// node that is gone. Clones are only ever moved by rename, never deleted.
// Nothing here runs git: callers find the nested repositories and the
// removed markers and hand them in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/trash.h"

namespace quorval::git {

inline constexpr std::string_view kRepoNodeMarkerFile = ".universe-repo.json";
inline constexpr std::string_view kRepoNodeIgnoreRule = "/*/";
/// The workspace file whose presence makes a folder a universe root.
inline constexpr std::string_view kUniverseWorkspaceFile = "orvantis.json";

/// What a node folder without a .gitignore receives.
[[nodiscard]] std::string_view repo_node_gitignore_text();

struct RepoNodeMarker {
    std::string url; ///< Trimmed of white space, never empty.
    std::string dir; ///< As written: a plain folder name.
    friend bool operator==(RepoNodeMarker const&, RepoNodeMarker const&) = default;
};

/// The marker in `text`, or nullopt for anything that is not one (not JSON,
/// not an object, a member missing or of another type, an empty URL, a
/// folder name that is not a plain, visible name of at most 200 characters).
/// Members other than "url" and "dir" are ignored. Never logs: a synced
/// folder may hold any text under the marker's name.
[[nodiscard]] std::optional<RepoNodeMarker> parse_repo_node_marker(std::string_view text);

/// Whether `path` is a relative path of plain names only: not empty, no root,
/// no "." or ".." component. Node paths come from synced files and git's
/// listings, so anything else is left alone.
[[nodiscard]] bool is_plain_relative_path(std::filesystem::path const& path);

/// Whether `root` holds the workspace file as a file (links followed).
[[nodiscard]] bool is_universe_root(std::filesystem::path const& root);

/// The node's .gitignore text after upkeep, or nullopt when a line of
/// `current` already is the rule (white space around it allowed). An empty
/// text gets repo_node_gitignore_text(); other text keeps its lines and gets
/// the rule on a line of its own at the end.
[[nodiscard]] std::optional<std::string> repo_node_gitignore_update(std::string_view current);

/// Makes sure <node>/.gitignore holds the rule, writing only when it does not.
/// A file that cannot be read as UTF-8 text is left as it is and answers an
/// error, since rewriting it would lose the user's lines.
[[nodiscard]] Result<void> ensure_repo_node_gitignore(std::filesystem::path const& node);

/// A node as listed in the universe's working tree.
struct RepoNode {
    std::filesystem::path marker; ///< The marker file, relative to the root.
    std::string url;
    std::string dir;

    /// The node folder (the marker's parent), relative to the root.
    [[nodiscard]] std::filesystem::path folder() const { return marker.parent_path(); }
};

/// A node whose marker a change of HEAD deleted.
struct RemovedRepoNode {
    std::filesystem::path folder; ///< Relative to the root.
    std::string dir;
    /// Where a node with the same url and dir was added by the same change.
    std::optional<std::filesystem::path> new_folder;
};

/// The form in which two remote addresses of one repository compare equal:
/// trimmed, trailing slashes and one trailing ".git" dropped, ASCII letters
/// lower-cased.
[[nodiscard]] std::string repo_url_match_key(std::string_view url);

/// The index in `nodes` of the one node that a stranded clone with remote
/// `url` belongs to: its url matches, its folder is a plain relative path and
/// `target_taken` says nothing is at <folder>/<dir> yet. nullopt when no node
/// or more than one fits, since guessing between two nodes could put a clone
/// under the wrong name.
[[nodiscard]] std::optional<std::size_t> fitting_repo_node(std::string_view url, std::span<RepoNode const> nodes,
    std::function<bool(std::filesystem::path const& target)> const& target_taken);

enum class MoveOutcome {
    Moved,
    NodeGone,     ///< The node folder holds no marker file.
    TargetExists, ///< Something is already where the clone would go.
    MoveFailed,   ///< A write or the rename failed (logged).
};

/// Moves the clone folder to <node>/<dir> by one rename, after making sure the
/// node's .gitignore keeps it out of the history.
[[nodiscard]] MoveOutcome move_clone_into_node(
    std::filesystem::path const& clone, std::filesystem::path const& node, std::string_view dir);

/// Removes `start` and the folders above it that the move of a clone left
/// empty (a lone ".DS_Store" counts as empty), never `root` or anything
/// outside it.
void prune_empty_folders(std::filesystem::path const& root, std::filesystem::path const& start);

/// Moves a nested repository at `path` (relative to `root`) with remote `url`
/// back into the node it belongs to; true when it was moved. A repository
/// sitting in a node folder is that node's clone: its node only gets its
/// .gitignore back and the answer is false.
[[nodiscard]] bool restore_repo_node_clones(std::filesystem::path const& root, std::filesystem::path const& path,
    std::optional<std::string_view> url, std::span<RepoNode const> nodes);

/// Where removed clones go, and the clock for their names.
struct CloneDisposal {
    platform::TrashOptions trash = platform::TrashOptions::current();
    /// Tests put the trash out of reach to see the local keeping place used.
    bool use_trash = true;
};

/// Moves the clone of every removed node after its node, or clears it out of
/// the universe (trash, else the universe's local data). Answers how many
/// clones were moved or cleared away.
std::size_t clear_removed_repo_nodes(
    std::filesystem::path const& root, std::span<RemovedRepoNode const> items, CloneDisposal const& disposal = {});

/// Sends a clone to the trash, or keeps it in <root>/.orvantis/clones when the
/// trash refuses it.
[[nodiscard]] Result<void> discard_removed_clone(
    std::filesystem::path const& root, std::filesystem::path const& clone, CloneDisposal const& disposal = {});

/// Renames the clone to <root>/.orvantis/clones/<name>-removed-<ms since epoch>.
[[nodiscard]] Result<void> keep_removed_clone_locally(std::filesystem::path const& root,
    std::filesystem::path const& clone, std::chrono::system_clock::time_point now);

} // namespace quorval::git
