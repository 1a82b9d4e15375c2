#include <gtest/gtest.h>

#include "base/clock.h"
#include "net/retry.h"
#include "support/fake_http_server.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace quorval::net;
using quorval::testing::FakeHttpServer;
using namespace std::chrono_literals;

namespace {

// An absent value leaves the header out altogether, while an empty string still sends one with
// nothing in it; the table covers both.
HttpResponseHead head_with_retry_after(std::optional<std::string> value)
{
    HttpResponseHead head;
    head.status = 503;
    if (value)
        head.headers.push_back({ "Retry-After", *value });
    return head;
}

// A want of nullopt means the header gives no wait at all, which differs from 0s, a valid request
// to retry at once.
struct RetryAfterCase {
    char const* value; // nullptr: no header.
    std::optional<std::chrono::seconds> want;
};

// The reference time is 2024-01-01 00:00:00 UTC, a Monday.
RetryAfterCase const kRetryAfterCases[] = {
    { "45", 45s },
    { " 7 ", 7s },
    { "0", 0s },
    { "7200", 60s },                          // Over the cap.
    { "999999999999999999999999999", 60s },   // Too many digits to count.
    { "Mon, 01 Jan 2024 00:00:30 GMT", 30s },
    { "Sun, 31 Dec 2023 23:00:00 GMT", 0s },  // Already past.
    { "Tue, 02 Jan 2024 00:00:00 GMT", 60s }, // A day away.
    { "Wed, 21 Oct 6015 07:28:00 GMT", 60s }, // Past what the clock's nanoseconds hold.
    { "Fri, 31 Dec 9999 23:59:59 GMT", 60s },
    { "-5", std::nullopt },
    { "1.5", std::nullopt },
    { "+3", std::nullopt },
    { "soon", std::nullopt },
    { "", std::nullopt },
    { "Mon, 01 Jan 2024 00:00:30 UTC", std::nullopt },
    { "Monday, 01-Jan-24 00:00:30 GMT", std::nullopt }, // Obsolete form.
    { "Mon, 32 Jan 2024 00:00:30 GMT", std::nullopt },
    { nullptr, std::nullopt },
};

} // namespace

TEST(RetryAfterHeader, ReadsSecondsAndDatesHeldAtTheCap)
{
    // 1704067200 is the table's reference time in Unix seconds, so the date 00:00:30 reads as 30
    // s.
    quorval::rt::SystemTime const now { std::chrono::seconds(1704067200) };
    for (auto const& c : kRetryAfterCases) {
        SCOPED_TRACE(c.value ? c.value : "(none)");
        auto const head = head_with_retry_after(c.value ? std::optional<std::string>(c.value) : std::nullopt);
        EXPECT_EQ(retry_after(head, now, 60s), c.want);
    }
    // A date 29.5 s away is waited for 30 s, never less than the server asked.
    auto const head = head_with_retry_after("Mon, 01 Jan 2024 00:00:30 GMT");
    EXPECT_EQ(retry_after(head, now + 500ms, 60s), std::optional(30s));
}

// Retries count from 1: 100, 300 and 900 ms, then 2700 ms is held at 1000. Retry 500 would need 3
// to the 499th power, far beyond a 64-bit count, and must still give the cap.
TEST(RetryBackoff, GrowsByTheMultiplierUpToTheCap)
{
    RetryPolicy policy;
    policy.base_backoff = 100ms;
    policy.multiplier = 3;
    policy.max_backoff = 1000ms;
    EXPECT_EQ(retry_backoff(policy, 1), 100ms);
    EXPECT_EQ(retry_backoff(policy, 2), 300ms);
    EXPECT_EQ(retry_backoff(policy, 3), 900ms);
    EXPECT_EQ(retry_backoff(policy, 4), 1000ms);
    EXPECT_EQ(retry_backoff(policy, 500), 1000ms);
}

