/*
 * Answers four feed commands, one handler per source, and hooks them into the dispatcher. A
 * handler decodes its arguments, forces the numbers into range and builds a cache key from what
 * shapes the answer. feed_through_cache then answers from the shared cache or runs the handler's
 * lambda, which sends the request and turns the entries into a FeedResult. arXiv requests pass
 * through feed_arxiv_get, which waits its turn first, while the other sources use the shared
 * client. The argument types and their json descriptions stand before the handlers, because a
 * template specialization must be declared before the code that uses it.
 */
#include "commands/discovery/feeds.h"

#include "areas/area_setup.h"
#include "base/json_record.h"
#include "base/url.h"
#include "commands/discovery/feed_requests.h"
#include "discovery/feed.h"
#include "discovery/feed_sources.h"
#include "dispatch/dispatcher.h"
#include "fetch/arxiv_limiter.h"
#include "net/service_urls.h"
#include "services/app_services.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quorval {

namespace {

// The number fields here hold what the caller sent; the handlers clamp them, so code that reads a
// field directly sees the raw value.
struct ArxivNewFeedArgs {
    std::vector<std::string> categories;
    std::vector<std::string> keywords;
    std::uint32_t limit = 30;
    // Skips the cache lookup; the fresh answer is still stored for later calls.
    bool force = false;
};

struct HuggingFaceFeedArgs {
    discovery::HfPeriod period = discovery::HfPeriod::Trending;
    std::uint32_t limit = 30;
    bool force = false;
};

struct EuropePmcFeedArgs {
    std::vector<std::string> keywords;
    std::uint32_t days = 30;
    std::uint32_t limit = 30;
    bool force = false;
};

struct HackerNewsFeedArgs {
    std::uint32_t days = 7;
    std::uint32_t limit = 30;
    bool force = false;
};

} // namespace

} // namespace quorval

namespace quorval::json {

// Maps the period's text form to the enum. A new HfPeriod value needs a row here, and the array
// size of 4 must grow with it.
template <>
struct Decoder<discovery::HfPeriod> {
    [[nodiscard]] static Result<discovery::HfPeriod> decode(Json const& value)
    {
        using discovery::HfPeriod;
        static constexpr std::array<Variant<HfPeriod>, 4> kVariants = { { { "trending", HfPeriod::Trending },
            { "today", HfPeriod::Today }, { "week", HfPeriod::Week }, { "month", HfPeriod::Month } } };
        return decode_unit_variant(value, kVariants);
    }
};

// All four members keep the struct's initializers when absent, so an empty object means no
// categories, no keywords, 30 entries and a cached answer if there is one.
template <>
struct Record<ArxivNewFeedArgs> {
    static constexpr auto description = describe<ArxivNewFeedArgs>("ArxivNewFeedArgs", ArrayForm::Allowed,
        field("categories", &ArxivNewFeedArgs::categories, WhenAbsent::KeepDefault),
        field("keywords", &ArxivNewFeedArgs::keywords, WhenAbsent::KeepDefault),
        field("limit", &ArxivNewFeedArgs::limit, WhenAbsent::KeepDefault),
        field("force", &ArxivNewFeedArgs::force, WhenAbsent::KeepDefault));
};

template <>
struct Record<HuggingFaceFeedArgs> {
    // period carries no KeepDefault, unlike limit and force, so the Trending initializer is not
    // declared as the answer to a missing member.
    static constexpr auto description = describe<HuggingFaceFeedArgs>("HuggingFaceFeedArgs", ArrayForm::Allowed,
        field("period", &HuggingFaceFeedArgs::period),
        field("limit", &HuggingFaceFeedArgs::limit, WhenAbsent::KeepDefault),
        field("force", &HuggingFaceFeedArgs::force, WhenAbsent::KeepDefault));
};

template <>
struct Record<EuropePmcFeedArgs> {
    // keywords is the one member without KeepDefault; a list that is present but empty is dealt
    // with in the handler, which answers an empty feed.
    static constexpr auto description = describe<EuropePmcFeedArgs>("EuropePmcFeedArgs", ArrayForm::Allowed,
        field("keywords", &EuropePmcFeedArgs::keywords),
        field("days", &EuropePmcFeedArgs::days, WhenAbsent::KeepDefault),
        field("limit", &EuropePmcFeedArgs::limit, WhenAbsent::KeepDefault),
        field("force", &EuropePmcFeedArgs::force, WhenAbsent::KeepDefault));
};

template <>
struct Record<HackerNewsFeedArgs> {
    static constexpr auto description = describe<HackerNewsFeedArgs>("HackerNewsFeedArgs", ArrayForm::Allowed,
        field("days", &HackerNewsFeedArgs::days, WhenAbsent::KeepDefault),
        field("limit", &HackerNewsFeedArgs::limit, WhenAbsent::KeepDefault),
        field("force", &HackerNewsFeedArgs::force, WhenAbsent::KeepDefault));
};

} // namespace quorval::json

