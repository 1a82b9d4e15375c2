/*
 * Checks the OpenReview client from its pure helpers up to whole requests: response and token
 * parsing first, then the rate limiter, then GET and POST, then session renewal. The request tests
 * talk to fake servers through a context whose clock is driven by hand, so waits and expiry times
 * are exact numbers and no test sleeps for the real delay. A request passes the session lookup,
 * the limiter and the send, after which a 401 may bring one renewal and a 429 or gateway fault a
 * wait. Tests script replies on the fake beforehand and then compare the recorded requests, the
 * recorded waits and the held session.
 */
#include "openreview/openreview_api.h"

#include "openreview/fake_openreview.h"
#include "net/service_urls.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace quorval;
using namespace quorval::openreview;
using namespace std::chrono_literals;
using quorval::testing::FakeOpenReview;

namespace {

// These texts are compared in full, so they must match the client's wording character for
// character, the arrow included. This one is for a request that had no token to send, the next for
// a token that was sent and turned down.
constexpr std::string_view kNeedsSignIn = "OpenReview needs you to sign in. Sign in under Settings → OpenReview.";
constexpr std::string_view kSessionEnded = "Your OpenReview session ended. Sign in again under Settings → OpenReview.";
constexpr std::string_view kRateLimited = "OpenReview is limiting requests right now. Try again in a minute.";

// Json::parse throws on malformed text, so a typo in a test's literal fails that test with an
// exception instead of passing as input the reader refused.
Json openreview_api_test_json(std::string_view text)
{
    return Json::parse(text);
}

// A context over the two fakes on a manual clock whose sleeper records each
// wait and moves the clock by it.
struct OpenReviewApiTestbed {
    // Each fake has its own base URL and its own request log, so the log that grows shows which
    // API version a call was sent to.
    FakeOpenReview v2 { FakeOpenReview::Version::V2 };
    FakeOpenReview v1 { FakeOpenReview::Version::V1 };
    net::ServiceUrls urls;
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    // Requests may sleep on several threads at once, so the list of waits is written and read
    // under this lock.
    std::mutex waits_mutex;
    std::vector<std::chrono::steady_clock::duration> waits;
    // Declared last and therefore destroyed first, while the fakes, the clock and the list its
    // sleeper writes to still exist.
    std::unique_ptr<OpenReviewContext> context;

    // With advance_on_sleep false a wait is recorded but time stands still, which lets concurrent
    // requests all reserve against the same instant.
    explicit OpenReviewApiTestbed(bool advance_on_sleep = true)
    {
        urls.set(net::Service::OpenReviewApi2, v2.base_url());
        urls.set(net::Service::OpenReviewApi, v1.base_url());
        // The sleeper captures this, so a testbed must stay where it was built; the mutex member
        // already rules out copying and moving it. The URLs have to be set before this point
        // because the context is built from them.
        context = std::make_unique<OpenReviewContext>(urls,
            OpenReviewContextOptions { .clock = clock,
                .waiting = { .sleep =
                                 [this, advance_on_sleep](std::chrono::milliseconds delay) {
                                     {
                                         std::lock_guard lock(waits_mutex);
                                         waits.push_back(delay);
                                     }
                                     if (advance_on_sleep)
                                         clock->advance(delay);
                                     return true;
                                 },
                    .now = {} },
                .http = {} });
    }

    // Taken from the context so that expiry times built here are on the same scale as the ones it
    // compares them with.
    std::int64_t now_ms() const { return context->now_ms(); }

    // The expiry is relative to the clock's present reading: left_ms of 0 gives a session that
    // ends now, a negative value one that has already ended. The token is taken as given and need
    // not be one that a fake has issued.
    OpenReviewSession session(std::string token, std::int64_t left_ms) const
    {
        OpenReviewSession held;
        held.token = std::move(token);
        held.profile_id = "~Ada_Lovelace1";
        held.expires_at_ms = now_ms() + left_ms;
        return held;
    }

    // Returns a copy made under the lock, so the result can be compared while the sleeper is free
    // to go on writing.
    std::vector<std::chrono::steady_clock::duration> recorded_waits()
    {
        std::lock_guard lock(waits_mutex);
        return waits;
    }
};

} // namespace

