#include "services/analytics_ship.h"

#include "base/json_strict.h"
#include "base/json_write.h"
#include "base/utf8.h"
#include "fetch/manual_input.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <limits>
#include <utility>

namespace quorval::analytics {

namespace {

std::optional<std::int64_t> analytics_int64_of(Json const& value)
{
    if (value.is_number_integer() && !value.is_number_unsigned())
        return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        auto const number = value.get<std::uint64_t>();
        if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(number);
    }
    return std::nullopt;
}

} // namespace

std::string analytics_base_address(std::string_view text)
{
    auto trimmed = trim_unicode_white_space(text);
    while (!trimmed.empty() && trimmed.back() == '/')
        trimmed.remove_suffix(1);
    return std::string(trimmed);
}

void update_endpoint(AnalyticsEndpoint& endpoint, std::optional<std::string> const& site_url,
    std::optional<std::string> const& api_key, std::optional<std::string> const& app_version,
    std::optional<std::string> const& platform)
{
    endpoint.site_url.reset();
    if (site_url) {
        if (auto address = analytics_base_address(*site_url); !address.empty())
            endpoint.site_url = std::move(address);
    }
    endpoint.api_key = fetch::trimmed_non_empty(api_key);
    if (auto version = fetch::trimmed_non_empty(app_version))
        endpoint.app_version = std::move(version);
    if (auto name = fetch::trimmed_non_empty(platform))
        endpoint.platform = std::move(name);
}

std::optional<std::string> stored_event_type(std::string_view event_type)
{
    auto const trimmed = trim_unicode_white_space(event_type);
    if (trimmed.empty() || trimmed.size() > kMaxEventTypeBytes)
        return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> stored_props(Json const* props)
{
    if (props == nullptr || props->is_null())
        return std::nullopt;
    return json::to_compact(json::with_sorted_keys(*props), json::KeyOrder::Sorted);
}

std::string batch_body(std::span<StoredEvent const> events, AnalyticsEndpoint const& endpoint)
{
    Json list = Json::array();
    for (auto const& event : events) {
        Json item = Json::object();
        if (event.props_json) {
            if (auto props = json::parse_strict(*event.props_json, json::DuplicateKeys::LastWins))
                item["props"] = std::move(*props);
        }
        item["ts"] = event.ts_ms;
        item["type"] = event.event_type;
        list.push_back(std::move(item));
    }
    Json body = Json::object();
    if (endpoint.app_version)
        body["app_version"] = *endpoint.app_version;
    body["events"] = std::move(list);
    if (endpoint.platform)
        body["platform"] = *endpoint.platform;
    return json::to_compact(body, json::KeyOrder::Sorted);
}

KeyVerification key_refused(std::string reason)
{
    KeyVerification refused;
    refused.reason = std::move(reason);
    return refused;
}

KeyVerification key_verification_from_answer(int status, std::string_view body)
{
    if (status < 200 || status > 299)
        return key_refused("http_" + std::to_string(status));
    auto answer = json::parse_strict(body, json::DuplicateKeys::LastWins);
    if (!answer)
        return key_refused("network");
    if (!answer->is_object())
        return key_refused("invalid");
    auto const valid = answer->find("valid");
    if (valid != answer->end() && valid->is_boolean() && valid->get<bool>()) {
        KeyVerification verified;
        verified.valid = true;
        verified.reason = "ok";
        if (auto it = answer->find("user_id"); it != answer->end())
            verified.user_id = analytics_int64_of(*it);
        if (auto it = answer->find("key_id"); it != answer->end())
            verified.key_id = analytics_int64_of(*it);
        if (auto it = answer->find("name"); it != answer->end() && it->is_string())
            verified.name = it->get<std::string>();
        return verified;
    }
    if (auto it = answer->find("reason"); it != answer->end() && it->is_string())
        return key_refused(it->get<std::string>());
    return key_refused("invalid");
}

Json key_verification_json(KeyVerification const& verification)
{
    Json out = Json::object();
    out["valid"] = verification.valid;
    out["reason"] = verification.reason;
    if (verification.user_id)
        out["userId"] = *verification.user_id;
    if (verification.key_id)
        out["keyId"] = *verification.key_id;
    if (verification.name)
        out["name"] = *verification.name;
    return out;
}

struct AnalyticsFlushSignal::State {
    std::mutex mutex;
    std::condition_variable changed;
    bool pending = false;
    bool held = false;
    bool stopped = false;
};

AnalyticsFlushSignal::AnalyticsFlushSignal()
    : m_state(std::make_shared<State>())
{
}

void AnalyticsFlushSignal::wake()
{
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->held)
            return;
        m_state->pending = true;
    }
    m_state->changed.notify_all();
}

void AnalyticsFlushSignal::after_ship(ShipReport const& report)
{
    using Kind = ShipReport::Kind;
    bool woken = false;
    {
        std::lock_guard lock(m_state->mutex);
        if (report.kind == Kind::SendFailed || report.kind == Kind::Refused) {
            m_state->held = true;
            m_state->pending = false;
        } else if (report.kind == Kind::Delivered) {
            m_state->held = false;
            if (report.count == static_cast<std::size_t>(kBatchSize) && report.deleted) {
                m_state->pending = true;
                woken = true;
            }
        }
    }
    if (woken)
        m_state->changed.notify_all();
}

void AnalyticsFlushSignal::stop()
{
    {
        std::lock_guard lock(m_state->mutex);
        m_state->stopped = true;
    }
    m_state->changed.notify_all();
}

AnalyticsFlushSignal::WaitEnd AnalyticsFlushSignal::wait(rt::Clock& clock, std::chrono::steady_clock::duration tick)
{
    auto const state = m_state;
    auto const due = std::make_shared<std::atomic<bool>>(false);
    auto handle = clock.wake_at(rt::deadline_after(clock.now(), tick), [state, due] {
        {
            std::lock_guard lock(state->mutex);
            due->store(true);
        }
        state->changed.notify_all();
    });
    std::unique_lock lock(state->mutex);
    state->changed.wait(lock, [&] { return state->stopped || state->pending || due->load(); });
    WaitEnd end = WaitEnd::Woken;
    if (state->stopped) {
        end = WaitEnd::Stopped;
    } else if (state->pending) {
        state->pending = false;
    } else {
        // The tick's run answers every wake-up held back until now.
        end = WaitEnd::Tick;
        state->held = false;
    }
    lock.unlock();
    (void)handle.cancel();
    return end;
}

AnalyticsFlusher::AnalyticsFlusher(std::shared_ptr<rt::Clock> clock, std::chrono::steady_clock::duration tick,
    AnalyticsFlushSignal& signal, std::function<void()> ship)
    : m_clock(std::move(clock))
    , m_signal(signal)
{
    m_thread = std::thread([this, tick, ship = std::move(ship)] {
        while (m_signal.wait(*m_clock, tick) != AnalyticsFlushSignal::WaitEnd::Stopped)
            ship();
    });
}

AnalyticsFlusher::~AnalyticsFlusher()
{
    stop();
}

void AnalyticsFlusher::stop()
{
    m_signal.stop();
    if (m_thread.joinable())
        m_thread.join();
}

} // namespace quorval::analytics
