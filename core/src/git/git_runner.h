// Every git child of the application starts here: with the user's own git
// found on the search path, never prompting, never starting a command a
// repository's configuration names for fsmonitor, reaching remotes only by
// file, git, http(s) and ssh, with extra configuration passed
// where no process listing shows it, under a time limit (and optionally a
// limit on silence) after which its whole process group is killed, and with
// both outputs collected whole.
//
//     GitContext& git = services.git();
//     auto status = run_git(git, root, { "status", "--porcelain" }, std::nullopt, 20s);
//     if (!status) ... status.error() is a sentence ("git timed out after 20 s")
//     else if (status->exit_code == 0) ... status->out
#pragma once

#include "base/cancel.h"
#include "base/env.h"
#include "base/json.h"
#include "git/account_session.h"
#include "git/git_config.h"
#include "git/sync_lock.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorval::git {

/// What the version probe found, kept for the rest of the run.
struct GitProbe {
    /// Configuration can travel in GIT_CONFIG_COUNT and its companions.
    bool config_env = false;
    /// The version git reported; nullopt when it could not be read.
    std::optional<GitVersion> version;
    /// errno when git could not be started at all, else 0.
    int start_error = 0;
};

/// The state every git child shares: the account session and the relay's
/// address that decide its extra configuration, and the once-per-run answer
/// of the version probe. One lives in the services context.
class GitContext {
public:
    AccountSessionStore sessions;
    GitRelayState relay;
    /// The environment children inherit (the application's own), read for an
    /// inherited GIT_CONFIG_COUNT.
    EnvLookup environment = process_environment();
    /// Changes applied to every child's environment before anything else,
    /// the version probe included. Empty in the application; tests put a
    /// stand-in git first on PATH or point git at a private configuration.
    EnvChanges child_env;
    /// How long the version probe may take.
    std::chrono::milliseconds probe_limit { std::chrono::seconds(10) };
    /// Keeps the sync operations of one root apart.
    SyncLocks sync_locks;

    /// The probe's answer, probing first if no probe has completed yet. One
    /// probe runs at a time; callers arriving meanwhile wait for it. A probe
    /// that ran out of time or was cancelled is not kept, so the next caller
    /// asks git again; nullopt then.
    [[nodiscard]] std::optional<GitProbe> probe(std::optional<rt::CancellationToken> const& cancel = std::nullopt);

private:
    std::mutex m_probe_mutex;
    std::optional<GitProbe> m_probe;
};

/// The environment a child will see: the context's changes over the
/// inherited environment. Holds a reference to the context.
[[nodiscard]] EnvLookup child_environment_lookup(GitContext const& context);

/// Whether git takes configuration through the environment (2.31 on); false
/// when git is missing, too old, unreadable, or the probe did not finish.
[[nodiscard]] bool git_supports_config_env(GitContext& context);

struct GitSpawnRequest {
    /// The child's working folder.
    std::filesystem::path cwd;
    /// git's arguments, without the program name. Leading "-c" "key=value"
    /// pairs are passed as configuration, not as arguments.
    std::vector<std::string> args;
    /// Written to standard input, which is then closed (at once when empty);
    /// nullopt gives the null device.
    std::optional<std::string> stdin_bytes;
    /// Extra environment variables, set in order after the configuration;
    /// GIT_TERMINAL_PROMPT, GIT_ALLOW_PROTOCOL and the fsmonitor setting are
    /// set after them and cannot be overridden.
    std::vector<std::pair<std::string, std::string>> env;
    /// Longest silence on both outputs before the child is killed.
    std::optional<std::chrono::milliseconds> stall_limit;
    /// Longest run before the child is killed. Every caller chooses one.
    std::chrono::milliseconds time_limit { 0 };
    /// Cancelling abandons the invocation and kills the child.
    std::optional<rt::CancellationToken> cancel;
};

struct GitRawOutput {
    std::string out;    ///< Standard output, bytes as written.
    std::string err;    ///< Standard error as UTF-8, invalid sequences replaced.
    int exit_code = -1; ///< -1 when a signal ended git.
};

struct GitOutput {
    std::string out; ///< Standard output as UTF-8, the relay's address replaced.
    std::string err; ///< Standard error, treated the same way.
    int exit_code = -1;
};

/// Why a git invocation did not run to its end. A non-zero exit code is not
/// one of these: the caller decides what it means.
struct GitRunError {
    enum class Kind {
        SpawnFailed,    ///< git could not be started; `system_error` says why.
        WaitFailed,     ///< Waiting for git or reading its output failed.
        DeadlinePassed, ///< The time or stall limit passed; git was killed.
        Cancelled,      ///< The caller abandoned the invocation; git was killed.
        Refused,        ///< Not started: the installed git cannot take its credentials safely.
    };
    Kind kind = Kind::SpawnFailed;
    int system_error = 0; ///< errno for SpawnFailed and WaitFailed.
    /// The system's text for SpawnFailed and WaitFailed; the whole sentence
    /// for the others ("git timed out after 2 min").
    std::string message;
};

