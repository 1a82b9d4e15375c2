/*
 * Serves the git panel's commands, most of them by running git in a folder named by the window.
 * Handlers read their arguments, build a git command line or request, and pass it on with a time
 * limit and the rule for trusting folders owned by someone else. The two clone commands share one
 * body and differ in the arguments they read and the reply they give. Refreshing the status runs
 * no git here: it goes to the watches object that the area shares with the subscriptions.
 */
#include "commands/git/git_panel.h"

#include "areas/area_setup.h"
#include "commands/git/panel_trust.h"
#include "git/credentials.h"
#include "git/status.h"
#include "git/status_watches.h"
#include "platform/app_dirs.h"
#include "platform/credential_store.h"
#include "platform/path_guard.h"

#include "dispatch/dispatcher.h"
#include "git/git_runner.h"
#include "git/panel.h"
#include "services/app_services.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorval {

using namespace std::chrono_literals;

// A folder git refused for its owner is trusted for one run only when it lies
// in a universe the user opened here; anything else stays refused and the
// window is told which folder needs the user's decision.
static git::MayTrustFolder panel_trust(AppServices const& services)
{
    return trust_inside_open_universes(services.lock_table);
}

// `opts` is {"timeoutMs": n}, [n], or null; n a non-negative whole number.
static Result<std::optional<std::uint64_t>> read_git_exec_timeout(Json const* opts)
{
    if (opts == nullptr || opts->is_null())
        return std::optional<std::uint64_t> {};
    // Points into `opts` without copying, so it is valid as long as the call's arguments are.
    Json const* value = nullptr;
    // An object without "timeoutMs" leaves `value` null and counts as no timeout; other keys are
    // ignored.
    if (opts->is_object()) {
        if (auto const found = opts->find("timeoutMs"); found != opts->end())
            value = &*found;
    } else if (opts->is_array()) {
        // The array form holds the struct's fields by position: [5000] means 5000 ms, while [] and
        // [5000, 1] fail with "invalid length 0" and "invalid length 2".
        if (opts->size() != 1)
            return std::unexpected("invalid length " + std::to_string(opts->size())
                + ", expected struct GitExecOpts with 1 element");
        value = &(*opts)[0];
    } else {
        return std::unexpected(std::string("invalid type, expected struct GitExecOpts"));
    }
    // Covers the missing key as well as {"timeoutMs": null} and [null].
    if (value == nullptr || value->is_null())
        return std::optional<std::uint64_t> {};
    // nlohmann parses 5000 as unsigned, but a value built in code may be signed, so a signed one
    // is accepted unless negative. -1 is refused, and so is 5000.0, which is a float.
    if (!value->is_number_integer() || (!value->is_number_unsigned() && value->get<std::int64_t>() < 0))
        return std::unexpected(std::string("invalid type for `timeoutMs`, expected u64"));
    return std::optional<std::uint64_t>(value->get<std::uint64_t>());
}

static Reply git_exec(AppServices const& services, CommandCall& call)
{
    auto const cwd = QV_TRY(call.arg<std::string>("cwd"));
    auto const args = QV_TRY(call.arg<std::vector<std::string>>("args"));
    Json const* opts = QV_TRY(call.optional_value("opts"));
    // Not unwrapped with QV_TRY, because the error must first be wrapped with the argument's name.
    auto const timeout = read_git_exec_timeout(opts);
    if (!timeout)
        return std::unexpected(Json(call.wrap_error("opts", timeout.error())));
    // Checked before anything runs, so refused arguments never reach git.
    if (auto refused = git::check_git_exec_args(args))
        return std::unexpected(Json(*refused));
    // `*timeout` is itself optional. Empty means the window gave none, and the limit is then
    // worked out without it.
    auto const limit = git::git_exec_time_limit(args, *timeout);
    return git::git_exec_result_to_json(
        git::trust_repo_directory(*services.git, cwd, args, std::nullopt, limit, panel_trust(services)));
}

static Reply git_pull(AppServices const& services, CommandCall& call)
{
    // The arguments are fixed and the window supplies just the folder. With --rebase local commits
    // are replayed on top of the fetched ones, and --autostash sets uncommitted changes aside and
    // applies them again afterwards. The 30 minutes leave room for a slow transfer.
    auto const cwd = QV_TRY(call.arg<std::string>("cwd"));
    return git::git_exec_result_to_json(git::trust_repo_directory(*services.git, cwd,
        { "pull", "--rebase", "--autostash" }, std::nullopt, 30min, panel_trust(services)));
}

static Reply git_push(AppServices const& services, CommandCall& call)
{
    auto const cwd = QV_TRY(call.arg<std::string>("cwd"));
    return git::git_exec_result_to_json(
        git::trust_repo_directory(*services.git, cwd, { "push" }, std::nullopt, 30min, panel_trust(services)));
}

