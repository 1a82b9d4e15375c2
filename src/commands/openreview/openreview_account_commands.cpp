#include "commands/openreview/openreview_area.h"

#include "areas/area_setup.h"
#include "dispatch/dispatcher.h"
#include "events/app_event_sink.h"
#include "openreview/openreview_account.h"
#include "openreview/openreview_api.h"
#include "services/app_services.h"

#include <nlohmann/json.hpp>

namespace quorval {

// Never fails: a store that can't be read only means there is no account to show.
static Reply openreview_account(OpenReviewArea const& area, CommandCall&)
{
    // The request layer restores the remembered session on the run's first
    // look and renews one that is due, as for any request.
    auto const account
        = openreview::openreview_account(*area.account, area.services.openreview->session_for_request());
    if (!account)
        return Json(nullptr);
    return openreview::openreview_account_json(*account);
}

static Reply openreview_sign_out(OpenReviewArea const& area, CommandCall& call)
{
    auto const events = make_app_event_sink(call.app());
    auto const signed_out = openreview::openreview_sign_out(*area.account, *events);
    if (!signed_out)
        return std::unexpected(Json(signed_out.error()));
    return Json(nullptr);
}

void register_openreview_account_commands(AreaSetup& setup, OpenReviewArea const& area)
{
    auto& dispatcher = setup.dispatcher();
    dispatcher.set_handler(CommandId::openreview_account, with_area(area, openreview_account));
    dispatcher.set_handler(CommandId::openreview_sign_out, with_area(area, openreview_sign_out));
}

} // namespace quorval
