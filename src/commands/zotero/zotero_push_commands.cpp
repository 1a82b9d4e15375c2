// The pushes to Zotero: through the Web API, which links what it created,
// and through the connector of the running Zotero application, with the
// connector's ping. Each reads its arguments and hands over to the core.
#include "commands/zotero/zotero_area.h"

#include "areas/area_setup.h"
#include "base/json_record.h"
#include "dispatch/dispatcher.h"
#include "net/http_client.h"
#include "services/app_services.h"
#include "zotero/connector_push.h"
#include "zotero/web_push.h"
#include "zotero/web_send.h"

#include <nlohmann/json.hpp>

namespace quorval::json {

template <>
struct Record<zotero::ZoteroPushArgs> {
    using A = zotero::ZoteroPushArgs;
    // One record serves both the web and the local push, and items is the only key both must
    // receive. A call that leaves out userId, apiKey, rootPath or paperIds still decodes, so a
    // missing credential is not caught here.
    static constexpr auto description = describe<A>("ZoteroPushArgs", ArrayForm::Allowed,
        field("userId", &A::user_id, WhenAbsent::KeepDefault), field("apiKey", &A::api_key, WhenAbsent::KeepDefault),
        field("items", &A::items), field("rootPath", &A::root_path, WhenAbsent::KeepDefault),
        field("paperIds", &A::paper_ids, WhenAbsent::KeepDefault));
};

} // namespace quorval::json

namespace quorval {

static Reply zotero_push_web(AppServices const& services, CommandCall& call)
{
    auto const args = QV_TRY(call.arg<zotero::ZoteroPushArgs>("args"));
    // Needs service_urls to be set, as it is dereferenced without a test.
    auto const web = zotero::make_zotero_web(*services.service_urls, net::HttpClient());
    auto const result = zotero::zotero_push_web(web, args);
    // A failed web push becomes the command's failure value; the result is dereferenced only after
    // this test.
    if (!result)
        return std::unexpected(Json(result.error()));
    return zotero::zotero_push_result_json(*result);
}

// Has no failure branch after the arguments: whatever the connector push returns goes straight
// into the same JSON form the web push uses.
static Reply zotero_push_local(AppServices const& services, CommandCall& call)
{
    auto const args = QV_TRY(call.arg<zotero::ZoteroPushArgs>("args"));
    auto const connector = zotero::make_zotero_connector(*services.service_urls, net::HttpClient());
    return zotero::zotero_push_result_json(zotero::zotero_push_local(connector, args));
}

static Reply zotero_local_connector_ping(AppServices const& services, CommandCall&)
{
    // Reads no arguments, and the connector is a temporary that lasts only for this ping.
    return Json(zotero::zotero_local_connector_ping(zotero::make_zotero_connector(*services.service_urls, net::HttpClient())));
}

void register_zotero_push_commands(AreaSetup& setup)
{
    auto& dispatcher = setup.dispatcher();
    auto const& services = setup.services();
    // These bodies take no ZoteroRuns, so the busy roots that import and sync share are not passed
    // to a push.
    dispatcher.set_handler(CommandId::zotero_push_web, with_services(services, zotero_push_web));
    dispatcher.set_handler(CommandId::zotero_push_local, with_services(services, zotero_push_local));
    dispatcher.set_handler(CommandId::zotero_local_connector_ping, with_services(services, zotero_local_connector_ping));
}

} // namespace quorval
