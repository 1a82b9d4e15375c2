#include "git/status.h"

#include "base/text.h"
#include "base/utf8.h"
#include "git/git_runner.h"

#include <nlohmann/json.hpp>

namespace quorval::git {

Json git_status_message_to_json(GitStatusMessage const& message)
{
    Json out = Json::object();
    out["ok"] = message.ok;
    out["raw"] = message.raw;
    out["stderr"] = message.err;
    out["exitCode"] = message.exit_code;
    out["notRepo"] = message.not_repo;
    out["gitMissing"] = message.git_missing;
    return out;
}

std::vector<std::string> git_status_args()
{
    return { "--no-optional-locks", "status", "--porcelain=v1", "--branch", "--untracked-files=all" };
}

bool says_not_a_repository(std::string_view standard_error)
{
    return text::ascii_lower(standard_error).find("not a git repository") != std::string::npos;
}

// The runner hands over UTF-8 already; a caller that built its result some
// other way must still never make the JSON writer fail on a file name.
static std::string status_json_safe_text(std::string const& text)
{
    return is_valid_utf8(text) ? text : utf8_lossy(text);
}

GitStatusMessage status_message_from_run(GitExecResult const& run)
{
    return GitStatusMessage {
        .ok = run.exit_code == 0,
        .raw = status_json_safe_text(run.out),
        .err = status_json_safe_text(run.err),
        .exit_code = run.exit_code,
        .not_repo = run.exit_code != 0 && says_not_a_repository(run.err),
        .git_missing = run.git_missing,
    };
}

std::optional<GitStatusMessage> top_folder_refusal(GitExecResult const& show_prefix)
{
    if (show_prefix.git_missing)
        return GitStatusMessage { .exit_code = -1, .git_missing = true };
    if (show_prefix.exit_code != 0) {
        if (says_not_a_repository(show_prefix.err))
            return GitStatusMessage { .exit_code = 0, .not_repo = true };
        return GitStatusMessage { .err = status_json_safe_text(show_prefix.err), .exit_code = -1 };
    }
    // A prefix means the folder lies inside a repository below its top: the
    // status there would describe the whole repository, not the folder.
    if (!text::trim_ascii_space(show_prefix.out).empty())
        return GitStatusMessage { .exit_code = 0, .not_repo = true };
    return std::nullopt;
}

std::optional<GitStatusMessage> check_status_folder(
    GitContext& context, std::string const& cwd, MayTrustFolder const& may_trust)
{
    return top_folder_refusal(trust_repo_directory(
        context, cwd, { "rev-parse", "--show-prefix" }, std::nullopt, kTopFolderCheckLimit, may_trust));
}

GitStatusMessage run_git_status(GitContext& context, std::string const& cwd, MayTrustFolder const& may_trust)
{
    return status_message_from_run(
        trust_repo_directory(context, cwd, git_status_args(), std::nullopt, kGitStatusLimit, may_trust));
}

} // namespace quorval::git