// The error name in the body is looked at first and the status decides when no known name is
// there. A 401 that carries NotFoundError is therefore NotFound and does not ask for a sign-in,
// and a 500 that carries TooManyRequestsError is RateLimited.
TEST(OpenReviewErrorFromResponse, NameDecidesBeforeStatus)
{
    struct Case {
        std::string_view name;
        std::uint16_t status;
        std::string_view body;
        // Picks between the two sign-in texts. It also matters for refusals: ForbiddenError
        // without a token becomes SigninRequired, since signing in might help, while a 403 that
        // did carry a token stays Forbidden.
        bool token_sent;
        OpenReviewErrorCode code;
        std::string_view message;
    };
    // The server's own message is shown trimmed for kinds such as NotFound and Forbidden, so "
    // Gone " becomes "Gone". If it is blank, or the body is not a JSON object, the text falls back
    // to the bare HTTP status. Sign-in, rate-limit, human-check and 5xx errors use fixed texts,
    // whatever the server wrote.
    Case const cases[] = {
        { "401 with token", 401, "", true, OpenReviewErrorCode::SigninRequired, kSessionEnded },
        { "401 without token", 401, R"({"message":"x"})", false, OpenReviewErrorCode::SigninRequired, kNeedsSignIn },
        { "name says not found", 401, R"({"name":"NotFoundError","message":" Gone "})", true,
            OpenReviewErrorCode::NotFound, "Gone" },
        { "name says not found, no message", 401, R"({"name":"NotFoundError"})", true, OpenReviewErrorCode::NotFound,
            "OpenReview answered HTTP 401" },
        { "name says rate limit", 500, R"({"name":"TooManyRequestsError"})", true, OpenReviewErrorCode::RateLimited,
            kRateLimited },
        { "name says expired", 400, R"({"name":"TokenExpiredError"})", true, OpenReviewErrorCode::SigninRequired,
            kSessionEnded },
        { "server message not used for 5xx", 503, R"({"message":"down"})", true, OpenReviewErrorCode::Server,
            "OpenReview had a problem (HTTP 503). Try again later." },
        { "blank message", 418, R"({"message":"   "})", true, OpenReviewErrorCode::Invalid,
            "OpenReview answered HTTP 418" },
        { "not JSON", 404, "<html>", true, OpenReviewErrorCode::NotFound, "OpenReview answered HTTP 404" },
        { "array body", 403, R"([{"message":"x"}])", true, OpenReviewErrorCode::Forbidden,
            "OpenReview answered HTTP 403" },
        { "403 with token", 403, R"({"message":"Not yours"})", true, OpenReviewErrorCode::Forbidden, "Not yours" },
        { "name in other case", 404, R"({"name":"notfounderror"})", true, OpenReviewErrorCode::NotFound,
            "OpenReview answered HTTP 404" },
        { "forbidden name, no token", 400, R"({"name":"ForbiddenError"})", false,
            OpenReviewErrorCode::SigninRequired, kNeedsSignIn },
        { "human check", 403, R"({"name":"HumanVerificationRequiredError","message":"x"})", true,
            OpenReviewErrorCode::VerificationRequired,
            "OpenReview wants to check you're human. Do this once on openreview.net, then try again." },
        { "redirect", 302, "", true, OpenReviewErrorCode::Network, "OpenReview answered HTTP 302" },
        { "429", 429, "", false, OpenReviewErrorCode::RateLimited, kRateLimited },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The wait of 7 seconds must come through unchanged for each kind of error, not just for
        // rate limits.
        auto const error = openreview_error_from_response(c.status, c.body, c.token_sent, 7u);
        EXPECT_EQ(error.code, c.code);
        EXPECT_EQ(error.message, c.message);
        EXPECT_EQ(error.status, c.status);
        EXPECT_EQ(error.retry_after_secs, 7u);
    }
}

TEST(OpenReviewErrorJson, HasTheFourMembersInOrder)
{
    // Compared as text and not as parsed JSON, because parsing would hide the order of the
    // members. An error raised before anything was sent has status 0, and a missing wait is
    // written as null instead of being left out.
    EXPECT_EQ(openreview_error_json_text(openreview_signin_required()),
        R"({"code":"signin-required","message":"OpenReview needs you to sign in. Sign in under Settings → OpenReview.","status":0,"retryAfterSecs":null})");
    auto const limited = openreview_error_from_response(429, "", false, 30u);
    EXPECT_EQ(openreview_error_json_text(limited),
        R"({"code":"rate-limited","message":"OpenReview is limiting requests right now. Try again in a minute.","status":429,"retryAfterSecs":30})");
    for (auto const& [code, text] : { std::pair { OpenReviewErrorCode::NotFound, "not-found" },
             std::pair { OpenReviewErrorCode::VerificationRequired, "verification-required" },
             std::pair { OpenReviewErrorCode::Network, "network" } })
        EXPECT_EQ(openreview_error_code_text(code), text);
}

// The value must be a whole number of seconds that fits 32 unsigned bits, with blanks around it
// and a leading plus allowed. 4294967295 is the largest accepted; one more gives no value, not a
// wrapped 0. The HTTP date form of the header is treated as if no wait had been given.
TEST(OpenReviewRetryAfter, ReadsWholeSecondsOnly)
{
    struct Case {
        std::optional<std::string> value;
        std::optional<std::uint32_t> want;
    };
    Case const cases[] = {
        { "120", 120u },
        { " 7 ", 7u },
        { "\t7", 7u },
        { "+5", 5u },
        { "0", 0u },
        { "4294967295", 4294967295u },
        { "4294967296", std::nullopt },
        { "-1", std::nullopt },
        { "1.5", std::nullopt },
        { "", std::nullopt },
        { "+", std::nullopt },
        { "Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt },
        { "5\x7f", std::nullopt },
        { std::nullopt, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.value.value_or("<absent>"));
        // The unrelated header comes first, so the lookup has to search by name and cannot just
        // take the first entry.
        std::vector<net::HttpHeader> headers { { "Content-Type", "application/json" } };
        // An absent value means the header is not sent at all, a different case from the header
        // being there but empty.
        if (c.value)
            headers.push_back({ "Retry-After", *c.value });
        EXPECT_EQ(openreview_retry_after_secs(headers), c.want);
    }
    // The first of two headers counts.
    EXPECT_EQ(openreview_retry_after_secs({ { "retry-after", "3" }, { "Retry-After", "9" } }), 3u);
}

// An answer is read as a challenge or as a token, and mfaPending set to true decides for the
// challenge before the token is looked at. Anything that yields neither becomes a network error
// with a fixed text.
TEST(OpenReviewLoginResponse, ReadsChallengesTokensAndFailures)
{
    // The number 3 among the methods is dropped, and the strings around it keep their order.
    auto const challenge = parse_openreview_login_response(openreview_api_test_json(
        R"({"mfaPending":true,"mfaPendingToken":"p1","mfaMethods":["totp",3,"emailOtp"],"preferredMethod":"totp"})"));
    ASSERT_TRUE(challenge.has_value());
    // std::get throws if the other alternative is held, so this line checks the kind of outcome as
    // well as its contents.
    EXPECT_EQ(std::get<OpenReviewLoginChallenge>(*challenge),
        (OpenReviewLoginChallenge { "p1", { "totp", "emailOtp" }, "totp" }));

    // Methods given as a string instead of an array count as none. The challenge still stands,
    // because the pending token is the one part it cannot do without.
    auto const bare = parse_openreview_login_response(
        openreview_api_test_json(R"({"mfaPending":true,"mfaPendingToken":"p1","mfaMethods":"totp"})"));
    ASSERT_TRUE(bare.has_value());
    EXPECT_EQ(std::get<OpenReviewLoginChallenge>(*bare), (OpenReviewLoginChallenge { "p1", {}, std::nullopt }));

    auto const token = parse_openreview_login_response(
        openreview_api_test_json(R"({"token":"t","user":{"profile":{"id":"~Ada_Lovelace1"}}})"));
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(std::get<OpenReviewLoginToken>(*token), (OpenReviewLoginToken { "t", "~Ada_Lovelace1" }));

    // The profile id is a mere hint: with a user of the wrong type the token is still accepted and
    // the hint is left empty.
    auto const no_hint = parse_openreview_login_response(openreview_api_test_json(R"({"token":"t","user":[]})"));
    ASSERT_TRUE(no_hint.has_value());
    EXPECT_EQ(std::get<OpenReviewLoginToken>(*no_hint), (OpenReviewLoginToken { "t", "" }));

    struct Failure {
        std::string_view answer;
        std::string_view message;
    };
    constexpr std::string_view kNoChallenge = "OpenReview asked for 2FA but sent no challenge.";
    constexpr std::string_view kNoSession = "OpenReview signed you in but sent no session.";
    // The first row has a usable token and fails all the same, since a pending second factor
    // without its own token must not pass as a finished sign-in. In the fifth row mfaPending is
    // the string "true", which does not count as true, so that answer is judged by its empty
    // token.
    Failure const failures[] = {
        { R"({"mfaPending":true,"token":"t"})", kNoChallenge },
        { R"({"mfaPending":true,"mfaPendingToken":""})", kNoChallenge },
        { R"({"token":""})", kNoSession },
        { R"({"token":5})", kNoSession },
        { R"({"mfaPending":"true","token":""})", kNoSession },
        { R"(["token"])", kNoSession },
    };
    for (auto const& f : failures) {
        SCOPED_TRACE(f.answer);
        auto const result = parse_openreview_login_response(openreview_api_test_json(f.answer));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), openreview_network_error(std::string(f.message)));
    }
}

