// Sending a request again after an answer that asks for it (a busy server, a
// rate limit) or after a failed transport, with waits that grow, honour the
// server's Retry-After and end at once on a cancel. Each caller keeps its own
// numbers in a RetryPolicy and its own words for what comes back.
#pragma once

#include "base/cancel.h"
#include "base/clock.h"
#include "net/http_client.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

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

/// Waits `duration` through `waiting.sleep`, or without one in real time cut
/// short by `cancel`, the token the caller holds at the time of the wait (a
/// client whose token is replaced after its waiting was chosen). False when
/// the wait was cut short.
[[nodiscard]] bool wait_before_retry(
    RetryWaiting const& waiting, std::chrono::milliseconds duration, std::optional<rt::CancellationToken> const& cancel);

/// The wait before send number `attempt` + 1 (attempt counts from 1), by the
/// policy's backoff alone.
[[nodiscard]] std::chrono::milliseconds retry_backoff(RetryPolicy const& policy, int attempt);

/// How a header's whole number is written: digits only, unless these allow more.
struct HeaderNumberForm {
    enum class Space : bool { Refused, Trimmed };
    enum class Plus : bool { Refused, Allowed };
    enum class Bytes : bool { Any, Visible };
    /// Trimmed: ASCII white space around the value is dropped first.
    Space space = Space::Trimmed;
    /// Allowed: one "+" may lead the digits.
    Plus plus = Plus::Refused;
    /// Visible: a value with any byte but a tab and visible ASCII is refused
    /// whole, before any trimming.
    Bytes bytes = Bytes::Any;
};

enum class HeaderNumberFault : bool { Unreadable, TooLarge };

/// The unsigned decimal in a header's value, read by `form`; TooLarge when
/// its digits pass 64 bits.
[[nodiscard]] std::expected<std::uint64_t, HeaderNumberFault> read_header_number(
    std::string_view value, HeaderNumberForm const& form);

/// How a service writes the wait it asks for in Retry-After.
struct RetryAfterRules {
    enum class Dates : bool { Refused, Read };
    /// A longer wait reads as this.
    std::chrono::seconds cap { 60 };
    HeaderNumberForm number;
    /// Read: an HTTP-date ("Wed, 21 Oct 2015 07:28:00 GMT") is the wait
    /// until then, a date already past giving 0.
    Dates dates = Dates::Read;
    /// A number of seconds past this gives nothing instead of the cap (a
    /// service that refuses what its own parser cannot hold). None: any
    /// number of digits is a long wait, held at the cap.
    std::optional<std::uint64_t> refuse_above;
};

/// The HTTP rules: delta-seconds or an HTTP-date, white space trimmed, no
/// sign, held at `cap`.
[[nodiscard]] RetryAfterRules http_retry_after_rules(std::chrono::seconds cap);

/// The wait a Retry-After value asks for by `rules`, measured from `now`
/// when it is a date. Nothing when it cannot be read (a sign the rules
/// refuse, a fraction, any other text).
[[nodiscard]] std::optional<std::chrono::seconds> read_retry_after(
    std::string_view value, rt::SystemTime now, RetryAfterRules const& rules);

/// The wait an answer's first Retry-After header asks for by `rules`;
/// nothing when there is none or it cannot be read.
[[nodiscard]] std::optional<std::chrono::seconds> retry_after(
    HttpResponseHead const& head, rt::SystemTime now, RetryAfterRules const& rules);

/// By the HTTP rules, held at `cap`.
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
