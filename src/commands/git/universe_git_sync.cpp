/*
 * Serves the commands that start autocommit, run one cycle at once, merge with the user's
 * resolutions and reset to the remote, with a preview for the merge and for the reset. The merge
 * and the reset change the repository while holding the root's sync lock, then update the error
 * and conflict state kept by the autocommit service after the lock is released. The ids a preview
 * shows come back as arguments of the changing command, which can then notice that the repository
 * has moved. Events and workspace hooks carry the result to the rest of the program.
 */
#include "commands/git/universe_git.h"

#include "areas/area_setup.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/text.h"
#include "commands/git/autocommit_parts.h"
#include "dispatch/dispatcher.h"
#include "git/autocommit_event.h"
#include "git/autocommit_loops.h"
#include "git/commit.h"
#include "git/git_runner.h"
#include "git/merge_preview.h"
#include "git/merge_resolved.h"
#include "git/repo_node_sweep.h"
#include "git/reset.h"
#include "platform/credential_store.h"
#include "services/app_services.h"
#include "universe/universe_settings.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace quorval {

namespace {

struct UniverseGitRootArgs {
    std::string root_path;
};

struct UniverseGitResetPreviewArgs {
    std::string root_path;
    std::string upstream;
};

struct UniverseGitResetToRemoteArgs {
    std::string root_path;
    std::string upstream;
    // May be left out of the call; it then stays empty and goes into the reset request as such.
    std::optional<std::string> head;
};

} // namespace

} // namespace quorval

namespace quorval::json {

template <>
struct Record<UniverseGitRootArgs> {
    static constexpr auto description = describe<UniverseGitRootArgs>(
        "UniverseGitRootArgs", ArrayForm::Allowed, field("rootPath", &UniverseGitRootArgs::root_path));
};

template <>
struct Record<UniverseGitResetPreviewArgs> {
    static constexpr auto description = describe<UniverseGitResetPreviewArgs>("UniverseGitResetPreviewArgs",
        ArrayForm::Allowed, field("rootPath", &UniverseGitResetPreviewArgs::root_path),
        field("upstream", &UniverseGitResetPreviewArgs::upstream));
};

template <>
struct Record<UniverseGitResetToRemoteArgs> {
    static constexpr auto description = describe<UniverseGitResetToRemoteArgs>("UniverseGitResetToRemoteArgs",
        ArrayForm::Allowed, field("rootPath", &UniverseGitResetToRemoteArgs::root_path),
        field("upstream", &UniverseGitResetToRemoteArgs::upstream),
        field("head", &UniverseGitResetToRemoteArgs::head, WhenAbsent::KeepDefault));
};

} // namespace quorval::json

