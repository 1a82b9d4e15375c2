#include "git/pull.h"

#include "base/error.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "git/git_config.h"
#include "git/git_runner.h"
#include "git/porcelain.h"
#include "git/remote_url.h"
#include "git/repo_queries.h"

#include <algorithm>
#include <chrono>

namespace quorval::git {

namespace {

using std::chrono::seconds;

constexpr std::string_view kPullLogTarget = "orvantis_lib::universe::git_autocommit";
constexpr auto kPullQueryLimit = seconds(5);
constexpr auto kPullAncestryLimit = seconds(10);
constexpr auto kPullFetchLimit = seconds(3600);
// A fetch that stops talking for this long is stuck on the network, however
// long the whole transfer is allowed to take.
constexpr auto kPullFetchSilence = seconds(120);
constexpr auto kPullMergeLimit = seconds(60);
constexpr auto kPullCommitLimit = seconds(30);

// "Label: detail", or "Label." when git said nothing.
std::string pull_trimmed(std::string_view text)
{
    return std::string(text::trim_ascii_space(text));
}

bool pull_succeeds(std::expected<GitOutput, std::string> const& ran)
{
    return ran && ran->exit_code == 0;
}

std::expected<GitOutput, std::string> pull_git(GitContext& context, std::filesystem::path const& repo,
    std::vector<std::string> args, std::chrono::milliseconds limit)
{
    return run_git(context, repo, std::move(args), std::nullopt, limit);
}

// The NUL-separated pieces of git's -z output, empty ones dropped.
std::vector<std::string> pull_nul_pieces(std::string_view bytes)
{
    std::vector<std::string> pieces;
    while (!bytes.empty()) {
        auto const end = bytes.find('\0');
        auto const piece = bytes.substr(0, end);
        if (!piece.empty())
            pieces.emplace_back(piece);
        if (end == std::string_view::npos)
            break;
        bytes.remove_prefix(end + 1);
    }
    return pieces;
}

bool pull_is_tree_id(std::string_view id)
{
    return id.size() >= 7 && id.size() <= 64
        && std::ranges::all_of(id, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
}

std::vector<std::string> pull_with_identity(PullRequest const& request, std::vector<std::string> args)
{
    if (!request.identity)
        return args;
    std::vector<std::string> full;
    for (auto& item : request.identity()) {
        full.emplace_back("-c");
        full.push_back(std::move(item));
    }
    full.insert(full.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    return full;
}

PullReport pull_failed(PullReport report, std::string_view error)
{
    report.outcome = PullOutcome::Failed;
    report.error = redact_url_credentials(error);
    return report;
}

PullReport pull_conflict(PullReport report, std::string upstream, std::vector<std::string> files)
{
    report.outcome = PullOutcome::Conflict;
    report.upstream = std::move(upstream);
    report.conflict_files = std::move(files);
    return report;
}

// The failure text of a step: the runner's sentence, or git's trimmed error.
std::string pull_step_error(std::expected<GitOutput, std::string> const& ran)
{
    return ran ? pull_trimmed(ran->err) : ran.error();
}

// Makes the current branch track <remote>/<branch>, taking the remote's
// name when the local branch is main and the remote only has master (or the
// other way round): a fresh local repository and its remote often disagree
// on only that. False when there is nothing sensible to track.
bool pull_set_up_upstream(GitContext& context, std::filesystem::path const& repo, std::string const& remote)
{
    auto const branch_query = pull_git(context, repo, { "symbolic-ref", "-q", "--short", "HEAD" }, kPullQueryLimit);
    if (!pull_succeeds(branch_query))
        return false;
    auto branch = pull_trimmed(branch_query->out);
    if (branch.empty())
        return false;
    if (!resolve_rev(context, repo, "refs/remotes/" + remote + "/" + branch)) {
        std::string other;
        if (branch == "main")
            other = "master";
        else if (branch == "master")
            other = "main";
        else
            return false;
        if (!resolve_rev(context, repo, "refs/remotes/" + remote + "/" + other))
            return false;
        if (!rename_branch_to_remote(context, repo, branch, other))
            return false;
        branch = other;
    }
    auto const upstream = remote + "/" + branch;
    if (!pull_succeeds(pull_git(context, repo, { "branch", "--set-upstream-to", upstream }, kPullQueryLimit)))
        return false;
    log::info(kPullLogTarget, "autocommit: tracking the remote's existing branch", { { "upstream", upstream } });
    return has_upstream(context, repo);
}

// git before 2.38 cannot merge without a working tree: merge for real, and
// when that stops on conflicts, note the paths and undo it.
PullReport pull_merge_in_worktree(GitContext& context, PullRequest const& request, PullReport report,
    std::string const& upstream, std::string const& message)
{
    auto const merged = pull_git(context, request.root,
        pull_with_identity(request, { "merge", "--no-edit", "-m", message, upstream }), kPullMergeLimit);
    if (pull_succeeds(merged)) {
        report.outcome = PullOutcome::Merged;
        return report;
    }
    auto const failure = pull_step_error(merged);
    std::vector<std::string> files;
    auto const unmerged = run_git(context, request.root, { "diff", "--name-only", "-z", "--diff-filter=U" },
        std::nullopt, seconds(20));
    if (pull_succeeds(unmerged))
        files = pull_nul_pieces(unmerged->out);
    // Never leave a failed merge behind, whatever stopped it.
    (void)pull_git(context, request.root, { "merge", "--abort" }, seconds(30));
    if (!files.empty())
        return pull_conflict(std::move(report), upstream, std::move(files));
    return pull_failed(std::move(report), failure);
}

PullReport pull_merge_diverged(GitContext& context, PullRequest const& request, PullReport report)
{
    auto const& repo = request.root;
    auto const head = resolve_rev(context, repo, "HEAD");
    auto const upstream = resolve_rev(context, repo, "@{upstream}");
    if (!head || !upstream)
        return pull_failed(std::move(report), "could not resolve HEAD or its upstream");

    auto const base = pull_git(context, repo, { "merge-base", *head, *upstream }, kPullQueryLimit);
    if (!base)
        return pull_failed(std::move(report), base.error());
    if (base->exit_code == 1) // No common ancestor: the histories are unrelated.
        return pull_conflict(std::move(report), *upstream, {});
    if (base->exit_code != 0)
        return pull_failed(std::move(report), pull_trimmed(base->err));

    auto const name = pull_git(context, repo, { "rev-parse", "--abbrev-ref", "@{upstream}" }, kPullQueryLimit);
    auto upstream_name = pull_succeeds(name) ? pull_trimmed(name->out) : std::string();
    if (upstream_name.empty())
        upstream_name = *upstream;
    auto const message = "Merge remote-tracking branch '" + upstream_name + "'";

    auto const check = pull_git(context, repo,
        { "merge-tree", "--write-tree", "--name-only", "--no-messages", "-z", *head, *upstream }, kPullMergeLimit);
    if (!check || (check->exit_code != 0 && check->exit_code != 1))
        return pull_merge_in_worktree(context, request, std::move(report), *upstream, message);

    // The tree id, then with --name-only one conflicted path per piece.
    std::string_view const printed = check->out;
    auto const tree_end = printed.find('\0');
    if (check->exit_code == 1) {
        auto files = tree_end == std::string_view::npos ? std::vector<std::string>()
                                                        : pull_nul_pieces(printed.substr(tree_end + 1));
        return pull_conflict(std::move(report), *upstream, std::move(files));
    }

    auto const tree = pull_trimmed(printed.substr(0, tree_end));
    auto const commit = pull_git(context, repo,
        pull_with_identity(request, { "commit-tree", tree, "-p", *head, "-p", *upstream, "-m", message }),
        kPullCommitLimit);
    if (!pull_succeeds(commit))
        return pull_failed(std::move(report), pull_step_error(commit));
    auto const moved = pull_git(context, repo, { "merge", "--ff-only", pull_trimmed(commit->out) }, kPullCommitLimit);
    if (!pull_succeeds(moved))
        return pull_failed(std::move(report), pull_step_error(moved));
    report.outcome = PullOutcome::Merged;
    return report;
}

} // namespace

bool has_upstream(GitContext& context, std::filesystem::path const& repo)
{
    return pull_succeeds(pull_git(
        context, repo, { "rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}" }, kPullQueryLimit));
}

std::optional<std::string> head_commit(GitContext& context, std::filesystem::path const& repo)
{
    return resolve_rev(context, repo, "HEAD");
}

bool is_ancestor(GitContext& context, std::filesystem::path const& repo, std::string_view a, std::string_view b)
{
    // Commit ids never start with "-"; anything that does would be read as an option.
    if (a.starts_with('-') || b.starts_with('-'))
        return false;
    return pull_succeeds(pull_git(
        context, repo, { "merge-base", "--is-ancestor", std::string(a), std::string(b) }, kPullAncestryLimit));
}

bool rename_branch_to_remote(GitContext& context, std::filesystem::path const& repo, std::string_view from,
    std::string_view to)
{
    if (resolve_rev(context, repo, "refs/heads/" + std::string(to)))
        return false;
    if (!pull_succeeds(pull_git(context, repo, { "branch", "-m", std::string(from), std::string(to) }, kPullQueryLimit)))
        return false;
    log::info(kPullLogTarget, "autocommit: renamed the branch to match the remote",
        { { "from", std::string(from) }, { "to", std::string(to) } });
    return true;
}

std::expected<MergeTreeResult, std::string> parse_merge_tree_output(std::string_view bytes)
{
    auto const tree_end = bytes.find('\0');
    auto const tree = utf8_lossy(bytes.substr(0, tree_end));
    MergeTreeResult result;
    result.tree = pull_trimmed(tree);
    if (!pull_is_tree_id(result.tree))
        return std::unexpected("git merge-tree didn't print a tree.");
    if (tree_end == std::string_view::npos)
        return result;
    auto rest = bytes.substr(tree_end + 1);
    while (!rest.empty()) {
        auto const end = rest.find('\0');
        auto const record = rest.substr(0, end);
        if (record.empty())
            break;
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (utf8_lossy(record) != record)
            return std::unexpected("A conflicted file's name isn't valid UTF-8.");
        auto const unexpected_record = [&] {
            return std::unexpected("Unexpected output from git merge-tree: " + std::string(record));
        };
        auto const tab = record.find('\t');
        if (tab == std::string_view::npos)
            return unexpected_record();
        auto const head = record.substr(0, tab);
        auto const path = record.substr(tab + 1);
        auto const first = head.find(' ');
        auto const second = first == std::string_view::npos ? first : head.find(' ', first + 1);
        if (second == std::string_view::npos || head.find(' ', second + 1) != std::string_view::npos)
            return unexpected_record();
        auto const stage = head.substr(second + 1);
        if (stage != "1" && stage != "2" && stage != "3")
            return unexpected_record();
        StageEntry entry { std::string(head.substr(0, first)), std::string(head.substr(first + 1, second - first - 1)) };
        auto found = std::ranges::find(result.conflicts, path, &ConflictEntry::path);
        if (found == result.conflicts.end()) {
            result.conflicts.push_back(ConflictEntry { std::string(path), {}, {}, {} });
            found = std::prev(result.conflicts.end());
        }
        (stage == "1" ? found->base : stage == "2" ? found->ours : found->theirs) = std::move(entry);
    }
    return result;
}

std::expected<std::optional<MergeTreeResult>, std::string> merge_tree_conflicts(GitContext& context,
    std::filesystem::path const& repo, std::string_view ours, std::string_view theirs)
{
    auto const base = pull_git(context, repo, { "merge-base", std::string(ours), std::string(theirs) }, kPullAncestryLimit);
    if (!base)
        return std::unexpected(base.error());
    if (base->exit_code == 1)
        return std::optional<MergeTreeResult>();
    if (base->exit_code != 0)
        return std::unexpected(git_failure_text("git merge-base failed", base->err));

    auto const merged = run_git_raw(context, repo,
        { "merge-tree", "--write-tree", "--no-messages", "-z", std::string(ours), std::string(theirs) }, std::nullopt,
        {}, kPullMergeLimit);
    if (!merged)
        return std::unexpected(merged.error());
    // 129 is git's answer to an option it does not know: "--write-tree" came with 2.38.
    if (merged->exit_code == 129)
        return std::unexpected("This version of git is too old to merge automatically. Git 2.38 or later is needed.");
    if (merged->exit_code != 0 && merged->exit_code != 1)
        return std::unexpected(git_failure_text("git merge-tree failed", merged->err));
    return QV_TRY(parse_merge_tree_output(merged->out));
}

bool paths_overlap(std::string_view a, std::string_view b)
{
    auto const la = text::unicode_lower(a);
    auto const lb = text::unicode_lower(b);
    auto const covers = [](std::string const& outer, std::string const& inner) {
        return inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/';
    };
    return la == lb || covers(la, lb) || covers(lb, la);
}

std::expected<bool, std::string> diff_overlaps_local_changes(GitContext& context, std::filesystem::path const& repo,
    std::string_view from, std::string_view to)
{
    auto const diff = run_git_raw(context, repo,
        { "diff", "--name-only", "--no-renames", "-z", std::string(from), std::string(to) }, std::nullopt, {},
        seconds(30));
    if (!diff)
        return std::unexpected(diff.error());
    if (diff->exit_code != 0)
        return std::unexpected(git_failure_text("git diff failed", diff->err));
    auto const status = run_git_raw(context, repo,
        { "--no-optional-locks", "status", "--porcelain", "-z", "--untracked-files=all" }, std::nullopt, {},
        seconds(30));
    if (!status)
        return std::unexpected(status.error());
    if (status->exit_code != 0)
        return std::unexpected(git_failure_text("git status failed", status->err));

    auto const local = porcelain_z_paths(status->out);
    for (auto const& changed : pull_nul_pieces(diff->out)) {
        auto const path = utf8_lossy(changed);
        for (auto const& mine : local) {
            if (paths_overlap(path, mine))
                return true;
        }
    }
    return false;
}

PullReport pull_from_upstream(GitContext& context, PullRequest const& request)
{
    auto const& repo = request.root;
    PullReport report;
    auto const fetch = run_git(context, repo, { "fetch", "--quiet", "--progress", request.remote },
        kPullFetchSilence, kPullFetchLimit);
    if (!fetch)
        return pull_failed(std::move(report), fetch.error());
    if (fetch->exit_code != 0)
        return pull_failed(std::move(report), strip_git_progress(fetch->err));
    report.fetched = true;

    if (!has_upstream(context, repo) && !pull_set_up_upstream(context, repo, request.remote))
        return report;

    // Both checks always run: together they tell equal, behind, ahead and diverged apart.
    bool const behind = pull_succeeds(
        pull_git(context, repo, { "merge-base", "--is-ancestor", "HEAD", "@{upstream}" }, kPullQueryLimit));
    bool const ahead = pull_succeeds(
        pull_git(context, repo, { "merge-base", "--is-ancestor", "@{upstream}", "HEAD" }, kPullQueryLimit));
    if (ahead)
        return report; // Up to date, or only local commits, which the push sends.
    if (behind) {
        auto const forward = pull_git(context, repo, { "merge", "--ff-only", "@{upstream}" }, kPullCommitLimit);
        if (!pull_succeeds(forward))
            return pull_failed(std::move(report), pull_step_error(forward));
        report.outcome = PullOutcome::FastForwarded;
        return report;
    }
    return pull_merge_diverged(context, request, std::move(report));
}

SyncRecordSink::~SyncRecordSink() = default;

void report_pull(SyncRecordSink& sink, PullReport const& report)
{
    if (report.fetched)
        sink.mark_pulled();
    if (report.outcome == PullOutcome::Failed) {
        sink.report_pull_failed(report.error);
        return;
    }
    sink.clear_pull_error();
    if (report.outcome == PullOutcome::Conflict)
        sink.report_sync_conflict(report.upstream, report.conflict_files);
    else if (report.outcome == PullOutcome::FastForwarded || report.outcome == PullOutcome::Merged)
        sink.emit_pulled();
}

} // namespace quorval::git
