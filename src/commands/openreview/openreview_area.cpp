#include "commands/openreview/openreview_area.h"

#include "areas/area_list.h"
#include "areas/area_setup.h"

#include "events/app_event_sink.h"
#include "openreview/openreview_api.h"
#include "openreview/openreview_account.h"
#include "openreview/openreview_keeper.h"
#include "openreview/openreview_signin.h"
#include "platform/app_dirs.h"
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
    auto const& services = setup.services();
    // The account shares the session the requests carry.
    OpenReviewArea const area {
        .services = services,
        .account = setup.state<openreview::OpenReviewAccountState>([&services] {
            return std::make_shared<openreview::OpenReviewAccountState>(*services.runtime, services.credentials,
                services.clock, platform::AppDirs::current(),
                std::shared_ptr<openreview::OpenReviewSessionHolder>(services.openreview, &services.openreview->sessions()));
        }),
        .pending_mfa = setup.state<openreview::PendingMfaSignIns>(
            [&services] { return std::make_shared<openreview::PendingMfaSignIns>(services.clock); }),
    };
    register_openreview_account_commands(setup, area);
    register_openreview_forum_commands(setup, area);
    register_openreview_import_commands(setup);
    register_openreview_reply_commands(setup, area);
    register_openreview_signin_commands(setup, area);
    // The session restorer, then the renewer: they run only when a request
    // asks for a session, so installing them starts nothing. Their events go
    // to the windows once the shell is set up.
    auto keeper = setup.state<openreview::OpenReviewSessionKeeper>(
        [&area] { return std::make_shared<openreview::OpenReviewSessionKeeper>(area.account); });
    openreview::install_openreview_session_keeper(services.openreview, keeper);
    setup.on_shell_setup([keeper](shell::Shell& app) { keeper->set_events(make_app_event_sink(app)); });
}

} // namespace quorval
