/*
 * Runs git as a child process and turns whatever happens into output or a described failure.
 * Control narrows to spawn_git, which lifts configuration pairs off the arguments, adds those of
 * the session and the push relay, asks the kept version probe how they may travel, and starts the
 * child. run_git and run_git_raw turn its error into a sentence, while run_git_for_panel folds it
 * into a result with exit code -1. trust_repo_directory builds on the panel form and may run a
 * refused command a second time. The context is the shared state: its probe answer is kept under a
 * mutex, and its sessions and relay are consulted before a run and again when text output is
 * rewritten.
 */
#include "git/git_runner.h"

#include "base/process_runner.h"
#include "base/utf8.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <pwd.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace quorval::git {

namespace {

using namespace std::chrono_literals;

std::string git_system_text(int error)
{
    return std::generic_category().message(error);
}

// A git that failed to start also has no version, so spawn_git deals with start_error before it
// asks for this text. A probe that read 2.25 gives "found git 2.25."
std::string found_version_text(std::optional<GitProbe> const& probe)
{
    if (!probe)
        return "git did not say in time which version it is.";
    if (!probe->version)
        return "the installed git did not report a version this application can read.";
    return "found git " + std::to_string(probe->version->major) + "." + std::to_string(probe->version->minor) + ".";
}

// system_error stays 0 unless a system call failed; run_git_for_panel compares it with ENOENT to
// tell a missing git from other failures.
GitRunError git_run_failure(GitRunError::Kind kind, std::string message, int system_error = 0)
{
    return GitRunError { kind, system_error, std::move(message) };
}

// What no repository or remote decides for a git of ours: a repository's own
// configuration may name a program to run on a mere status (core.fsmonitor),
// and a remote-helper address runs whatever it names (ext::) or talks over
// our descriptors (fd::). The setting goes where git keeps its command-line
// pairs: every version reads it and hands it on to the gits it starts, and
// the arguments stay as callers built and checked them.
void add_safety_environment(EnvChanges& env, EnvLookup const& inherited)
{
    // The single quotes belong to the value: git reads this variable as shell-quoted words parted
    // by spaces.
    std::string parameters = "'core.fsmonitor=false'";
    // Setting the variable replaces it for the child, so what was inherited is carried over. It
    // goes first because the later pair wins for a single-valued key, which lets ours override an
    // inherited core.fsmonitor.
    if (auto const before = inherited("GIT_CONFIG_PARAMETERS"); before && !before->empty())
        parameters = *before + " " + parameters;
    env.emplace_back("GIT_CONFIG_PARAMETERS", std::move(parameters));
    // Git refuses every protocol that is not in this colon-separated list, whatever the protocol.*
    // configuration allows.
    env.emplace_back("GIT_ALLOW_PROTOCOL", "file:git:http:https:ssh");
}

} // namespace

// Shows a variable as the child will see it, before any additions of a single run. The returned
// function refers to the context and must not outlive it.
EnvLookup child_environment_lookup(GitContext const& context)
{
    return [&context](std::string_view name) -> std::optional<std::string> {
        // Searched from the back so the latest change to a name counts. An entry that removes the
        // variable answers nullopt at once and hides the inherited value: with X set to 1 and then
        // removed, X is absent.
        for (auto it = context.child_env.rbegin(); it != context.child_env.rend(); ++it) {
            if (it->first == name)
                return it->second;
        }
        return context.environment(name);
    };
}

// The lock is held while the child runs, so callers that arrive meanwhile wait and then find the
// answer instead of starting a probe each. nullopt means there is no answer yet; a git that could
// not start is an answer, with start_error set.
std::optional<GitProbe> GitContext::probe(std::optional<rt::CancellationToken> const& cancel)
{
    std::lock_guard lock(m_probe_mutex);
    if (m_probe)
        return m_probe;

    ProcessRequest request;
    request.argv = { "git", "--version" };
    request.env = child_env;
    request.limit = probe_limit;
    request.cancel = cancel;
    auto const ran = run_process(request);
    if (!ran) {
        switch (ran.error().kind) {
        case ProcessFailureKind::Start:
            // A failed start is kept too, so later calls get this error back without another
            // attempt.
            m_probe = GitProbe { false, std::nullopt, ran.error().error };
            return m_probe;
        // Only an answer is kept: a probe that could not finish (a slow
        // start, a machine under load, a caller that gave up) says nothing
        // about the installed git, and the next caller asks again.
        case ProcessFailureKind::Wait:
        case ProcessFailureKind::TimedOut:
        case ProcessFailureKind::Silent:
        case ProcessFailureKind::Cancelled:
            return std::nullopt;
        }
        // Each failure kind returns above. A new kind needs its own case, because reaching this
        // point is undefined behaviour.
        std::unreachable();
    }
    // The exit code is not looked at: the printed version is what counts.
    auto const version = parse_git_version(utf8_lossy(ran->out));
    // Version 2.30 gives config_env false and 2.31 gives true. Unreadable output gives false with
    // no version, and is kept as well.
    m_probe = GitProbe { version && takes_config_from_environment(*version), version, 0 };
    return m_probe;
}

