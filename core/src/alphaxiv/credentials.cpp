/*
 * Keeps the alphaXiv credential of a run: it is read from the credential store on first need, held
 * in a record behind a mutex, and changed through store_locked, which writes the store first and
 * the record second. A refresh copies the record, lets go of its lock for the network request and
 * then stores the new token only if the record's generation has not moved. Where locks nest, the
 * order is m_refresh_mutex, m_store_mutex, m_record_mutex, and new code must keep to it. Calls to
 * the store have a time limit, and one that fails leaves the run working with what it holds in
 * memory.
 */
#include "alphaxiv/credentials.h"

#include "base/clock.h"
#include "base/json_record.h"
#include "base/json_write.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/url.h"
#include "discovery/feed.h"
#include "net/http_client.h"
#include "net/service_urls.h"
#include "net/shared_http_client.h"
#include "net/url_checks.h"
#include "platform/credential_store.h"

#include <nlohmann/json.hpp>

#include <array>
#include <functional>
#include <limits>
#include <utility>

namespace quorval::json {

// The field names of the two credential records must match the keys write_credentials writes, or a
// saved credential could not be read back in the next run.
template <>
struct Record<alphaxiv::ApiKeyCredentials> {
    using A = alphaxiv::ApiKeyCredentials;
    static constexpr auto description
        = describe<A>(struct_variant("Credentials::ApiKey"), ArrayForm::Allowed, field("key", &A::key));
};

template <>
struct Record<alphaxiv::OauthCredentials> {
    using A = alphaxiv::OauthCredentials;
    static constexpr auto description = describe<A>(struct_variant("Credentials::Oauth"), ArrayForm::Allowed,
        field("clientId", &A::client_id), field("accessToken", &A::access_token),
        field("refreshToken", &A::refresh_token), field("expiresAtMs", &A::expires_at_ms), field("name", &A::name),
        field("email", &A::email));
};

// These names are those of the OAuth token answer, with underscores, unlike the camel-case names
// of the saved form above. `expires_in` is a span in seconds, not a point in time.
template <>
struct Record<alphaxiv::TokenResponse> {
    using A = alphaxiv::TokenResponse;
    static constexpr auto description = describe<A>("TokenResponse", ArrayForm::Allowed,
        field("access_token", &A::access_token), field("refresh_token", &A::refresh_token),
        field("expires_in", &A::expires_in));
};

template <>
struct Record<alphaxiv::OAuthError> {
    using A = alphaxiv::OAuthError;
    static constexpr auto description = describe<A>("OAuthError", ArrayForm::Allowed,
        field("error", &A::error, WhenAbsent::KeepDefault), field("error_description", &A::error_description));
};

} // namespace quorval::json

