#include "commands/openreview/openreview_area.h"

#include "areas/area_list.h"
#include "areas/area_setup.h"

#include "events/app_event_sink.h"
#include "openreview/openreview_api.h"
#include "openreview/openreview_keeper.h"
#include "services/app_services.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <string>
#include <utility>

namespace quorval {

std::unexpected<Json> openreview_error_rejection(openreview::OpenReviewError const& error)
{
    auto value = openreview::openreview_error_json(error);
    try {
        // Written out here rather than on the way to the front end, so a
        // message that is not valid UTF-8 still ends in a rejection that says
        // what went wrong instead of no answer.
        (void)value.dump();
    } catch (std::exception const& failure) {
        return std::unexpected(Json(std::string(failure.what())));
    }
    return std::unexpected(std::move(value));
}

void register_openreview_area(AreaSetup& setup)
{
    auto& dispatcher = setup.dispatcher();
    auto const& services = setup.services();
    register_openreview_account_commands(dispatcher, services);
    register_openreview_forum_commands(dispatcher, services);
    register_openreview_import_commands(dispatcher, services);
    register_openreview_reply_commands(dispatcher, services);
    register_openreview_signin_commands(dispatcher, services);
    // The session restorer, then the renewer: they run only when a request
    // asks for a session, so nothing starts here.
    setup.on_shell_setup([&services](shell::Shell& app) {
        if (services.openreview_keeper) {
            services.openreview_keeper->set_events(make_app_event_sink(app));
            openreview::install_openreview_session_keeper(services.openreview, services.openreview_keeper);
        }
    });
}

} // namespace quorval