// A probe without an answer counts as no. No cancellation is passed on, so probe_limit is what
// bounds the wait.
bool git_supports_config_env(GitContext& context)
{
    auto const probe = context.probe();
    return probe && probe->config_env;
}

// With the label "push failed", blank error text gives "push failed." and "fatal: x" with a line
// feed gives "push failed: fatal: x".
std::string git_failure_text(std::string_view label, std::string_view standard_error)
{
    auto const trimmed = trim_unicode_white_space(standard_error);
    if (trimmed.empty())
        return std::string(label) + ".";
    return std::string(label) + ": " + std::string(trimmed);
}

// Only the first two kinds carry bare system text and need a prefix; the messages of the others
// are already whole phrases.
std::string git_run_error_text(GitRunError const& error)
{
    switch (error.kind) {
    case GitRunError::Kind::SpawnFailed:
        return "spawn git: " + error.message;
    case GitRunError::Kind::WaitFailed:
        return "git wait: " + error.message;
    case GitRunError::Kind::DeadlinePassed:
    case GitRunError::Kind::Cancelled:
    case GitRunError::Kind::Refused:
        return error.message;
    }
    std::unreachable();
}

std::string format_git_duration(std::chrono::milliseconds duration)
{
    // Negative durations count as 0, and each division drops the remainder: 999 gives "999 ms",
    // 119999 gives "119 s", and 150000 gives "2 min".
    auto const ms = std::max<std::chrono::milliseconds::rep>(duration.count(), 0);
    auto const seconds = ms / 1000;
    if (seconds >= 120)
        return std::to_string(seconds / 60) + " min";
    if (seconds >= 1)
        return std::to_string(seconds) + " s";
    return std::to_string(ms) + " ms";
}