TEST(OpenReviewProfileReader, TakesThePreferredNameAndTheTildeUsernames)
{
    // The preferred entry supplies the name although another comes before it. Usernames keep their
    // order, the repeated ~Ada_Lovelace1 is listed once, and "plain" is left out because it lacks
    // the tilde.
    auto const profile = parse_openreview_profile(openreview_api_test_json(R"({"profiles":[{"id":"~Ada_Lovelace1",
        "content":{"preferredEmail":"ada@example.org","names":[
            {"fullname":"A. Lovelace","username":"~A_Lovelace1"},
            {"fullname":"Ada Lovelace","username":"~Ada_Lovelace1","preferred":true},
            {"fullname":"Ada Lovelace","username":"~Ada_Lovelace1"},
            {"username":"plain"}]}}]})"));
    ASSERT_TRUE(profile.has_value());
    EXPECT_EQ(*profile,
        (OpenReviewProfile { "~Ada_Lovelace1", "Ada Lovelace", { "~A_Lovelace1", "~Ada_Lovelace1" },
            "ada@example.org" }));

    // No names: the id stands for the name and the only username.
    auto const bare = parse_openreview_profile(openreview_api_test_json(R"({"profiles":[{"id":"~Bo_Li2"}]})"));
    ASSERT_TRUE(bare.has_value());
    EXPECT_EQ(*bare, (OpenReviewProfile { "~Bo_Li2", "Bo Li", { "~Bo_Li2" }, "" }));

    // Without a first profile that is an object with a string id there is no profile at all, and
    // the reader answers with nullopt instead of throwing, even when the whole answer is an array.
    for (auto const* answer : { R"({"profiles":[]})", R"({"profiles":[{"id":3}]})", R"({"profiles":["x"]})", R"([])" })
        EXPECT_EQ(parse_openreview_profile(openreview_api_test_json(answer)), std::nullopt) << answer;
}

// The tilde and the number at the end go, runs of underscores or whitespace shrink to one space,
// and the ends are trimmed: ~Jean-Luc__Picard12 gives "Jean-Luc Picard". The hyphen stays. An id
// made of nothing but separators and digits leaves an empty name, so callers cannot count on
// getting some text.
TEST(OpenReviewProfileDisplayName, TurnsAnIdIntoAName)
{
    std::pair<std::string_view, std::string_view> const cases[] = {
        { "~First_Last1", "First Last" },
        { "~Jean-Luc__Picard12", "Jean-Luc Picard" },
        { "Plain", "Plain" },
        { "~_1_", "" },
        { "~A  B\tC", "A B C" },
    };
    for (auto const& [id, want] : cases)
        EXPECT_EQ(openreview_profile_display_name(id), want) << id;
}

