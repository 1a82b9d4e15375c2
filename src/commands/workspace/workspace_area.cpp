#include "areas/area_list.h"
#include "areas/area_setup.h"

#include "commands/universe/session_commands.h"
#include "commands/workspace/watch_commands.h"
#include "dispatch/dispatcher.h"
#include "commands/universe/readme_gate.h"
#include "commands/universe/universe_watcher.h"
#include "services/app_services.h"
#include "shell/shell.h"
#include "universe/readme_refresher.h"
#include "workspace/workspace_owner.h"

namespace quorval {

namespace {

workspace::OwnerContext owner_context(shell::Shell& app, AppServices const& services)
{
    return workspace::OwnerContext {
        .app = &app,
        .runtime = services.runtime,
        .wake_readme = [refreshers = services.readme_refreshers](std::string const& root) {
            if (refreshers)
                refreshers->poke(root);
        },
    };
}

std::shared_ptr<workspace::ActorQueue> owner_of(AppServices const& services, CommandCall& call, std::string const& root)
{
    return workspace::workspace_actor_for_root(*services.actors, owner_context(call.app(), services), root);
}

Reply channel_closed()
{
    return std::unexpected(Json("channel closed"));
}

Reply workspace_subscribe(AppServices const& services, CommandCall& call)
{
    auto root = QV_TRY(call.arg<std::string>("rootPath"));
    // The README refresher and the autocommit loop start on their own; the
    // window does not wait for them.
    universe::spawn_universe_activation(call.app(), services, root);
    auto queue = owner_of(services, call, root);
    auto [reply, answer] = rt::oneshot<workspace::StateSnapshot>();
    if (!queue->send(workspace::Subscribe { call.webview_label(), std::move(reply) }))
        return channel_closed();
    auto state = answer.wait();
    if (!state || !*state)
        return channel_closed();
    return workspace::workspace_state_json(**state);
}

// Subscribers live only in a running owner, so a root without one has nobody
// to remove; starting an owner here would create and write its folder.
Reply workspace_unsubscribe(AppServices const& services, CommandCall& call)
{
    auto root = QV_TRY(call.arg<std::string>("rootPath"));
    if (auto queue = workspace::find_workspace_actor(*services.actors, root))
        (void)queue->send(workspace::Unsubscribe { call.webview_label() });
    return Json(nullptr);
}

Reply workspace_mutate(AppServices const& services, CommandCall& call)
{
    auto root = QV_TRY(call.arg<std::string>("rootPath"));
    auto action = QV_TRY(call.arg_read_by("action", workspace::decode_workspace_action));
    auto queue = owner_of(services, call, root);
    auto [reply, answer] = rt::oneshot<workspace::StateSnapshot>();
    if (!queue->send(workspace::Mutate { std::move(action), std::move(reply) }))
        return channel_closed();
    auto state = answer.wait();
    if (!state || !*state)
        return channel_closed();
    return workspace::workspace_state_json(**state);
}

} // namespace

void register_workspace_area(AreaSetup& setup)
{
    auto& dispatcher = setup.dispatcher();
    auto const& services = setup.services();
    dispatcher.set_handler(CommandId::workspace_subscribe, with_services(services, workspace_subscribe));
    dispatcher.set_handler(CommandId::workspace_unsubscribe, with_services(services, workspace_unsubscribe));
    dispatcher.set_handler(CommandId::workspace_mutate, with_services(services, workspace_mutate));
    auto watchers = setup.state<universe::UniverseWatchers>();
    register_workspace_watch_commands(setup, watchers, [refreshers = services.readme_refreshers](std::string const& root) {
        return universe::readme_gate_for_root(*refreshers, root);
    });
    setup.own("universe watchers", [watchers] { watchers->unwatch_all(); });
}

} // namespace quorval