// A git that ran and exited with a failure code is still output here. The error side is for a
// child that was refused, could not start, could not be waited for, or was stopped.
std::expected<GitRawOutput, GitRunError> spawn_git(GitContext& context, GitSpawnRequest const& request)
{
    auto split = split_leading_config_args(request.args);
    // The subcommand decides which pairs are added, so the leading "-c" pairs must be off first.
    // The added ones go last and so win over a caller's pair for a single-valued key.
    for (auto& pair : relay_git_config(split.rest, context.sessions, context.relay))
        split.pairs.push_back(std::move(pair));

    // Only configuration pairs depend on the version, so a command without any does not wait for a
    // probe.
    std::optional<GitProbe> probe;
    if (!split.pairs.empty()) {
        probe = context.probe(request.cancel);
        // A cancelled probe looks just like one that timed out. Without this check a cancelled run
        // that carries a credential would be reported as refused for its git version.
        if (request.cancel && request.cancel->is_cancelled())
            return std::unexpected(git_run_failure(GitRunError::Kind::Cancelled, "git was stopped before it finished"));
    }

    ProcessRequest process;
    process.argv = { "git" };
    process.env = context.child_env;
    if (probe && probe->config_env) {
        // Numbering goes on from the count the child would inherit, so inherited pairs stay in
        // force: with a count of 2 and three new pairs, they become 2, 3 and 4 and the count
        // becomes 5.
        git_config_env(process.env, split.pairs, inherited_config_count(child_environment_lookup(context)));
    } else if (!split.pairs.empty()) {
        // On the command line every local user could read a credential in
        // the process listing: an older git gets no credentials at all.
        bool const secret = std::any_of(split.pairs.begin(), split.pairs.end(), config_pair_carries_secret);
        // A git that cannot be started is reported as that, not as one that is too old.
        if (secret && probe && probe->start_error != 0)
            return std::unexpected(
                git_run_failure(GitRunError::Kind::SpawnFailed, git_system_text(probe->start_error), probe->start_error));
        if (secret)
            return std::unexpected(git_run_failure(GitRunError::Kind::Refused,
                "This needs git 2.31 or later to pass credentials safely; "
                    + found_version_text(probe)));
        // Only pairs without a credential get here. They must precede the subcommand, since git
        // reads a "-c" after it as the subcommand's own option.
        for (auto const& pair : split.pairs) {
            process.argv.push_back("-c");
            process.argv.push_back(pair.key + "=" + pair.value);
        }
    }
    for (auto const& [name, value] : request.env)
        process.env.emplace_back(name, value);
    process.argv.insert(process.argv.end(), split.rest.begin(), split.rest.end());
    process.working_dir = request.cwd;
    // Git then fails instead of asking for a user name or password, a question that could leave
    // the child waiting until a limit ends it.
    process.env.emplace_back("GIT_TERMINAL_PROMPT", "0");
    add_safety_environment(process.env, child_environment_lookup(context));
    process.input = request.stdin_bytes;
    process.limit = request.time_limit;
    process.silence_limit = request.stall_limit;
    process.cancel = request.cancel;

    auto ran = run_process(process);
    if (!ran) {
        auto const& failure = ran.error();
        switch (failure.kind) {
        case ProcessFailureKind::Start:
            // The error number travels along with the text, because the panel form decides from it
            // whether git is missing.
            return std::unexpected(git_run_failure(GitRunError::Kind::SpawnFailed, git_system_text(failure.error), failure.error));
        case ProcessFailureKind::Wait:
            return std::unexpected(git_run_failure(GitRunError::Kind::WaitFailed, git_system_text(failure.error), failure.error));
        case ProcessFailureKind::TimedOut:
            return std::unexpected(git_run_failure(
                GitRunError::Kind::DeadlinePassed, "git timed out after " + format_git_duration(request.time_limit)));
        case ProcessFailureKind::Silent:
            // The runner kills at the first moment the silence reaches the
            // limit, so the silence it measured is the limit itself.
            return std::unexpected(git_run_failure(GitRunError::Kind::DeadlinePassed,
                "git stalled: no progress for " + format_git_duration(request.stall_limit.value_or(0ms))));
        case ProcessFailureKind::Cancelled:
            return std::unexpected(git_run_failure(GitRunError::Kind::Cancelled, "git was stopped before it finished"));
        }
        std::unreachable();
    }
    // Standard output stays as bytes, since git may print file contents in any encoding; standard
    // error is meant for reading and becomes UTF-8 here.
    return GitRawOutput { std::move(ran->out), utf8_lossy(ran->err), ran->exit_code };
}

// The text form: a non-zero exit code is returned as output, and the error string is only for a
// git that did not run to its end.
std::expected<GitOutput, std::string> run_git(GitContext& context, std::filesystem::path const& cwd,
    std::vector<std::string> args, std::optional<std::chrono::milliseconds> stall_limit,
    std::chrono::milliseconds time_limit, std::optional<rt::CancellationToken> cancel)
{
    GitSpawnRequest request;
    request.cwd = cwd;
    request.args = std::move(args);
    request.stall_limit = stall_limit;
    request.time_limit = time_limit;
    request.cancel = std::move(cancel);
    auto ran = spawn_git(context, request);
    if (!ran)
        return std::unexpected(git_run_error_text(ran.error()));
    // Invalid bytes are replaced before the relay's address is looked for, and both streams are
    // rewritten, since git may name the remote in either.
    return GitOutput {
        unrelay_text(utf8_lossy(ran->out), context.sessions, context.relay),
        unrelay_text(ran->err, context.sessions, context.relay),
        ran->exit_code,
    };
}

// Bytes come back exactly as git wrote them, without the relay rewriting, so text about a relayed
// push names the relay. This form also takes standard input and extra variables, but no stall
// limit.
std::expected<GitRawOutput, std::string> run_git_raw(GitContext& context, std::filesystem::path const& cwd,
    std::vector<std::string> args, std::optional<std::string> stdin_bytes,
    std::vector<std::pair<std::string, std::string>> env, std::chrono::milliseconds time_limit,
    std::optional<rt::CancellationToken> cancel)
{
    GitSpawnRequest request;
    request.cwd = cwd;
    request.args = std::move(args);
    request.stdin_bytes = std::move(stdin_bytes);
    request.env = std::move(env);
    request.time_limit = time_limit;
    request.cancel = std::move(cancel);
    auto ran = spawn_git(context, request);
    if (!ran)
        return std::unexpected(git_run_error_text(ran.error()));
    return std::move(*ran);
}

