#include "commands/web/http_fetch.h"

#include <memory>
#include <utility>

#include "areas/area_setup.h"
#include "commands/web/share_transfer.h"
#include "dispatch/dispatcher.h"

namespace quorval {

void register_http_fetch_commands(AreaSetup& setup)
{
    auto clients = setup.state<WebClients>();
    // A Task row: the body runs on the blocking pool, so the request may
    // block it for as long as the client's limit allows.
    setup.dispatcher().set_handler(CommandId::http_fetch, [clients](CommandCall& call) -> Reply {
        auto const url = QV_TRY(call.arg<std::string>("url"));
        auto const init = QV_TRY(call.optional_arg<HttpFetchInit>("init"));
        auto const client = QV_TRY(clients->http_fetch_client());
        return http_fetch_result_json(http_fetch(client, url, init.value_or(HttpFetchInit {})));
    });
}

} // namespace quorval