namespace {

// Answers /busy with the given statuses in turn, the last one for ever after.
void serve_in_turn(FakeHttpServer& server, std::vector<int> statuses, std::string retry_after = {})
{
    // The route's handler outlives this call and may run on the server's own threads, so the
    // counter is shared by pointer and atomic.
    auto count = std::make_shared<std::atomic<std::size_t>>(0);
    server.route("GET", "/busy", [count, statuses, retry_after](auto const&, httplib::Response& response) {
        auto const n = count->fetch_add(1);
        // With { 503, 502 } requests 0, 1 and 2 get 503, 502 and 502. The list must hold at least
        // one status, since size() - 1 wraps around on an empty one.
        response.status = statuses[std::min(n, statuses.size() - 1)];
        if (!retry_after.empty() && response.status != 200)
            response.set_header("Retry-After", retry_after);
        response.set_content(response.status == 200 ? "done" : "busy", "text/plain");
    });
}

// The sleep callback holds a pointer to this object, so the object must stay in place for as long
// as the RetryWaiting is used.
struct RecordedWaits {
    std::vector<std::chrono::milliseconds> waits;
    RetryWaiting waiting()
    {
        RetryWaiting w;
        w.sleep = [this](std::chrono::milliseconds d) {
            waits.push_back(d);
            // True reports a wait that ran its full length, which lets the sender go on to its
            // next attempt.
            return true;
        };
        w.now = [] { return quorval::rt::SystemTime(std::chrono::seconds(1704067200)); };
        return w;
    }
};

RetryPolicy quick_policy(int attempts)
{
    RetryPolicy policy;
    policy.attempts = attempts;
    policy.base_backoff = 100ms;
    policy.multiplier = 2;
    return policy;
}

} // namespace

TEST(SendWithRetry, BusyAnswersAreSentAgainWithGrowingWaits)
{
    FakeHttpServer server;
    serve_in_turn(server, { 503, 503, 200 });
    RecordedWaits recorded;
    HttpRequest request;
    request.url = server.url("/busy");

    auto const sent = send_with_retry(HttpClient(), request, quick_policy(5), recorded.waiting(), std::nullopt);

    ASSERT_TRUE(sent.result.has_value()) << sent.result.error().message;
    EXPECT_EQ(sent.result->status, 200);
    EXPECT_EQ(sent.result->body, "done");
    EXPECT_EQ(sent.attempts, 3);
    // Three sends have two waits between them: 100 ms, then 100 times 2.
    EXPECT_EQ(recorded.waits, (std::vector<std::chrono::milliseconds> { 100ms, 200ms }));
    EXPECT_EQ(server.requests().size(), 3u);
}

TEST(SendWithRetry, TheAskedWaitReplacesTheBackoffAsThePolicyReadsIt)
{
    struct Case {
        RetryAfter forms;
        bool own_reader; // Reads only "+<digits>", as a service of its own rules might.
        char const* header;
        std::chrono::milliseconds want;
    };
    // The recorded clock stands at 2024-01-01 00:00:00 UTC.
    Case const cases[] = {
        { RetryAfter::Honour, false, "3", 3000ms },
        { RetryAfter::Honour, false, "Mon, 01 Jan 2024 00:00:04 GMT", 4000ms },
        { RetryAfter::Ignore, false, "3", 100ms },
        { RetryAfter::Honour, true, "+7", 7000ms },
        { RetryAfter::Honour, true, "3", 100ms },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.header);
        // Two cases share the header "3" under Honour, so adding 10 for the own reader tells them
        // apart in a failure message.
        SCOPED_TRACE(static_cast<int>(c.forms) + (c.own_reader ? 10 : 0));
        // A new server for each case starts the count again, so the first answer is 429 every
        // time.
        FakeHttpServer server;
        serve_in_turn(server, { 429, 200 }, c.header);
        RecordedWaits recorded;
        HttpRequest request;
        request.url = server.url("/busy");
        auto policy = quick_policy(3);
        policy.retry_after = c.forms;
        if (c.own_reader) {
            // A policy's own reader takes the place of the standard one. For "3" it returns
            // nullopt, and the wait falls back to the 100 ms backoff even though the standard
            // reading would give 3 s.
            policy.asked_wait = [](HttpResponseHead const& head) -> std::optional<std::chrono::milliseconds> {
                auto const value = head.header("Retry-After");
                if (value && *value == "+7")
                    return 7000ms;
                return std::nullopt;
            };
        }

        auto const sent = send_with_retry(HttpClient(), request, policy, recorded.waiting(), std::nullopt);

        ASSERT_TRUE(sent.result.has_value()) << sent.result.error().message;
        EXPECT_EQ(sent.result->status, 200);
        EXPECT_EQ(recorded.waits, (std::vector<std::chrono::milliseconds> { c.want }));
    }
}