// The exp claim is in seconds and the result in milliseconds. It must be a non-negative JSON
// integer: 1.5e9 is refused for being a floating-point value though it is whole, and so is a
// number inside a string. An exp of 0 is a real expiry at time 0, distinct from having none.
TEST(OpenReviewJwtExpiry, ReadsExpAndRefusesWhatDoesNotFit)
{
    using quorval::testing::fake_openreview_jwt;
    struct Case {
        std::string token;
        std::optional<std::int64_t> want;
    };
    // At the upper edge, the 64-bit maximum divided by 1000 is 9223372036854775 seconds, and times
    // 1000 that gives 9223372036854775000, which still fits. One second more would be
    // 9223372036854776000, past the maximum of 9223372036854775807. A token without the dotted
    // parts or with an undecodable payload also gives no expiry and no exception.
    Case const cases[] = {
        { fake_openreview_jwt({ { "exp", 1700000000 } }), 1700000000000 },
        { fake_openreview_jwt({ { "exp", 0 } }), 0 },
        { fake_openreview_jwt({ { "exp", -1 } }), std::nullopt },
        { fake_openreview_jwt({ { "exp", 1.5e9 } }), std::nullopt },
        { fake_openreview_jwt({ { "exp", "1700000000" } }), std::nullopt },
        { fake_openreview_jwt({ { "exp", std::numeric_limits<std::int64_t>::max() / 1000 } }),
            std::numeric_limits<std::int64_t>::max() / 1000 * 1000 },
        // Seconds whose milliseconds overflow 64 bits: no expiry, not a wrapped one.
        { fake_openreview_jwt({ { "exp", std::numeric_limits<std::int64_t>::max() / 1000 + 1 } }), std::nullopt },
        { fake_openreview_jwt({ { "exp", std::numeric_limits<std::uint64_t>::max() } }), std::nullopt },
        { fake_openreview_jwt({ { "sub", "x" } }), std::nullopt },
        { "no-dots", std::nullopt },
        { "a.!!!.c", std::nullopt },
        { "a.e30.c", std::nullopt }, // "{}"
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.token);
        EXPECT_EQ(jwt_expiry_ms(c.token), c.want);
    }
}

TEST(OpenReviewContextBase, OnlyHttpsOrLoopbackHttpMayCarryAToken)
{
    std::pair<std::string_view, bool> const cases[] = {
        { "https://api2.openreview.net", true },
        { "http://127.0.0.1:8080", true },
        { "http://localhost", true },
        { "http://[::1]:9", true },
        { "http://api2.openreview.net", false },
        { "http://127.0.0.1.example.org", false },
        { "http://localhost.evil:80", false },
        { "ftp://127.0.0.1", false },
        { "https://", false },
        { "https:///api", false },
        { "http://127.0.0.2:8080", true },
        { "http://192.168.1.10", false },
    };
    for (auto const& [base, allowed] : cases)
        EXPECT_EQ(OpenReviewContext::base_allowed(base), allowed) << base;
}

// reserve returns the moment at which the caller may start and books that permit straight away.
// Calls beyond the fourth at the same instant are therefore queued one behind the other, at 500 ms
// and then 1000 ms, instead of all being told 500 ms.
TEST(OpenReviewRateLimiter, LetsFourGoAtOnceThenOneEveryHalfSecond)
{
    OpenReviewRateLimiter limiter;
    rt::SteadyTime const t0 {};
    std::vector<rt::SteadyTime> starts;
    for (int i = 0; i < 6; ++i)
        starts.push_back(limiter.reserve(t0));
    EXPECT_EQ(starts, (std::vector<rt::SteadyTime> { t0, t0, t0, t0, t0 + 500ms, t0 + 1000ms }));
    // Idle long enough, the bucket is full again, and no fuller than four.
    auto const later = t0 + 10s;
    // Ten seconds at one permit per half second would make twenty, yet after four the fifth has to
    // wait again, which shows the cap.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(limiter.reserve(later), later);
    EXPECT_EQ(limiter.reserve(later), later + 500ms);
}

// The session is checked before the limiter and the network, so a call that cannot succeed costs
// neither a permit nor a request.
TEST(OpenReviewGet, RequiredWithoutASessionSendsNothing)
{
    OpenReviewApiTestbed bed;
    auto const got = openreview_get(*bed.context, "/notes?id=x", OpenReviewApiVersion::V2, OpenReviewAuth::Required);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), openreview_signin_required());
    EXPECT_EQ(bed.v2.request_count(), 0u);
    // No permit was taken: four requests still go at once.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(bed.context->limiter().reserve(bed.clock->now()), bed.clock->now());
}

TEST(OpenReviewGet, AuthModesDecideTheAuthorizationHeader)
{
    OpenReviewApiTestbed bed;
    auto const token = bed.v2.issue_token();
    // Thirty days is well outside the one-day renewal window, so the session is used as it is. The
    // LL suffix is needed: 30 times 86,400,000 is 2,592,000,000, more than a 32-bit int can hold.
    bed.context->sessions().set(bed.session(token, 30LL * 86'400'000));
    std::pair<OpenReviewAuth, std::string> const cases[] = {
        { OpenReviewAuth::Required, "Bearer " + token },
        { OpenReviewAuth::Optional, "Bearer " + token },
        { OpenReviewAuth::Anonymous, "" },
    };
    // Anonymous must leave the token out even though a session is held, so the same session serves
    // all three rows. The log is cleared for each row so that entry 0 is that row's request.
    for (auto const& [auth, header] : cases) {
        bed.v2.clear_requests();
        auto const got = openreview_get(*bed.context, "/notes?id=x", OpenReviewApiVersion::V2, auth);
        ASSERT_TRUE(got.has_value()) << got.error().message;
        ASSERT_EQ(bed.v2.request_count(), 1u);
        EXPECT_EQ(bed.v2.requests()[0].header("Authorization"), header);
    }
    // Signed out, Optional goes without a token.
    bed.context->sessions().set(std::nullopt);
    bed.v1.clear_requests();
    ASSERT_TRUE(openreview_get(*bed.context, "/notes?id=x", OpenReviewApiVersion::V1, OpenReviewAuth::Optional));
    EXPECT_EQ(bed.v1.requests()[0].header("Authorization"), "");
}

