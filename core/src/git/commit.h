// Staging and committing a universe, and the two questions every sync step
// asks before it touches a repository. The commit stages everything git does
// not ignore, leaves out git repositories nested in the universe (after
// moving a stranded repo-node clone back into its node), and refuses with a
// "Sync is waiting: " sentence while the user is in the middle of something
// in git.
#pragma once

#include "base/clock.h"
#include "base/error.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorval::git {

class GitContext;
class RepoFacts;

inline constexpr std::string_view kAutocommitName = "Quorval";
/// The committer address when git knows none; a reserved domain, so it
/// never reaches anyone.
inline constexpr std::string_view kAutocommitEmail = "autocommit@quorval.invalid";
/// An index.lock at least this old is the leftover of a git that crashed.
inline constexpr std::chrono::seconds kStaleIndexLockAge { 600 };
/// Every file under a folder named ".orvantis" at any depth of the work tree,
/// as the managed .gitignore line ignores them: the universe's lock, settings
/// and index files, which must never reach a commit.
inline constexpr std::string_view kPrivateFolderPathspec = ":(top,glob)**/.orvantis/**";
/// The same files left out of a pathspec that stages everything.
inline constexpr std::string_view kPrivateFolderExclusion = ":(top,exclude,glob)**/.orvantis/**";

/// Whether `root` is the top folder of a git work tree (links resolved). A
/// folder inside a larger work tree is not.
[[nodiscard]] bool is_repo_root(GitContext& context, std::filesystem::path const& root);

/// Whether the revision resolves to a commit id.
[[nodiscard]] bool rev_exists(GitContext& context, std::filesystem::path const& root, std::string_view revision);

/// Empty when git knows a committer; else the two "-c" values
/// "user.name=Quorval" and "user.email=<kAutocommitEmail>".
[[nodiscard]] std::vector<std::string> autocommit_identity_args(
    GitContext& context, std::filesystem::path const& root);
/// The same from what `facts` knows or asks git.
[[nodiscard]] std::vector<std::string> autocommit_identity_args(RepoFacts& facts);

/// A sentence beginning "Sync is waiting: " while a merge, rebase,
/// cherry-pick or revert is in progress, paths are unmerged or HEAD is
/// detached; nullopt when the repository may be committed (also when no git
/// folder can be found).
[[nodiscard]] std::optional<std::string> sync_waiting_message(GitContext& context, std::filesystem::path const& root);

/// "chore: autocommit " and the local date and time of `now` ("%Y-%m-%d %H:%M:%S").
[[nodiscard]] std::string default_commit_message(rt::SystemTime now);

struct Committed {
    std::string message;        ///< Exactly the message recorded.
    std::uint64_t files_changed = 0; ///< Lines of the status listing before staging.
    friend bool operator==(Committed const&, Committed const&) = default;
};
struct NothingToCommit {
    friend bool operator==(NothingToCommit const&, NothingToCommit const&) = default;
};
using CommitOutcome = std::variant<Committed, NothingToCommit>;

struct CommitOptions {
    /// The universe's configured message; blank picks the default message.
    std::string commit_message;
    /// Judges the age of an index.lock and dates the default message.
    std::shared_ptr<rt::Clock> clock = rt::system_clock();
    /// What git was asked about `root` before, kept by a caller that commits
    /// the same root again and again; null asks afresh.
    RepoFacts* facts = nullptr;
};

/// Stages and commits everything in `root` that git does not ignore, never
/// the private folders (kPrivateFolderPathspec), whether or not the
/// .gitignore block is there yet. Private files found tracked leave the index
/// first (they stay on disk), so this commit removes them from the
/// repository. The error is one text for the sync's report: a waiting
/// sentence, or a step's label ("git add failed") with git's trimmed error
/// after ": ". Nothing is rolled back: what was staged stays staged for the
/// next cycle.
[[nodiscard]] Result<CommitOutcome> autocommit_commit(
    GitContext& context, std::filesystem::path const& root, CommitOptions const& options = {});

} // namespace quorval::git
