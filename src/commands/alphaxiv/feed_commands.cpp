/*
 * Answers the feed and search commands: each decodes the call's "args", asks alphaXiv through the
 * shared account record and encodes the result as JSON. Both paths build an enrichment context
 * from the program's services, used to complete the papers that come back. The search has its own
 * function outside the unnamed namespace, so the command and other callers run the same code.
 */
#include "commands/alphaxiv/feed_commands.h"

#include "alphaxiv/credentials.h"
#include "alphaxiv/enrichment.h"
#include "alphaxiv/feeds.h"
#include "areas/area_setup.h"
#include "base/json_record.h"
#include "dispatch/dispatcher.h"
#include "net/service_urls.h"
#include "services/app_services.h"

#include <nlohmann/json.hpp>

#include <string>
#include <utility>

namespace quorval {

namespace {

// What the completion of alphaXiv's entries reaches: the program's one arXiv
// pace, its shared client for the paper pages, and the service table's arXiv
// query API and alphaXiv site.
alphaxiv::AlphaxivEnrichmentContext alphaxiv_enrichment_of(AppServices const& services)
{
    // The runtime, limiter, clock and client are dereferenced here, so each must be set before a
    // feed or search runs.
    return alphaxiv::AlphaxivEnrichmentContext {
        .runtime = *services.runtime,
        .arxiv_pacing = fetch::ArxivPacing { *services.arxiv_limiter, *services.clock },
        .page_client = *services.http_client,
        .arxiv_export_base = services.service_urls->url(net::Service::ArxivExport),
        .site_base = services.service_urls->url(net::Service::AlphaXivSite),
    };
}

Reply alphaxiv_feed_command(AppServices const& services, alphaxiv::AlphaxivContext& context, CommandCall& call)
{
    auto const args = QV_TRY(call.arg_read_by("args", alphaxiv::decode_alphaxiv_feed_args));
    auto result = alphaxiv::alphaxiv_feed(context, alphaxiv_enrichment_of(services), args);
    if (!result)
        return std::unexpected(Json(std::move(result).error()));
    return json::encode(*result);
}

Reply alphaxiv_search_command(AppServices const& services, alphaxiv::AlphaxivContext& context, CommandCall& call)
{
    auto const args = QV_TRY(call.arg_read_by("args", alphaxiv::decode_alphaxiv_search_args));
    // The hits come from the function discovery also calls, so both build the same enrichment
    // context and pass on the query and limit alike.
    auto hits = alphaxiv_search_hits(services, context, args.query, args.limit);
    if (!hits)
        return std::unexpected(Json(std::move(hits).error()));
    return json::encode(*hits);
}

} // namespace

Result<std::vector<discovery::SearchHit>> alphaxiv_search_hits(AppServices const& services,
    alphaxiv::AlphaxivContext& context, std::string_view query, std::uint32_t limit)
{
    return alphaxiv::alphaxiv_discover_papers(context, alphaxiv_enrichment_of(services), query, limit);
}

void register_alphaxiv_feed_commands(AreaSetup& setup, std::shared_ptr<alphaxiv::AlphaxivContext> context)
{
    auto& dispatcher = setup.dispatcher();
    // The lambda captures the shared pointer by value, which keeps the account record alive for as
    // long as the handler exists.
    dispatcher.set_handler(CommandId::alphaxiv_feed,
        with_services(setup.services(), [context](AppServices const& services, CommandCall& call) {
            return alphaxiv_feed_command(services, *context, call);
        }));
    dispatcher.set_handler(CommandId::alphaxiv_search,
        with_services(setup.services(), [context](AppServices const& services, CommandCall& call) {
            return alphaxiv_search_command(services, *context, call);
        }));
}

} // namespace quorval