// `kind` decides what is read and returned: a FilesOnly clone asks for neither `shallow` nor the
// progress channel, so callers of that command need not send them.
static Reply git_clone_command(AppServices const& services, CommandCall& call, git::CloneKind kind)
{
    git::CloneRequest request;
    request.kind = kind;
    request.dest_dir = QV_TRY(call.arg<std::string>("destDir"));
    request.url = QV_TRY(call.arg<std::string>("repoUrl"));
    request.folder_name = QV_TRY(call.optional_arg<std::string>("folderName"));
    // The stored token of the address's host travels with this run only.
    if (services.credentials)
        request.config_args = git::https_credential_config(*services.credentials, request.url);
    // Handed to the clone as a callback, since the final folder is worked out from the request
    // there. The protected-path guard comes first and its refusal ends the check; otherwise the
    // startup-location test decides. The environment is copied in, so both tests see the same one.
    request.check_target = [env = platform::user_environment()](std::filesystem::path const& target) -> Result<void> {
        QV_TRY(platform::guard_protected_path(target, platform::FollowFinalLink::No, platform::GuardedUse::Move, env));
        return platform::refuse_startup_location(target, platform::WrittenExtent::Tree, env);
    };
    // Declared outside the `if` so that the channel lives to the end of the function and not just
    // to the end of that block.
    std::optional<shell::ChannelSender> progress;
    if (kind == git::CloneKind::Repository) {
        // Left out or null-valued in the optional, it falls back to a clone that is not shallow.
        request.shallow = QV_TRY(call.optional_arg<bool>("shallow")).value_or(false);
        // Held until the clone ends; git's progress is not forwarded.
        progress = QV_TRY(call.channel("progress"));
    }
    // An error here is a clone that gave no result and becomes the command's error. Otherwise
    // FilesOnly replies with the git run alone, and Repository with the whole outcome.
    auto const cloned = git::clone_repository(*services.git, request, panel_trust(services));
    if (!cloned)
        return std::unexpected(Json(cloned.error()));
    if (kind == git::CloneKind::FilesOnly)
        return git::git_exec_result_to_json(cloned->run);
    return git::clone_outcome_to_json(*cloned);
}

static Reply git_clone(AppServices const& services, CommandCall& call)
{
    return git_clone_command(services, call, git::CloneKind::Repository);
}

static Reply git_clone_no_history(AppServices const& services, CommandCall& call)
{
    return git_clone_command(services, call, git::CloneKind::FilesOnly);
}

static Reply git_repo_discover(AppServices const& services, CommandCall& call)
{
    auto const cwd = QV_TRY(call.arg<std::string>("cwd"));
    return git::repo_discovery_to_json(git::discover_repository(*services.git, cwd, panel_trust(services)));
}

static Reply git_commit_all(AppServices const& services, CommandCall& call)
{
    auto const cwd = QV_TRY(call.arg<std::string>("cwd"));
    auto const message = QV_TRY(call.arg<std::string>("message"));
    return git::git_exec_result_to_json(git::commit_all(*services.git, cwd, message, panel_trust(services)));
}

static Reply git_init(AppServices const& services, CommandCall& call)
{
    auto const cwd = QV_TRY(call.arg<std::string>("cwd"));
    // `made` is scoped to the `if`, since success carries nothing to return and the reply is null.
    if (auto made = git::init_repository(*services.git, cwd, panel_trust(services)); !made)
        return std::unexpected(Json(made.error()));
    return Json(nullptr);
}

static Reply git_show_head(AppServices const& services, CommandCall& call)
{
    auto const cwd = QV_TRY(call.arg<std::string>("cwd"));
    auto const path = QV_TRY(call.arg<std::string>("path"));
    // "src/a.txt" becomes the single argument "HEAD:src/a.txt". Git reads such a path from the
    // root of the repository, not from `cwd`, unless it starts with "./" or "../". The read is
    // local, hence 15 seconds and not 30 minutes.
    return git::git_exec_result_to_json(git::trust_repo_directory(*services.git, cwd, { "show", "HEAD:" + path },
        std::nullopt, 15s, panel_trust(services)));
}

static Reply git_status_refresh(GitStatusWatches& watches, CommandCall& call)
{
    auto const cwd = QV_TRY(call.arg<std::string>("cwd"));
    // Works on the shared watches and replies null; the status itself is not part of this reply.
    watches.refresh(cwd);
    return Json(nullptr);
}

void register_git_panel_commands(AreaSetup& setup, StatusWatches watches)
{
    auto& dispatcher = setup.dispatcher();
    auto const& services = setup.services();
    dispatcher.set_handler(CommandId::git_exec, with_services(services, git_exec));
    dispatcher.set_handler(CommandId::git_pull, with_services(services, git_pull));
    dispatcher.set_handler(CommandId::git_push, with_services(services, git_push));
    dispatcher.set_handler(CommandId::git_clone, with_services(services, git_clone));
    dispatcher.set_handler(CommandId::git_clone_no_history, with_services(services, git_clone_no_history));
    dispatcher.set_handler(CommandId::git_repo_discover, with_services(services, git_repo_discover));
    dispatcher.set_handler(CommandId::git_commit_all, with_services(services, git_commit_all));
    dispatcher.set_handler(CommandId::git_init, with_services(services, git_init));
    dispatcher.set_handler(CommandId::git_show_head, with_services(services, git_show_head));
    // Needs the watches instead of the services, so it is bound by its own lambda, whose copy of
    // the shared pointer keeps them alive.
    dispatcher.set_handler(
        CommandId::git_status_refresh, [watches](CommandCall& call) { return git_status_refresh(*watches, call); });
}

} // namespace quorval
