// The transport under every OpenReview API call: the error record and the
// rule that maps an error answer onto it, the readers of the sign-in and
// profile answers, the session that a request carries (restored once, renewed
// before it runs out), one rate limiter for all requests (4 at once, then one
// every 500 ms), waiting and trying again on rate limits and gateway faults,
// and one retry with a renewed token after the server rejects the token.
//
// What the program shares between requests (the HTTP client, the session
// holder, the limiter, the renewal lock) lives in one OpenReviewContext made
// from the service table; tests make their own with a manual clock.
//
// Requests block the calling thread: run them on the blocking pool.
#pragma once

#include "base/clock.h"
#include "base/json.h"
#include "base/keyed_lock.h"
#include "net/http_client.h"
#include "net/retry.h"
#include "openreview/openreview_note.h"
#include "openreview/openreview_session.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorval::net {
class ServiceUrls;
} // namespace quorval::net

namespace quorval::openreview {


enum class OpenReviewErrorCode {
    SigninRequired,
    Forbidden,
    NotFound,
    RateLimited,
    VerificationRequired,
    Invalid,
    Server,
    Network,
};

/// "signin-required", "forbidden", "not-found", "rate-limited",
/// "verification-required", "invalid", "server", "network".
[[nodiscard]] std::string_view openreview_error_code_text(OpenReviewErrorCode code);

/// The one failure record of the OpenReview client.
struct OpenReviewError {
    OpenReviewErrorCode code = OpenReviewErrorCode::Network;
    std::string message;                          ///< A sentence for the user.
    std::uint16_t status = 0;                     ///< The answer's HTTP status; 0 when no answer was involved.
    std::optional<std::uint32_t> retry_after_secs; ///< The server's Retry-After, when it gave one.

    friend bool operator==(OpenReviewError const&, OpenReviewError const&) = default;
};

/// {"code","message","status","retryAfterSecs"} in that order, compact;
/// "retryAfterSecs" is null without a wait.
[[nodiscard]] std::string openreview_error_json_text(OpenReviewError const& error);
[[nodiscard]] Json openreview_error_json(OpenReviewError const& error);

/// Code "network", status 0, no wait.
[[nodiscard]] OpenReviewError openreview_network_error(std::string message);
/// The fixed "signin-required" error of a request that needs a session when
/// none is held.
[[nodiscard]] OpenReviewError openreview_signin_required();

/// The error of an answer whose status lies outside 200..299. `body` is read
/// as JSON for the server's "name" and "message"; the record's status and
/// wait are the given ones whatever the code.
[[nodiscard]] OpenReviewError openreview_error_from_response(std::uint16_t status, std::string_view body,
    bool token_sent, std::optional<std::uint32_t> retry_after_secs);

/// The seconds of the first "retry-after" header: only tab and 0x20..0x7E,
/// trimmed, a decimal fitting 32 bits with an optional "+". Nothing for an
/// absent header, an HTTP date or anything else.
[[nodiscard]] std::optional<std::uint32_t> openreview_retry_after_secs(std::vector<net::HttpHeader> const& headers);

/// The current wall-clock time in Unix milliseconds.
[[nodiscard]] std::int64_t unix_now_ms();

/// A sign-in that needs a second factor.
struct OpenReviewLoginChallenge {
    std::string pending_token;
    std::vector<std::string> methods;
    std::optional<std::string> preferred_method;

    friend bool operator==(OpenReviewLoginChallenge const&, OpenReviewLoginChallenge const&) = default;
};

/// A sign-in that gave a session token.
struct OpenReviewLoginToken {
    std::string token;
    std::string profile_id_hint; ///< Empty when the answer named no profile.

    friend bool operator==(OpenReviewLoginToken const&, OpenReviewLoginToken const&) = default;
};

using OpenReviewLoginOutcome = std::variant<OpenReviewLoginChallenge, OpenReviewLoginToken>;

/// Reads the answer of "/login" or "/mfa/verify". Fails with "network" and
/// "OpenReview asked for 2FA but sent no challenge." or "OpenReview signed
/// you in but sent no session." (also for an answer that is not an object).
[[nodiscard]] std::expected<OpenReviewLoginOutcome, OpenReviewError> parse_openreview_login_response(
    Json const& answer);

struct OpenReviewProfile {
    std::string id;
    std::string name;
    std::vector<std::string> usernames;
    std::string email;

