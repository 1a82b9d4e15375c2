#include "commands/git/git_panel.h"

#include "dispatch/dispatcher.h"
#include "git/status_watches.h"
#include "services/app_services.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace quorval {

namespace {

Reply git_status_subscribe_body(AppServices const& services, CommandCall& call)
{
    auto const cwd = QV_TRY(call.arg<std::string>("cwd"));
    auto channel = QV_TRY(call.channel("channel"));
    if (!services.git_status)
        return std::unexpected(Json("The git status subscriptions are not set up in this build."));
    return Json(services.git_status->subscribe(cwd, call.window_label(), std::move(channel)));
}

Reply git_status_unsubscribe_body(AppServices const& services, CommandCall& call)
{
    auto const id = QV_TRY(call.arg<std::uint64_t>("subId"));
    if (services.git_status)
        services.git_status->cancel(id);
    return Json(nullptr);
}

} // namespace

void register_git_status_commands(Dispatcher& dispatcher, AppServices const& services)
{
    dispatcher.set_handler(CommandId::git_status_subscribe, with_services(services, git_status_subscribe_body));
    dispatcher.set_handler(CommandId::git_status_unsubscribe, with_services(services, git_status_unsubscribe_body));
}

} // namespace quorval