Json git_exec_result_to_json(GitExecResult const& result)
{
    Json out = Json::object();
    out["stdout"] = result.out;
    out["stderr"] = result.err;
    out["exitCode"] = result.exit_code;
    out["gitMissing"] = result.git_missing;
    // Derived from the folder, so the two fields cannot disagree; without a folder,
    // untrustedFolder is present as null.
    out["needsTrust"] = result.untrusted_folder.has_value();
    out["untrustedFolder"] = result.untrusted_folder ? Json(*result.untrusted_folder) : Json(nullptr);
    return out;
}

// Has no error side: each failure becomes exit code -1 with its text in err, so a caller handles
// one shape.
GitExecResult run_git_for_panel(GitContext& context, std::string const& cwd, std::vector<std::string> const& args,
    std::optional<std::chrono::milliseconds> stall_limit, std::chrono::milliseconds time_limit,
    std::optional<rt::CancellationToken> cancel)
{
    // Checked before the spawn because a missing working folder can also fail with ENOENT, which
    // would then read as a missing git.
    std::error_code error;
    if (std::filesystem::status(cwd, error).type() == std::filesystem::file_type::not_found || error)
        return GitExecResult { "", "cwd does not exist: " + cwd, -1, false };

    GitSpawnRequest request;
    request.cwd = cwd;
    request.args = args;
    request.stall_limit = stall_limit;
    request.time_limit = time_limit;
    request.cancel = std::move(cancel);
    auto ran = spawn_git(context, request);
    if (ran) {
        return GitExecResult {
            unrelay_text(utf8_lossy(ran->out), context.sessions, context.relay),
            unrelay_text(ran->err, context.sessions, context.relay),
            ran->exit_code,
            false,
        };
    }
    auto const& failure = ran.error();
    switch (failure.kind) {
    case GitRunError::Kind::SpawnFailed:
        // Only ENOENT means git was not found; EACCES, for example, gives its system text with
        // git_missing false.
        return GitExecResult { "", failure.message, -1, failure.system_error == ENOENT };
    case GitRunError::Kind::WaitFailed:
    case GitRunError::Kind::Refused:
        return GitExecResult { "", git_run_error_text(failure), -1, false };
    case GitRunError::Kind::DeadlinePassed:
    case GitRunError::Kind::Cancelled:
        // The brackets mark these as the application's words and not git's, as in "[git timed out
        // after 2 min]".
        return GitExecResult { "", "[" + failure.message + "]", -1, false };
    }
    std::unreachable();
}

// Creating an entry in a folder takes both write and search permission, hence the two flags. A
// path that cannot be examined gives false, not an exception.
bool user_can_write_folder(std::string const& folder)
{
    std::error_code error;
    return std::filesystem::is_directory(folder, error) && ::access(folder.c_str(), W_OK | X_OK) == 0;
}

// Whether the leading "-c" pairs already trust `folder`.
static bool already_trusts(std::vector<std::string> const& args, std::string const& folder)
{
    // If git refused the folder although the arguments trust it, a second run with the same pair
    // would change nothing. "*" is git's value for trusting every folder.
    auto const pairs = split_leading_config_args(args).pairs;
    return std::ranges::any_of(pairs, [&](ConfigPair const& pair) {
        return pair.key == "safe.directory" && (pair.value == folder || pair.value == "*");
    });
}

