/*
 * Serves three git commands of a universe: detecting its repository, setting a remote and reading
 * the sync status. Each handler decodes the call's "args" value through the Record descriptions,
 * calls the git routines with the shared git context and turns the result into JSON. Setting a
 * remote makes its checks before it writes, then runs the detection again, so it answers the same
 * kind of record as the detect command. The sync status joins what git reports with the autocommit
 * loops' own record, if that service exists.
 */
#include "commands/git/universe_git.h"

#include "areas/area_setup.h"
#include "base/json_record.h"
#include "base/text.h"
#include "dispatch/dispatcher.h"
#include "git/autocommit_loops.h"
#include "git/commit.h"
#include "git/detection.h"
#include "git/git_runner.h"
#include "git/panel.h"
#include "git/remote_url.h"
#include "git/sync_status.h"
#include "services/app_services.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorval {

namespace {

struct UniverseGitDetectArgs {
    std::string root_path;
};

struct UniverseGitSetRemoteArgs {
    std::string root_path;
    std::string name;
    std::string url;
};

struct UniverseGitSyncStatusArgs {
    std::string root_path;
    std::vector<std::string> peer_heads;
};

} // namespace

} // namespace quorval

namespace quorval::json {

// The descriptions stand in quorval::json because a specialization must be declared in a namespace
// that encloses its template. They come before the decode calls that need them.
template <>
struct Record<UniverseGitDetectArgs> {
    static constexpr auto description = describe<UniverseGitDetectArgs>(
        "UniverseGitDetectArgs", ArrayForm::Allowed, field("rootPath", &UniverseGitDetectArgs::root_path));
};

template <>
struct Record<UniverseGitSetRemoteArgs> {
    static constexpr auto description = describe<UniverseGitSetRemoteArgs>("UniverseGitSetRemoteArgs",
        ArrayForm::Allowed, field("rootPath", &UniverseGitSetRemoteArgs::root_path),
        field("name", &UniverseGitSetRemoteArgs::name), field("url", &UniverseGitSetRemoteArgs::url));
};

template <>
struct Record<UniverseGitSyncStatusArgs> {
    // A call without peerHeads is accepted and leaves the list empty.
    static constexpr auto description = describe<UniverseGitSyncStatusArgs>("UniverseGitSyncStatusArgs",
        ArrayForm::Allowed, field("rootPath", &UniverseGitSyncStatusArgs::root_path),
        field("peerHeads", &UniverseGitSyncStatusArgs::peer_heads, WhenAbsent::KeepDefault));
};

} // namespace quorval::json

namespace quorval {

// Passed separately to each of the three git runs that set up a remote, so it bounds one run and
// not the command: three runs at the limit add up to 15 seconds.
static constexpr std::chrono::seconds kRemoteSetupLimit { 5 };

template <class Args>
static Result<Args> read_universe_git_args(CommandCall const& call)
{
    return call.arg_read_by("args", [](Json const& value) { return json::decode<Args>(value); });
}

static Reply universe_git_detect(AppServices const& services, CommandCall& call)
{
    auto const args = QV_TRY(read_universe_git_args<UniverseGitDetectArgs>(call));
    auto const found = git::detect_universe_git(*services.git, args.root_path, git::DetectionUpkeep {});
    return git::detection_to_json(found);
}

// The name, the address and the folder are checked before the configuration changes, so a refusal
// at any of these steps leaves the old remote as it was.
static Reply universe_git_set_remote(AppServices const& services, CommandCall& call)
{
    auto const args = QV_TRY(read_universe_git_args<UniverseGitSetRemoteArgs>(call));
    auto const checked = git::validate_remote(args.name, args.url);
    if (!checked)
        return std::unexpected(Json(checked.error()));
    auto const& [name, url] = *checked;
    // Every later fetch and pull would start the helper the address names.
    if (auto refused = git::check_remote_helper_url(url))
        return std::unexpected(Json(*refused));
    auto& context = *services.git;
    std::filesystem::path const root(args.root_path);
    if (!git::is_repo_root(context, root))
        return std::unexpected(Json("Not a git repository."));

    // git refuses "remote add" for a name that exists and "remote set-url" for one that does not,
    // so this run picks the verb. With no "origin" yet, get-url exits non-zero and "add" is used.
    auto const existing = git::run_git(context, root, { "remote", "get-url", name }, std::nullopt, kRemoteSetupLimit);
    bool const exists = existing && existing->exit_code == 0;
    auto const set = git::run_git(context, root, { "remote", exists ? "set-url" : "add", name, url }, std::nullopt,
        kRemoteSetupLimit);
    // git's complaint may quote the URL the user typed, token and all.
    if (!set)
        return std::unexpected(Json(git::redact_url_credentials(set.error())));
    // Here git did run but refused, so its own stderr text becomes the answer.
    if (set->exit_code != 0)
        return std::unexpected(Json(git::redact_url_credentials(text::trim_ascii_space(set->err))));

    // A push URL left from before would send pushes elsewhere than the URL
    // just set; git exits non-zero when there was none, which is fine.
    (void)git::run_git(context, root, { "config", "--unset-all", "remote." + name + ".pushurl" }, std::nullopt,
        kRemoteSetupLimit);

    auto const found = git::detect_universe_git(context, root, git::DetectionUpkeep {});
    return git::detection_to_json(found);
}

static Reply universe_git_sync_status(AppServices const& services, CommandCall& call)
{
    auto const args = QV_TRY(read_universe_git_args<UniverseGitSyncStatusArgs>(call));
    std::optional<git::SyncRecordView> record;
    // Without the autocommit service the record stays empty and the status is still read.
    if (services.autocommit) {
        record = services.autocommit->git_sync_snapshot(args.root_path);
    }
    auto const status = git::read_sync_status(*services.git, args.root_path, args.peer_heads, record);
    return git::sync_status_to_json(status);
}

void register_universe_git_commands(AreaSetup& setup)
{
    auto& dispatcher = setup.dispatcher();
    auto const& services = setup.services();
    dispatcher.set_handler(CommandId::universe_git_detect, with_services(services, universe_git_detect));
    dispatcher.set_handler(CommandId::universe_git_set_remote, with_services(services, universe_git_set_remote));
    dispatcher.set_handler(CommandId::universe_git_sync_status, with_services(services, universe_git_sync_status));
    register_universe_git_sync_commands(setup);
}

} // namespace quorval
