/*
 * Sends paced requests to the two OpenReview API hosts and turns the answers into bodies, JSON or
 * typed errors. A request first gets its token through OpenReviewContext, which restores a session
 * once and renews it near its expiry; then the base address is checked, a permit is awaited and
 * the request goes out. GETs are tried again after rate limits and gateway faults, and after a
 * rejected token once it is renewed, while a POST is sent a single time. Requests share the
 * context's limiter, session holder and session hooks. The readers for logins, profiles and token
 * expiries need no context.
 */
#include "openreview/openreview_api.h"

#include "base/base64.h"
#include "base/json_strict.h"
#include "base/json_write.h"
#include "base/log.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/utf8.h"
#include "net/retry.h"
#include "net/service_urls.h"
#include "net/url_checks.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

namespace quorval::openreview {

namespace {

constexpr std::string_view kOpenReviewTransportLogTarget = "orvantis_core::fetch::openreview_api";
// Two wordings for the same signin-required code: this one when no token was sent, the next when a
// token was sent and the server refused it.
constexpr std::string_view kSigninNeeded = "OpenReview needs you to sign in. Sign in under Settings → OpenReview.";
constexpr std::string_view kSessionEnded = "Your OpenReview session ended. Sign in again under Settings → OpenReview.";
// The site's host as the user knows it; the human check is passed there.
constexpr std::string_view kOpenReviewSiteHost = "openreview.net";
// The cap applies both to the doubling backoff and to a Retry-After the server sends; the error
// handed to the caller still reports the server's own number.
constexpr std::uint32_t kOpenReviewLongestWaitSecs = 30;
constexpr int kOpenReviewMaxAttempts = 3;

// `status` stays 0 when the caller has no HTTP status to report, as for every error made through
// openreview_network_error.
OpenReviewError openreview_error(OpenReviewErrorCode code, std::string message, std::uint16_t status = 0,
    std::optional<std::uint32_t> retry_after = std::nullopt)
{
    return { code, std::move(message), status, retry_after };
}

bool openreview_header_text_ok(std::string_view value)
{
    return std::all_of(value.begin(), value.end(), [](char c) {
        auto const byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
    });
}

// When a header is repeated the first one counts; names are compared without regard to ASCII case.
std::optional<std::string_view> openreview_first_header(std::vector<net::HttpHeader> const& headers, std::string_view name)
{
    for (auto const& header : headers) {
        if (text::equal_ignoring_ascii_case(header.name, name))
            return std::string_view(header.value);
    }
    return std::nullopt;
}

std::uint16_t openreview_status_of(int status)
{
    // Clamped before the cast so that an odd status cannot wrap into a plausible one: -1 becomes 0
    // and 70000 becomes 65535.
    return static_cast<std::uint16_t>(std::clamp(status, 0, 65535));
}

// A base64url text (JWT parts carry no padding) as bytes.
std::optional<std::string> openreview_base64url_decode(std::string_view text)
{
    std::string standard;
    standard.reserve(text.size() + 3);
    for (char c : text) {
        // These three belong to the standard alphabet or its padding, not to unpadded base64url.
        // They are refused here because after the translation below they could no longer be told
        // apart from translated characters.
        if (c == '+' || c == '/' || c == '=')
            return std::nullopt;
        standard.push_back(c == '-' ? '+' : c == '_' ? '/' : c);
    }
    // Four characters carry three bytes, so a remainder of one would hold only 6 bits, less than a
    // byte. A remainder of two or three is padded: 6 characters get two "=", 7 get one.
    if (standard.size() % 4 == 1)
        return std::nullopt;
    while (standard.size() % 4 != 0)
        standard.push_back('=');
    auto decoded = decode_base64_strict(standard);
    if (!decoded)
        return std::nullopt;
    return std::move(*decoded);
}

// Lower-cased so that callers can search it plainly: "Application/PDF" comes out as
// "application/pdf". A missing header, or one with bytes outside visible ASCII, space and tab,
// gives the empty text.
std::string openreview_content_type(std::vector<net::HttpHeader> const& headers)
{
    auto const value = openreview_first_header(headers, "content-type");
    if (!value || !openreview_header_text_ok(*value))
        return {};
    return text::ascii_lower(*value);
}

std::int64_t openreview_ms_of(rt::SystemTime time)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

// a - b, held at the ends of the range instead of overflowing: expiry times
// come from the server.
std::int64_t openreview_saturating_sub(std::int64_t a, std::int64_t b)
{
    // Overflow needs operands of opposite sign, so the sign of `b` alone tells which end was
    // passed: the smallest value minus 1 stays the smallest, the largest minus -1 stays the
    // largest.
    std::int64_t out = 0;
    if (__builtin_sub_overflow(a, b, &out))
        return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return out;
}

} // namespace

std::string_view openreview_error_code_text(OpenReviewErrorCode code)
{
    switch (code) {
    case OpenReviewErrorCode::SigninRequired: return "signin-required";
    case OpenReviewErrorCode::Forbidden: return "forbidden";
    case OpenReviewErrorCode::NotFound: return "not-found";
    case OpenReviewErrorCode::RateLimited: return "rate-limited";
    case OpenReviewErrorCode::VerificationRequired: return "verification-required";
    case OpenReviewErrorCode::Invalid: return "invalid";
    case OpenReviewErrorCode::Server: return "server";
    case OpenReviewErrorCode::Network: return "network";
    }
    std::unreachable();
}

Json openreview_error_json(OpenReviewError const& error)
{
    Json out = Json::object();
    out["code"] = openreview_error_code_text(error.code);
    out["message"] = error.message;
    out["status"] = error.status;
    // The key is always written, with null when the server named no wait, so a reader need not
    // tell a missing key from an empty one.
    out["retryAfterSecs"] = error.retry_after_secs ? Json(*error.retry_after_secs) : Json(nullptr);
    return out;
}

std::string openreview_error_json_text(OpenReviewError const& error)
{
    return json::to_compact(openreview_error_json(error));
}

OpenReviewError openreview_network_error(std::string message)
{
    return openreview_error(OpenReviewErrorCode::Network, std::move(message));
}

OpenReviewError openreview_signin_required()
{
    return openreview_error(OpenReviewErrorCode::SigninRequired, std::string(kSigninNeeded));
}

// Works out one code from the error name in the body and the HTTP status, the name winning where
// it is known. The returned error keeps the real status: a 400 whose name is "TokenExpiredError"
// is handled as 401 and gives signin-required, yet reports 400.
OpenReviewError openreview_error_from_response(std::uint16_t status, std::string_view body, bool token_sent,
    std::optional<std::uint32_t> retry_after_secs)
{
    std::optional<std::string> name;
    std::optional<std::string> server_message;
    // A body that is not a JSON object, such as a gateway's HTML page, leaves both texts unset;
    // the status then decides alone and the message falls back to "OpenReview answered HTTP
    // <status>".
    if (auto parsed = json::parse_strict(body, json::DuplicateKeys::LastWins); parsed && parsed->is_object()) {
        if (auto const it = parsed->find("name"); it != parsed->end() && it->is_string())
            name = it->get<std::string>();
        if (auto const it = parsed->find("message"); it != parsed->end() && it->is_string()) {
            auto const trimmed = trim_unicode_white_space(it->get_ref<std::string const&>());
            if (!trimmed.empty())
                server_message = std::string(trimmed);
        }
    }
    auto const made = [&](OpenReviewErrorCode code, std::string message) {
        return openreview_error(code, std::move(message), status, retry_after_secs);
    };
    auto const server_said = [&] { return server_message.value_or(fmt::format("OpenReview answered HTTP {}", status)); };

    unsigned effective = status;
    if (name) {
        // Returned before the status is looked at, since signing in again or waiting would not
        // help the user here.
        if (*name == "HumanVerificationRequiredError") {
            return made(OpenReviewErrorCode::VerificationRequired,
                fmt::format("OpenReview wants to check you're human. Do this once on {}, then try again.",
                    kOpenReviewSiteHost));
        }
        if (*name == "TokenExpiredError" || *name == "InvalidTokenError" || *name == "UnauthorizedError"
            || *name == "AuthenticationError" || *name == "ChallengeRequiredError")
            effective = 401;
        else if (*name == "TooManyRequestsError" || *name == "RateLimitError")
            effective = 429;
        else if (*name == "NotFoundError")
            effective = 404;
        else if (*name == "ForbiddenError")
            effective = 403;
    }
    if (effective == 401)
        return made(OpenReviewErrorCode::SigninRequired, std::string(token_sent ? kSessionEnded : kSigninNeeded));
    if (effective == 403) {
        // A 403 without a token may only mean that the note is not public, so the user is asked to
        // sign in. With a token it is a real refusal, and the session is kept.
        if (!token_sent)
            return made(OpenReviewErrorCode::SigninRequired, std::string(kSigninNeeded));
        return made(OpenReviewErrorCode::Forbidden, server_said());
    }
    if (effective == 404)
        return made(OpenReviewErrorCode::NotFound, server_said());
    if (effective == 429)
        return made(OpenReviewErrorCode::RateLimited, "OpenReview is limiting requests right now. Try again in a minute.");
    if (effective >= 400 && effective <= 499)
        return made(OpenReviewErrorCode::Invalid, server_said());
    if (effective >= 500 && effective <= 599)
        return made(OpenReviewErrorCode::Server, fmt::format("OpenReview had a problem (HTTP {}). Try again later.", status));
    // What is left lies outside 400 to 599. A redirect that was not followed lands here: a 302
    // gives the network code with the server's message or "OpenReview answered HTTP 302".
    return made(OpenReviewErrorCode::Network, server_said());
}

std::optional<std::uint32_t> openreview_retry_after_secs(std::vector<net::HttpHeader> const& headers)
{
    // Whole seconds, a "+" allowed, visible text only, and nothing past what
    // 32 bits hold; the number is reported as sent, the wait capped later.
    static constexpr net::RetryAfterRules kRules { .cap = std::chrono::seconds(UINT32_MAX),
        .number = { .space = net::HeaderNumberForm::Space::Trimmed,
            .plus = net::HeaderNumberForm::Plus::Allowed,
            .bytes = net::HeaderNumberForm::Bytes::Visible },
        .dates = net::RetryAfterRules::Dates::Refused,
        .refuse_above = UINT32_MAX };
    auto const value = openreview_first_header(headers, "retry-after");
    if (!value)
        return std::nullopt;
    auto const secs = net::read_retry_after(*value, rt::SystemTime {}, kRules);
    if (!secs)
        return std::nullopt;
    // The cast loses nothing, because the rules above refuse a number past 32 bits.
    return static_cast<std::uint32_t>(secs->count());
}

// Reads the real system clock. Code that has a context should use its now_ms, which follows the
// clock the context was given.
std::int64_t unix_now_ms()
{
    return openreview_ms_of(std::chrono::system_clock::now());
}

// An answer is either a second-factor challenge or a token. The pending flag is tested first, so
// an answer with mfaPending set to true never counts as signed in, even if it also holds a
// "token".
std::expected<OpenReviewLoginOutcome, OpenReviewError> parse_openreview_login_response(Json const& answer)
{
    auto const no_session = [] { return std::unexpected(openreview_network_error("OpenReview signed you in but sent no session.")); };
    if (!answer.is_object())
        return no_session();
    auto const pending = answer.find("mfaPending");
    if (pending != answer.end() && pending->is_boolean() && pending->get<bool>()) {
        auto const token = answer.find("mfaPendingToken");
        if (token == answer.end() || !token->is_string() || token->get_ref<std::string const&>().empty())
            return std::unexpected(openreview_network_error("OpenReview asked for 2FA but sent no challenge."));
        OpenReviewLoginChallenge challenge;
        challenge.pending_token = token->get<std::string>();
        if (auto const methods = answer.find("mfaMethods"); methods != answer.end() && methods->is_array()) {
            // Entries that are not text are dropped and the others keep their order, so the list
            // may end up empty without the challenge failing.
            for (auto const& method : *methods) {
                if (method.is_string())
                    challenge.methods.push_back(method.get<std::string>());
            }
        }
        if (auto const preferred = answer.find("preferredMethod"); preferred != answer.end() && preferred->is_string())
            challenge.preferred_method = preferred->get<std::string>();
        return challenge;
    }
    auto const token = answer.find("token");
    if (token == answer.end() || !token->is_string() || token->get_ref<std::string const&>().empty())
        return no_session();
    OpenReviewLoginToken out;
    out.token = token->get<std::string>();
    static constexpr std::string_view kProfileIdPointer = "/user/profile/id";
    Json::json_pointer const pointer { std::string(kProfileIdPointer) };
    // Json::at throws when a step of the path is missing, so contains is asked first. The id is
    // only a hint, and a login without it still succeeds.
    if (answer.contains(pointer)) {
        if (auto const& id = answer.at(pointer); id.is_string())
            out.profile_id_hint = id.get<std::string>();
    }
    return out;
}

// Reads the first profile of the answer. Only a text "id" is required; a missing or misshapen
// name, username list or email falls back or stays empty instead of failing the whole profile.
std::optional<OpenReviewProfile> parse_openreview_profile(Json const& answer)
{
    if (!answer.is_object())
        return std::nullopt;
    auto const profiles = answer.find("profiles");
    if (profiles == answer.end() || !profiles->is_array() || profiles->empty())
        return std::nullopt;
    auto const& first = profiles->front();
    if (!first.is_object())
        return std::nullopt;
    auto const id = first.find("id");
    if (id == first.end() || !id->is_string())
        return std::nullopt;

    OpenReviewProfile profile;
    profile.id = id->get<std::string>();
    Json const* content = nullptr;
    if (auto const it = first.find("content"); it != first.end() && it->is_object())
        content = &*it;
    Json const* names = nullptr;
    if (content) {
        if (auto const it = content->find("names"); it != content->end() && it->is_array())
            names = &*it;
    }

    Json const* chosen = nullptr;
    if (names && !names->empty()) {
        // The first name marked preferred is the one shown; when none is marked, the first in the
        // list is taken. That entry may be something other than an object, hence the second
        // is_object check below.
        for (auto const& item : *names) {
            if (!item.is_object())
                continue;
            if (auto const preferred = item.find("preferred");
                preferred != item.end() && preferred->is_boolean() && preferred->get<bool>()) {
                chosen = &item;
                break;
            }
        }
        if (!chosen)
            chosen = &names->front();
    }
    std::optional<std::string> fullname;
    if (chosen && chosen->is_object()) {
        if (auto const it = chosen->find("fullname"); it != chosen->end() && it->is_string())
            fullname = it->get<std::string>();
    }
    profile.name = fullname ? std::move(*fullname) : openreview_profile_display_name(profile.id);

    std::vector<std::string> usernames;
    if (names) {
        for (auto const& item : *names) {
            if (!item.is_object())
                continue;
            // Only names starting with "~", the form of profile ids, count as usernames; anything
            // else in the list is passed over.
            auto const username = item.find("username");
            if (username != item.end() && username->is_string() && username->get_ref<std::string const&>().starts_with('~'))
                usernames.push_back(username->get<std::string>());
        }
    }
    // Keeps the rule that the list contains the profile's own id, so it is never empty. A missing
    // id goes to the front, and one already listed keeps its place.
    if (std::find(usernames.begin(), usernames.end(), profile.id) == usernames.end())
        usernames.insert(usernames.begin(), profile.id);
    usernames.erase(std::unique(usernames.begin(), usernames.end()), usernames.end());
    profile.usernames = std::move(usernames);

    if (content) {
        if (auto const email = content->find("preferredEmail"); email != content->end() && email->is_string())
            profile.email = email->get<std::string>();
    }
    return profile;
}

// Turns an id into a readable name: "~Jane_Q_Doe12" gives "Jane Q Doe". Underscores, digits and
// ASCII white space all count as separators, and an id made only of them gives the empty text.
std::string openreview_profile_display_name(std::string_view profile_id)
{
    if (profile_id.starts_with('~'))
        profile_id.remove_prefix(1);
    std::string out;
    out.reserve(profile_id.size());
    bool pending_space = false;
    for (char c : profile_id) {
        bool const space = c == '_' || (c >= '0' && c <= '9') || c == ' ' || c == '\t' || c == '\n' || c == '\r'
            || c == '\f' || c == '\v';
        if (space) {
            pending_space = true;
            continue;
        }
        // A space is written only once a further character follows and something already stands
        // before it. Runs of separators thus shrink to one space and those at either end vanish.
        if (pending_space && !out.empty())
            out.push_back(' ');
        pending_space = false;
        out.push_back(c);
    }
    return out;
}

// Reads the "exp" claim out of the token's second part and turns seconds into milliseconds:
// 1700000000 becomes 1700000000000. A token of another shape, or one without a usable expiry,
// gives nothing rather than an error.
std::optional<std::int64_t> jwt_expiry_ms(std::string_view token)
{
    auto const first_dot = token.find('.');
    if (first_dot == std::string_view::npos)
        return std::nullopt;
    auto payload = token.substr(first_dot + 1);
    // With no second dot, find gives npos and the rest of the text is taken, so "header.payload"
    // reads the same as "header.payload.signature".
    payload = payload.substr(0, payload.find('.'));
    auto const bytes = openreview_base64url_decode(payload);
    if (!bytes)
        return std::nullopt;
    auto const parsed = json::parse_strict(*bytes, json::DuplicateKeys::LastWins);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    auto const exp = parsed->find("exp");
    // True for signed and unsigned integers alike, but not for a floating-point number: an "exp"
    // written as 1700000000.0 gives nothing.
    if (exp == parsed->end() || !exp->is_number_integer())
        return std::nullopt;
    std::int64_t seconds = 0;
    if (exp->is_number_unsigned()) {
        auto const value = exp->get<std::uint64_t>();
        // Checked before the cast, which would otherwise turn a value above the signed 64-bit
        // maximum into a negative one.
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        seconds = static_cast<std::int64_t>(value);
    } else {
        seconds = exp->get<std::int64_t>();
    }
    if (seconds < 0)
        return std::nullopt;
    std::int64_t ms = 0;
    // An expiry past the 64-bit range is no expiry the program can keep.
    if (__builtin_mul_overflow(seconds, std::int64_t { 1000 }, &ms))
        return std::nullopt;
    return ms;
}

// The tolerance is how far ahead of time a permit may be taken: with a period of 1 s and a burst
// of 3 it is 2 s. A burst of 1 or less gives no tolerance, so permits come one period apart.
OpenReviewRateLimiter::OpenReviewRateLimiter(std::chrono::steady_clock::duration period, int burst)
    : m_period(period)
    , m_tolerance(period * std::max(burst - 1, 0))
{
}

// Books a permit and returns when it starts; the caller does the waiting, so the mutex is not held
// meanwhile. With a period of 1 s and a burst of 3, five calls at time 0 start at 0, 0, 0, 1 and
// 2. A booked permit is spent even if nothing is sent.
rt::SteadyTime OpenReviewRateLimiter::reserve(rt::SteadyTime now)
{
    std::lock_guard lock(m_mutex);
    // The generic cell rate algorithm: a permit is free when the theoretical
    // arrival time lies no more than `burst - 1` periods ahead.
    auto const arrival = m_theoretical_arrival.value_or(now);
    auto start = now;
    if (arrival - m_tolerance > now)
        start = arrival - m_tolerance;
    // Taking the later of the two keeps idle time from piling up as credit: after a long pause the
    // count begins again from now, so at most one burst goes out at once.
    m_theoretical_arrival = std::max(arrival, start) + m_period;
    return start;
}

// The default waiting is built on m_clock, so m_clock must be declared before m_waiting in the
// class; the declaration order, not this list, decides which is initialised first.
OpenReviewContext::OpenReviewContext(net::ServiceUrls const& urls, OpenReviewContextOptions options)
    : m_v1_base(urls.url(net::Service::OpenReviewApi))
    , m_v2_base(urls.url(net::Service::OpenReviewApi2))
    , m_site(urls.url(net::Service::OpenReview))
    , m_clock(options.clock ? std::move(options.clock) : rt::system_clock())
    , m_waiting(options.waiting.sleep ? std::move(options.waiting) : net::waiting_on(m_clock, std::nullopt))
    , m_http(options.http ? std::move(*options.http) : net::HttpClient(net::HttpClientOptions { .timeout = kOpenReviewRequestTimeout }))
{
}

std::string const& OpenReviewContext::base(OpenReviewApiVersion host) const
{
    return host == OpenReviewApiVersion::V2 ? m_v2_base : m_v1_base;
}

std::int64_t OpenReviewContext::now_ms() const
{
    return openreview_ms_of(m_clock->system_now());
}

// The first restorer installed stays and later calls change nothing. The renewer below follows the
// same rule.
void OpenReviewContext::install_session_restorer(OpenReviewSessionSource restorer)
{
    std::lock_guard lock(m_hooks_mutex);
    if (!m_restorer)
        m_restorer = std::move(restorer);
}

void OpenReviewContext::install_session_renewer(OpenReviewSessionSource renewer)
{
    std::lock_guard lock(m_hooks_mutex);
    if (!m_renewer)
        m_renewer = std::move(renewer);
}

bool OpenReviewContext::has_session_hooks() const
{
    std::lock_guard lock(m_hooks_mutex);
    return m_restorer && m_renewer;
}

// The atomic flag lets requests pass without a lock once the restore is over. Until then they
// queue on m_restore_mutex, so none goes out without a token while the stored session is still
// being read.
void OpenReviewContext::restore_session_once()
{
    if (m_restored_flag.load(std::memory_order_acquire))
        return;
    std::lock_guard gate(m_restore_mutex);
    if (m_restored)
        return;
    OpenReviewSessionSource restorer;
    {
        // The hook is copied out so that it runs without m_hooks_mutex. m_restore_mutex does stay
        // held, so a restorer must not ask this context for a session.
        std::lock_guard lock(m_hooks_mutex);
        restorer = m_restorer;
    }
    if (!m_sessions.current() && restorer) {
        auto restored = restorer();
        // Looked at again because a sign-in may have finished while the restorer ran; the newer
        // session must not be overwritten by the stored one.
        if (restored && !m_sessions.current())
            m_sessions.set(std::move(restored));
    }
    // Set also when nothing was restored, so an empty store is asked once and not before every
    // request. A restorer that throws leaves it unset, and the next request tries again.
    m_restored = true;
    m_restored_flag.store(true, std::memory_order_release);
}

// Gives the session a request should carry: the held one while its expiry is far enough off,
// otherwise a renewed one, otherwise the held one for as long as it has not expired.
std::optional<OpenReviewSession> OpenReviewContext::session_for_request()
{
    restore_session_once();
    auto held = m_sessions.current();
    if (!held)
        return std::nullopt;
    auto const now = now_ms();
    if (openreview_saturating_sub(held->expires_at_ms, now) >= kOpenReviewRenewalWindowMs)
        return held;

    // Inside the renewal window a token may still be good, so a renewal that fails or is not
    // allowed yet does not sign the user out early. The holder is read afresh, as it may have
    // changed since the first look.
    auto const fallback = [this]() -> std::optional<OpenReviewSession> {
        auto session = m_sessions.current();
        if (session && now_ms() < session->expires_at_ms)
            return session;
        return std::nullopt;
    };

    OpenReviewSessionSource renewer;
    {
        std::lock_guard lock(m_hooks_mutex);
        renewer = m_renewer;
    }
    if (!renewer)
        return fallback();

    // One renewal runs at a time. A request that waited here looks at the holder again and usually
    // finds the session the other one has just renewed.
    std::unique_lock renewal(m_renewal_mutex);
    if (auto again = m_sessions.current();
        again && openreview_saturating_sub(again->expires_at_ms, now_ms()) >= kOpenReviewRenewalWindowMs)
        return again;
    // `now` was read before waiting for the lock. If another request noted its attempt meanwhile,
    // the difference is negative (1000 - 1500 = -500), which also counts as too soon, so a failed
    // renewal is not repeated by all who waited.
    if (openreview_saturating_sub(now, m_sessions.last_renewal_ms()) <= kOpenReviewRenewalSpacingMs) {
        renewal.unlock();
        return fallback();
    }
    // Noted before the renewer runs, so a failed attempt also starts the spacing and later
    // requests do not hammer a sign-in that is not working.
    m_sessions.set_last_renewal_ms(now);
    auto renewed = renewer();
    if (!renewed) {
        renewal.unlock();
        return fallback();
    }
    m_sessions.set(renewed);
    return renewed;
}

void OpenReviewContext::wait_for_permit()
{
    auto const now = m_clock->now();
    // The place is reserved first and slept for afterwards, so several waiting requests each hold
    // a different start time.
    auto const start = m_limiter.reserve(now);
    if (start > now)
        sleep(start - now);
}

void OpenReviewContext::sleep(std::chrono::steady_clock::duration delay)
{
    if (delay <= std::chrono::steady_clock::duration::zero())
        return;
    // Rounded up, so that a permit's wait never ends before its start.
    (void)m_waiting.sleep(std::chrono::ceil<std::chrono::milliseconds>(delay));
}

bool OpenReviewContext::base_allowed(std::string_view base)
{
    // The token travels only where a secret may: https, or plain http to
    // this computer.
    return net::may_carry_secret(base, net::LocalNetwork::No);
}

// Three outcomes: a token, an empty optional meaning "send without one", or signin-required before
// anything is sent. Anonymous returns before the context is asked, so it triggers neither a
// restore nor a renewal.
std::expected<std::optional<std::string>, OpenReviewError> openreview_require_session(OpenReviewContext& context,
    OpenReviewAuth auth)
{
    if (auth == OpenReviewAuth::Anonymous)
        return std::optional<std::string>();
    auto session = context.session_for_request();
    if (session)
        return std::optional<std::string>(std::move(session->token));
    if (auth == OpenReviewAuth::Required)
        return std::unexpected(openreview_signin_required());
    return std::optional<std::string>();
}

namespace {

// One exchange with the API: the answer, or what kept it from coming whole.
struct OpenReviewExchange {
    std::optional<net::HttpResponseHead> head; // Set once a status line and headers came.
    net::HttpResult result;
};

std::expected<net::HttpRequest, OpenReviewError> openreview_request(OpenReviewContext const& context, std::string method,
    OpenReviewApiVersion host, std::string_view path, std::optional<std::string> const& token)
{
    auto const& base = context.base(host);
    // Refused before anything is sent: a token or a password must not travel
    // in the clear.
    if (!OpenReviewContext::base_allowed(base)) {
        return std::unexpected(openreview_error(OpenReviewErrorCode::Invalid,
            "The OpenReview address in use is not an https address, so nothing was sent."));
    }
    net::HttpRequest request;
    request.method = std::move(method);
    // Base and path are joined as they stand, with nothing escaped or inserted; the path brings
    // its leading slash and an encoded query.
    request.url = base;
    request.url += path;
    if (token) {
        request.headers.push_back({ "Authorization", "Bearer " + *token });
        // A redirect may name another host; the token stays with the API host,
        // so the answer is taken as it is.
        request.redirects = net::FollowRedirects::No;
    } else {
        request.redirects = net::FollowRedirects::Yes;
        // A request that starts on https may only be redirected to https, so an answer cannot come
        // by way of a plain http address.
        if (base.starts_with("https://"))
            request.redirect_schemes = net::RedirectSchemes::HttpsOnly;
    }
    return request;
}

OpenReviewExchange openreview_exchange(OpenReviewContext const& context, net::HttpRequest request)
{
    OpenReviewExchange exchange;
    // The head is noted as it arrives, so the status is still known when the body breaks off
    // afterwards and `result` holds only an error.
    request.on_head = [&exchange](net::HttpResponseHead const& head) {
        exchange.head = head;
        return true;
    };
    exchange.result = context.http().send(request);
    return exchange;
}

} // namespace

// The inner retry loop deals with busy answers; this outer loop exists for the token. It runs at
// most twice, because `renewed` allows a single renewal, and every send, whichever loop caused it,
// takes its own permit.
std::expected<OpenReviewAnswer, OpenReviewError> openreview_get(OpenReviewContext& context, std::string_view path,
    OpenReviewApiVersion host, OpenReviewAuth auth, OpenReviewGetOptions const& options)
{
    auto token = QV_TRY(openreview_require_session(context, auth));
    // Sends so far. A send after a renewed token counts towards the same
    // three as the busy retries, and the backoff goes on doubling across it.
    int attempts = 0;
    bool renewed = false;
    for (;;) {
        auto base_request = QV_TRY(openreview_request(context, "GET", host, path, token));
        base_request.timeout = options.timeout;
        base_request.max_body_bytes = options.max_body_bytes;
        base_request.decoding = options.decoding;

        // What the last send came back with, read as OpenReview means it.
        std::optional<net::HttpResponseHead> head;
        std::uint16_t status = 0;
        std::optional<std::uint32_t> retry_after;
        std::optional<OpenReviewError> refusal;
        bool busy = false;
        bool renew = false;
        auto const make_request = [&](int) {
            auto request = base_request;
            // Cleared before each send, or an attempt that never reached the host would be judged
            // by the headers of the one before.
            head.reset();
            request.on_head = [&head](net::HttpResponseHead const& came) {
                head = came;
                return true;
            };
            context.wait_for_permit();
            return request;
        };
        // Sorts each outcome into the variables above. The retry policy's two predicates only pass
        // on `busy`, so this is the one place that decides what is tried again.
        auto const judge = [&](int, net::HttpResult const& outcome) {
            status = 0;
            retry_after.reset();
            refusal.reset();
            busy = false;
            std::string_view body;
            std::vector<net::HttpHeader> const* headers = nullptr;
            if (outcome.has_value()) {
                if (outcome->is_success())
                    return;
                status = openreview_status_of(outcome->status);
                headers = &outcome->headers;
                body = outcome->body;
            } else if (head && !head->is_success()) {
                // An error answer whose body broke off: its status still says what happened.
                status = openreview_status_of(head->status);
                headers = &head->headers;
            } else {
                // Either no head came or a success answer broke off. Neither has an error status
                // to read, so `refusal` and `busy` stay unset, no retry follows, and the end of
                // the function words the error.
                return;
            }
            retry_after = openreview_retry_after_secs(*headers);
            refusal = openreview_error_from_response(status, body, token.has_value(), retry_after);
            if (refusal->code == OpenReviewErrorCode::SigninRequired && token) {
                if (!renewed) {
                    // Leaving with `busy` false ends the inner loop, so the outer loop can fetch
                    // another token instead of sending the rejected one again.
                    renew = true;
                    return;
                }
                // A rejected token is marked expired even when no second try
                // is left, so the next request renews instead of sending it again.
                context.sessions().expire_token(*token);
            }
            // Goes by the HTTP status and not by the mapped code: a 400 named "RateLimitError" is
            // reported as rate-limited but not retried, and a plain 500 is not retried either.
            busy = status == 429 || status == 502 || status == 503 || status == 504;
        };

        net::RetryPolicy policy;
        policy.attempts = kOpenReviewMaxAttempts - attempts;
        // Gives 2 s on a first pass and 4 s when one send has already been spent on a rejected
        // token, so the renewal does not start the waits over.
        policy.base_backoff = std::chrono::seconds(2u << attempts);
        policy.multiplier = 2;
        policy.max_backoff = std::chrono::seconds(kOpenReviewLongestWaitSecs);
        policy.retry_status = [&busy](int) { return busy; };
        policy.retry_error = [&busy](net::HttpError const&) { return busy; };
        // OpenReview's Retry-After is its own reading (whole seconds, a "+"
        // allowed), and an error answer whose body broke off asks for its
        // wait too; the judge reads it from whatever head came.
        policy.retry_after = net::RetryAfter::Ignore;
        net::RetryWaiting waiting;
        waiting.sleep = [&](std::chrono::milliseconds backoff) {
            // The server's wait comes before the computed one but is capped: a Retry-After of 120
            // waits 30 s. A Retry-After of 0 does not sleep at all, and the next send is then held
            // back only by the limiter.
            auto const wait = retry_after
                ? std::chrono::seconds(std::min(*retry_after, kOpenReviewLongestWaitSecs))
                : std::chrono::duration_cast<std::chrono::seconds>(backoff);
            log::info(kOpenReviewTransportLogTarget, "openreview busy; waiting",
                { { "status", status }, { "seconds", static_cast<std::int64_t>(wait.count()) } });
            context.sleep(wait);
            return true;
        };

        auto sent = net::send_with_retry(context.http(), make_request, policy, waiting, std::nullopt, judge);
        attempts += sent.attempts;

        if (renew) {
            auto const rejected = std::move(*token);
            token.reset();
            // Has to come before session_for_request, which would otherwise find the rejected
            // session still far from its expiry and hand it back.
            context.sessions().expire_token(rejected);
            renewed = true;
            auto fresh = context.session_for_request();
            // Without a new token a second send would meet the same refusal, so the first one is
            // returned.
            if (!fresh || fresh->token == rejected)
                return std::unexpected(std::move(*refusal));
            log::info(kOpenReviewTransportLogTarget, "openreview token renewed after rejection", { { "status", status } });
            token = std::move(fresh->token);
            continue;
        }
        if (refusal)
            return std::unexpected(std::move(*refusal));
        auto& result = sent.result;
        if (result.has_value()) {
            OpenReviewAnswer answer;
            answer.content_type = openreview_content_type(result->headers);
            // Passed on beside the body so that a caller can notice a body shorter than announced.
            answer.content_length = result->content_length;
            answer.body = std::move(result->body);
            return answer;
        }
        // A success head followed by an error means the host was reached and the body was lost,
        // which the user is told apart from a host that could not be reached.
        if (head && head->is_success()) {
            return std::unexpected(
                openreview_network_error("OpenReview's answer was cut off: " + result.error().message));
        }
        return std::unexpected(openreview_network_error("Couldn't reach OpenReview: " + result.error().message));
    }
}

// A body that is not JSON is reported with the network code, so callers see one error type for a
// failed request and an unreadable answer.
std::expected<Json, OpenReviewError> openreview_get_json(OpenReviewContext& context, std::string_view path,
    OpenReviewApiVersion host, OpenReviewAuth auth)
{
    auto answer = QV_TRY(openreview_get(context, path, host, auth));
    auto parsed = json::parse_strict(answer.body, json::DuplicateKeys::LastWins);
    if (!parsed)
        return std::unexpected(openreview_network_error("OpenReview sent something unreadable: " + parsed.error()));
    return std::move(*parsed);
}

// Sent once: neither a busy answer nor a rejected token leads to a second send, since the first
// may already have taken effect on the server.
std::expected<Json, OpenReviewError> openreview_post(OpenReviewContext& context, std::string_view path,
    Json const& body, OpenReviewAuth auth, OpenReviewApiVersion host)
{
    auto const token = QV_TRY(openreview_require_session(context, auth));
    auto request = QV_TRY(openreview_request(context, "POST", host, path, token));
    // The body may hold a password: it is never sent on to whatever a
    // redirect names.
    request.redirects = net::FollowRedirects::No;
    request.headers.push_back({ "Content-Type", "application/json" });
    request.body = json::to_compact(body);
    request.max_body_bytes = kOpenReviewJsonMaxBytes;

    context.wait_for_permit();
    auto exchange = openreview_exchange(context, std::move(request));

    std::uint16_t status = 0;
    std::vector<net::HttpHeader> headers;
    std::string text;
    // The status and headers come from the full result if there is one, else from the head noted
    // on the way. Only when neither exists is it a matter of time-out or connection.
    if (exchange.result.has_value()) {
        status = openreview_status_of(exchange.result->status);
        headers = std::move(exchange.result->headers);
        text = std::move(exchange.result->body);
    } else if (exchange.head) {
        // The answer came but broke off: its body counts as empty.
        status = openreview_status_of(exchange.head->status);
        headers = exchange.head->headers;
    } else if (exchange.result.error().is_timeout()) {
        return std::unexpected(openreview_network_error("OpenReview didn't answer in time."));
    } else {
        return std::unexpected(openreview_network_error("Couldn't reach OpenReview: " + exchange.result.error().message));
    }

    auto const retry_after = openreview_retry_after_secs(headers);
    // Redirects are not followed here, so a 3xx answer is an error as well.
    if (status < 200 || status > 299) {
        auto error = openreview_error_from_response(status, text, token.has_value(), retry_after);
        // Marks the token as expired so that the next request renews it; this call still fails. A
        // 403 with a token maps to forbidden and leaves the session alone.
        if (error.code == OpenReviewErrorCode::SigninRequired && token)
            context.sessions().expire_token(*token);
        return std::unexpected(std::move(error));
    }
    // Some successful answers have no body. Empty text is not valid JSON, so it becomes null here,
    // and callers must be ready for a null value.
    if (text::trim_ascii_space(text).empty())
        return Json(nullptr);
    auto parsed = json::parse_strict(text, json::DuplicateKeys::LastWins);
    if (!parsed)
        return std::unexpected(openreview_network_error("OpenReview sent something unreadable: " + parsed.error()));
    return std::move(*parsed);
}

} // namespace quorval::openreview