// A request gets at most three attempts. The wait after the first is 2 s and after the second 4 s,
// and a Retry-After from the server replaces that figure, up to 30 s. Errors such as 500 and 404
// are returned at once, since they are not among the statuses that are tried again.
TEST(OpenReviewGet, WaitsAfterRateLimitsAndGatewayFaults)
{
    struct Case {
        std::string_view name;
        std::vector<FakeOpenReview::Reply> replies;
        std::vector<std::chrono::steady_clock::duration> waits;
        std::size_t requests;
        std::optional<OpenReviewErrorCode> code; // None: the last answer is the note list.
    };
    using Reply = FakeOpenReview::Reply;
    // In "Retry-After 3 then 504" the first wait is the server's 3 s and the second is 4 s, not 2
    // s: the default goes by the attempt number, not by how often it has been used. Retry-After 0
    // sends the next attempt at once, so no wait is recorded.
    Case const cases[] = {
        { "three 429", { Reply::status_only(429), Reply::status_only(429), Reply::status_only(429) }, { 2s, 4s }, 3,
            OpenReviewErrorCode::RateLimited },
        { "503 then success", { Reply::status_only(503) }, { 2s }, 2, std::nullopt },
        { "long Retry-After is capped", { Reply::status_only(503, "120") }, { 30s }, 2, std::nullopt },
        { "Retry-After 0", { Reply::status_only(502, "0") }, {}, 2, std::nullopt },
        { "Retry-After 3 then 504", { Reply::status_only(429, "3"), Reply::status_only(504) }, { 3s, 4s }, 3,
            std::nullopt },
        // The body breaks off, but the head already said how long to wait.
        { "cut-off 503 with Retry-After 5",
            { Reply { .status = 503, .headers = { { "Retry-After", "5" } }, .body = "{", .announced_length = 64 } },
            { 5s }, 2, std::nullopt },
        { "500", { Reply::status_only(500) }, {}, 1, OpenReviewErrorCode::Server },
        { "404", { Reply::status_only(404) }, {}, 1, OpenReviewErrorCode::NotFound },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh testbed for each row starts with a full limiter and an empty list of waits, so
        // no row can shift the numbers of the next.
        OpenReviewApiTestbed bed;
        // Scripted replies are used up in order, one per request. Once they run out the fake
        // answers normally, which is how a row with fewer than three replies ends in success.
        for (auto const& reply : c.replies)
            bed.v2.script("/notes", reply);
        auto const got = openreview_get(*bed.context, "/notes?id=x", OpenReviewApiVersion::V2, OpenReviewAuth::Anonymous);
        // Waits of the limiter are not among these: four permits cover three attempts.
        EXPECT_EQ(bed.recorded_waits(), c.waits);
        EXPECT_EQ(bed.v2.request_count(), c.requests);
        if (c.code) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().code, *c.code);
        } else {
            ASSERT_TRUE(got.has_value()) << got.error().message;
        }
    }
    // The error of the last answer carries its wait.
    OpenReviewApiTestbed bed;
    // All three attempts are used up here, and the Retry-After of the last reply is reported to
    // the caller instead of being waited out.
    for (int i = 0; i < 3; ++i)
        bed.v2.script("/notes", Reply::status_only(429, "1"));
    auto const limited = openreview_get(*bed.context, "/notes", OpenReviewApiVersion::V2, OpenReviewAuth::Anonymous);
    ASSERT_FALSE(limited.has_value());
    EXPECT_EQ(limited.error(), (OpenReviewError { OpenReviewErrorCode::RateLimited, std::string(kRateLimited), 429, 1u }));
}

TEST(OpenReviewGet, TriesOnceMoreWithARenewedToken)
{
    OpenReviewApiTestbed bed;
    auto const old_token = bed.v2.issue_token();
    // The session still has thirty days by its own expiry, so nothing is renewed beforehand. It is
    // the server's 401 that sets off the renewal.
    bed.v2.revoke_token(old_token);
    bed.context->sessions().set(bed.session(old_token, 30LL * 86'400'000));
    std::atomic<int> renewals = 0;
    bed.context->install_session_renewer([&]() -> std::optional<OpenReviewSession> {
        ++renewals;
        return bed.session(bed.v2.issue_token(), 30LL * 86'400'000);
    });

    auto const got = openreview_get(*bed.context, "/notes?id=x", OpenReviewApiVersion::V2, OpenReviewAuth::Required);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(renewals, 1);
    auto const requests = bed.v2.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + old_token);
    // The renewed session must also replace the held one. If it were used for the second attempt
    // alone, the next request would start with the rejected token again.
    auto const held = bed.context->sessions().current();
    ASSERT_TRUE(held.has_value());
    EXPECT_NE(held->token, old_token);
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer " + held->token);

    // The renewed token rejected too: its error, with no third attempt.
    OpenReviewApiTestbed twice;
    // Neither token was issued by the fake, so both draw a 401. Two requests in the log show that
    // one call renews at most once and cannot go round in a loop with a renewer that keeps handing
    // out bad tokens.
    twice.context->sessions().set(twice.session("bad-1", 30LL * 86'400'000));
    twice.context->install_session_renewer([&] { return std::optional(twice.session("bad-2", 30LL * 86'400'000)); });
    auto const again = openreview_get(*twice.context, "/notes?id=x", OpenReviewApiVersion::V2, OpenReviewAuth::Required);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().code, OpenReviewErrorCode::SigninRequired);
    EXPECT_EQ(again.error().message, kSessionEnded);
    EXPECT_EQ(again.error().status, 401);
    auto const sent = twice.v2.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].header("Authorization"), "Bearer bad-2");
    // The renewed token was rejected in turn, so it is held as expired too.
    EXPECT_EQ(twice.context->sessions().current()->expires_at_ms, 0);
}

