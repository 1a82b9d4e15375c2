#include "git/commit.h"

#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "git/git_runner.h"
#include "git/porcelain.h"
#include "git/repo_facts.h"
#include "git/repo_node.h"
#include "git/repo_node_sweep.h"
#include "git/repo_queries.h"

#include <array>
#include <ctime>
#include <system_error>
#include <utility>

namespace quorval::git {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

static constexpr std::string_view kCommitLogTarget = "orvantis_lib::universe::git_autocommit";

namespace {

struct WaitState {
    std::string_view entry; ///< A file or folder in the git folder.
    std::string_view words;
};

// A merge outranks a rebase when both leftovers are there: the merge is what
// the user sees in git first.
constexpr std::array<WaitState, 5> kWaitStates { {
    { "MERGE_HEAD", "a merge" },
    { "rebase-merge", "a rebase" },
    { "rebase-apply", "a rebase" },
    { "CHERRY_PICK_HEAD", "a cherry-pick" },
    { "REVERT_HEAD", "a revert" },
} };

// The detail of a run that did not come back, or came back with a code the
// step does not accept.
template <typename Ran>
std::string commit_run_failure(std::string_view label, Ran const& ran)
{
    return git_failure_text(label, ran ? std::string_view(ran->err) : std::string_view(ran.error()));
}

bool git_folder_holds(fs::path const& git_dir, std::string_view name)
{
    std::error_code error;
    return fs::exists(fs::symlink_status(git_dir / name, error));
}

// The untracked folders git would not descend into, as its status listed
// them: that is how it shows a repository nested in the work tree. A
// stranded repo-node clone is moved back into its node first; whatever stays
// is left out of the commit, since adding it would record a gitlink nobody
// else can resolve.
std::vector<std::string> nested_repositories_left_out(
    GitContext& context, fs::path const& root, std::vector<std::string> const& candidates)
{
    std::vector<std::string> left_out;
    if (candidates.empty() || !is_universe_root(root))
        return left_out;
    auto const nodes = list_repo_nodes(context, root);
    for (auto const& path : candidates) {
        auto remote = run_git(context, root / path, { "config", "--get", "remote.origin.url" }, std::nullopt, 5s);
        std::optional<std::string> url;
        if (remote && remote->exit_code == 0)
            url = std::string(text::trim_ascii_space(remote->out));
        std::optional<std::string_view> url_view;
        if (url)
            url_view = *url;
        if (restore_repo_node_clones(root, fs::path(path), url_view, nodes))
            continue;
        log::info(kCommitLogTarget, "left a git repository nested in the universe out of the autocommit",
            { { "path", path } });
        left_out.push_back(path);
    }
    return left_out;
}

// The lock of a git that crashed blocks every later add; one that is merely
// busy must be left to its owner, hence the age.
bool remove_stale_index_lock(GitContext& context, fs::path const& root, rt::Clock const& clock)
{
    auto const git_dir = absolute_git_dir(context, root);
    if (!git_dir)
        return false;
    auto const lock = fs::path(*git_dir) / "index.lock";
    std::error_code error;
    auto const written = fs::last_write_time(lock, error);
    if (error)
        return false;
    auto const written_at = std::chrono::file_clock::to_sys(written);
    auto const now = clock.system_now();
    if (now < written_at || now - written_at < kStaleIndexLockAge)
        return false;
    if (!fs::remove(lock, error) || error)
        return false;
    log::warn(kCommitLogTarget, "removed a stale .git/index.lock", { { "root", root.string() } });
    return true;
}

// A private folder committed before the .gitignore block was there would
// otherwise stay tracked for good: the exclusion in the add only keeps new
// changes out. Asking first keeps the index lock untouched in the usual case
// of nothing tracked. True when files left the index.
bool untrack_private_folders(GitContext& context, fs::path const& root, RepoFacts& facts)
{
    if (!facts.private_files_tracked())
        return false;
    auto removed = run_git(context, root,
        { "rm", "-r", "-q", "--cached", "--ignore-unmatch", "--", std::string(kPrivateFolderPathspec) }, std::nullopt,
        20s);
    facts.forget_index();
    if (!removed || removed->exit_code != 0) {
        log::warn(kCommitLogTarget, "could not untrack the universe's private folder",
            { { "root", root.string() }, { "error", removed ? removed->err : removed.error() } });
        return false;
    }
    log::info(kCommitLogTarget, "untracked the universe's private folder", { { "root", root.string() } });
    return true;
}

std::optional<std::string> merge_state_waiting(RepoHead const& head)
{
    for (auto const& state : kWaitStates) {
        if (git_folder_holds(fs::path(head.git_dir), state.entry))
            return "Sync is waiting: " + std::string(state.words)
                + " is in progress in this folder. Finish or abort it in git.";
    }
    return std::nullopt;
}

constexpr std::string_view kUnmergedWaiting
    = "Sync is waiting: files in this folder have unresolved conflicts. Resolve them in git.";
constexpr std::string_view kDetachedWaiting
    = "Sync is waiting: this folder isn't on a branch (detached HEAD). Switch to a branch in git.";

// The waiting sentence when the index is to be asked for unmerged paths:
// no status listing is at hand to tell.
std::optional<std::string> waiting_message(GitContext& context, fs::path const& root, RepoFacts& facts)
{
    auto const* head = facts.head();
    if (head == nullptr)
        return std::nullopt;
    if (auto merging = merge_state_waiting(*head))
        return merging;
    auto unmerged = run_git(context, root, { "ls-files", "--unmerged" }, std::nullopt, 20s);
    if (unmerged && unmerged->exit_code == 0 && !text::trim_ascii_space(unmerged->out).empty())
        return std::string(kUnmergedWaiting);
    if (head->head == HeadState::Detached)
        return std::string(kDetachedWaiting);
    return std::nullopt;
}

} // namespace

bool is_repo_root(GitContext& context, fs::path const& root)
{
    RepoFacts facts(context, root);
    return facts.is_top();
}

bool rev_exists(GitContext& context, fs::path const& root, std::string_view revision)
{
    return resolve_rev(context, root, revision).has_value();
}

std::vector<std::string> autocommit_identity_args(GitContext& context, fs::path const& root)
{
    RepoFacts facts(context, root);
    return autocommit_identity_args(facts);
}

std::vector<std::string> autocommit_identity_args(RepoFacts& facts)
{
    if (facts.committer_known())
        return {};
    return { "user.name=" + std::string(kAutocommitName), "user.email=" + std::string(kAutocommitEmail) };
}

std::optional<std::string> sync_waiting_message(GitContext& context, fs::path const& root)
{
    RepoFacts facts(context, root);
    return waiting_message(context, root, facts);
}

std::string default_commit_message(rt::SystemTime now)
{
    return "chore: autocommit " + rt::format_local_time(now, "%Y-%m-%d %H:%M:%S");
}

Result<CommitOutcome> autocommit_commit(GitContext& context, fs::path const& root, CommitOptions const& options)
{
    RepoFacts fresh(context, root);
    RepoFacts& facts = options.facts != nullptr ? *options.facts : fresh;
    // A merge in progress or a detached HEAD waits before git looks at the
    // files; unresolved paths otherwise show in the status listing.
    if (auto const* head = facts.head()) {
        if (auto merging = merge_state_waiting(*head))
            return std::unexpected(std::move(*merging));
        if (head->head == HeadState::Detached)
            return std::unexpected(waiting_message(context, root, facts).value_or(std::string(kDetachedWaiting)));
    }

    // Every new file counts, however the user set status.showUntrackedFiles:
    // a new paper folder must never look like a clean tree.
    auto const list_status = [&] {
        return run_git(context, root, { "status", "--porcelain", "-z", "--untracked-files=all" }, std::nullopt, 20s);
    };
    auto status = list_status();
    if (!status || status->exit_code != 0)
        return std::unexpected(commit_run_failure("git status failed", status));
    auto summary = summarize_porcelain_z(status->out);
    if (summary.unmerged)
        return std::unexpected(std::string(kUnmergedWaiting));
    // Files leaving the index are changes of this commit: list again.
    if (untrack_private_folders(context, root, facts)) {
        status = list_status();
        if (!status || status->exit_code != 0)
            return std::unexpected(commit_run_failure("git status failed", status));
        summary = summarize_porcelain_z(status->out);
    }
    std::uint64_t const files_changed = summary.entries;
    if (files_changed == 0)
        return NothingToCommit {};

    bool lock_removed = false;
    while (true) {
        auto const left_out = nested_repositories_left_out(context, root, summary.untracked_folders);
        // The exclusion stands even before the .gitignore block is written:
        // a first commit of the private folder would reach every clone.
        std::vector<std::string> args { "add", "-A", "--", ".", std::string(kPrivateFolderExclusion) };
        for (auto const& path : left_out)
            args.push_back(":(exclude,literal)" + path);
        auto added = run_git(context, root, std::move(args), std::nullopt, 60s);
        if (!added)
            return std::unexpected(git_failure_text("git add failed", added.error()));
        if (added->exit_code == 0)
            break;
        if (!lock_removed && added->err.find("index.lock") != std::string::npos
            && remove_stale_index_lock(context, root, *options.clock)) {
            lock_removed = true;
            continue;
        }
        log::warn(kCommitLogTarget, "git add failed", { { "error", added->err }, { "root", root.string() } });
        return std::unexpected(git_failure_text("git add failed", added->err));
    }

    auto staged = run_git(context, root, { "diff", "--cached", "--quiet" }, std::nullopt, 20s);
    if (!staged)
        return std::unexpected(git_failure_text("git diff failed", staged.error()));
    if (staged->exit_code == 0)
        return NothingToCommit {};
    if (staged->exit_code != 1)
        return std::unexpected(git_failure_text("git diff failed", staged->err));

    auto message = std::string(trim_unicode_white_space(options.commit_message));
    if (message.empty())
        message = default_commit_message(options.clock->system_now());

    std::vector<std::string> commit_args;
    for (auto& identity : autocommit_identity_args(facts)) {
        commit_args.push_back("-c");
        commit_args.push_back(std::move(identity));
    }
    commit_args.insert(commit_args.end(), { "commit", "-m", message });
    auto committed = run_git(context, root, std::move(commit_args), std::nullopt, 60s);
    if (!committed || committed->exit_code != 0)
        return std::unexpected(commit_run_failure("git commit failed", committed));
    return Committed { std::move(message), files_changed };
}

} // namespace quorval::git
