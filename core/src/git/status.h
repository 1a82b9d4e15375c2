// The git panel's status of one folder: the check that a folder is the top
// folder of a repository, the porcelain status run, and the message a
// subscriber receives for either. Both the polling subscriptions and the
// panel's refresh command build their messages here, so a window cannot tell
// which of them sent one.
#pragma once

#include "base/json.h"
#include "git/git_runner.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::git {

class GitContext;
struct GitExecResult;

/// One status as a window receives it.
struct GitStatusMessage {
    bool ok = false;              ///< The status run exited with 0.
    std::string raw;              ///< git's standard output: porcelain v1 with the branch line.
    std::string err;              ///< git's standard error, or the runner's own message.
    std::int32_t exit_code = -1;  ///< -1 when git did not run to its end.
    bool not_repo = false;        ///< No repository here, or not its top folder.
    bool git_missing = false;     ///< The system found no git program.

    friend bool operator==(GitStatusMessage const&, GitStatusMessage const&) = default;
};

/// {"ok", "raw", "stderr", "exitCode", "notRepo", "gitMissing"}, in this order.
[[nodiscard]] Json git_status_message_to_json(GitStatusMessage const& message);

/// The status run's arguments; "--no-optional-locks" keeps a poll from taking
/// the index lock that the user's own git commands need.
[[nodiscard]] std::vector<std::string> git_status_args();
inline constexpr std::chrono::milliseconds kGitStatusLimit { std::chrono::seconds(20) };
inline constexpr std::chrono::milliseconds kTopFolderCheckLimit { std::chrono::seconds(5) };

/// Whether git's error text says the folder is in no repository, in any letter case.
[[nodiscard]] bool says_not_a_repository(std::string_view standard_error);

/// The message for one status run, whatever its outcome.
[[nodiscard]] GitStatusMessage status_message_from_run(GitExecResult const& run);

/// Reads the run of "rev-parse --show-prefix" in a folder: nullopt when the
/// folder is a repository's top folder and can be polled; otherwise the one
/// message that tells why it cannot (git missing, no repository, a subfolder,
/// or git's own failure).
[[nodiscard]] std::optional<GitStatusMessage> top_folder_refusal(GitExecResult const& show_prefix);

/// Runs the top-folder check in `cwd`; see top_folder_refusal.
[[nodiscard]] std::optional<GitStatusMessage> check_status_folder(
    GitContext& context, std::string const& cwd, MayTrustFolder const& may_trust = {});

/// Runs the porcelain status in `cwd` and gives its message.
[[nodiscard]] GitStatusMessage run_git_status(
    GitContext& context, std::string const& cwd, MayTrustFolder const& may_trust = {});

} // namespace quorval::git