// Sending the same token again would meet the same 401, so the renewed token is compared with the
// rejected one before another attempt is made. Optional does not fall back to a request without a
// token either: once a token was sent, its rejection is the result.
TEST(OpenReviewGet, WithoutADifferentTokenTheRejectionStands)
{
    OpenReviewApiTestbed bed;
    bed.context->sessions().set(bed.session("stale", 30LL * 86'400'000));
    // The renewer gives the same token back.
    bed.context->install_session_renewer([&] { return std::optional(bed.session("stale", 30LL * 86'400'000)); });
    auto const got = openreview_get(*bed.context, "/notes?id=x", OpenReviewApiVersion::V2, OpenReviewAuth::Optional);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, OpenReviewErrorCode::SigninRequired);
    EXPECT_EQ(bed.v2.request_count(), 1u);

    // A 401 to a request without a token leaves the held session alone.
    OpenReviewApiTestbed anonymous;
    anonymous.context->sessions().set(anonymous.session("kept", 30LL * 86'400'000));
    anonymous.v2.script("/notes", FakeOpenReview::Reply::status_only(401));
    auto const refused
        = openreview_get(*anonymous.context, "/notes", OpenReviewApiVersion::V2, OpenReviewAuth::Anonymous);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, kNeedsSignIn);
    // The clock has not moved since the session was set, so now plus thirty days is exactly the
    // original expiry. A value of 0 here would mean that the anonymous 401 had been blamed on the
    // held token.
    EXPECT_EQ(anonymous.context->sessions().current()->expires_at_ms, anonymous.now_ms() + 30LL * 86'400'000);
}

// The attempts run 401, renewal, 503, wait, 503, stop. Renewal itself adds no wait, and the 503
// falls on attempt two, so its wait is 4 s. If renewal did not count as an attempt there would be
// a fourth request.
TEST(OpenReviewGet, ARenewedAttemptCountsTowardsTheThree)
{
    OpenReviewApiTestbed bed;
    bed.context->sessions().set(bed.session("stale", 30LL * 86'400'000));
    bed.context->install_session_renewer([&] { return std::optional(bed.session(bed.v2.issue_token(), 30LL * 86'400'000)); });
    bed.v2.script("/notes", FakeOpenReview::Reply::status_only(401));
    bed.v2.script("/notes", FakeOpenReview::Reply::status_only(503));
    bed.v2.script("/notes", FakeOpenReview::Reply::status_only(503));
    auto const got = openreview_get(*bed.context, "/notes", OpenReviewApiVersion::V2, OpenReviewAuth::Required);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, OpenReviewErrorCode::Server);
    EXPECT_EQ(bed.v2.request_count(), 3u);
    // Only the wait after the second attempt.
    EXPECT_EQ(bed.recorded_waits(), (std::vector<std::chrono::steady_clock::duration> { 4s }));
}

TEST(OpenReviewGet, CutOffAndOversizedAnswersFailAsNetwork)
{
    OpenReviewApiTestbed bed;
    // The reply announces 5000 bytes and ends after a few. The partial body must not be handed out
    // as a whole PDF, and the error has status 0 although a response head had arrived.
    bed.v2.script("/pdf", FakeOpenReview::Reply::cut_short("%PDF-1.7 partial", 5000, "application/pdf"));
    auto const cut = openreview_get(*bed.context, "/pdf?id=x", OpenReviewApiVersion::V2, OpenReviewAuth::Anonymous);
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().code, OpenReviewErrorCode::Network);
    EXPECT_TRUE(cut.error().message.starts_with("OpenReview's answer was cut off: ")) << cut.error().message;
    EXPECT_EQ(cut.error().status, 0);

    // A body of 4096 bytes against a limit of 1024 fails like a broken transfer and is not
    // returned shortened. The same request with default options then succeeds, so the limit alone
    // is the cause.
    bed.v2.put_pdf("big", std::string(4096, 'x'));
    auto const big = openreview_get(*bed.context, "/pdf?id=big", OpenReviewApiVersion::V2, OpenReviewAuth::Anonymous,
        OpenReviewGetOptions { .timeout = std::nullopt, .max_body_bytes = 1024, .decoding = net::ContentDecoding::On });
    ASSERT_FALSE(big.has_value());
    EXPECT_TRUE(big.error().message.starts_with("OpenReview's answer was cut off: ")) << big.error().message;

    auto const whole = openreview_get(*bed.context, "/pdf?id=big", OpenReviewApiVersion::V2, OpenReviewAuth::Anonymous);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->body.size(), 4096u);
    EXPECT_EQ(whole->content_length, 4096u);
    EXPECT_EQ(whole->content_type, "application/pdf");
}

// The whole header value is put in lower case, parameters included, so callers can compare it
// without regard to case. A value with a byte outside ASCII becomes an empty type while the
// request itself still succeeds.
TEST(OpenReviewGet, ContentTypeIsLowerCasedOrEmpty)
{
    OpenReviewApiTestbed bed;
    FakeOpenReview::Reply mixed;
    mixed.content_type = "Application/JSON; Charset=UTF-8";
    mixed.body = "{}";
    bed.v2.script("/notes", mixed);
    FakeOpenReview::Reply odd = mixed;
    odd.content_type = "application/json\x80";
    bed.v2.script("/notes", odd);
    auto const first = openreview_get(*bed.context, "/notes", OpenReviewApiVersion::V2, OpenReviewAuth::Anonymous);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->content_type, "application/json; charset=utf-8");
    auto const second = openreview_get(*bed.context, "/notes", OpenReviewApiVersion::V2, OpenReviewAuth::Anonymous);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->content_type, "");
}

