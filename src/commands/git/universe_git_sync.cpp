#include "commands/git/universe_git.h"

#include "base/json_record.h"
#include "commands/git/autocommit_parts.h"
#include "dispatch/dispatcher.h"
#include "git/autocommit_loops.h"
#include "platform/credential_store.h"
#include "services/app_services.h"
#include "universe/universe_settings.h"

#include <string>

namespace quorval {

namespace {

struct UniverseGitRootArgs {
    std::string root_path;
};

} // namespace

} // namespace quorval

namespace quorval::json {

template <>
struct Record<UniverseGitRootArgs> {
    static constexpr auto description = describe<UniverseGitRootArgs>(
        "UniverseGitRootArgs", ArrayForm::Allowed, field("rootPath", &UniverseGitRootArgs::root_path));
};

} // namespace quorval::json

namespace quorval {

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
    run_autocommit_cycle(
        autocommit_cycle_parts(services), call.app(), *services.autocommit, args.root_path, settings.git_autocommit);
    return Json(nullptr);
}

void register_universe_git_sync_commands(Dispatcher& dispatcher, AppServices const& services)
{
    dispatcher.set_handler(CommandId::universe_git_autocommit_boot, with_services(services, universe_git_autocommit_boot));
    dispatcher.set_handler(CommandId::universe_git_autocommit_now, with_services(services, universe_git_autocommit_now));
}

} // namespace quorval
