/*
 * Picks the handles the alphaXiv record needs out of the program's services and gives the area's
 * state a maker for that record.
 */
#include "commands/alphaxiv/alphaxiv_state.h"

#include "alphaxiv/credentials.h"
#include "areas/area_setup.h"
#include "services/app_services.h"

namespace quorval {

std::shared_ptr<alphaxiv::AlphaxivContext> make_alphaxiv_context(AppServices const& services)
{
    return std::make_shared<alphaxiv::AlphaxivContext>(alphaxiv::AlphaxivContext::Services {
        .runtime = services.runtime,
        .clock = services.clock,
        .credentials = services.credentials,
        .service_urls = services.service_urls,
        .http_client = services.http_client,
        .feed_cache = services.feed_cache,
        .app_version = QV_VERSION,
    });
}

std::shared_ptr<alphaxiv::AlphaxivContext> alphaxiv_area_context(AreaSetup& setup)
{
    auto const& services = setup.services();
    // The maker holds the services by reference, so it must not be kept or run after they are
    // gone.
    return setup.state<alphaxiv::AlphaxivContext>([&services] { return make_alphaxiv_context(services); });
}

} // namespace quorval