/// The error as callers report it: "spawn git: <system text>", "git wait:
/// <system text>", or the message of the other kinds unchanged.
[[nodiscard]] std::string git_run_error_text(GitRunError const& error);

/// A failed git step as the sync reports it: "label: <git's trimmed error>",
/// or "label." when git said nothing.
[[nodiscard]] std::string git_failure_text(std::string_view label, std::string_view standard_error);

/// A duration as the deadline messages write it: whole minutes from 120 s
/// ("2 min"), whole seconds from 1 s ("119 s"), else milliseconds ("500 ms").
[[nodiscard]] std::string format_git_duration(std::chrono::milliseconds duration);

/// Starts git for the request and waits for it, on the calling thread.
[[nodiscard]] std::expected<GitRawOutput, GitRunError> spawn_git(GitContext& context, GitSpawnRequest const& request);

/// git with no input and no extra environment; both outputs as text with the
/// relay's address replaced by the site's. The error is git_run_error_text.
[[nodiscard]] std::expected<GitOutput, std::string> run_git(GitContext& context, std::filesystem::path const& cwd,
    std::vector<std::string> args, std::optional<std::chrono::milliseconds> stall_limit,
    std::chrono::milliseconds time_limit, std::optional<rt::CancellationToken> cancel = std::nullopt);

/// git with optional input and extra environment (a private GIT_INDEX_FILE),
/// standard output as exact bytes and nothing replaced; no stall limit.
[[nodiscard]] std::expected<GitRawOutput, std::string> run_git_raw(GitContext& context,
    std::filesystem::path const& cwd, std::vector<std::string> args, std::optional<std::string> stdin_bytes,
    std::vector<std::pair<std::string, std::string>> env, std::chrono::milliseconds time_limit,
    std::optional<rt::CancellationToken> cancel = std::nullopt);

/// What the git panel shows for one run; it never fails as such.
struct GitExecResult {
    std::string out;             ///< Empty when git did not run to its end.
    std::string err;             ///< Or the runner's own message.
    std::int32_t exit_code = -1; ///< -1 when git did not run to its end.
    bool git_missing = false;    ///< The system found no git program.
    /// The folder git refused to work in because another user owns it, when
    /// that refusal is the answer: the window asks the user to trust it.
    std::optional<std::string> untrusted_folder;
};

/// {"stdout", "stderr", "exitCode", "gitMissing", "needsTrust",
/// "untrustedFolder"}, in this order; the folder is null unless trust is needed.
[[nodiscard]] Json git_exec_result_to_json(GitExecResult const& result);

/// One run for the panel: a missing folder gives "cwd does not exist: <cwd>"
/// without starting git; a deadline gives its message in square brackets.
[[nodiscard]] GitExecResult run_git_for_panel(GitContext& context, std::string const& cwd,
    std::vector<std::string> const& args, std::optional<std::chrono::milliseconds> stall_limit,
    std::chrono::milliseconds time_limit, std::optional<rt::CancellationToken> cancel = std::nullopt);

/// Whether the caller lets a folder git refused for its owner be trusted for
/// one run (the command layer knows which universes are open).
using MayTrustFolder = std::function<bool(std::string const& folder)>;

/// run_git_for_panel, and when git refused the repository for "dubious
/// ownership": when `may_trust` accepts the folder git named, this user can
/// write it and owns both it and its ".git" (as lstat sees them), runs once
/// more with that folder trusted for this run alone ("-c
/// safe.directory=<folder>" in front, unless the arguments already trust it)
/// and returns that second result. The user's configuration is never
/// changed. A refusal that stands is answered with `untrusted_folder` set;
/// when another user owns the repository, `err` is the sentence
/// `git refused "<folder>": it is owned by <name, or "uid <n>"> and not by
/// you, so its hooks and settings are not run.`
[[nodiscard]] GitExecResult trust_repo_directory(GitContext& context, std::string const& cwd,
    std::vector<std::string> const& args, std::optional<std::chrono::milliseconds> stall_limit,
    std::chrono::milliseconds time_limit, MayTrustFolder const& may_trust,
    std::optional<rt::CancellationToken> cancel = std::nullopt);

/// The same with no folder trusted: a refusal only sets `untrusted_folder`.
[[nodiscard]] GitExecResult trust_repo_directory(GitContext& context, std::string const& cwd,
    std::vector<std::string> const& args, std::optional<std::chrono::milliseconds> stall_limit,
    std::chrono::milliseconds time_limit, std::optional<rt::CancellationToken> cancel = std::nullopt);

/// Whether the folder exists and this user may write in it.
[[nodiscard]] bool user_can_write_folder(std::string const& folder);

} // namespace quorval::git
