// Settling a conflicting pull with the user's decisions, file by file. The
// merge commit is built beside the repository: the tree git's merge-tree
// computed is read into a private index file, the decisions are written over
// the conflicted entries, and only the final fast-forward touches the branch,
// the real index and the working tree. Every refusal before that leaves them
// as they were.
//
//     auto args = QV_TRY(read_merge_resolved_args(payload));
//     auto not_merged = merge_with_resolutions(git, args.root_path, args.head, args.upstream, args.resolutions);
//     // the caller holds the root's sync lock around this call
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "git/pull.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorval::git {

class GitContext;

/// Keep this device's version (the file is deleted when this device has none).
struct ResolvedOurs {
    bool operator==(ResolvedOurs const&) const = default;
};
/// Take the remote's version (deleted when the remote has none).
struct ResolvedTheirs {
    bool operator==(ResolvedTheirs const&) const = default;
};
/// Remove the file.
struct ResolvedDeleted {
    bool operator==(ResolvedDeleted const&) const = default;
};
/// The file's contents become this text, as UTF-8 bytes.
struct ResolvedText {
    std::string text;
    bool operator==(ResolvedText const&) const = default;
};
/// How one conflicted file ends; tagged by "kind" ("ours", "theirs",
/// "deleted", "text") in the command's arguments.
using Resolved = std::variant<ResolvedOurs, ResolvedTheirs, ResolvedDeleted, ResolvedText>;

/// The user's decision for one conflicted file, with optional copies of
/// either side kept under new paths.
struct FileResolution {
    std::string path; ///< Byte for byte the conflicted path the preview showed.
    Resolved resolved;
    std::optional<std::string> copy_ours_to;
    std::optional<std::string> copy_theirs_to;
    bool operator==(FileResolution const&) const = default;
};

/// The arguments of `universe_git_merge_resolved`.
struct UniverseGitMergeResolvedArgs {
    std::string root_path;
    std::string head;     ///< The HEAD commit id the preview looked at.
    std::string upstream; ///< The upstream commit id the preview looked at.
    std::vector<FileResolution> resolutions;
    bool operator==(UniverseGitMergeResolvedArgs const&) const = default;
};

/// Reads {"rootPath", "head", "upstream", "resolutions"} (or an array of them
/// in that order). Every member is required except a resolution's
/// "copyOursTo" and "copyTheirsTo" (absent or null: no copy); other members
/// are ignored. An unknown "kind" or a "text" decision without its text is
/// refused with the record reader's message.
[[nodiscard]] Result<UniverseGitMergeResolvedArgs> read_merge_resolved_args(Json const& value);

/// Whether `text` names something inside a universe that a merge may write:
/// not empty, relative, no backslash or NUL, and no component that is empty,
/// ".", "..", or (in any ASCII case) ".git" or ".orvantis".
[[nodiscard]] bool is_universe_relative_path(std::string_view text);

struct ResolutionPair {
    ConflictEntry conflict;
    FileResolution resolution;
    bool operator==(ResolutionPair const&) const = default;
};

/// Matches decisions to conflicts, in the conflicts' order. Refuses unsafe
/// paths and copy targets, a conflict without a decision, a path decided
/// twice and a decision for a file that is not in conflict, each with a
/// sentence ending "Nothing was merged.".
[[nodiscard]] Result<std::vector<ResolutionPair>> pair_resolutions(std::vector<ConflictEntry> const& conflicts,
    std::vector<FileResolution> const& resolutions);

/// Refuses a copy target that overlaps (case-blind, or as a folder holding
/// it) a file of the merged tree, a conflicted path, or another copy target.
[[nodiscard]] Result<void> check_copy_targets(std::vector<ResolutionPair> const& pairs,
    std::vector<std::string> const& tree_names);

/// The mode a "text" decision's file gets: this device's mode when it is a
/// regular file's ("100644" or "100755"), else the remote's when it is one,
/// else "100644".
[[nodiscard]] std::string text_resolution_mode(ConflictEntry const& conflict);

/// What the decisions write over the merged tree: the input of "git
/// update-index -z --index-info", and one note line per settled file and per
/// kept copy for the commit message.
struct Settlement {
    std::string index_info;
    std::vector<std::string> notes;
};

/// Stores a text as a blob and gives its id, or a sentence.
using StoreText = std::function<Result<std::string>(std::string const& text)>;

/// Builds the settlement of the pairs in order; `id_length` is the length of
/// the repository's object ids (a removal record's id is that many zeros).
/// Refuses a copy of a side that has no version.
[[nodiscard]] Result<Settlement> build_settlement(std::vector<ResolutionPair> const& pairs, std::size_t id_length,
    StoreText const& store_text);

/// "Merge remote-tracking branch '<name>', settling a conflict", a blank
/// line, then the first 50 notes a line each and, past 50, "…and N more".
[[nodiscard]] std::string settled_merge_message(std::string_view upstream_name, std::vector<std::string> const& notes);

/// Makes the merge of `head` and `upstream` with the user's decisions and
/// fast-forwards the branch to it. `head` and `upstream` must still be what
/// HEAD and "@{upstream}" name. True when nothing was merged because a file
/// the merge changes has uncommitted local changes; an error sentence for
/// every refusal and failure. The caller holds the root's sync lock.
[[nodiscard]] Result<bool> merge_with_resolutions(GitContext& context, std::filesystem::path const& root,
    std::string_view head, std::string_view upstream, std::vector<FileResolution> const& resolutions);

} // namespace quorval::git
