// The rising-works feed: the most-cited works of the last days or months
// whose primary topic is one the user follows, as OpenAlex ranks them, all
// topics in one request. The answer is kept in the services' feed cache for
// a day under a key holding the UTC date, so a new day asks afresh.
#include "commands/discovery/topic_commands.h"

#include "areas/area_setup.h"
#include "base/json_record.h"
#include "commands/discovery/openalex_requests.h"
#include "discovery/feed.h"
#include "discovery/feed_sources.h"
#include "discovery/topics.h"
#include "dispatch/dispatcher.h"
#include "net/service_urls.h"
#include "services/app_services.h"
#include "universe/universe_settings.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quorval {

namespace {

struct OpenAlexRisingFeedArgs {
    std::string root_path;
    std::vector<std::string> topic_ids;
    std::uint32_t days = 90;
    std::uint32_t limit = 30;
    bool force = false;
};

} // namespace

} // namespace quorval

namespace quorval::json {

template <>
struct Record<OpenAlexRisingFeedArgs> {
    static constexpr auto description = describe<OpenAlexRisingFeedArgs>("OpenAlexRisingFeedArgs",
        ArrayForm::Allowed, field("rootPath", &OpenAlexRisingFeedArgs::root_path),
        field("topicIds", &OpenAlexRisingFeedArgs::topic_ids),
        field("days", &OpenAlexRisingFeedArgs::days, WhenAbsent::KeepDefault),
        field("limit", &OpenAlexRisingFeedArgs::limit, WhenAbsent::KeepDefault),
        field("force", &OpenAlexRisingFeedArgs::force, WhenAbsent::KeepDefault));
};

} // namespace quorval::json

namespace quorval {

namespace {

constexpr std::chrono::seconds kRisingLifetime { 86400 };
constexpr std::uint32_t kRisingMaxLimit = 50;
constexpr std::uint32_t kRisingMinDays = 7;
constexpr std::uint32_t kRisingMaxDays = 1095;
constexpr std::string_view kRisingSelect = "id,doi,title,display_name,publication_year,publication_date,ids,"
                                           "authorships,cited_by_count,abstract_inverted_index,primary_location";

Reply feed_openalex_rising(AppServices const& services, CommandCall& call)
{
    auto const args = QV_TRY(call.arg<OpenAlexRisingFeedArgs>("args"));
    auto const limit = std::clamp<std::uint32_t>(args.limit, 1, kRisingMaxLimit);
    auto const days = std::clamp<std::uint32_t>(args.days, kRisingMinDays, kRisingMaxDays);
    auto const keys = discovery::rising_topic_keys(args.topic_ids);
    if (keys.empty())
        return json::encode(discovery::make_feed_result({}, std::nullopt, false, *services.clock));

    auto const today = discovery::utc_day(services.clock->system_now());
    auto const from = std::chrono::year_month_day(std::chrono::sys_days(today) - std::chrono::days(days));
    auto const today_text = discovery::feed_date_text(today);
    std::string joined;
    for (auto const& key : keys) {
        if (!joined.empty())
            joined += '|';
        joined += key;
    }
    auto key = "openalex:" + joined + ":" + std::to_string(days) + ":" + std::to_string(limit) + ":" + today_text;

    // The settings are read also when the cache answers, as every call does.
    auto const settings = universe::load_universe_settings_blocking(*services.credentials, args.root_path);
    if (!args.force) {
        if (auto cached = services.feed_cache->get(key, kRisingLifetime, services.clock->now()))
            return json::encode(*cached);
    }
    auto const filter = discovery::rising_works_filter(keys, discovery::feed_date_text(from), today_text);
    auto const per_page = std::to_string(limit);
    auto const url = openalex_auth_params(services.service_urls->url(net::Service::OpenAlex, "/works"),
        { { "filter", filter }, { "sort", "cited_by_count:desc" }, { "per-page", per_page }, { "select", kRisingSelect } },
        settings.openalex);
    auto answer = openalex_get(url, settings.openalex);
    if (!answer)
        return std::unexpected(Json(std::move(answer).error()));
    auto result = discovery::make_feed_result(discovery::rising_items_of_answer(*answer), std::nullopt, false,
        *services.clock);
    services.feed_cache->put(std::move(key), result, services.clock->now());
    return json::encode(result);
}

} // namespace

void register_openalex_rising_feed(AreaSetup& setup)
{
    // A Task row: the body waits for OpenAlex on the blocking pool.
    setup.dispatcher().set_handler(CommandId::feed_openalex_rising,
        with_services(setup.services(), feed_openalex_rising));
}

} // namespace quorval
