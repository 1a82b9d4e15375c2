// The bounded folder walk behind the front end's file tree. Repository
// nodes (folders holding ".universe-repo.json") show their files but none of
// their sub-folders: those are this device's clone of another repository.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorval::universe {

/// The file name that marks a folder as a repository node.
inline constexpr char kRepoMarkerName[] = ".universe-repo.json";

struct DirTreeNode {
    std::string name; ///< The final name; the whole path when it has none ("/").
    std::string path; ///< The path as walked: the root as given, below it parent + "/" + name.
    bool is_directory = false;
    /// Set for a folder whose entries were read (empty when none was kept);
    /// unset for files, links and folders at the depth limit.
    std::optional<std::vector<DirTreeNode>> children;

    friend bool operator==(DirTreeNode const&, DirTreeNode const&) = default;
};

enum class IncludeHidden : bool { No, Yes };

struct DirTreeLimits {
    std::size_t max_depth = 8;    ///< Folders at depths 0 .. max_depth - 1 are expanded.
    std::size_t max_entries = 5000; ///< Nodes below the root, for the whole walk.
    std::set<std::string, std::less<>> ignored_names; ///< Left out at every level, exact match.
    IncludeHidden include_hidden = IncludeHidden::No;
};

/// Builds the node of `path` at `depth` and, for a folder above the depth
/// limit, its children: folders (not links) first, then by the bytes of the
/// name; each entry walked adds one to `counter`, and once it reaches
/// `limits.max_entries` the rest are dropped. Links are leaves. Nothing when
/// the path cannot be read, or is a folder that cannot be opened, so such an
/// entry is missing from its parent. Blocking; never fails otherwise.
[[nodiscard]] std::optional<DirTreeNode> build_dir_tree_node(std::filesystem::path const& path, std::size_t depth,
    DirTreeLimits const& limits, std::size_t& counter);

} // namespace quorval::universe