namespace quorval {

namespace {

using namespace std::chrono_literals;

// Limits the arXiv request itself; the wait for the pace comes before the client is even built and
// does not count against it.
constexpr std::chrono::seconds kFeedArxivTimeout = 30s;
constexpr std::chrono::seconds kFeedArxivLifetime = 1800s;
// Half an hour for the Hugging Face periods Trending and Today; the longer periods use the three
// hours of the next constant.
constexpr std::chrono::seconds kFeedHfShortLifetime = 1800s;
constexpr std::chrono::seconds kFeedHfLongLifetime = 10800s;
constexpr std::chrono::seconds kFeedEuropePmcLifetime = 10800s;
constexpr std::chrono::seconds kFeedHackerNewsLifetime = 1800s;
// Upper ends for feed_clamp, whose lower end is 1.
constexpr std::uint32_t kFeedMaxLimit = 50;
constexpr std::uint32_t kFeedMaxDays = 365;
// A window with no more entries than this is worth comparing with the one before.
constexpr std::size_t kFeedHfFallbackThreshold = 7;
// The paths are joined to a service's base by service_urls, so the host is not fixed here.
constexpr std::string_view kFeedHfDailyPapersPath = "/api/daily_papers";
constexpr std::string_view kFeedArxivQueryPath = "/api/query";
constexpr std::string_view kFeedEuropePmcSearchPath = "/europepmc/webservices/rest/search";
constexpr std::string_view kFeedHackerNewsSearchPath = "/api/v1/search";

// Out-of-range numbers are corrected instead of refused: with an upper end of 50, 0 becomes 1, 30
// stays and 200 becomes 50. `upper` must be at least 1, as std::clamp is undefined when its bounds
// are reversed.
std::uint32_t feed_clamp(std::uint32_t value, std::uint32_t upper)
{
    return std::clamp<std::uint32_t>(value, 1, upper);
}

Reply feed_failure(std::string sentence)
{
    // A Reply's error is JSON, so the sentence goes out as a JSON string. The parentheses matter:
    // with braces, nlohmann's list constructor may make a one-element array of it.
    return std::unexpected(Json(std::move(sentence)));
}

// The cache in front of one fetch: a fresh enough answer is answered as
// stored; a fetched one is stored (also when forced) and answered; a failure
// is answered and leaves whatever was stored.
template <class Fetch>
Reply feed_through_cache(AppServices const& services, std::string key, std::chrono::seconds lifetime, bool force,
    Fetch&& fetch)
{
    // `key` must hold whatever changes the answer, since a hit is returned without another look at
    // the arguments. `force` stays out of it, so a forced answer replaces the stored one under the
    // same key.
    if (!force) {
        if (auto cached = services.feed_cache->get(key, lifetime, services.clock->now()))
            return json::encode(*cached);
    }
    Result<discovery::FeedResult> fetched = fetch();
    if (!fetched)
        return feed_failure(std::move(fetched).error());
    // The clock is read again after the fetch, so the entry's age counts from when the answer was
    // stored and not from when a slow request began. `key` can be moved here because the lookup is
    // done with it.
    services.feed_cache->put(std::move(key), *fetched, services.clock->now());
    return json::encode(*fetched);
}

// The program's shared 60 s client, or the reason it could not be built,
// worded as the service's failure.
Result<net::HttpClient> feed_shared_client(AppServices const& services, std::string_view service)
{
    auto client = services.http_client->client();
    if (!client)
        return std::unexpected(std::string(service) + ": " + client.error());
    return std::move(*client);
}

// Every request to the arXiv query API waits for the program's one arXiv
// pace and goes through a client of its own with a shorter limit.
Result<std::string> feed_arxiv_get(AppServices const& services, std::string const& url)
{
    // Blocks until this caller's turn comes. Both the new-submissions feed and the Hacker News
    // lookup come through here, so neither can skip the wait; a new arXiv query should take the
    // same way.
    fetch::ArxivPacing { *services.arxiv_limiter, *services.clock }.wait_turn();
    auto const client = net::shared_http_client(std::nullopt, kFeedArxivTimeout);
    return feed_get_text(client, url, "arXiv");
}

// Answers the newest submissions for the given categories and keywords, sorted by submission date
// with the latest first.
Reply feed_arxiv_new(AppServices const& services, CommandCall& call)
{
    auto const args = QV_TRY(call.arg<ArxivNewFeedArgs>("args"));
    auto const limit = feed_clamp(args.limit, kFeedMaxLimit);
    auto const query = discovery::arxiv_new_query(args.categories, args.keywords);
    // Without a query there is nothing to ask arXiv, so the empty result is answered at once, with
    // no wait for the pace and nothing stored.
    if (!query)
        return json::encode(discovery::make_feed_result({}, std::nullopt, false, *services.clock));
    auto const limit_text = std::to_string(limit);
    // The clamped limit goes into the key, so requests for 50 and for 200 entries share one stored
    // answer.
    return feed_through_cache(services, "arxiv:" + *query + ":" + limit_text, kFeedArxivLifetime, args.force,
        [&]() -> Result<discovery::FeedResult> {
            // The lambda names its return type because its paths return both errors and a
            // FeedResult, which deduction would reject. It captures by reference, which holds
            // because feed_through_cache runs it before returning.
            auto const url = services.service_urls->url(net::Service::ArxivExport, kFeedArxivQueryPath) + "?"
                + form_query({ { "search_query", *query }, { "sortBy", "submittedDate" },
                    { "sortOrder", "descending" }, { "max_results", limit_text } });
            auto const body = QV_TRY(feed_arxiv_get(services, url));
            auto items = discovery::arxiv_entries_to_feed_items(discovery::parse_arxiv_atom(body));
            return discovery::make_feed_result(std::move(items), std::nullopt, false, *services.clock);
        });
}

// Fetches one list of daily papers. The window supplies the first query pair whatever its name: {
// "sort", "trending" } with a limit of 30 gives "sort=trending&limit=30".
Result<std::vector<discovery::FeedItem>> hf_daily_papers_fetch(AppServices const& services,
    net::HttpClient const& client, discovery::HfWindow const& window, std::uint32_t limit)
{
    auto const limit_text = std::to_string(limit);
    auto const url = services.service_urls->url(net::Service::HuggingFace, kFeedHfDailyPapersPath) + "?"
        + form_query({ { window.key, window.value }, { "limit", limit_text } });
    auto const answer = QV_TRY(feed_get_json(client, url, "Hugging Face"));
    return discovery::hf_daily_paper_items(answer);
}

// Answers the daily papers of a period, and may send a second request for an earlier window when
// the first brings few entries.
Reply feed_huggingface(AppServices const& services, CommandCall& call)
{
    using discovery::HfPeriod;
    auto const args = QV_TRY(call.arg<HuggingFaceFeedArgs>("args"));
    auto const limit = feed_clamp(args.limit, kFeedMaxLimit);
    // One reading of the day serves the key and the windows.
    auto const today = discovery::utc_day(services.clock->system_now());
    // The UTC day is part of the key, so an answer stored before midnight is not reused after it,
    // even within its lifetime.
    auto key = "hf:" + std::string(discovery::hf_period_name(args.period)) + ":" + discovery::feed_date_text(today)
        + ":" + std::to_string(limit);
    auto const lifetime = args.period == HfPeriod::Trending || args.period == HfPeriod::Today ? kFeedHfShortLifetime
                                                                                                : kFeedHfLongLifetime;
    return feed_through_cache(services, std::move(key), lifetime, args.force, [&]() -> Result<discovery::FeedResult> {
        // The client is asked for inside the lambda, so a cached answer does not depend on one
        // being available.
        auto const client = QV_TRY(feed_shared_client(services, "Hugging Face"));
        auto const windows = discovery::hf_period_query(args.period, today);
        // Without dated windows one request sorted by trending is the whole answer, and the result
        // names no window.
        if (!windows) {
            auto items = QV_TRY(hf_daily_papers_fetch(services, client, { "sort", "trending" }, limit));
            return discovery::make_feed_result(std::move(items), std::nullopt, false, *services.clock);
        }
        auto primary = QV_TRY(hf_daily_papers_fetch(services, client, windows->primary, limit));
        // Eight or more entries settle it with one request; seven or fewer lead to the second.
        if (primary.size() > kFeedHfFallbackThreshold)
            return discovery::make_feed_result(std::move(primary), windows->primary.value, false, *services.clock);
        auto fallback = QV_TRY(hf_daily_papers_fetch(services, client, windows->fallback, limit));
        // The earlier window must have strictly more entries to win. With 5 entries now and 20
        // before, the 20 are answered, flagged true and labelled with their own window; with 5 and
        // 5 the current window stays.
        if (fallback.size() > primary.size())
            return discovery::make_feed_result(std::move(fallback), windows->fallback.value, true, *services.clock);
        return discovery::make_feed_result(std::move(primary), windows->primary.value, false, *services.clock);
    });
}

// Answers the Europe PMC entries that match the keywords in a window of `days` days ending today
// (UTC).
Reply feed_europepmc(AppServices const& services, CommandCall& call)
{
    auto const args = QV_TRY(call.arg<EuropePmcFeedArgs>("args"));
    auto const limit = feed_clamp(args.limit, kFeedMaxLimit);
    auto const days = feed_clamp(args.days, kFeedMaxDays);
    auto const keywords = discovery::normalize_feed_keywords(args.keywords);
    // Tested after normalising, so a list whose words all drop out there is handled like an empty
    // one: no request and an empty feed.
    if (keywords.empty())
        return json::encode(discovery::make_feed_result({}, std::nullopt, false, *services.clock));
    auto const today = discovery::utc_day(services.clock->system_now());
    // A year_month_day has no arithmetic in days, so the subtraction goes through sys_days, which
    // carries over months and years. Thirty days back from the 10th, when the month before has 30
    // days, is the 10th of that month.
    auto const start = std::chrono::year_month_day(std::chrono::sys_days(today) - std::chrono::days(days));
    auto const query = discovery::europepmc_search_query(keywords, discovery::feed_date_text(start),
        discovery::feed_date_text(today));
    auto const limit_text = std::to_string(limit);
    // The query already contains both dates of the window, so the key changes with the UTC day
    // without naming it separately.
    return feed_through_cache(services, "europepmc:" + query + ":" + limit_text, kFeedEuropePmcLifetime, args.force,
        [&]() -> Result<discovery::FeedResult> {
            auto const client = QV_TRY(feed_shared_client(services, "Europe PMC"));
            auto const url = services.service_urls->url(net::Service::EuropePmc, kFeedEuropePmcSearchPath) + "?"
                + form_query({ { "query", query }, { "sort", "FIRST_PDATE_D desc" }, { "resultType", "core" },
                    { "format", "json" }, { "pageSize", limit_text } });
            auto const answer = QV_TRY(feed_get_json(client, url, "Europe PMC"));
            // A 2xx answer can still carry an error message in its document. Turning it into a
            // failure here keeps it out of the cache, where it would otherwise pass for a feed.
            if (auto message = discovery::europepmc_error_message(answer))
                return std::unexpected("Europe PMC: " + *message);
            return discovery::make_feed_result(discovery::europepmc_result_items(answer), std::nullopt, false,
                *services.clock);
        });
}

// arXiv's records of the stories' papers; any failure leaves the index
// empty and the stories keep what the search said of them.
discovery::ArxivEntryIndex hn_arxiv_lookup(AppServices const& services, std::vector<discovery::HnHit> const& stories)
{
    discovery::ArxivEntryIndex index;
    if (stories.empty())
        return index;
    std::string ids;
    for (auto const& story : stories) {
        // The comma goes in front of each id but the first: three ids give "a,b,c".
        if (!ids.empty())
            ids += ",";
        ids += story.arxiv_id;
    }
    // arXiv returns ten entries by default, so the count is sent along; without it a list of 30
    // ids would come back cut short.
    auto const url = services.service_urls->url(net::Service::ArxivExport, kFeedArxivQueryPath) + "?id_list=" + ids
        + "&max_results=" + std::to_string(stories.size());
    // The error is dropped on purpose: the lookup only adds to stories that can be shown without
    // it.
    if (auto const body = feed_arxiv_get(services, url))
        discovery::index_hits_by_key(discovery::parse_arxiv_atom(*body), index);
    return index;
}

// Answers recent Hacker News stories that link to arXiv, enriched with arXiv's own records where
// the lookup finds them.
Reply feed_hackernews(AppServices const& services, CommandCall& call)
{
    auto const args = QV_TRY(call.arg<HackerNewsFeedArgs>("args"));
    auto const days = feed_clamp(args.days, kFeedMaxDays);
    auto const limit = feed_clamp(args.limit, kFeedMaxLimit);
    // The key holds the number of days and not the cutoff time. The cutoff moves with each second,
    // so a key made from it would hardly ever be found again.
    auto key = "hn:" + std::to_string(days) + ":" + std::to_string(limit);
    return feed_through_cache(services, std::move(key), kFeedHackerNewsLifetime, args.force,
        [&]() -> Result<discovery::FeedResult> {
            auto const now = std::chrono::floor<std::chrono::seconds>(services.clock->system_now());
            // Whole seconds since the epoch, as the search filter compares them: 7 days take off
            // 604800. The cast makes the product a signed 64-bit number before it is subtracted.
            auto const since = now.time_since_epoch().count() - static_cast<std::int64_t>(days) * 86400;
            // Both comparisons are strict, so a story needs at least 6 points.
            auto const filters = "created_at_i>" + std::to_string(since) + ",points>5";
            auto const client = QV_TRY(feed_shared_client(services, "Hacker News"));
            auto const url = services.service_urls->url(net::Service::HackerNews, kFeedHackerNewsSearchPath) + "?"
                + form_query({ { "query", discovery::kArxivDomain }, { "restrictSearchableAttributes", "url" },
                    { "tags", "story" }, { "numericFilters", filters }, { "hitsPerPage", "300" } });
            auto const answer = QV_TRY(feed_get_json(client, url, "Hacker News"));
            auto stories = discovery::parse_hn_hit(answer);
            // Cut before the arXiv lookup, so that its id list names just the stories that will be
            // answered, 50 at most. The search itself asks for up to 300 hits whatever the limit
            // is.
            if (stories.size() > limit)
                stories.resize(limit);
            auto const index = hn_arxiv_lookup(services, stories);
            std::vector<discovery::FeedItem> items;
            items.reserve(stories.size());
            // Items keep the order of the search's stories; the index is consulted for details and
            // does not reorder them.
            for (auto const& story : stories)
                items.push_back(discovery::hn_feed_item(story, index));
            return discovery::make_feed_result(std::move(items), std::nullopt, false, *services.clock);
        });
}

} // namespace

// Binds the four handlers to their command ids. A new feed needs its own line here, or its handler
// is not reached.
void register_feed_commands(AreaSetup& setup)
{
    // Task rows: the bodies run on the blocking pool, so the requests and the
    // wait for arXiv's pace may block them.
    auto const& services = setup.services();
    auto& dispatcher = setup.dispatcher();
    dispatcher.set_handler(CommandId::feed_arxiv_new, with_services(services, feed_arxiv_new));
    dispatcher.set_handler(CommandId::feed_huggingface, with_services(services, feed_huggingface));
    dispatcher.set_handler(CommandId::feed_europepmc, with_services(services, feed_europepmc));
    dispatcher.set_handler(CommandId::feed_hackernews, with_services(services, feed_hackernews));
}

} // namespace quorval