// The user's name as the system knows it, else "uid <n>".
static std::string repository_owner_words(uid_t owner)
{
    // sysconf gives -1 when the system names no limit; the size is only a first guess either way.
    long const suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    passwd entry {};
    passwd* found = nullptr;
    while (true) {
        int const failed = ::getpwuid_r(owner, &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the entry did not fit. From 16384 the buffer doubles six times to 1 MiB; if
        // that is still too small, the number is used instead of the name.
        if (failed == ERANGE && buffer.size() < (std::size_t { 1 } << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // A user without an entry gives 0 and a null pointer, so both are checked. The name points
        // into the buffer and is copied into the returned string before the buffer goes.
        if (failed == 0 && found != nullptr && found->pw_name != nullptr && found->pw_name[0] != '\0')
            return found->pw_name;
        return "uid " + std::to_string(owner);
    }
}

enum class RepositoryOwner : std::uint8_t { Mine, Foreign, Unknown };

// The default kind is Unknown, so returning {} after a failed look never reads as the user's own.
struct RepositoryOwnership {
    RepositoryOwner kind = RepositoryOwner::Unknown;
    uid_t foreign = 0; ///< The other user, for RepositoryOwner::Foreign.
};

// Whether the folder git named and the ".git" in it both belong to this user.
// A writable universe lets anybody leave a repository in it; trusting one
// that another user made would run their hooks and configuration as ours.
// Links are judged as themselves, never by what they point to. Without a
// ".git" the folder is the repository itself (a bare one).
static RepositoryOwnership repository_ownership(std::string const& folder)
{
    uid_t const me = ::geteuid();
    struct ::stat found {};
    if (::lstat(folder.c_str(), &found) != 0)
        return {};
    if (found.st_uid != me)
        return { RepositoryOwner::Foreign, found.st_uid };
    auto const git_entry = (std::filesystem::path(folder) / ".git").string();
    // Only a plain absence of ".git" leaves the folder's own owner to decide. Any other failure,
    // such as EACCES, gives Unknown, which the caller does not trust.
    if (::lstat(git_entry.c_str(), &found) != 0)
        return errno == ENOENT ? RepositoryOwnership { RepositoryOwner::Mine } : RepositoryOwnership {};
    if (found.st_uid != me)
        return { RepositoryOwner::Foreign, found.st_uid };
    return { RepositoryOwner::Mine };
}

// Runs the command, and only when git names a folder of dubious ownership considers a second run.
// The tests go from cheap to costly, so may_trust is asked only once the others have passed. If
// any says no, the first result comes back with untrusted_folder set.
GitExecResult trust_repo_directory(GitContext& context, std::string const& cwd, std::vector<std::string> const& args,
    std::optional<std::chrono::milliseconds> stall_limit, std::chrono::milliseconds time_limit,
    MayTrustFolder const& may_trust, std::optional<rt::CancellationToken> cancel)
{
    auto first = run_git_for_panel(context, cwd, args, stall_limit, time_limit, cancel);
    if (first.exit_code == 0 || first.git_missing)
        return first;
    // The refusal is recognised by its wording in the error text, not by the exit code; other
    // failures are returned as they came.
    auto const folder = dubious_ownership_dir(first.err);
    if (!folder)
        return first;
    // Trust lasts for this run only: an entry in the user's own configuration
    // would keep trusting the folder, for every program, long after it was
    // opened here. A folder the user cannot write is another user's in earnest.
    if (!may_trust || already_trusts(args, *folder) || !user_can_write_folder(*folder) || !may_trust(*folder)) {
        first.untrusted_folder = folder;
        return first;
    }
    // A yes from may_trust is not enough: the owners are still looked up, after the answer and
    // right before the second run.
    auto const ownership = repository_ownership(*folder);
    if (ownership.kind != RepositoryOwner::Mine) {
        if (ownership.kind == RepositoryOwner::Foreign)
            first.err = "git refused \"" + *folder + "\": it is owned by " + repository_owner_words(ownership.foreign)
                + " and not by you, so its hooks and settings are not run.";
        // When the owner could not be determined, git's own error text stays in place and only the
        // folder is added.
        first.untrusted_folder = folder;
        return first;
    }
    // The pair must come first to be lifted with the leading "-c" pairs: "status" becomes "-c",
    // "safe.directory=/srv/a", "status".
    std::vector<std::string> trusted { "-c", "safe.directory=" + *folder };
    trusted.insert(trusted.end(), args.begin(), args.end());
    auto second = run_git_for_panel(context, cwd, trusted, stall_limit, time_limit, std::move(cancel));
    // The second run may be refused over another folder. That one is reported and not tried, so a
    // call runs the command at most twice.
    if (second.exit_code != 0 && !second.git_missing)
        second.untrusted_folder = dubious_ownership_dir(second.err);
    return second;
}

GitExecResult trust_repo_directory(GitContext& context, std::string const& cwd, std::vector<std::string> const& args,
    std::optional<std::chrono::milliseconds> stall_limit, std::chrono::milliseconds time_limit,
    std::optional<rt::CancellationToken> cancel)
{
    // An empty MayTrustFolder fails the first test, so this form never runs the command again and
    // only reports the refused folder.
    return trust_repo_directory(context, cwd, args, stall_limit, time_limit, MayTrustFolder {}, std::move(cancel));
}

} // namespace quorval::git