    friend bool operator==(OpenReviewProfile const&, OpenReviewProfile const&) = default;
};

/// The first profile of a "/profiles" answer; nothing when "profiles" is not
/// a non-empty list whose first item is an object with a text "id".
[[nodiscard]] std::optional<OpenReviewProfile> parse_openreview_profile(Json const& answer);

/// "~First_Last1" reads "First Last": the "~" dropped, "_" and digits as
/// spaces, runs of white space collapsed, the ends trimmed.
[[nodiscard]] std::string openreview_profile_display_name(std::string_view profile_id);

/// The "exp" of a JWT's payload in milliseconds; nothing when the token is
/// not a JWT, "exp" is not a non-negative integer, or the milliseconds would
/// not fit 64 bits.
[[nodiscard]] std::optional<std::int64_t> jwt_expiry_ms(std::string_view token);

/// How a request uses the signed-in session.
enum class OpenReviewAuth {
    Required,  ///< Fails with "signin-required" before sending when there is no session.
    Optional,  ///< The token goes along when a session is held.
    Anonymous, ///< No token, and the session is not looked at.
};

/// A cell-rate limiter (token bucket) holding `burst` permits, gaining one
/// every `period` on a monotonic clock; it starts full. Each reservation is
/// binding and handed out in arrival order. Safe from several threads.
class OpenReviewRateLimiter {
public:
    static constexpr std::chrono::milliseconds kPeriod { 500 };
    static constexpr int kBurst = 4;

    explicit OpenReviewRateLimiter(std::chrono::steady_clock::duration period = kPeriod, int burst = kBurst);

    /// Takes a permit and gives the time at which it may be used: `now` when
    /// one is free, else the time the next one comes.
    [[nodiscard]] rt::SteadyTime reserve(rt::SteadyTime now);

private:
    std::chrono::steady_clock::duration const m_period;
    std::chrono::steady_clock::duration const m_tolerance;
    std::mutex m_mutex;
    std::optional<rt::SteadyTime> m_theoretical_arrival;
};

/// Finds a session kept from an earlier run, or obtains a renewed one. None:
/// nothing to install. The restorer reads the credential store; the renewer
/// signs in again or refreshes the token.
using OpenReviewSessionSource = std::function<std::optional<OpenReviewSession>()>;

/// Answers larger than this fail as cut off.
inline constexpr std::uint64_t kOpenReviewJsonMaxBytes = 64ull << 20;
inline constexpr std::uint64_t kOpenReviewPdfMaxBytes = 512ull << 20;
inline constexpr std::chrono::seconds kOpenReviewRequestTimeout { 45 };

struct OpenReviewContextOptions {
    std::shared_ptr<rt::Clock> clock;       ///< The real clock when empty.
    /// The limiter's and the retries' waits; without a sleeper, on `clock`.
    /// Tests record the waits and move a manual clock instead of sleeping.
    net::RetryWaiting waiting;
    std::optional<net::HttpClient> http;         ///< A client with a 45 s limit when empty.
};

/// What the OpenReview requests of one program share.
class OpenReviewContext {
public:
    /// The two API hosts from the service table ("openreview_api2" and
    /// "openreview_api"); the site from "openreview".
    explicit OpenReviewContext(net::ServiceUrls const& urls, OpenReviewContextOptions options = {});
    OpenReviewContext(OpenReviewContext const&) = delete;
    OpenReviewContext& operator=(OpenReviewContext const&) = delete;

    [[nodiscard]] std::string const& base(OpenReviewApiVersion host) const;
    [[nodiscard]] std::string const& site() const { return m_site; }
    [[nodiscard]] net::HttpClient const& http() const { return m_http; }
    [[nodiscard]] OpenReviewSessionHolder& sessions() { return m_sessions; }
    [[nodiscard]] OpenReviewRateLimiter& limiter() { return m_limiter; }
    [[nodiscard]] rt::Clock& clock() const { return *m_clock; }
    /// The locks of the cached forum files, by path: every read-change-write
    /// of a forum's file holds its lock, whoever makes it.
    [[nodiscard]] rt::KeyedLocks& forum_files() { return m_forum_files; }
    /// The context's wall-clock time in Unix milliseconds.
    [[nodiscard]] std::int64_t now_ms() const;

