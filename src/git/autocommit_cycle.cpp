#include "git/autocommit_cycle.h"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <ranges>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/text.h"
#include "git/autocommit_event.h"
#include "git/autocommit_loops.h"
#include "git/commit.h"
#include "git/detection.h"
#include "git/git_runner.h"
#include "git/pull.h"
#include "git/push.h"
#include "git/repo_facts.h"
#include "git/repo_queries.h"
#include "git/repo_node_sweep.h"

namespace quorval {

namespace {

constexpr std::chrono::seconds kCycleBranchRemoteLimit { 5 };

// The sync record of one root in the registry, as the pull and push steps
// report into it.
class RegistrySyncRecord final : public git::SyncRecordSink {
public:
    RegistrySyncRecord(shell::Shell& app, AutocommitLoops& loops, std::string root)
        : m_app(app)
        , m_loops(loops)
        , m_root(std::move(root))
    {
    }

    void mark_pulled() override { m_loops.mark_pulled(m_root); }
    void mark_pushed() override { m_loops.mark_pushed(m_root); }
    void clear_pull_error() override { m_loops.clear_pull_error(m_root); }
    void clear_push_error() override { m_loops.clear_push_error(m_root); }
    void report_pull_failed(std::string const& error) override { m_loops.report_pull_failed(m_app, m_root, error); }
    void report_push_failed(std::string const& error) override { m_loops.report_push_failed(m_app, m_root, error); }
    void report_sync_conflict(std::string const& upstream, std::vector<std::string> const& files) override
    {
        m_loops.report_sync_conflict(m_app, m_root, upstream, files);
    }
    void emit_pulled() override { emit_autocommit_event(m_app, autocommit_event::Pulled { m_root }); }

private:
    shell::Shell& m_app;
    AutocommitLoops& m_loops;
    std::string m_root;
};

// The remote the current branch is configured to track when it is one of the
// repository's remotes, else the first remote (empty without any).
std::string cycle_chosen_remote(git::RepoFacts& facts, git::UniverseGitDetection const& detection)
{
    if (auto const name = facts.branch_remote(detection.branch)) {
        if (std::ranges::any_of(detection.remotes, [&](auto const& remote) { return remote.name == *name; }))
            return *name;
    }
    return detection.remote_name;
}

void cycle_call(std::function<void(std::string const&)> const& hook, std::string const& root)
{
    if (hook)
        hook(root);
}

// A branch that stands where its upstream stood after the pull has nothing
// to push. Pushing it anyway is refused as behind whenever the remote has
// moved on since the fetch (another device pushed meanwhile), which is no
// failure of this cycle's.
bool nothing_to_push(git::GitContext& context, std::filesystem::path const& root)
{
    // One run for both: it prints each commit id in turn, then the "--",
    // and stops short (non-zero) when either does not resolve.
    auto const ran = git::run_git(context, root, { "rev-parse", "HEAD", "@{upstream}", "--" }, std::nullopt,
        kCycleBranchRemoteLimit);
    if (!ran || ran->exit_code != 0)
        return false;
    std::string_view const printed = ran->out;
    auto const head_end = printed.find('\n');
    if (head_end == 0 || head_end == std::string_view::npos)
        return false;
    auto const head = printed.substr(0, head_end);
    return printed.substr(head_end + 1) == std::string(head) + "\n--\n";
}

} // namespace

void run_autocommit_cycle(AutocommitCycleParts const& parts, shell::Shell& app, AutocommitLoops& loops,
    std::string const& root_text, universe::GitAutocommitSettings const& section)
{
    auto& context = *parts.git;
    std::lock_guard held(*context.sync_locks.for_root(root_text));
    std::filesystem::path const root(root_text);
    std::optional<git::RepoFacts> fresh;
    auto& facts = parts.facts ? parts.facts->for_root(context, root_text) : fresh.emplace(context, root);
    if (!facts.is_top())
        return;

    cycle_call(parts.hooks.flush_workspace, root_text);
    cycle_call(parts.hooks.refresh_readme, root_text);

    auto const committed = git::autocommit_commit(context, root,
        git::CommitOptions { .commit_message = section.commit_message, .clock = parts.clock, .facts = &facts });
    if (!committed) {
        loops.report_commit_failed(app, root_text, committed.error());
        return;
    }
    loops.clear_commit_error(root_text);

    auto const detection = git::detect_universe_git(context, facts, git::DetectionUpkeep {});
    bool const may_sync = detection.has_remote && !detection.branch.empty();
    bool const pulls = section.pull && may_sync;
    // The remote and the HEAD before the pull serve only the pull and the
    // push; an idle universe without them costs no git children for them.
    auto const remote = pulls || (section.push && may_sync) ? cycle_chosen_remote(facts, detection) : std::string();
    auto const head_before = pulls ? git::head_commit(context, root) : std::nullopt;

    RegistrySyncRecord record(app, loops, root_text);
    auto outcome = git::PullOutcome::Unchanged;
    if (pulls) {
        auto const report = git::pull_from_upstream(context,
            git::PullRequest { .root = root, .remote = remote,
                .identity = [&facts] { return git::autocommit_identity_args(facts); } });
        git::report_pull(record, report);
        outcome = report.outcome;
    }
    bool const may_push = outcome != git::PullOutcome::Conflict && outcome != git::PullOutcome::Failed;
    if (may_push)
        loops.clear_sync_conflict(root_text);

    if (outcome == git::PullOutcome::FastForwarded || outcome == git::PullOutcome::Merged) {
        git::sweep_removed_repo_nodes(context, root, head_before);
        cycle_call(parts.hooks.reload_workspace, root_text);
    }

    bool pushed = false;
    if (section.push && may_push && may_sync && nothing_to_push(context, root)) {
        // Whatever failed to go out before has gone out since.
        record.clear_push_error();
    } else if (section.push && may_push && may_sync) {
        std::vector<git::GitRemote> remotes;
        for (auto const& entry : detection.remotes)
            remotes.push_back(git::GitRemote { entry.name, entry.url });
        auto const report = git::push_to_remote(context,
            git::PushRequest { .root = root, .remote = remote, .branch = detection.branch, .remotes = remotes });
        git::report_push(record, report);
        pushed = report.pushed;
    }

    if (auto const* made = std::get_if<git::Committed>(&*committed)) {
        emit_autocommit_event(app,
            autocommit_event::Committed { root_text, made->message, pushed, made->files_changed });
    }
}

} // namespace quorval
