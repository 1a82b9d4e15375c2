#include "services/analytics.h"

#include "base/clock.h"
#include "base/log.h"
#include "base/utf8.h"
#include "net/http_client.h"
#include "net/url_checks.h"
#include "platform/app_dirs.h"
#include "services/analytics_ship.h"
#include "services/analytics_store.h"

#include <nlohmann/json.hpp>

#include <utility>
#include <vector>

namespace quorval {

namespace {

constexpr std::string_view kAnalyticsLog = "orvantis_lib::commands::analytics";

std::int64_t analytics_now_ms(rt::Clock const& clock)
{
    auto const since = std::chrono::duration_cast<std::chrono::milliseconds>(clock.system_now().time_since_epoch());
    return since.count() < 0 ? 0 : since.count();
}

} // namespace

struct Analytics::Impl {
    std::shared_ptr<rt::Clock> clock;
    std::chrono::steady_clock::duration tick;

    std::mutex store_mutex;
    std::shared_ptr<analytics::EventStore> store;

    std::mutex endpoint_mutex;
    analytics::AnalyticsEndpoint endpoint;

    std::once_flag client_once;
    std::optional<Result<net::HttpClient>> client;

    analytics::AnalyticsFlushSignal signal;
    rt::CancellationToken stopping;
    std::mutex flusher_mutex;
    std::unique_ptr<analytics::AnalyticsFlusher> flusher;
    bool flusher_started = false;
};

Analytics::Analytics()
    : Analytics(rt::system_clock(), analytics::kFlushInterval)
{
}

Analytics::Analytics(std::shared_ptr<rt::Clock> clock, std::chrono::steady_clock::duration tick)
    : m_impl(std::make_unique<Impl>())
{
    m_impl->clock = std::move(clock);
    m_impl->tick = tick;
}

Analytics::~Analytics()
{
    stop();
    // The store's connection thread ends with its last handle; this is it
    // unless a run is still holding one, which then ends it.
    std::lock_guard lock(m_impl->store_mutex);
    if (m_impl->store)
        m_impl->store->close();
}

void Analytics::record_db_path_once(std::filesystem::path path)
{
    std::lock_guard lock(m_mutex);
    if (!m_db_path)
        m_db_path = std::move(path);
}

std::optional<std::filesystem::path> Analytics::db_path() const
{
    std::lock_guard lock(m_mutex);
    return m_db_path;
}

Result<std::shared_ptr<analytics::EventStore>> Analytics::open_store()
{
    {
        std::lock_guard lock(m_impl->store_mutex);
        if (m_impl->store)
            return m_impl->store;
    }
    auto path = db_path();
    if (!path)
        path = analytics::fallback_analytics_db_path();
    if (!path)
        return std::unexpected(std::string("no user data dir"));
    auto opened = QV_TRY(analytics::EventStore::open(*path));
    std::lock_guard lock(m_impl->store_mutex);
    // Two first opens may race: the first to arrive is kept, the other's
    // thread ends when its handle goes here.
    if (!m_impl->store)
        m_impl->store = std::move(opened);
    return m_impl->store;
}

void Analytics::emit(std::string_view event_type, Json const* props)
{
    auto type = analytics::stored_event_type(event_type);
    if (!type)
        return;
    auto props_json = analytics::stored_props(props);
    auto const ts_ms = analytics_now_ms(*m_impl->clock);
    auto store = open_store();
    if (!store) {
        log::debug(kAnalyticsLog, "analytics: db unavailable, dropping event: " + store.error());
        return;
    }
    auto count = (*store)->insert_event(ts_ms, std::move(*type), std::move(props_json));
    if (!count) {
        log::debug(kAnalyticsLog, "analytics: insert failed: " + count.error());
        return;
    }
    if (*count >= analytics::kWakeBacklog)
        m_impl->signal.wake();
}

void Analytics::set_endpoint(std::optional<std::string> const& site_url, std::optional<std::string> const& api_key,
    std::optional<std::string> const& app_version, std::optional<std::string> const& platform)
{
    std::lock_guard lock(m_impl->endpoint_mutex);
    analytics::update_endpoint(m_impl->endpoint, site_url, api_key, app_version, platform);
}

Result<net::HttpClient> Analytics::http_client()
{
    std::call_once(m_impl->client_once, [this] {
        net::HttpClientOptions options;
        // Nothing but the request's own headers goes to the analytics or
        // feedback server: no user agent.
        options.user_agent.clear();
        options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(analytics::kRequestLimit);
        m_impl->client = net::HttpClient::create(std::move(options));
    });
    return *m_impl->client;
}

void Analytics::ship_batch(std::optional<rt::CancellationToken> const& cancel)
{
    using Kind = analytics::ShipReport::Kind;
    analytics::AnalyticsEndpoint endpoint;
    {
        std::lock_guard lock(m_impl->endpoint_mutex);
        endpoint = m_impl->endpoint;
    }
    if (!endpoint.site_url || !endpoint.api_key)
        return;
    auto store = open_store();
    if (!store)
        return;
    auto batch = (*store)->select_batch();
    if (!batch || batch->empty())
        return;
    auto body = analytics::batch_body(*batch, endpoint);
    auto client = http_client();
    if (!client)
        return;

    analytics::ShipReport report;
    auto const url = *endpoint.site_url + "/api/events/batch";
    // The key goes only where it may travel; anywhere else the address
    // counts as one that cannot be reached.
    if (!net::may_carry_secret(url, net::LocalNetwork::No)) {
        log::debug(kAnalyticsLog, "analytics: batch send failed: the address must be https (or http to this computer): " + url);
        report.kind = Kind::SendFailed;
        m_impl->signal.after_ship(report);
        return;
    }
    net::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = { { "Authorization", "Bearer " + *endpoint.api_key }, { "Content-Type", "application/json" },
        { "Accept", "application/json" } };
    request.body = std::move(body);
    // Not even an Accept-Encoding of curl's own.
    request.decoding = net::ContentDecoding::Off;
    request.cancel = cancel;
    auto answer = client->send(request);
    if (!answer) {
        log::debug(kAnalyticsLog, "analytics: batch send failed: " + answer.error().message);
        report.kind = Kind::SendFailed;
    } else if (!answer->is_success()) {
        log::debug(kAnalyticsLog, "analytics: batch rejected", { { "status", answer->status } });
        report.kind = Kind::Refused;
    } else {
        std::vector<std::int64_t> ids;
        ids.reserve(batch->size());
        for (auto const& event : *batch)
            ids.push_back(event.id);
        report.kind = Kind::Delivered;
        report.count = batch->size();
        report.deleted = (*store)->delete_ids(std::move(ids)).has_value();
        log::info(kAnalyticsLog, "analytics: batch shipped", { { "count", report.count } });
    }
    m_impl->signal.after_ship(report);
}

Result<void> Analytics::purge()
{
    auto store = QV_TRY(open_store());
    return store->delete_all();
}

Json Analytics::verify_key(std::string_view site_url, std::string_view api_key)
{
    auto const base = analytics::analytics_base_address(site_url);
    auto const key = std::string(trim_unicode_white_space(api_key));
    if (base.empty() || key.empty())
        return analytics::key_verification_json(analytics::key_refused("missing_key"));
    auto client = http_client();
    if (!client) {
        log::warn(kAnalyticsLog, "analytics: http client init failed: " + client.error());
        return analytics::key_verification_json(analytics::key_refused("network"));
    }
    auto const url = base + "/api/keys/verify";
    if (!net::may_carry_secret(url, net::LocalNetwork::No))
        return analytics::key_verification_json(analytics::key_refused("network"));
    net::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = { { "Authorization", "Bearer " + key }, { "Accept", "application/json" } };
    request.body = std::string();
    request.untyped_body = net::UntypedBody::Untyped;
    request.decoding = net::ContentDecoding::Off;
    auto answer = client->send(request);
    if (!answer)
        return analytics::key_verification_json(analytics::key_refused("network"));
    auto const text = net::response_body_text(*answer, answer->body);
    return analytics::key_verification_json(analytics::key_verification_from_answer(answer->status, text));
}

void Analytics::start_flusher()
{
    std::lock_guard lock(m_impl->flusher_mutex);
    if (m_impl->flusher_started)
        return;
    m_impl->flusher_started = true;
    m_impl->flusher = std::make_unique<analytics::AnalyticsFlusher>(
        m_impl->clock, m_impl->tick, m_impl->signal, [this] { ship_batch(m_impl->stopping); });
}

void Analytics::stop()
{
    std::unique_ptr<analytics::AnalyticsFlusher> flusher;
    {
        std::lock_guard lock(m_impl->flusher_mutex);
        m_impl->flusher_started = true;
        flusher = std::move(m_impl->flusher);
    }
    if (flusher) {
        m_impl->stopping.cancel();
        flusher->stop();
    }
}

void init_analytics(Analytics& analytics)
{
    auto const folder = platform::AppDirs::current().shell_data_dir(platform::kShellIdentifier);
    if (folder.has_value())
        analytics.record_db_path_once(*folder / "orvantis" / "analytics.db");
    analytics.start_flusher();
}

void analytics_ship_batch(Analytics& analytics)
{
    analytics.ship_batch();
}

} // namespace quorval
