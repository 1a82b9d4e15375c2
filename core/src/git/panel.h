// What the git panel's commands do in the folders a user picked: the check of
// a command line a page asks git to run, the clone into a new folder (made
// beside its destination and renamed into place, so a failure never deletes
// anything this run did not make), and the small repository chores (discover,
// init, commit everything). Every git run goes through trust_repo_directory.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "git/git_runner.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::git {

/// Nothing when a page may run git with `args`, else the refusal sentence.
/// The first argument must be one of the panel's subcommands; every option
/// must be one that subcommand allows, written out in full (git would take
/// an abbreviation of any of its options), so options that run programs,
/// write files or read outside the repository never reach git; no argument
/// may name the ext:: or fd:: transports.
[[nodiscard]] std::optional<std::string> check_git_exec_args(std::vector<std::string> const& args);

/// `timeout_ms` or 20 s; push and pull get at least 30 minutes.
[[nodiscard]] std::chrono::milliseconds git_exec_time_limit(std::vector<std::string> const& args,
    std::optional<std::uint64_t> timeout_ms);

/// The folder a clone of `url` gets by default: the last path segment after
/// "/" or ":" without ".git"; nullopt when nothing is left. Not checked: a URL
/// ending in "/.git.git" gives ".git", which clone_repository refuses.
[[nodiscard]] std::optional<std::string> clone_folder_from_url(std::string_view url);

/// Nothing when `url` names a repository by https, ssh (either form), git or
/// file (a file:// URL or an absolute path), else the refusal sentence.
[[nodiscard]] std::optional<std::string> check_clone_url(std::string_view url);

/// Nothing unless `url` is an address for a remote helper program
/// ("<helper>::<address>", ext:: and fd:: among them), which runs or talks to
/// whatever the address names; else check_clone_url's refusal sentence.
[[nodiscard]] std::optional<std::string> check_remote_helper_url(std::string_view url);

/// The lines of for-each-ref's branch listing, trimmed, without empty ones
/// and "HEAD".
[[nodiscard]] std::vector<std::string> remote_branch_names(std::string_view text);

/// The words a clone's refusals use for where the copy goes.
enum class CloneKind : std::uint8_t {
    Repository,   ///< The panel's clone: the history kept, a branch checked out.
    FilesOnly,    ///< A copy of the files into a paper folder, ".git" removed.
};

struct CloneRequest {
    CloneKind kind = CloneKind::Repository;
    std::string dest_dir;
    std::string url;
    std::optional<std::string> folder_name;
    bool shallow = false;
    /// Leading "-c" pairs (a stored credential for the URL's host).
    std::vector<std::string> config_args;
    /// Whether the clone may make its folder at `target`, which the chosen
    /// folder and the repository's name make together; its sentence is the
    /// answer otherwise. Unset: every target is allowed.
    std::function<Result<void>(std::filesystem::path const& target)> check_target;
};

struct CloneOutcome {
    GitExecResult run; ///< The clone run, progress lines taken out of `err`.
    std::string target_path;
};

/// {"stdout", "stderr", "exitCode", "targetPath"}, in this order.
[[nodiscard]] Json clone_outcome_to_json(CloneOutcome const& outcome);

/// Clones as the request says. A refusal before git runs is the error; once
/// git runs, its outcome is the answer, a non-zero exit included.
[[nodiscard]] Result<CloneOutcome> clone_repository(GitContext& context, CloneRequest const& request,
    MayTrustFolder const& may_trust);

struct RepoDiscovery {
    bool is_repo = false;
    std::string prefix; ///< Where `cwd` lies in the work tree ("" or "sub/").
    bool git_missing = false;
};

/// {"isRepo", "prefix", "gitMissing"}, in this order.
[[nodiscard]] Json repo_discovery_to_json(RepoDiscovery const& discovery);

[[nodiscard]] RepoDiscovery discover_repository(GitContext& context, std::string const& cwd,
    MayTrustFolder const& may_trust);

/// git init, then HEAD pointed at main when the repository has no commit.
[[nodiscard]] Result<void> init_repository(GitContext& context, std::string const& cwd, MayTrustFolder const& may_trust);

/// Stages everything in the work tree but the private folders
/// (kPrivateFolderExclusion) and commits it; the add's result when the add
/// failed.
[[nodiscard]] GitExecResult commit_all(GitContext& context, std::string const& cwd, std::string const& message,
    MayTrustFolder const& may_trust);

} // namespace quorval::git
