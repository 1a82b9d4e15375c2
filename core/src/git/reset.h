// Giving up a universe's local history for its upstream. The preview says,
// without changing anything, what a hard reset to an upstream commit would
// leave behind; the reset then moves the branch there, but only while the
// repository is as the preview described it (the same local head, the same
// upstream, and the two histories diverged). Before it moves the branch it
// commits what is uncommitted and keeps the local head under a new backup
// reference, so a reset never loses work for good.
//
//     auto outcome = reset_to_remote(git, root, { .head = preview.head, .upstream = id, .commit = options });
//     if (!outcome) ... outcome.error() is the sentence for the user
//     else if (!outcome->performed) ... the repository moved on: sync the ordinary way instead
#pragma once

#include "base/clock.h"
#include "base/json.h"
#include "git/commit.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::git {

class GitContext;

/// Backup references are created below this name, one per performed reset.
inline constexpr std::string_view kResetBackupPrefix = "refs/quorval/before-reset/";

struct ResetPreview {
    /// The full id of HEAD; nothing before the first commit.
    std::optional<std::string> head;
    /// Commits reachable from HEAD and not from the upstream commit.
    std::uint64_t commits = 0;
    /// Distinct paths that differ from the upstream commit, untracked files included.
    std::uint64_t files = 0;
    /// Committer time of the oldest of those commits, in ms since the epoch.
    std::optional<std::int64_t> oldest_at_ms;
    friend bool operator==(ResetPreview const&, ResetPreview const&) = default;
};

/// {"head", "commits", "files", "oldestAt"} in this order; counts above
/// 4294967295 are given as 4294967295.
[[nodiscard]] Json reset_preview_to_json(ResetPreview const& preview);

/// The numbers of "log --format=%ct", one a line with white space around
/// it; lines that are not a whole signed decimal are passed over.
[[nodiscard]] std::vector<std::int64_t> parse_commit_times(std::string_view text);

/// Whether the text can be a commit id as the front end passes one: 7 to 64
/// hexadecimal digits, either case.
[[nodiscard]] bool looks_like_commit_id(std::string_view text);

/// What a hard reset of `root` to `upstream` would leave behind. Fails with
/// "Not a git repository." when `root` is not the top of a work tree, "Not a
/// commit id." for a malformed `upstream`, or git's trimmed error when git
/// cannot list the local commits (an id it does not know). The file count
/// is best effort: a listing that fails counts nothing.
[[nodiscard]] std::expected<ResetPreview, std::string> read_reset_preview(
    GitContext& context, std::filesystem::path const& root, std::string_view upstream);

struct ResetRequest {
    /// The local head the user saw; when given and no longer HEAD, nothing is reset.
    std::optional<std::string> head;
    /// The full upstream commit id; nothing is reset unless "@{upstream}" is exactly this.
    std::string upstream;
    /// For the commit of uncommitted work made before the reset.
    CommitOptions commit;
    /// Brings the universe's in-memory state to disk so that the commit holds
    /// it; called once the root is known to be a repository. May be empty.
    std::function<void()> flush;
    /// Names the backup reference after its local date and time.
    std::shared_ptr<rt::Clock> clock = rt::system_clock();
};

struct ResetOutcome {
    /// The branch, index and working tree are now at the upstream commit.
    bool performed = false;
    /// Performed: the reference holding the local head from before the reset.
    std::string backup;
    /// HEAD before anything changed (before the commit of uncommitted work).
    std::optional<std::string> old_head;
};

/// The backup reference for a reset at `now`:
/// kResetBackupPrefix + the local "%Y-%m-%d-%H%M%S".
[[nodiscard]] std::string reset_backup_name(rt::SystemTime now);

/// Resets the branch of `root` to the requested upstream when the repository
/// still is as the preview saw it. Not performing the reset is not a failure:
/// the answer says so. Every step that changes something is a sentence on
/// failure: "Not a git repository.", "Nothing was reset. " and the commit's
/// failure, "Could not keep a copy of the local commits: ..." when no backup
/// could be made (nothing was reset then), or git's error from the reset
/// itself (the backup stays). A backup reference is never overwritten: a
/// second reset within the same second appends "-2", "-3", ... to the name.
/// The caller holds the root's sync lock.
[[nodiscard]] std::expected<ResetOutcome, std::string> reset_to_remote(
    GitContext& context, std::filesystem::path const& root, ResetRequest const& request);

} // namespace quorval::git
