/*
 * Answers the five widget commands, each with a JSON value or an error. The two publish commands
 * share one size check and differ only in the name and limit they give it; the two clear commands
 * share one handler. Taking a route is the one command that uses application state: it looks up
 * the WidgetRouteInbox and asks it on behalf of the calling window.
 */
#include "commands/menu/widget_commands.h"

#include "areas/area_setup.h"

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "dispatch/dispatcher.h"
#include "services/app_services.h"
#include "widgets/widget_routes.h"

namespace quorval {

// Nothing reads a published text on this platform, so an accepted one is
// dropped; the limit still tells the page when it sends far too much.
static Reply check_published_size(CommandCall& call, std::string_view what, std::size_t limit)
{
    auto const json = QV_TRY(call.arg<std::string>("json"));
    // The size counts bytes, not characters, and the limit itself is allowed: a snapshot of 65536
    // bytes passes, one of 65537 is refused.
    if (json.size() > limit)
        return std::unexpected(Json(fmt::format("{} is {} bytes, over the {}-byte limit", what, json.size(), limit)));
    return Json(nullptr);
}

static Reply widget_publish_snapshot(AppServices const&, CommandCall& call)
{
    return check_published_size(call, "widget snapshot", kWidgetSnapshotLimit);
}

static Reply widget_publish_index(AppServices const&, CommandCall& call)
{
    return check_published_size(call, "library index", kLibraryIndexLimit);
}

static Reply widget_clear_published(AppServices const&, CommandCall&)
{
    // Publishing keeps nothing, so there is nothing to remove, and clearing succeeds even when
    // nothing was published before.
    return Json(nullptr);
}

static Reply widget_take_pending_route(AppServices const&, CommandCall& call)
{
    auto* inbox = call.app().try_state<WidgetRouteInbox>();
    // A missing inbox gives the same null answer as an inbox with no route for this window.
    if (inbox == nullptr)
        return Json(nullptr);
    auto const route = take_pending_route(call.app(), *inbox, call.window_label());
    if (!route)
        return Json(nullptr);
    Json answer = Json::object();
    answer["route"] = route->route;
    // A route without an id or path still carries both keys, set to null, so the page finds the
    // same four keys in every route.
    answer["id"] = route->id ? Json(*route->id) : Json(nullptr);
    answer["path"] = route->path ? Json(*route->path) : Json(nullptr);
    answer["seq"] = route->seq;
    return answer;
}

void register_widget_commands(AreaSetup& setup)
{
    auto& dispatcher = setup.dispatcher();
    auto const& services = setup.services();
    dispatcher.set_handler(CommandId::widget_publish_snapshot, with_services(services, widget_publish_snapshot));
    dispatcher.set_handler(CommandId::widget_publish_index, with_services(services, widget_publish_index));
    dispatcher.set_handler(CommandId::widget_clear_snapshot, with_services(services, widget_clear_published));
    dispatcher.set_handler(CommandId::widget_clear_index, with_services(services, widget_clear_published));
    dispatcher.set_handler(CommandId::widget_take_pending_route, with_services(services, widget_take_pending_route));
}

} // namespace quorval