namespace quorval::alphaxiv {

namespace {

// One credential-store call on the runtime's blocking pool, waited for at
// most kCredentialStoreLimit on the context's runtime clock. A call still
// running then is left to finish on its own; what it gives is dropped, so
// the job owns everything it touches.
template <class T>
std::optional<T> alphaxiv_store_call(AlphaxivContext const& context,
    std::function<T(platform::CredentialStore&)> call)
{
    struct Outcome {
        std::mutex mutex;
        std::optional<T> value;
    };
    // Shared by the caller and the job, so whichever finishes last frees it; a job that outlives
    // the time limit still has somewhere to put its value.
    auto outcome = std::make_shared<Outcome>();
    // The store is reached on the runtime's blocking pool, with a time limit:
    // a context given neither has no store to reach.
    auto store = context.services().credentials;
    if (!store || context.services().runtime == nullptr)
        return std::nullopt;
    auto& runtime = *context.services().runtime;
    bool const ended = rt::run_with_timeout(runtime, kCredentialStoreLimit,
        [outcome, store = std::move(store), call = std::move(call)]() mutable {
            // The slow call runs before the lock is taken, so the mutex is held just for handing
            // the value over.
            auto value = call(*store);
            std::lock_guard lock(outcome->mutex);
            outcome->value.emplace(std::move(value));
        });
    if (!ended)
        return std::nullopt;
    std::lock_guard lock(outcome->mutex);
    return std::move(outcome->value);
}

// now + seconds × 1000, held at the ends of the range: the answer is the
// server's, and a huge `expires_in` must not wrap into the past.
std::int64_t alphaxiv_expiry_ms(std::int64_t now_ms, std::int64_t expires_in)
{
    std::int64_t span = 0;
    std::int64_t at = 0;
    // The sign of `expires_in` picks the end of the range, since the wrapped result says nothing
    // about direction. In the normal case, now = 1,000,000 and expires_in = 3600 give 4,600,000.
    if (__builtin_mul_overflow(expires_in, std::int64_t { 1000 }, &span) || __builtin_add_overflow(now_ms, span, &at))
        return expires_in < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    return at;
}

Json alphaxiv_optional_text(std::optional<std::string> const& value)
{
    return value ? Json(*value) : Json(nullptr);
}

} // namespace

// Returns a reference into `credentials`, so it must not be kept longer than that object.
std::string const& credentials_bearer(Credentials const& credentials)
{
    if (auto const* key = std::get_if<ApiKeyCredentials>(&credentials))
        return key->key;
    // Whatever is no API key is taken for OAuth; a third kind added to the variant would make
    // std::get throw here.
    return std::get<OauthCredentials>(credentials).access_token;
}

std::string write_credentials(Credentials const& credentials)
{
    Json out = Json::object();
    if (auto const* key = std::get_if<ApiKeyCredentials>(&credentials)) {
        out["kind"] = "apiKey";
        out["key"] = key->key;
    } else {
        auto const& oauth = std::get<OauthCredentials>(credentials);
        // The two `kind` texts are the tags read_credentials chooses the record type by, so both
        // places must change together.
        out["kind"] = "oauth";
        out["clientId"] = oauth.client_id;
        out["accessToken"] = oauth.access_token;
        out["refreshToken"] = alphaxiv_optional_text(oauth.refresh_token);
        out["expiresAtMs"] = oauth.expires_at_ms ? Json(*oauth.expires_at_ms) : Json(nullptr);
        out["name"] = alphaxiv_optional_text(oauth.name);
        out["email"] = alphaxiv_optional_text(oauth.email);
    }
    return json::to_compact(out);
}

Result<Credentials> read_credentials(std::string_view text)
{
    auto const value = QV_TRY(json::parse(text));
    using json::tagged;
    static constexpr std::array<json::TaggedVariant<Credentials>, 2> kKinds = {
        tagged<Credentials, ApiKeyCredentials>("apiKey"),
        tagged<Credentials, OauthCredentials>("oauth"),
    };
    return json::decode_internally_tagged(value, "Credentials", "kind", kKinds);
}

Result<TokenResponse> read_token_response(std::string_view body)
{
    auto const value = QV_TRY(json::parse(body));
    return json::decode<TokenResponse>(value);
}

Result<OAuthError> read_oauth_error(std::string_view body)
{
    auto const value = QV_TRY(json::parse(body));
    return json::decode<OAuthError>(value);
}

bool access_token_due(Credentials const& credentials, std::int64_t now_ms)
{
    auto const* oauth = std::get_if<OauthCredentials>(&credentials);
    // An API key has no expiry, a token of unknown expiry cannot be judged, and without a refresh
    // token nothing could be done about a due one. A true answer therefore proves that there is an
    // OAuth credential with a refresh token, which refresh_alphaxiv_token relies on.
    if (!oauth || !oauth->expires_at_ms || !oauth->refresh_token)
        return false;
    // Written as a difference so that an expiry near the edge of the range
    // cannot overflow: now >= expires - margin.
    auto const expires = *oauth->expires_at_ms;
    // Here the subtraction below would itself leave the range; an expiry this far back is long
    // past, so the token is due.
    if (expires < std::numeric_limits<std::int64_t>::min() + kRefreshMarginMs)
        return true;
    return now_ms >= expires - kRefreshMarginMs;
}

AlphaxivContext::AlphaxivContext(Services services)
    : m_services(std::move(services))
{
    // Fills in the system clock, so that clock() can dereference without a check.
    if (!m_services.clock)
        m_services.clock = rt::system_clock();
}

rt::Clock& AlphaxivContext::clock() const
{
    return *m_services.clock;
}

std::int64_t AlphaxivContext::now_ms() const
{
    // Time since the epoch, because the expiry it is compared with is saved and may be read in a
    // later run.
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock().system_now().time_since_epoch()).count();
}

std::string AlphaxivContext::api_url(std::string_view path) const
{
    if (!m_services.service_urls)
        return std::string(net::default_service_url(net::Service::AlphaXiv)) + std::string(path);
    return m_services.service_urls->url(net::Service::AlphaXiv, path);
}

AlphaxivContext::Guard AlphaxivContext::alphaxiv_credentials_cache()
{
    // Held during the first read of the store, so callers arriving meanwhile wait for it and then
    // find the record loaded.
    std::unique_lock lock(m_record_mutex);
    if (!m_record.loaded) {
        // Set before the read, so a read that fails or hangs is not repeated
        // in this run.
        m_record.loaded = true;
        auto const text = alphaxiv_store_call<std::optional<std::string>>(*this,
            [](platform::CredentialStore& store) { return platform::app_keychain_get(store, kCredentialsEntry); });
        // There are two levels: the outer optional is empty when the store could not be asked in
        // time, the inner one when it had no entry. Text that does not parse counts as no
        // credential and stays in the store.
        if (text && *text) {
            if (auto credentials = read_credentials(**text)) {
                m_record.credentials = std::move(*credentials);
                m_record.remembered = true;
            }
        }
    }
    // The lock goes to the caller with the guard, and others wait for the record as long as the
    // guard lives.
    return Guard(std::move(lock), m_record);
}