TEST(SendWithRetry, ExhaustedAttemptsGiveTheLastAnswer)
{
    FakeHttpServer server;
    // Two different statuses show that the answer returned is the last one and not the first.
    serve_in_turn(server, { 503, 502 });
    RecordedWaits recorded;
    HttpRequest request;
    request.url = server.url("/busy");

    auto const sent = send_with_retry(HttpClient(), request, quick_policy(3), recorded.waiting(), std::nullopt);

    ASSERT_TRUE(sent.result.has_value());
    EXPECT_EQ(sent.result->status, 502);
    EXPECT_EQ(sent.attempts, 3);
    // No wait follows the final attempt, as nothing would be sent after it.
    EXPECT_EQ(recorded.waits.size(), 2u);
}

TEST(SendWithRetry, AnswersAndFailuresThePolicyDoesNotRetryComeBackAtOnce)
{
    FakeHttpServer server;
    serve_in_turn(server, { 501 });
    int port = 0;
    {
        // The inner scope ends this server before its port is used, so that a connection to it is
        // refused.
        FakeHttpServer closed;
        port = closed.port();
    }
    RecordedWaits recorded;
    HttpRequest answered;
    answered.url = server.url("/busy");
    auto const not_transient = send_with_retry(HttpClient(), answered, quick_policy(3), recorded.waiting(), std::nullopt);
    ASSERT_TRUE(not_transient.result.has_value());
    EXPECT_EQ(not_transient.result->status, 501);
    EXPECT_EQ(not_transient.attempts, 1);

    HttpRequest refused;
    refused.url = "http://127.0.0.1:" + std::to_string(port) + "/";
    auto const once = send_with_retry(HttpClient(), refused, quick_policy(3), recorded.waiting(), std::nullopt);
    EXPECT_FALSE(once.result.has_value());
    EXPECT_EQ(once.attempts, 1) << "transport failures are not retried without retry_error";

    auto policy = quick_policy(3);
    policy.retry_error = [](HttpError const& e) { return e.kind == HttpErrorKind::Connect; };
    auto const thrice = send_with_retry(HttpClient(), refused, policy, recorded.waiting(), std::nullopt);
    EXPECT_FALSE(thrice.result.has_value());
    EXPECT_EQ(thrice.attempts, 3);
    // The same recorder served all three sends, so a total of two waits also shows that the first
    // two sends never waited.
    EXPECT_EQ(recorded.waits.size(), 2u);
}

TEST(SendWithRetry, CancelDuringAWaitReturnsAtOnce)
{
    FakeHttpServer server;
    serve_in_turn(server, { 503 });
    auto const clock = std::make_shared<quorval::rt::ManualClock>();
    quorval::rt::CancellationToken token;
    HttpRequest request;
    request.url = server.url("/busy");
    auto policy = quick_policy(5);
    // Both values are raised because a backoff is held at max_backoff; raising the base alone
    // would not give an hour.
    policy.base_backoff = 1h;
    policy.max_backoff = 1h;

    // The thread cancels its own copy of the token, which reaches the sender's copy too. Polling
    // stops after about 5 s at most, so the cancel comes even if no wait ever starts.
    std::thread canceller([clock, token]() mutable {
        // The manual clock never moves: only the cancel can end the wait.
        for (int i = 0; i < 500 && clock->pending_wakeups() == 0; ++i)
            std::this_thread::sleep_for(10ms);
        token.cancel();
    });
    auto const sent = send_with_retry(HttpClient(), request, policy, waiting_on(clock, token), token);
    // Joining comes before the ASSERT, which returns early on failure; destroying a thread that is
    // still joinable would end the whole program.
    canceller.join();

    ASSERT_FALSE(sent.result.has_value());
    EXPECT_EQ(sent.result.error().kind, HttpErrorKind::Cancelled);
    EXPECT_EQ(sent.attempts, 1);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(SendWithRetry, AWaitOnTheClockEndsWhenTheClockReachesIt)
{
    auto const clock = std::make_shared<quorval::rt::ManualClock>();
    auto const waiting = waiting_on(clock, std::nullopt);
    // The clock may move only once the sleep is pending. Advanced earlier, it would already stand
    // at 5 s when the sleep began, and the sleep would then wait for 10 s, which never comes.
    std::thread mover([clock] {
        for (int i = 0; i < 500 && clock->pending_wakeups() == 0; ++i)
            std::this_thread::sleep_for(10ms);
        clock->advance(5s);
    });
    EXPECT_TRUE(waiting.sleep(5s));
    mover.join();
    EXPECT_EQ(waiting.now(), clock->system_now());
}