TEST(OpenReviewGet, TheTokenNeverFollowsARedirect)
{
    OpenReviewApiTestbed bed;
    // A second server with its own log: if a redirect were followed, the request would show up
    // here.
    FakeOpenReview elsewhere;
    bed.context->sessions().set(bed.session(bed.v2.issue_token(), 30LL * 86'400'000));
    FakeOpenReview::Reply moved = FakeOpenReview::Reply::status_only(302);
    moved.headers.emplace_back("Location", elsewhere.base_url() + "/notes?id=x");
    bed.v2.script("/notes", moved);
    auto const got = openreview_get(*bed.context, "/notes?id=x", OpenReviewApiVersion::V2, OpenReviewAuth::Required);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, OpenReviewErrorCode::Network);
    EXPECT_EQ(got.error().status, 302);
    EXPECT_EQ(elsewhere.request_count(), 0u);

    // Nor does a POST body, which may hold a password.
    FakeOpenReview::Reply kept = FakeOpenReview::Reply::status_only(307);
    kept.headers.emplace_back("Location", elsewhere.base_url() + "/login");
    bed.v2.script("/login", kept);
    auto const posted = openreview_post(*bed.context, "/login", Json { { "id", "a" }, { "password", "secret" } },
        OpenReviewAuth::Anonymous);
    ASSERT_FALSE(posted.has_value());
    EXPECT_EQ(elsewhere.request_count(), 0u);
}

// The address is checked for each request and not when the context is built: construction succeeds
// here and the call returns Invalid. It applies to anonymous requests as well, and status 0 shows
// that no answer was involved.
TEST(OpenReviewGet, APlainHttpAddressIsRefusedBeforeSending)
{
    net::ServiceUrls urls;
    urls.set(net::Service::OpenReviewApi2, "http://api2.openreview.example");
    OpenReviewContext context(urls, OpenReviewContextOptions { .clock = {}, .waiting = { .sleep = [](auto) { return true; }, .now = {} }, .http = {} });
    auto const got = openreview_get(context, "/notes", OpenReviewApiVersion::V2, OpenReviewAuth::Anonymous);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, OpenReviewErrorCode::Invalid);
    EXPECT_EQ(got.error().status, 0);
}

TEST(OpenReviewGet, FiveAtOnceGoFourNowAndTheFifthHalfASecondLater)
{
    // The manual clock stands still, so each request's wait is what the
    // limiter asked of it.
    OpenReviewApiTestbed bed(/*advance_on_sleep=*/false);
    // All five reserve at the same instant, so it does not matter which thread comes fifth:
    // exactly one is told to wait 500 ms. The four that may start at once do not call the sleeper,
    // so they add no zero entries to the list.
    std::vector<std::thread> threads;
    std::atomic<int> succeeded = 0;
    for (int i = 0; i < 5; ++i) {
        threads.emplace_back([&] {
            if (openreview_get(*bed.context, "/notes", OpenReviewApiVersion::V2, OpenReviewAuth::Anonymous))
                ++succeeded;
        });
    }
    // Joining first makes sure that each request has finished before the counts are read.
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(succeeded, 5);
    EXPECT_EQ(bed.recorded_waits(), (std::vector<std::chrono::steady_clock::duration> { 500ms }));
}

TEST(OpenReviewGetJson, ReadsTheBodyOrSaysItIsUnreadable)
{
    OpenReviewApiTestbed bed;
    // The title goes in as plain text and is read back under "value", the shape in which the V2
    // fake serves its content fields.
    bed.v2.put_note({ { "id", "n1" }, { "content", { { "title", "T" } } } });
    auto const notes = openreview_get_json(*bed.context, "/notes?id=n1", OpenReviewApiVersion::V2, OpenReviewAuth::Anonymous);
    ASSERT_TRUE(notes.has_value()) << notes.error().message;
    EXPECT_EQ((*notes)["notes"][0]["content"]["title"]["value"], "T");

    // The request itself succeeds here and it is the parsing that fails. That is reported as a
    // Network error with its own prefix, so it can be told from a cut-off answer.
    FakeOpenReview::Reply html;
    html.body = "<html>";
    bed.v2.script("/notes", html);
    auto const bad = openreview_get_json(*bed.context, "/notes", OpenReviewApiVersion::V2, OpenReviewAuth::Anonymous);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().code, OpenReviewErrorCode::Network);
    EXPECT_TRUE(bad.error().message.starts_with("OpenReview sent something unreadable: ")) << bad.error().message;
}

TEST(OpenReviewPost, ReadsAnswersAndMarksARejectedTokenExpired)
{
    OpenReviewApiTestbed bed;
    auto const signed_in = openreview_post(*bed.context, "/login",
        Json { { "id", "ada@example.org" }, { "password", "correct horse" } }, OpenReviewAuth::Anonymous);
    ASSERT_TRUE(signed_in.has_value()) << signed_in.error().message;
    auto const outcome = parse_openreview_login_response(*signed_in);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(std::get<OpenReviewLoginToken>(*outcome).profile_id_hint, "~Ada_Lovelace1");
    EXPECT_EQ(bed.v2.requests()[0].header("Content-Type"), "application/json");

    // These three replies are queued on one path and used in order, so the three posts below must
    // keep the same order: blank, then HTML, then cut off.
    FakeOpenReview::Reply blank;
    blank.body = " \r\n ";
    bed.v2.script("/notes/edits", blank);
    FakeOpenReview::Reply html;
    html.body = "<html>";
    bed.v2.script("/notes/edits", html);
    bed.v2.script("/notes/edits", FakeOpenReview::Reply::cut_short("{\"id\":", 100));
    bed.context->sessions().set(bed.session(bed.v2.issue_token(), 30LL * 86'400'000));
    // A blank body counts as success with a null value, so callers have to check for null before
    // they look for members.
    auto const empty = openreview_post(*bed.context, "/notes/edits", Json::object(), OpenReviewAuth::Required);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->is_null());
    auto const unreadable = openreview_post(*bed.context, "/notes/edits", Json::object(), OpenReviewAuth::Required);
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_TRUE(unreadable.error().message.starts_with("OpenReview sent something unreadable: "));
    // Unlike a GET, a POST whose answer breaks off succeeds with null. The server had already
    // taken the request and begun to answer, so reporting a failure could lead the caller to send
    // the same write twice.
    auto const cut = openreview_post(*bed.context, "/notes/edits", Json::object(), OpenReviewAuth::Required);
    ASSERT_TRUE(cut.has_value()) << cut.error().message;
    EXPECT_TRUE(cut->is_null());

    // No renewer is installed, so the 401 is final. The held session is kept but its expiry is set
    // to 0, and later requests will treat it as run out.
    bed.v2.revoke_all_tokens();
    auto const rejected = openreview_post(*bed.context, "/notes/edits", Json::object(), OpenReviewAuth::Required);
    ASSERT_FALSE(rejected.has_value());
    EXPECT_EQ(rejected.error().code, OpenReviewErrorCode::SigninRequired);
    EXPECT_EQ(bed.context->sessions().current()->expires_at_ms, 0);
}