    /// Installs the restorer or the renewer; a second call leaves the first in place.
    void install_session_restorer(OpenReviewSessionSource restorer);
    void install_session_renewer(OpenReviewSessionSource renewer);
    /// Whether both the restorer and the renewer are in place.
    [[nodiscard]] bool has_session_hooks() const;

    /// Runs the restorer at most once for the context's life, when no
    /// session is held; later callers wait for the first.
    void restore_session_once();
    /// The session a request should carry: restored first, renewed when it
    /// runs out within 24 hours (one renewal at a time, attempts at least 10
    /// minutes apart unless a session was installed meanwhile), the old one
    /// while its expiry is still ahead, else none.
    [[nodiscard]] std::optional<OpenReviewSession> session_for_request();

    /// Waits for a permit of the limiter.
    void wait_for_permit();
    /// Waits `delay`, rounded up to the millisecond, through the injected waiting.
    void sleep(std::chrono::steady_clock::duration delay);

    /// Whether a base address may carry a token: https, or http to the
    /// loopback interface (the tests' fakes).
    [[nodiscard]] static bool base_allowed(std::string_view base);

private:
    std::string m_v1_base;
    std::string m_v2_base;
    std::string m_site;
    std::shared_ptr<rt::Clock> m_clock;
    net::RetryWaiting m_waiting;
    net::HttpClient m_http;
    OpenReviewSessionHolder m_sessions;
    OpenReviewRateLimiter m_limiter;

    mutable std::mutex m_hooks_mutex;
    OpenReviewSessionSource m_restorer;
    OpenReviewSessionSource m_renewer;

    std::mutex m_restore_mutex; // Held while the restorer runs.
    bool m_restored = false;    // Under m_restore_mutex.
    std::atomic<bool> m_restored_flag { false };
    std::mutex m_renewal_mutex;
    rt::KeyedLocks m_forum_files;
};

inline constexpr std::int64_t kOpenReviewRenewalWindowMs = 86'400'000;
inline constexpr std::int64_t kOpenReviewRenewalSpacingMs = 600'000;

/// What a successful GET gives.
struct OpenReviewAnswer {
    std::optional<std::uint64_t> content_length;
    std::string content_type; ///< Lower-cased; empty when absent or not tab and 0x20..0x7E.
    std::string body;
};

struct OpenReviewGetOptions {
    /// Replaces the client's 45 seconds.
    std::optional<std::chrono::milliseconds> timeout;
    /// A longer answer fails as cut off.
    std::uint64_t max_body_bytes = kOpenReviewJsonMaxBytes;
    /// Off keeps the bytes as sent, so they can be compared with Content-Length.
    net::ContentDecoding decoding = net::ContentDecoding::On;
};

/// The token a request carries for `auth`, or the "signin-required" error.
[[nodiscard]] std::expected<std::optional<std::string>, OpenReviewError> openreview_require_session(
    OpenReviewContext& context, OpenReviewAuth auth);

/// A GET of the host's base followed by `path` (already encoded). Waits and
/// tries again after 429, 502, 503 and 504 (2 s, 4 s, or Retry-After, at
/// most 30 s; at most 3 attempts), and once with a renewed token after the
/// token is rejected.
[[nodiscard]] std::expected<OpenReviewAnswer, OpenReviewError> openreview_get(OpenReviewContext& context,
    std::string_view path, OpenReviewApiVersion host, OpenReviewAuth auth, OpenReviewGetOptions const& options = {});

/// The same GET, its body read as JSON.
[[nodiscard]] std::expected<Json, OpenReviewError> openreview_get_json(OpenReviewContext& context,
    std::string_view path, OpenReviewApiVersion host, OpenReviewAuth auth);

/// One POST of `body` as JSON; the answer read as JSON (null for an empty
/// one). No waiting and no second attempt.
[[nodiscard]] std::expected<Json, OpenReviewError> openreview_post(OpenReviewContext& context,
    std::string_view path, Json const& body, OpenReviewAuth auth, OpenReviewApiVersion host = OpenReviewApiVersion::V2);

} // namespace quorval::openreview
