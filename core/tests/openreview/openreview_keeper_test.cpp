/*
 * Runs the renewal and restoring of an OpenReview session against a fake server, a clock moved by
 * hand and a credential store in memory. A testbed ties these together: the context and the
 * account share one clock, and both API services lead to the same fake, whose recorded requests
 * show what was sent. Some tests call the renewal directly; others install a keeper in the context
 * first and then go through session_for_request, as a request would. Results are read back from
 * four places: the returned session, the store, the captured events and the captured log lines.
 */
#include "openreview/openreview_keeper.h"

#include "base/log_output.h"
#include "base/runtime.h"
#include "events/capturing_event_sink.h"
#include "openreview/fake_openreview.h"
#include "openreview/openreview_account.h"
#include "openreview/openreview_api.h"
#include "net/service_urls.h"
#include "platform/credential_store.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quorval::openreview {
namespace {

using namespace std::chrono_literals;
using quorval::testing::FakeOpenReview;

// The service name the entries are filed under. The tests read back through it what the save
// functions wrote, so it has to be the name those functions use.
constexpr std::string_view kKeeperApp = platform::kAppService;
constexpr std::int64_t kKeeperHourMs = 3'600'000;
constexpr std::int64_t kKeeperDayMs = 86'400'000;

// A store that counts its reads and takes a while over each, so concurrent
// callers overlap while the first one reads.
class SlowCountingStore final : public platform::CredentialStore {
public:
    platform::StoreResult<std::optional<std::string>> get(std::string_view service, std::string_view name) override
    {
        // Counted before the wait, and atomically, because callers on several threads may be in
        // here together. Writes and removals are passed on uncounted.
        ++reads;
        std::this_thread::sleep_for(50ms);
        return inner.get(service, name);
    }
    platform::StoreResult<void> set(std::string_view service, std::string_view name, std::string_view value) override
    {
        return inner.set(service, name, value);
    }
    platform::StoreResult<void> remove(std::string_view service, std::string_view name) override
    {
        return inner.remove(service, name);
    }

    // Public so that a test can seed an entry without going through the outer store.
    platform::MemoryCredentialStore inner;
    std::atomic<int> reads { 0 };
};

struct KeeperTestbed {
    FakeOpenReview v2 { FakeOpenReview::Version::V2 };
    net::ServiceUrls urls;
    // Shared by the context and the account, so one advance moves the time for both and they never
    // disagree on what has expired.
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    rt::Runtime runtime { rt::Runtime::Options { .workers = 2 } };
    std::shared_ptr<platform::CredentialStore> store;
    std::shared_ptr<OpenReviewContext> context;
    std::shared_ptr<OpenReviewAccountState> account;
    events::CapturingEventSink events;

    // Without `api` both services use the fake's address; a given address replaces it for both,
    // which lets a test point the context at a host that doesn't answer.
    explicit KeeperTestbed(std::shared_ptr<platform::CredentialStore> credentials
        = std::make_shared<platform::MemoryCredentialStore>(),
        std::optional<std::string> api = std::nullopt)
        : store(std::move(credentials))
    {
        urls.set(net::Service::OpenReviewApi2, api.value_or(v2.base_url()));
        urls.set(net::Service::OpenReviewApi, api.value_or(v2.base_url()));
        // A wait asked of the context returns at once: it moves the manual clock by the delay and
        // reports success, so no test spends real time on it.
        context = std::make_shared<OpenReviewContext>(urls,
            OpenReviewContextOptions { .clock = clock,
                .waiting = { .sleep = [this](std::chrono::milliseconds delay) { return clock->advance(delay), true; }, .now = {} },
                .http = {} });
        account = std::make_shared<OpenReviewAccountState>(runtime, store, clock, platform::AppDirs {});
    }

    // A session with a token the fake knows, running out `left_ms` from now
    // (rounded down to the second, as a JWT's "exp" is).
    OpenReviewSession session(std::int64_t left_ms)
    {
        // Whole seconds are used for the token and the session alike, so the two agree on the
        // expiry: a moment of 1,500,999 ms gives an "exp" of 1500 and an expires_at_ms of
        // 1,500,000.
        auto const exp = (context->now_ms() + left_ms) / 1000;
        return OpenReviewSession { .token = v2.issue_token(exp), .profile_id = "~Ada_Lovelace1",
            .usernames = { "~Ada_Lovelace1" }, .name = "Ada Lovelace", .email = "ada@example.org",
            .expires_at_ms = exp * 1000 };
    }

    std::size_t requests_to(std::string const& path) const
    {
        // The path is compared whole and without its query, which the fake records separately.
        std::size_t count = 0;
        for (auto const& request : v2.requests())
            count += request.path == path ? 1 : 0;
        return count;
    }

