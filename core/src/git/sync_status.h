// Where a universe stands with git, for the front end's sync indicator: its
// branch and head, how far it is from its upstream, how many changes wait,
// when it last committed, what the sync record says, and how far apart it is
// from the heads other copies of the universe report. Only reads: no lock of
// the repository is taken, and a query that fails leaves its member at the
// default instead of failing the whole answer.
#pragma once

#include "base/json.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorval::git {

class GitContext;

enum class UniverseGitSyncState {
    InSync,
    Ahead,
    Behind,
    Diverged,
    /// The upstream is known but the distance to it could not be counted:
    /// saying "in sync" then would hide commits that were never sent.
    Unknown,
    NoUpstream,
    NotGit,
};

/// "inSync", "ahead", "behind", "diverged", "unknown", "noUpstream", "notGit".
[[nodiscard]] std::string_view sync_state_name(UniverseGitSyncState state);

struct UniverseGitPeer {
    std::string head;         ///< Trimmed and lower-cased.
    bool known = false;       ///< The commit is here and the distance was counted.
    std::uint32_t missing = 0; ///< Commits on the local head the peer lacks.
    std::uint32_t extra = 0;   ///< Commits on the peer head this copy lacks.
    friend bool operator==(UniverseGitPeer const&, UniverseGitPeer const&) = default;
};

/// What the autocommit loop recorded for the root, when one runs (the
/// registry hands out this view of its record; the conflict's commit stays
/// inside).
struct SyncRecordView {
    std::optional<std::int64_t> last_pull_at_ms;
    std::optional<std::int64_t> last_push_at_ms;
    std::optional<std::string> pull_error;
    std::optional<std::string> push_error;
    std::optional<std::string> commit_error;
    bool paused = false;
    friend bool operator==(SyncRecordView const&, SyncRecordView const&) = default;
};

struct UniverseGitSyncStatus {
    bool is_git = false;
    std::optional<std::string> branch;
    std::optional<std::string> head;
    std::optional<std::string> upstream_head;
    std::optional<std::string> remote_url;
    std::uint32_t ahead = 0;
    std::uint32_t behind = 0;
    std::uint32_t dirty = 0;
    UniverseGitSyncState state = UniverseGitSyncState::NotGit;
    std::optional<std::int64_t> last_commit_at;
    std::optional<std::int64_t> last_pull_at;
    std::optional<std::int64_t> last_push_at;
    std::optional<std::string> last_error;
    std::optional<std::string> error_kind; ///< "commit", "conflict", "push" or "pull".
    bool paused = false;
    bool auto_sync = false;
    std::vector<UniverseGitPeer> peers;
};

/// The answer's JSON members in their fixed order, with `remote_url` and the
/// error shown without any credentials in addresses.
[[nodiscard]] Json sync_status_to_json(UniverseGitSyncStatus const& status);

/// The two numbers of "rev-list --left-right --count": exactly two unsigned
/// decimals below 2^32 (an optional leading "+"), separated by white space.
[[nodiscard]] std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_left_right_counts(std::string_view text);

/// A signed decimal number of seconds (optional sign, nothing else) as
/// milliseconds; nullopt when it is not one or does not fit.
[[nodiscard]] std::optional<std::int64_t> parse_commit_seconds_as_ms(std::string_view text);

/// The heads worth asking about: trimmed, ASCII letters lower-cased, 7 to 64
/// hexadecimal digits, repeats dropped, at most the first 16.
[[nodiscard]] std::vector<std::string> normalize_peer_heads(std::vector<std::string> const& heads);

/// Fills the members that come from the sync record. The error shown is the
/// first of: a commit error, a conflict pause, a push error, a pull error.
void apply_sync_record(SyncRecordView const& record, UniverseGitSyncStatus& status);

/// Counts of commits only on `left` and only on `right`, 10 s; nullopt when
/// git fails or its answer cannot be read.
[[nodiscard]] std::optional<std::pair<std::uint32_t, std::uint32_t>> ahead_behind_counts(GitContext& context,
    std::filesystem::path const& root, std::string_view left, std::string_view right);

/// The status of the repository at `root` with the peer heads compared; the
/// sync record is applied when `record` is given.
[[nodiscard]] UniverseGitSyncStatus read_sync_status(GitContext& context, std::filesystem::path const& root,
    std::vector<std::string> const& peer_heads, std::optional<SyncRecordView> const& record);

} // namespace quorval::git