bool AlphaxivContext::store_locked(std::optional<Credentials> const& credentials,
    std::optional<std::uint64_t> if_generation)
{
    std::lock_guard store_lock(m_store_mutex);
    // Only stores change the generation, and they all hold m_store_mutex, so
    // what is checked here still holds when the record is written below.
    if (if_generation && alphaxiv_credentials_cache()->generation != *if_generation)
        return false;
    bool saved = false;
    if (credentials) {
        auto text = write_credentials(*credentials);
        // The job takes the text with it because it may still be running after this function has
        // returned.
        auto const written = alphaxiv_store_call<bool>(*this, [text = std::move(text)](platform::CredentialStore& store) {
            return platform::app_keychain_set_checked(store, kCredentialsEntry, text).has_value();
        });
        // A call that ran out of time counts as not saved, just like one the store refused.
        saved = written.value_or(false);
        if (!saved)
            log::warn(kAlphaxivLogTarget, "alphaxiv: credentials not saved to the keychain; kept for this run only");
    } else {
        // A delete that fails leaves the entry for the next run; this run
        // forgets the credential all the same.
        (void)alphaxiv_store_call<bool>(*this, [](platform::CredentialStore& store) {
            return platform::app_keychain_delete(store, kCredentialsEntry).has_value();
        });
    }
    {
        auto record = alphaxiv_credentials_cache();
        record->credentials = credentials;
        record->remembered = saved;
        record->refused = false;
        // The connection and the tool list were obtained with the former credential, so they are
        // dropped together with it.
        record->mcp_connection.reset();
        record->tool_list.reset();
        // Moves on for a sign-out too. If a refresh noted 4 and a sign-out made it 5, the
        // refresh's later store with 4 is turned down.
        ++record->generation;
    }
    return true;
}

void AlphaxivContext::store_alphaxiv_credentials(std::optional<Credentials> credentials)
{
    (void)store_locked(credentials, std::nullopt);
    // Feeds cached under the former credential go after the change, whether or not the store took
    // it.
    purge_feed_cache_prefix("alphaxiv:");
}

std::optional<Credentials> AlphaxivContext::refresh_alphaxiv_token(bool force)
{
    // One refresh at a time: a second caller waits, then reads the new credential and, unless
    // forced, finds it not due and sends nothing.
    std::lock_guard refresh_lock(m_refresh_mutex);
    std::optional<Credentials> held;
    std::uint64_t generation = 0;
    {
        auto record = alphaxiv_credentials_cache();
        held = record->credentials;
        generation = record->generation;
    }
    if (!held)
        return std::nullopt;
    // Points into `held`, which must stay unchanged until the new credential has been built from
    // it.
    auto const* oauth = std::get_if<OauthCredentials>(&*held);
    // Both branches make sure that `oauth` and its refresh token are there before they are
    // dereferenced below: the first through access_token_due, the second by its own test. An API
    // key comes back as it is when not forced, and as nothing when forced.
    if (!force) {
        if (!access_token_due(*held, now_ms()))
            return held;
    } else if (!oauth || !oauth->refresh_token) {
        return std::nullopt;
    }

    auto const url = api_url(kTokenPath);
    // The refresh token goes only where a secret may travel.
    if (!net::may_carry_secret(url, net::LocalNetwork::No) || !m_services.http_client)
        return std::nullopt;
    auto client = m_services.http_client->client();
    if (!client)
        return std::nullopt;
    net::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers.push_back({ "Content-Type", "application/x-www-form-urlencoded" });
    request.body = form_query({ { "grant_type", "refresh_token" }, { "refresh_token", *oauth->refresh_token },
        { "client_id", oauth->client_id }, { "resource", api_url(kMcpPath) } });
    // The body carries the refresh token, so it must not follow a redirect to another address.
    request.redirects = net::FollowRedirects::No;
    auto const response = client->send(request);
    if (!response)
        return std::nullopt;
    // A failed refresh gives the caller nothing but leaves the record and the store as they were,
    // so a later call can try again.
    if (!response->is_success()) {
        log::debug(kAlphaxivLogTarget, "alphaxiv: refresh refused", { { "status", response->status } });
        return std::nullopt;
    }
    auto const token = read_token_response(response->body);
    if (!token)
        return std::nullopt;

    // Starts from the old credential to keep the client id, name and email, which the token answer
    // does not bring.
    OauthCredentials fresh = *oauth;
    fresh.access_token = token->access_token;
    // A server may leave the refresh token out; the old one then stays in use.
    if (token->refresh_token)
        fresh.refresh_token = token->refresh_token;
    // The old expiry belongs to the old token. If it were kept when the answer names none, the new
    // token would look due at once and be refreshed on each call.
    fresh.expires_at_ms.reset();
    if (token->expires_in)
        fresh.expires_at_ms = alphaxiv_expiry_ms(now_ms(), *token->expires_in);
    Credentials refreshed = std::move(fresh);
    if (!store_locked(refreshed, generation)) {
        // A sign-out or a new sign-in came while the request was out: what
        // it left is what the caller uses, and the old account stays gone.
        return alphaxiv_credentials_cache()->credentials;
    }
    purge_feed_cache_prefix("alphaxiv:");
    return refreshed;
}

void AlphaxivContext::purge_feed_cache_prefix(std::string_view prefix)
{
    if (m_services.feed_cache)
        m_services.feed_cache->remove_prefix(prefix);
}

} // namespace quorval::alphaxiv
