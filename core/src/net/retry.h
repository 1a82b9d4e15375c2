// Sending a request again after an answer that asks for it (a busy server, a
// rate limit) or after a failed transport, with waits that grow, honour the
// server's Retry-After and end at once on a cancel. Each caller keeps its own
// numbers in a RetryPolicy and its own words for what comes back.
#pragma once

#include "base/cancel.h"
#include "base/clock.h"
#include "net/http_client.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace quorval::net {

enum class RetryAfter : bool { Ignore, Honour };

/// The statuses a busy or overloaded server answers with: 429, 500, 502, 503, 504.
[[nodiscard]] bool is_transient_status(int status);

struct RetryPolicy {
    /// Sends in all, the first included; 1 sends once.
    int attempts = 3;
    /// The wait before the second send; each later wait is the one before
    /// times `multiplier` (1: the same wait every time), at most `max_backoff`.
    std::chrono::milliseconds base_backoff { 1000 };
    double multiplier = 2.0;
    std::chrono::milliseconds max_backoff { 30000 };
    /// Which answers are sent again.
    std::function<bool(int status)> retry_status = is_transient_status;
    /// Which failures without an answer are sent again; a cancel never is.
    /// Empty: none.
    std::function<bool(HttpError const&)> retry_error;
    /// Unless Ignore: a retried answer's Retry-After replaces the backoff,
    /// held at `max_retry_after`.
    RetryAfter retry_after = RetryAfter::Honour;
    std::chrono::seconds max_retry_after { 60 };
    /// When set, reads the wait a retried answer asks for in place of
    /// Retry-After (a service with its own header rules); nothing: the backoff.
    std::function<std::optional<std::chrono::milliseconds>(HttpResponseHead const&)> asked_wait;
};

/// Waits `duration`; false when the wait was cut short by a cancel.
using RetrySleeper = std::function<bool(std::chrono::milliseconds duration)>;

/// How the retry loop waits and reads the time.
struct RetryWaiting {
    /// Empty: real time, cut short by the loop's cancel.
    RetrySleeper sleep;
    /// The time a Retry-After date is measured from. Empty: the system clock.
    std::function<rt::SystemTime()> now;
};

/// Waits on `clock` (a test's ManualClock moves it), cut short as soon as
/// `cancel` is cancelled, and reads the date from it.
[[nodiscard]] RetryWaiting waiting_on(std::shared_ptr<rt::Clock> clock, std::optional<rt::CancellationToken> cancel);

/// The wait before send number `attempt` + 1 (attempt counts from 1), by the
/// policy's backoff alone.
[[nodiscard]] std::chrono::milliseconds retry_backoff(RetryPolicy const& policy, int attempt);

/// The wait an answer's Retry-After asks for: delta-seconds ("120") or an
/// HTTP-date ("Wed, 21 Oct 2015 07:28:00 GMT", a date already past giving 0),
/// held at `cap`. Nothing when the header is missing or cannot be read (a
/// sign, a fraction, any other text).
[[nodiscard]] std::optional<std::chrono::seconds> retry_after(
    HttpResponseHead const& head, rt::SystemTime now, std::chrono::seconds cap);

struct RetriedResult {
    HttpResult result; // The last outcome.
    int attempts = 0;  // Sends made.
};

/// Called for every outcome, with its attempt number (from 1), before it is
/// judged; for callers that log each try.
using RetryObserver = std::function<void(int attempt, HttpResult const&)>;

/// Sends the request `make_request(attempt)` builds (attempt counts from 1)
/// until an outcome the policy does not retry, or the attempts run out, and
/// gives the last outcome. A cancel, during a send or a wait, ends it at once
/// with HttpErrorKind::Cancelled; the request's own token is set to `cancel`
/// when it has none.
[[nodiscard]] RetriedResult send_with_retry(HttpClient const& client,
    std::function<HttpRequest(int attempt)> const& make_request, RetryPolicy const& policy,
    RetryWaiting const& waiting, std::optional<rt::CancellationToken> const& cancel,
    RetryObserver const& observe = {});

/// The same request for every attempt.
[[nodiscard]] RetriedResult send_with_retry(HttpClient const& client, HttpRequest const& request,
    RetryPolicy const& policy, RetryWaiting const& waiting, std::optional<rt::CancellationToken> const& cancel);

} // namespace quorval::net
