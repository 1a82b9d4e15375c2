#include "commands/openreview/openreview_area.h"

#include "dispatch/dispatcher.h"
#include "events/app_event_sink.h"
#include "openreview/openreview_account.h"
#include "openreview/openreview_api.h"
#include "services/app_services.h"

#include <nlohmann/json.hpp>

namespace quorval {

// Never fails: a store that can't be read only means there is no account to show.
static Reply openreview_account(AppServices const& services, CommandCall&)
{
    // The request layer restores the remembered session on the run's first
    // look and renews one that is due, as for any request.
    auto const account
        = openreview::openreview_account(*services.openreview_account, services.openreview->session_for_request());
    if (!account)
        return Json(nullptr);
    return openreview::openreview_account_json(*account);
}

static Reply openreview_sign_out(AppServices const& services, CommandCall& call)
{
    auto const events = make_app_event_sink(call.app());
    auto const signed_out = openreview::openreview_sign_out(*services.openreview_account, *events);
    if (!signed_out)
        return std::unexpected(Json(signed_out.error()));
    return Json(nullptr);
}

void register_openreview_account_commands(Dispatcher& dispatcher, AppServices const& services)
{
    dispatcher.set_handler(CommandId::openreview_account, with_services(services, openreview_account));
    dispatcher.set_handler(CommandId::openreview_sign_out, with_services(services, openreview_sign_out));
}

} // namespace quorval