TEST(OpenReviewSessionForRequest, RestoresOnceAndRenewsWithinTheWindow)
{
    OpenReviewApiTestbed bed;
    int restores = 0;
    // With 23 hours left the restored session is still valid but already inside the one-day
    // renewal window, so the first lookup goes through both the restorer and the renewer.
    bed.context->install_session_restorer([&] {
        ++restores;
        return std::optional(bed.session("restored", 23LL * 3'600'000));
    });
    int renewals = 0;
    // Empty at first, so the first renewal fails; it is filled later to let the second one
    // succeed.
    std::optional<OpenReviewSession> next_renewal;
    bed.context->install_session_renewer([&] {
        ++renewals;
        return next_renewal;
    });
    // A second install leaves the first in place.
    bed.context->install_session_renewer([] { return std::optional<OpenReviewSession>(); });

    // The restored session runs out within a day; the renewal gives nothing,
    // so the old one is used.
    auto const first = bed.context->session_for_request();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->token, "restored");
    EXPECT_EQ(restores, 1);
    EXPECT_EQ(renewals, 1);

    // Within ten minutes (600,000 ms exactly included) no second attempt.
    bed.clock->advance(600'000ms);
    EXPECT_EQ(bed.context->session_for_request()->token, "restored");
    EXPECT_EQ(renewals, 1);
    // Now 600,001 ms have passed since the failed renewal, just over the ten-minute pause, so the
    // next lookup may try again. The old session is still valid at this point, so it is the window
    // and not an expiry that brings the renewal.
    bed.clock->advance(1ms);
    next_renewal = bed.session("renewed", 30LL * 86'400'000);
    EXPECT_EQ(bed.context->session_for_request()->token, "renewed");
    EXPECT_EQ(renewals, 2);
    EXPECT_EQ(bed.context->sessions().current()->token, "renewed");

    // Signed out and in again: no second restore.
    bed.context->sessions().set(std::nullopt);
    EXPECT_EQ(bed.context->session_for_request(), std::nullopt);
    EXPECT_EQ(restores, 1);
}

// Two limits are checked to the millisecond. Renewal is tried when less than 86,400,000 ms are
// left, so exactly a day does not count. A session is usable while more than 0 ms are left, so one
// that expires now is already gone.
TEST(OpenReviewSessionForRequest, WindowEdges)
{
    struct Case {
        std::string_view name;
        std::int64_t left_ms;
        bool renews;
        bool used; // Without a renewal that gives a session.
    };
    Case const cases[] = {
        { "a day left", 86'400'000, false, true },
        { "a millisecond short of a day", 86'399'999, true, true },
        { "expired a minute ago", -60'000, true, false },
        { "expires now", 0, true, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        OpenReviewApiTestbed bed;
        int renewals = 0;
        // The renewer gives nothing, so whatever the lookup returns is the old session, and the
        // two columns can be checked apart from each other.
        bed.context->install_session_renewer([&] {
            ++renewals;
            return std::optional<OpenReviewSession>();
        });
        bed.context->sessions().set(bed.session("t", c.left_ms));
        auto const got = bed.context->session_for_request();
        EXPECT_EQ(renewals, c.renews ? 1 : 0);
        EXPECT_EQ(got.has_value(), c.used);
    }
    // No renewer: used until its expiry, then none.
    OpenReviewApiTestbed bed;
    // One second left is deep inside the renewal window, but without a renewer the session is
    // still handed out. After 1000 ms nothing is left and the lookup gives none.
    bed.context->sessions().set(bed.session("t", 1000));
    EXPECT_TRUE(bed.context->session_for_request().has_value());
    bed.clock->advance(1000ms);
    EXPECT_FALSE(bed.context->session_for_request().has_value());
}

TEST(OpenReviewSessionForRequest, ManyRequestsRenewOnce)
{
    OpenReviewApiTestbed bed;
    bed.context->sessions().set(bed.session("old", 1000));
    std::atomic<int> renewals = 0;
    bed.context->install_session_renewer([&] {
        ++renewals;
        // A real sleep, not one on the manual clock. It holds the renewal open long enough for the
        // other threads to arrive while it is running.
        std::this_thread::sleep_for(20ms);
        return std::optional(bed.session("new", 30LL * 86'400'000));
    });
    std::vector<std::thread> threads;
    std::mutex tokens_mutex;
    std::vector<std::string> tokens;
    for (int i = 0; i < 8; ++i) {
        // The lock is taken after the lookup; holding it earlier would line the threads up and
        // hide a double renewal. A missing session is stored as an empty string, so it shows up as
        // a mismatch below.
        threads.emplace_back([&] {
            auto const session = bed.context->session_for_request();
            std::lock_guard lock(tokens_mutex);
            tokens.push_back(session ? session->token : "");
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(renewals, 1);
    // The old session has a second left and the clock stands still, so it would have been usable.
    // All eight must still get "new": those that arrive during the renewal wait for its result,
    // and later ones find a session with thirty days left.
    EXPECT_EQ(tokens, std::vector<std::string>(8, "new"));
}