    std::shared_ptr<OpenReviewSessionKeeper> install()
    {
        auto keeper = std::make_shared<OpenReviewSessionKeeper>(account);
        // The sink is a member of the testbed, so the shared pointer gets a deleter that does
        // nothing. The testbed must therefore outlive any use of the keeper.
        keeper->set_events(std::shared_ptr<events::EventSink>(&events, [](events::EventSink*) { }));
        install_openreview_session_keeper(context, keeper);
        return keeper;
    }
};

// How a sign-in with the saved password ends. AsksForACode is set up on the fake's account,
// RefusesThePassword by saving a password that isn't the account's.
enum class KeeperLogin { Accepts, AsksForACode, RefusesThePassword };

// One run of the renewal: what is there beforehand, then what must come out. The table fills it by
// position, so a new field has to be added to each row at the same place. A negative time left
// means already expired.
struct KeeperCase {
    std::string_view name;
    // When this equals held_left_ms, the same session with the same token is both stored and held;
    // otherwise each gets a token of its own.
    std::optional<std::int64_t> stored_left_ms; // None: nothing stored.
    std::optional<std::int64_t> held_left_ms;   // None: nothing held.
    bool password_remembered;
    std::optional<FakeOpenReview::Reply> refresh; // Scripted; none: the fake refreshes.
    bool refresh_keeps_the_expiry;                // The refreshed token runs out when the stored one does.
    KeeperLogin login;
    // What the run must give.
    bool renewed;
    std::string_view event; // Empty: none.
    // Counts only where a password was remembered; without one the store must hold none whatever
    // this says.
    bool password_kept;
    std::vector<std::string> logs; // The keeper's debug and warning lines.
    bool refresh_sent;
};

FakeOpenReview::Reply keeper_reply(int status, std::string body)
{
    FakeOpenReview::Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

TEST(OpenReviewSessionKeeper, EachOutcomeOfARenewalRun)
{
    auto const refused = keeper_reply(401, R"({"name":"TokenExpiredError","message":"Token expired"})");
    // The stored session goes before the held one: with an hour left on the held session but the
    // stored one expired, no refresh is sent, even in a row that scripts an answer for it. A
    // failed run reports "expiring" while the session it tried still has time left, "expired" when
    // it has none, and "needs-code" when the sign-in wants a second step.
    KeeperCase const cases[] = {
        { "refresh gives a later token", kKeeperHourMs, kKeeperHourMs, true, std::nullopt, false, KeeperLogin::Accepts, true, "", true, {},
            true },
        { "refresh refused, password signs in", kKeeperHourMs, kKeeperHourMs, true, refused, false, KeeperLogin::Accepts, true, "", true,
            { "openreview: refresh refused" }, true },
        { "refresh without a token, password signs in", kKeeperHourMs, kKeeperHourMs, true, keeper_reply(200, "{}"), false,
            KeeperLogin::Accepts, true, "", true, {}, true },
        { "stored session already expired, password signs in", -kKeeperHourMs, -kKeeperHourMs, true, std::nullopt, false,
            KeeperLogin::Accepts, true, "", true, {}, false },
        { "password sign-in asks for a code", -kKeeperHourMs, kKeeperHourMs, true, std::nullopt, false, KeeperLogin::AsksForACode, false,
            "needs-code", true, {}, false },
        { "password refused", kKeeperHourMs, kKeeperHourMs, true, refused, false, KeeperLogin::RefusesThePassword, false, "expiring",
            false, { "openreview: refresh refused", "openreview: renewing with the saved password failed" }, true },
        { "no password, refresh with an empty token", kKeeperHourMs, kKeeperHourMs, false, keeper_reply(200, R"({"token":""})"),
            false, KeeperLogin::Accepts, false, "expiring", true, {}, true },
        { "no password, refresh keeps the expiry", kKeeperHourMs, kKeeperHourMs, false, std::nullopt, true, KeeperLogin::Accepts, false,
            "expiring", true, {}, true },
        { "no password, refresh refused, stored expired", -kKeeperHourMs, kKeeperHourMs, false, refused, false, KeeperLogin::Accepts,
            false, "expired", true, {}, false },
        { "no password, nothing stored, held session expired", std::nullopt, -kKeeperHourMs, false, refused, false,
            KeeperLogin::Accepts, false, "expired", true, {}, false },
    };
    // A fresh testbed for each row keeps scripted answers, stored entries and events from reaching
    // the next one.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        KeeperTestbed bed;
        log::ScopedCapture capture;
        std::optional<OpenReviewSession> stored;
        if (c.stored_left_ms) {
            stored = bed.session(*c.stored_left_ms);
            ASSERT_TRUE(save_openreview_session(*bed.account, *stored).has_value());
        }
        if (c.held_left_ms)
            bed.context->sessions().set(stored && c.stored_left_ms == c.held_left_ms ? *stored : bed.session(*c.held_left_ms));
        if (c.password_remembered) {
            // The address is saved with a leading space, and the rows that fall back to the
            // password must sign in all the same.
            ASSERT_TRUE(save_stored_openreview_password(*bed.account,
                { " ada@example.org", c.login == KeeperLogin::RefusesThePassword ? "stale" : "correct horse" })
                    .has_value());
        }
        FakeOpenReview::Account account;
        if (c.login == KeeperLogin::AsksForACode)
            account.mfa_code = "123456";
        bed.v2.set_account(account);
        if (c.refresh)
            bed.v2.script("/refreshToken", *c.refresh);
        // Set after the stored token was issued, so the refreshed one gets the same expiry. A
        // token that gains no time doesn't count as a renewal. The row must have a stored session,
        // since it is dereferenced here.
        if (c.refresh_keeps_the_expiry)
            bed.v2.set_token_expiry(stored->expires_at_ms / 1000);

        auto const renewed = renew_openreview_session(*bed.context, *bed.account, &bed.events);

        EXPECT_EQ(renewed.has_value(), c.renewed);
        if (renewed) {
            // More than a day must be left, or the keeper would want to renew again at the very
            // next request.
            EXPECT_GT(renewed->expires_at_ms, bed.context->now_ms() + kKeeperDayMs);
            EXPECT_EQ(renewed->email, "ada@example.org");
            // The store must hold exactly the session that was returned, or a restart would bring
            // back the replaced token.
            EXPECT_EQ(bed.store->get(kKeeperApp, "openreview-session").value(), openreview_session_json_text(*renewed));
        } else if (stored) {
            // A failed run leaves the stored session as it was, even an expired one.
            EXPECT_EQ(bed.store->get(kKeeperApp, "openreview-session").value(), openreview_session_json_text(*stored));
        }
        auto const states = bed.events.texts("openreview:session");
        if (c.event.empty())
            EXPECT_TRUE(states.empty());
        else
            EXPECT_EQ(states, std::vector<std::string> { R"({"state":")" + std::string(c.event) + R"("})" });
        // The outer value() unwraps the store's result; the inner optional tells whether there is
        // an entry. Only a password the server refused is dropped, not one that led to a request
        // for a code.
        EXPECT_EQ(bed.store->get(kKeeperApp, "openreview-password").value().has_value(),
            c.password_remembered && c.password_kept);
        EXPECT_EQ(bed.requests_to("/refreshToken") > 0, c.refresh_sent);

        // Neither password may show up in a line from any part of the program, so that check comes
        // before the filter. Only the keeper's own lines are then compared, in order.
        std::vector<std::string> lines;
        for (auto const& record : capture.sink().records()) {
            auto const line = log::format_line(record, log::Colour::Off);
            EXPECT_EQ(line.find("correct horse"), std::string::npos) << line;
            EXPECT_EQ(line.find("stale"), std::string::npos) << line;
            if (record.target.find("openreview_keeper") != std::string::npos)
                lines.push_back(record.message);
        }
        EXPECT_EQ(lines, c.logs);
    }
}

TEST(OpenReviewSessionKeeper, APasswordRefusedForLackOfAConnectionStays)
{
    // Nothing is expected to listen at this address, so the sign-in fails without the server
    // having judged the password. Such a failure must not delete it.
    KeeperTestbed bed(std::make_shared<platform::MemoryCredentialStore>(), "http://127.0.0.1:1");
    ASSERT_TRUE(save_stored_openreview_password(*bed.account, { "ada@example.org", "correct horse" }).has_value());
    EXPECT_FALSE(renew_openreview_session(*bed.context, *bed.account, &bed.events).has_value());
    EXPECT_TRUE(bed.store->get(kKeeperApp, "openreview-password").value().has_value());
    EXPECT_EQ(bed.events.texts("openreview:session"), std::vector<std::string> { R"({"state":"expired"})" });
}

TEST(OpenReviewSessionKeeper, WithoutACredentialStoreTheHeldSessionIsRefreshed)
{
    KeeperTestbed bed;
    auto const held = bed.session(kKeeperHourMs);
    bed.context->sessions().set(held);
    // The cast holds because the testbed was built with its default store. The failure is set only
    // now, so the renewal finds no stored session to read and has to start from the held one.
    std::static_pointer_cast<platform::MemoryCredentialStore>(bed.store)->fail_with(
        platform::StoreError { platform::StoreError::Kind::Unavailable, "no Secret Service" });

    auto const renewed = renew_openreview_session(*bed.context, *bed.account, &bed.events);
    ASSERT_TRUE(renewed.has_value());
    EXPECT_NE(renewed->token, held.token);
    EXPECT_GT(renewed->expires_at_ms, held.expires_at_ms);
    EXPECT_TRUE(bed.events.texts("openreview:session").empty());
}

TEST(OpenReviewSessionKeeper, ConcurrentFirstRequestsRestoreOnce)
{
    auto const store = std::make_shared<SlowCountingStore>();
    KeeperTestbed bed(store);
    // Thirty days left keeps the restored session clear of a renewal, which would change it and
    // could read the store again.
    auto const stored = bed.session(30 * kKeeperDayMs);
    ASSERT_TRUE(store->inner.set(kKeeperApp, "openreview-session", openreview_session_json_text(stored)).has_value());
    auto const keeper = bed.install();

    // Sized before the threads start: each writes only to its own slot and the vector never
    // reallocates, so no lock is needed. The slots are read after the joins.
    std::vector<std::optional<OpenReviewSession>> seen(4);
    std::vector<std::thread> callers;
    for (auto& slot : seen)
        callers.emplace_back([&bed, &slot] { slot = bed.context->session_for_request(); });
    for (auto& caller : callers)
        caller.join();
    for (auto const& session : seen)
        EXPECT_EQ(session, stored);
    // One read for four callers: the others wait for the first one's result instead of reading
    // themselves or going on without a session. The count covers every entry, so the password
    // wasn't looked up either.
    EXPECT_EQ(store->reads.load(), 1);
    EXPECT_TRUE(bed.account->session_remembered());
}

TEST(OpenReviewSessionKeeper, RenewsWithinADayOfExpiryAndTriesAtMostOnceInTenMinutes)
{
    KeeperTestbed bed;
    auto const keeper = bed.install();
    // The store has nothing: the held session is what the keeper renews.
    bed.context->sessions().set(bed.session(kKeeperDayMs + 1000));
    bed.clock->advance(1000ms); // Exactly a day left.
    (void)bed.context->session_for_request();
    EXPECT_EQ(bed.requests_to("/refreshToken"), 0u);

    // The limit is strict: with 86,400,000 ms left nothing is sent, with 86,399,999 the refresh
    // goes out.
    bed.clock->advance(1ms);
    auto const renewed = bed.context->session_for_request();
    EXPECT_EQ(bed.requests_to("/refreshToken"), 1u);
    ASSERT_TRUE(renewed.has_value());
    EXPECT_GT(renewed->expires_at_ms, bed.context->now_ms() + kKeeperDayMs);
    // The renewed session also replaces the one in the context, so later requests carry the new
    // token.
    EXPECT_EQ(bed.context->sessions().current(), renewed);

    // A session the server no longer refreshes, no password: one try, then
    // none for ten minutes, while the old session is still used.
    bed.context->sessions().set(bed.session(kKeeperHourMs));
    // Revoked after the new session's token was issued, so that this token is refused too.
    bed.v2.revoke_all_tokens();
    // Tried at once, although a renewal has only just run: one that succeeded doesn't hold back
    // the next.
    auto const first = bed.context->session_for_request();
    EXPECT_EQ(bed.requests_to("/refreshToken"), 2u);
    EXPECT_TRUE(first.has_value());
    EXPECT_EQ(bed.events.texts("openreview:session"), std::vector<std::string> { R"({"state":"expiring"})" });

    // Exactly the spacing after the failed try is still too early; one millisecond more allows the
    // next.
    bed.clock->advance(std::chrono::milliseconds(kOpenReviewRenewalSpacingMs));
    (void)bed.context->session_for_request();
    EXPECT_EQ(bed.requests_to("/refreshToken"), 2u);
    bed.clock->advance(1ms);
    (void)bed.context->session_for_request();
    EXPECT_EQ(bed.requests_to("/refreshToken"), 3u);
}

TEST(OpenReviewSessionKeeper, AnUnreadableStoredSessionRestoresNothingQuietly)
{
    KeeperTestbed bed;
    ASSERT_TRUE(bed.store->set(kKeeperApp, "openreview-session", "{not json").has_value());
    // Started after the entry is written, so the empty record list below speaks for the restore
    // alone. It covers every target, not just the keeper's.
    log::ScopedCapture capture;
    EXPECT_FALSE(restore_openreview_session(*bed.account).has_value());
    EXPECT_TRUE(capture.sink().records().empty());
}

} // namespace
} // namespace quorval::openreview
