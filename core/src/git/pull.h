// Bringing a universe's remote commits in, and the small history queries the
// other sync steps share. The pull never leaves a repository half-merged: a
// fast-forward or a clean merge is applied, a merge that would conflict is
// found before anything changes and reported instead.
//
//     auto report = pull_from_upstream(git, { .root = root, .remote = "origin", .identity = identity });
//     report_pull(record_of_root, report); // the cycle's sync record and events
//     if (report.outcome == PullOutcome::Merged) ... look for repo nodes the merge removed
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::git {

class GitContext;

/// True when the current branch has an upstream ("@{upstream}" names one).
[[nodiscard]] bool has_upstream(GitContext& context, std::filesystem::path const& repo);

/// The full commit id of HEAD; nothing before the first commit or outside a repository.
[[nodiscard]] std::optional<std::string> head_commit(GitContext& context, std::filesystem::path const& repo);

/// True when `a` is an ancestor of `b` or the same commit; false when not, or
/// when git could not tell.
[[nodiscard]] bool is_ancestor(GitContext& context, std::filesystem::path const& repo, std::string_view a,
    std::string_view b);

/// Renames the branch `from` to `to` unless a branch `to` already exists.
/// True when the branch now has the new name.
[[nodiscard]] bool rename_branch_to_remote(GitContext& context, std::filesystem::path const& repo,
    std::string_view from, std::string_view to);

struct StageEntry {
    std::string mode;   ///< For instance "100644".
    std::string object; ///< The blob id.
    bool operator==(StageEntry const&) const = default;
};

/// One conflicted path with the versions git named for it: the merge base,
/// ours and theirs. A path added on both sides has no base.
struct ConflictEntry {
    std::string path;
    std::optional<StageEntry> base;
    std::optional<StageEntry> ours;
    std::optional<StageEntry> theirs;
    bool operator==(ConflictEntry const&) const = default;
};

/// The merge of two commits as git computes it without a working tree.
struct MergeTreeResult {
    std::string tree;                     ///< Id of the merged top-level tree.
    std::vector<ConflictEntry> conflicts; ///< In the order git first names them; empty when clean.
    bool operator==(MergeTreeResult const&) const = default;
};

/// Reads what "git merge-tree --write-tree --no-messages -z" prints: the tree
/// id, then NUL-terminated "<mode> <object> <stage>\t<path>" records up to an
/// empty record. The error is a sentence naming what was wrong.
[[nodiscard]] std::expected<MergeTreeResult, std::string> parse_merge_tree_output(std::string_view bytes);

/// Merges `ours` and `theirs` in memory. nullopt when the two have no common
/// ancestor; an error when git failed or is too old (before 2.38) to merge
/// without a working tree.
[[nodiscard]] std::expected<std::optional<MergeTreeResult>, std::string> merge_tree_conflicts(GitContext& context,
    std::filesystem::path const& repo, std::string_view ours, std::string_view theirs);

/// True when two repository paths name the same file or one is a folder
/// holding the other, compared in full Unicode lower case.
[[nodiscard]] bool paths_overlap(std::string_view a, std::string_view b);

/// Whether any path changed between commits `from` and `to` is also changed
/// (or untracked) in the working tree, comparing case-blind and treating a
/// folder as covering everything below it.
[[nodiscard]] std::expected<bool, std::string> diff_overlaps_local_changes(GitContext& context,
    std::filesystem::path const& repo, std::string_view from, std::string_view to);

enum class PullOutcome : std::uint8_t {
    /// Nothing merged: up to date, only the local branch moved, no current
    /// branch, or no upstream could be set up.
    Unchanged,
    FastForwarded, ///< The branch moved forward to its upstream.
    Merged,        ///< A merge commit of HEAD and the upstream was made and checked out.
    Conflict,      ///< The histories conflict or are unrelated; nothing changed.
    Failed,        ///< A git step failed; `error` says which and why.
};

struct PullRequest {
    std::filesystem::path root; ///< The repository folder.
    std::string remote;         ///< The remote to fetch and track.
    /// Configuration items ("user.name=...") that give commits an author when
    /// git has no identity of its own; none needed when empty or unset.
    std::function<std::vector<std::string>()> identity;
};

/// What the pull did, for the cycle to record and announce.
struct PullReport {
    PullOutcome outcome = PullOutcome::Unchanged;
    /// The fetch succeeded, so the remote was last heard from now.
    bool fetched = false;
    /// Failed: the error text, with credentials in addresses removed.
    std::string error;
    /// Conflict: the upstream commit id and the conflicting paths as git named
    /// them (none for unrelated histories).
    std::string upstream;
    std::vector<std::string> conflict_files;
};

/// Fetches the remote, makes the current branch track the remote's branch of
/// the same name (or the remote's main/master when the local branch has the
/// other of the two names), and brings the upstream's commits in. Blocking.
[[nodiscard]] PullReport pull_from_upstream(GitContext& context, PullRequest const& request);

/// Where pull and push results go: one universe's sync record and its events.
/// The cycle implements it over the autocommit registry.
class SyncRecordSink {
public:
    virtual ~SyncRecordSink();
    virtual void mark_pulled() = 0;
    virtual void mark_pushed() = 0;
    virtual void clear_pull_error() = 0;
    virtual void clear_push_error() = 0;
    virtual void report_pull_failed(std::string const& error) = 0;
    virtual void report_push_failed(std::string const& error) = 0;
    virtual void report_sync_conflict(std::string const& upstream, std::vector<std::string> const& files) = 0;
    /// Announces that commits came in ("pulled").
    virtual void emit_pulled() = 0;
};

/// Records a pull: the pull time after a fetch, then the failure, or a
/// cleared pull error followed by the conflict or the "pulled" announcement.
void report_pull(SyncRecordSink& sink, PullReport const& report);

} // namespace quorval::git
