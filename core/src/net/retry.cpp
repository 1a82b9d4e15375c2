/*
 * Sends a request until its outcome is final and works out the pause between two sends. The loop
 * in send_with_retry builds a request, sends it, lets the policy judge the outcome and picks a
 * wait: the backoff for that attempt, replaced by what the answer asks for when that can be read.
 * A Retry-After value is tried as a plain number first and as a date second. The pause runs on the
 * caller's sleeper or on the system clock, and a cancel is looked for before each send and after
 * each pause.
 */
#include "net/retry.h"

#include "base/text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <string>

namespace quorval::net {

namespace {

// Reads an IMF-fixdate, the one form a server sends today
// ("Sun, 06 Nov 1994 08:49:37 GMT"); the obsolete forms give nothing. In
// whole seconds: the system clock counts nanoseconds, which overflow past
// the year 2262, and a server may name any year up to 9999.
std::optional<std::chrono::sys_seconds> retry_http_date(std::string_view text)
{
    static constexpr std::array<std::string_view, 7> kDays { "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat" };
    static constexpr std::array<std::string_view, 12> kMonths {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"
    };
    // The length is tested first, so each fixed index after it lies inside the text. In 29
    // characters the day starts at 5, the month at 8, the year at 12 and the time at 17.
    if (text.size() != 29 || text[3] != ',' || text[4] != ' ' || text[7] != ' ' || text[11] != ' ' || text[16] != ' '
        || text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT")
        return std::nullopt;
    if (std::ranges::find(kDays, text.substr(0, 3)) == kDays.end())
        return std::nullopt;
    auto const month = std::ranges::find(kMonths, text.substr(8, 3));
    if (month == kMonths.end())
        return std::nullopt;
    // The field has to be used up to its end: from_chars skips no white space, so " 6" fails at
    // once, and it stops early in "6 ", which the test on `end` catches.
    auto number = [&](std::size_t at, std::size_t length) -> std::optional<int> {
        int value = 0;
        auto const* first = text.data() + at;
        auto const [end, ec] = std::from_chars(first, first + length, value);
        if (ec != std::errc() || end != first + length)
            return std::nullopt;
        return value;
    };
    auto const day = number(5, 2), year = number(12, 4), hour = number(17, 2), minute = number(20, 2),
               second = number(23, 2);
    if (!day || !year || !hour || !minute || !second || *day < 1 || *day > 31 || *hour > 23 || *minute > 59
        || *second > 60)
        return std::nullopt;
    std::tm parts {};
    // A tm counts years from 1900 and months from 0, so 06 Nov 1994 is stored as year 94, month
    // 10, day 6.
    parts.tm_year = *year - 1900;
    parts.tm_mon = static_cast<int>(month - kMonths.begin());
    parts.tm_mday = *day;
    parts.tm_hour = *hour;
    parts.tm_min = *minute;
    parts.tm_sec = *second;
    auto const seconds = ::timegm(&parts);
    if (seconds == static_cast<std::time_t>(-1))
        return std::nullopt;
    return std::chrono::sys_seconds(std::chrono::seconds(seconds));
}

// Blocks until `duration` has passed on `clock` or `cancel` fires. The result is read from the
// token and not from the wait, so a cancel that lands just as the deadline passes still gives
// false.
bool wait_on_clock(rt::Clock& clock, std::chrono::milliseconds duration, std::optional<rt::CancellationToken> const& cancel)
{
    rt::CancelSubscription subscribe;
    if (cancel)
        subscribe = [&cancel](std::function<void()> wake) { return cancel->on_cancel(std::move(wake)); };
    rt::wait_until_or_cancel(clock, rt::deadline_after(clock.now(), duration), subscribe);
    return !(cancel && cancel->is_cancelled());
}

HttpError retry_cancelled(std::string url)
{
    return HttpError { HttpErrorKind::Cancelled, "request cancelled", std::move(url) };
}

} // namespace

bool is_transient_status(int status)
{
    return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

RetryWaiting waiting_on(std::shared_ptr<rt::Clock> clock, std::optional<rt::CancellationToken> cancel)
{
    RetryWaiting waiting;
    // Both functions hold copies: the shared pointer keeps the clock alive as long as the waiting
    // exists, and the sleeper goes on watching the token given here, not one the caller takes up
    // later.
    waiting.sleep = [clock, cancel](std::chrono::milliseconds duration) {
        return wait_on_clock(*clock, duration, cancel);
    };
    waiting.now = [clock] { return clock->system_now(); };
    return waiting;
}

bool wait_before_retry(
    RetryWaiting const& waiting, std::chrono::milliseconds duration, std::optional<rt::CancellationToken> const& cancel)
{
    // A sleeper gets the duration alone. `cancel` does not reach it, so it can end early only
    // through a token of its own.
    if (waiting.sleep)
        return waiting.sleep(duration);
    return wait_on_clock(*rt::system_clock(), duration, cancel);
}

std::chrono::milliseconds retry_backoff(RetryPolicy const& policy, int attempt)
{
    // In floating point, so a long run of retries saturates at the cap
    // instead of overflowing.
    auto wait = static_cast<double>(policy.base_backoff.count());
    // The first wait is the base itself, as the loop does not run for attempt 1. With the default
    // policy, attempts 1 to 5 give 1000, 2000, 4000, 8000 and 16000 ms; attempt 6 reaches 32000
    // and is cut to 30000. The loop stops once the cap is reached.
    for (int i = 1; i < attempt && wait < static_cast<double>(policy.max_backoff.count()); ++i)
        wait *= policy.multiplier;
    wait = std::min(wait, static_cast<double>(policy.max_backoff.count()));
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::max(wait, 0.0)));
}

std::expected<std::uint64_t, HeaderNumberFault> read_header_number(std::string_view value, HeaderNumberForm const& form)
{
    if (form.bytes == HeaderNumberForm::Bytes::Visible
        && !std::ranges::all_of(value, [](char c) {
               auto const byte = static_cast<unsigned char>(c);
               return byte == '\t' || (byte >= 0x20 && byte <= 0x7e);
           }))
        return std::unexpected(HeaderNumberFault::Unreadable);
    auto text = form.space == HeaderNumberForm::Space::Trimmed ? text::trim_ascii_space(value) : value;
    if (form.plus == HeaderNumberForm::Plus::Allowed && text.starts_with('+'))
        text.remove_prefix(1);
    // from_chars would read "1.5" as 1 and stop there, so the whole text must be digits first.
    // After this test, too many digits is the one way the conversion can fail.
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
        return std::unexpected(HeaderNumberFault::Unreadable);
    std::uint64_t number = 0;
    auto const [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (ec == std::errc::result_out_of_range)
        return std::unexpected(HeaderNumberFault::TooLarge);
    return number;
}

RetryAfterRules http_retry_after_rules(std::chrono::seconds cap)
{
    return RetryAfterRules { .cap = cap, .number = {}, .dates = RetryAfterRules::Dates::Read, .refuse_above = {} };
}

std::optional<std::chrono::seconds> read_retry_after(std::string_view value, rt::SystemTime now, RetryAfterRules const& rules)
{
    // A negative cap counts as 0. The cast to unsigned below relies on this, since a negative
    // count would turn into a huge limit.
    auto const cap = std::max(rules.cap, std::chrono::seconds(0));
    auto const number = read_header_number(value, rules.number);
    if (number) {
        if (rules.refuse_above && *number > *rules.refuse_above)
            return std::nullopt;
        // The smaller value is taken while both are unsigned, so a number too big for the seconds
        // type never reaches it: "120" under a cap of 60 gives 60.
        return std::chrono::seconds(std::min<std::uint64_t>(*number, static_cast<std::uint64_t>(cap.count())));
    }
    if (number.error() == HeaderNumberFault::TooLarge) {
        // Digits too many to count still mean "a long time", unless the
        // service refuses them.
        if (rules.refuse_above)
            return std::nullopt;
        return cap;
    }
    if (rules.dates == RetryAfterRules::Dates::Refused)
        return std::nullopt;
    auto const date = retry_http_date(
        rules.number.space == HeaderNumberForm::Space::Trimmed ? text::trim_ascii_space(value) : value);
    if (!date)
        return std::nullopt;
    // The wait rounded up: the date is a whole second, so that is the date
    // less the whole seconds of now.
    auto const whole_now = std::chrono::floor<std::chrono::seconds>(now);
    if (*date <= whole_now)
        return std::chrono::seconds(0);
    // With now at 10.4 s and the date at 12 s this gives 12 - 10 = 2 s, which covers the 1.6 s
    // really left.
    return std::min(*date - whole_now, cap);
}

std::optional<std::chrono::seconds> retry_after(HttpResponseHead const& head, rt::SystemTime now, RetryAfterRules const& rules)
{
    auto const value = head.header("Retry-After");
    if (!value)
        return std::nullopt;
    return read_retry_after(*value, now, rules);
}

std::optional<std::chrono::seconds> retry_after(HttpResponseHead const& head, rt::SystemTime now, std::chrono::seconds cap)
{
    return retry_after(head, now, http_retry_after_rules(cap));
}

RetriedResult send_with_retry(HttpClient const& client, std::function<HttpRequest(int attempt)> const& make_request,
    RetryPolicy const& policy, RetryWaiting const& waiting, std::optional<rt::CancellationToken> const& cancel,
    RetryObserver const& observe)
{
    auto const attempts = std::max(policy.attempts, 1);
    for (int attempt = 1;; ++attempt) {
        // The request is built before the cancel is looked at because the cancelled result carries
        // its URL. That attempt was not sent, so the count returned is one less.
        auto request = make_request(attempt);
        if (!request.cancel)
            request.cancel = cancel;
        if (cancel && cancel->is_cancelled())
            return { std::unexpected(retry_cancelled(request.url)), attempt - 1 };
        auto outcome = client.send(request);
        if (observe)
            observe(attempt, outcome);
        if (attempt >= attempts)
            return { std::move(outcome), attempt };
        std::chrono::milliseconds wait = retry_backoff(policy, attempt);
        if (outcome) {
            if (!policy.retry_status || !policy.retry_status(outcome->status))
                return { std::move(outcome), attempt };
            // A policy with its own reader never falls back to Retry-After: when the reader gives
            // nothing, the backoff stands. What it does give is not held at `max_retry_after`.
            if (policy.asked_wait) {
                if (auto const asked = policy.asked_wait(*outcome))
                    wait = *asked;
            } else if (policy.retry_after == RetryAfter::Honour) {
                auto const now = waiting.now ? waiting.now() : std::chrono::system_clock::now();
                if (auto const asked = retry_after(*outcome, now, policy.max_retry_after))
                    wait = *asked;
            }
        } else if (outcome.error().kind == HttpErrorKind::Cancelled || !policy.retry_error
            || !policy.retry_error(outcome.error())) {
            return { std::move(outcome), attempt };
        }
        // An asked wait of 0 leads straight to the next attempt, where the check before the send
        // still sees a cancel.
        if (wait.count() > 0) {
            bool const slept = wait_before_retry(waiting, wait, cancel);
            // The token is checked as well as the sleeper's answer, because a caller's sleeper may
            // report a full wait without watching this token.
            if (!slept || (cancel && cancel->is_cancelled()))
                return { std::unexpected(retry_cancelled(request.url)), attempt };
        }
    }
}

RetriedResult send_with_retry(HttpClient const& client, HttpRequest const& request, RetryPolicy const& policy,
    RetryWaiting const& waiting, std::optional<rt::CancellationToken> const& cancel)
{
    // Each attempt gets a fresh copy, so the token the loop fills in never ends up in the caller's
    // request.
    return send_with_retry(
        client, [&request](int) { return request; }, policy, waiting, cancel);
}

} // namespace quorval::net