namespace quorval {

static constexpr std::string_view kUniverseGitSyncLogTarget = "orvantis_lib::universe::git_autocommit";

template <class Args>
static Result<Args> read_universe_git_sync_args(CommandCall const& call)
{
    return call.arg_read_by("args", [](Json const& value) { return json::decode<Args>(value); });
}

static Reply universe_git_autocommit_boot(AppServices const& services, CommandCall& call)
{
    auto const args = QV_TRY(read_universe_git_sync_args<UniverseGitRootArgs>(call));
    services.autocommit->boot_from_settings(call.app(), *services.credentials, args.root_path);
    return Json(nullptr);
}

static Reply universe_git_autocommit_now(AppServices const& services, CommandCall& call)
{
    auto const args = QV_TRY(read_universe_git_sync_args<UniverseGitRootArgs>(call));
    // The file on disk decides, not the registry's copy: the user may have
    // switched autocommit on a moment ago in another window.
    auto const settings = universe::load_universe_settings_blocking(*services.credentials, args.root_path);
    if (!settings.git_autocommit.enabled)
        return std::unexpected(Json("autocommit is disabled"));
    // The user asked: whatever fails now is announced again.
    services.autocommit->clear_sync_errors(args.root_path);
    // The answer is null once the cycle returns, so it does not tell the page whether anything was
    // committed or pushed.
    run_autocommit_cycle(
        autocommit_cycle_parts(services), call.app(), *services.autocommit, args.root_path, settings.git_autocommit);
    return Json(nullptr);
}

static Reply universe_git_merge_preview(AppServices const& services, CommandCall& call)
{
    // Reads only, so it takes no lock: the ids it answers guard the merge.
    auto const args = QV_TRY(read_universe_git_sync_args<UniverseGitRootArgs>(call));
    auto preview = git::merge_preview_json(*services.git, args.root_path);
    if (!preview)
        return std::unexpected(Json(preview.error()));
    return std::move(*preview);
}

// Answers true when the merge was made and false when it was not. An early return with an error
// leaves the recorded conflict standing, so the user can try again; both plain answers clear it.
static Reply universe_git_merge_resolved(AppServices const& services, CommandCall& call)
{
    auto const args = QV_TRY(call.arg_read_by("args", git::read_merge_resolved_args));
    auto& context = *services.git;
    auto const& root = args.root_path;
    auto const hooks = autocommit_cycle_parts(services).hooks;
    bool not_merged = false;
    {
        // Held from the repository check to the workspace reload, so no other holder of this
        // root's lock can change the repository between the flush, the merge and the sweep.
        std::lock_guard held(*context.sync_locks.for_root(root));
        if (!git::is_repo_root(context, root))
            return std::unexpected(Json("Not a git repository."));
        // Pending workspace changes go to disk before the merge compares the
        // working tree with what it changes.
        if (hooks.flush_workspace)
            hooks.flush_workspace(root);
        auto const merged = git::merge_with_resolutions(context, root, args.head, args.upstream, args.resolutions);
        if (!merged)
            return std::unexpected(Json(merged.error()));
        // The routine's value means "not merged", the reverse of this command's answer: a result
        // of true gives not_merged and the page receives false.
        not_merged = *merged;
        if (!not_merged) {
            // The sweep starts from the head before the merge, in lower case because git writes
            // its object ids that way. It runs before the reload, so the workspace is reloaded
            // from the swept state.
            git::sweep_removed_repo_nodes(context, root, text::ascii_lower(args.head));
            if (hooks.reload_workspace)
                hooks.reload_workspace(root);
        }
    }
    // Whatever the answer, the user has dealt with the conflict.
    services.autocommit->clear_sync_conflict(root);
    if (not_merged)
        return Json(false);
    services.autocommit->clear_pull_error(root);
    log::info(kUniverseGitSyncLogTarget, "autocommit: settled a conflicting merge",
        { { "root", root }, { "files", args.resolutions.size() } });
    emit_autocommit_event(call.app(), autocommit_event::Pulled { root });
    // The loop's next cycle pushes the merge at once.
    services.autocommit->wake(root);
    return Json(true);
}

// Takes no lock, so the repository may change after the answer; the reset command takes the head
// and the upstream again for that reason.
static Reply universe_git_reset_preview(AppServices const& services, CommandCall& call)
{
    auto const args = QV_TRY(read_universe_git_sync_args<UniverseGitResetPreviewArgs>(call));
    auto const preview = git::read_reset_preview(*services.git, args.root_path, args.upstream);
    if (!preview)
        return std::unexpected(Json(preview.error()));
    return git::reset_preview_to_json(*preview);
}

// The settings are read from the disk here, before the lock, and serve twice: the commit message
// goes into the request, and the enabled switch decides whether a cycle runs when no reset was
// needed.
static Reply universe_git_reset_to_remote(AppServices const& services, CommandCall& call)
{
    auto const args = QV_TRY(read_universe_git_sync_args<UniverseGitResetToRemoteArgs>(call));
    auto const& root = args.root_path;
    auto const section = universe::load_universe_settings_blocking(*services.credentials, root).git_autocommit;
    auto const parts = autocommit_cycle_parts(services);
    auto& context = *services.git;

    git::ResetRequest request;
    request.head = args.head;
    request.upstream = args.upstream;
    request.commit = git::CommitOptions { .commit_message = section.commit_message, .clock = services.clock };
    // The flush is handed over rather than called here, so that it runs inside reset_to_remote
    // under the lock. The lambda refers to locals of this function, which outlive the request.
    // Without a hook the request's flush stays unset.
    if (parts.hooks.flush_workspace)
        request.flush = [&] { parts.hooks.flush_workspace(root); };
    request.clock = services.clock;
    // Declared outside the block so that the result survives the lock. The lock must be gone by
    // the time a cycle runs below, which is started without it, as in the autocommit-now command.
    std::expected<git::ResetOutcome, std::string> outcome;
    {
        std::lock_guard held(*context.sync_locks.for_root(root));
        outcome = git::reset_to_remote(context, root, request);
    }
    if (!outcome)
        return std::unexpected(Json(outcome.error()));
    services.autocommit->clear_sync_conflict(root);

    // The answer is null on this path too, so the page cannot tell from it that no reset took
    // place; the reset event is sent only on the path below.
    if (!outcome->performed) {
        // Nothing to give up (or the repository moved since the preview): an
        // ordinary cycle brings the universe up to date instead.
        if (section.enabled)
            run_autocommit_cycle(parts, call.app(), *services.autocommit, root, section);
        return Json(nullptr);
    }
    services.autocommit->clear_pull_error(root);
    services.autocommit->clear_commit_error(root);
    log::warn(kUniverseGitSyncLogTarget, "autocommit: hard-reset to upstream (user confirmed)",
        { { "root", root }, { "backup", outcome->backup } });
    // Reloaded before the event goes out, so a listener that reacts to the reset meets a workspace
    // that has already been told to reload.
    if (parts.hooks.reload_workspace)
        parts.hooks.reload_workspace(root);
    emit_autocommit_event(call.app(), autocommit_event::HardResetToRemote { root, outcome->backup });
    return Json(nullptr);
}

void register_universe_git_sync_commands(AreaSetup& setup)
{
    auto& dispatcher = setup.dispatcher();
    auto const& services = setup.services();
    dispatcher.set_handler(CommandId::universe_git_autocommit_boot, with_services(services, universe_git_autocommit_boot));
    dispatcher.set_handler(CommandId::universe_git_autocommit_now, with_services(services, universe_git_autocommit_now));
    dispatcher.set_handler(CommandId::universe_git_merge_preview, with_services(services, universe_git_merge_preview));
    dispatcher.set_handler(CommandId::universe_git_merge_resolved, with_services(services, universe_git_merge_resolved));
    dispatcher.set_handler(CommandId::universe_git_reset_preview, with_services(services, universe_git_reset_preview));
    dispatcher.set_handler(CommandId::universe_git_reset_to_remote, with_services(services, universe_git_reset_to_remote));
}

} // namespace quorval
