// The alphaXiv credential: its stored JSON form, the token endpoint's
// answers, the load on first use under the credential store's time limit,
// stores and forgets, and the refresh with its due test, its force rules,
// its serialisation and its guard against a store that came meanwhile.
#include "alphaxiv/credentials.h"

#include "mcp/alphaxiv_test_bed.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <thread>
#include <vector>

namespace quorval::alphaxiv {
namespace {

using testing::AlphaxivFake;

// Already in the form write_credentials gives, with the kind first, for tests that put an entry
// into the store directly.
constexpr char kAxApiKeyText[] = R"({"kind":"apiKey","key":"ak_1"})";

// The caller picks the expiry and the refresh token; the rest is fixed, so later checks can look
// for client-1, a0, r0 and Ada. A nullopt expiry gives a token that never falls due by itself, and
// a nullopt refresh token one that cannot be renewed even by force.
OauthCredentials ax_oauth(std::optional<std::int64_t> expires_at_ms, std::optional<std::string> refresh = "r0")
{
    return OauthCredentials { .client_id = "client-1", .access_token = "a0", .refresh_token = std::move(refresh),
        .expires_at_ms = expires_at_ms, .name = "Ada", .email = "ada@example.org" };
}

TEST(AlphaxivCredentialsJson, ReadsWhatTheTableAllowsAndWritesAllKeysInOrder)
{
    struct Case {
        char const* text;
        char const* written; // null: unreadable.
    };
    // Keys may come in any order and unknown ones are dropped, while the writer puts null for each
    // optional value that is missing. A negative expiry is kept, but 1.5 and the string "5" are
    // refused. A key given twice fails even with equal values, as does text after the object, and
    // the kind is matched by case, so apikey does not read.
    Case const cases[] = {
        { R"({"key":"k","kind":"apiKey","extra":[1]})", R"({"kind":"apiKey","key":"k"})" },
        { R"({"kind":"oauth","clientId":"c","accessToken":"a"})",
            R"({"kind":"oauth","clientId":"c","accessToken":"a","refreshToken":null,"expiresAtMs":null,"name":null,"email":null})" },
        { R"({"email":null,"kind":"oauth","expiresAtMs":-5,"accessToken":"a","clientId":"c","refreshToken":"r","name":"N"})",
            R"({"kind":"oauth","clientId":"c","accessToken":"a","refreshToken":"r","expiresAtMs":-5,"name":"N","email":null})" },
        { R"({"kind":"apikey","key":"k"})", nullptr },
        { R"({"key":"k"})", nullptr },
        { R"({"kind":"oauth","clientId":"c"})", nullptr },
        { R"({"kind":"apiKey","key":"k","key":"j"})", nullptr },
        { R"({"kind":"apiKey","kind":"apiKey","key":"k"})", nullptr },
        { R"({"kind":"oauth","clientId":"c","accessToken":"a","expiresAtMs":1.5})", nullptr },
        { R"({"kind":"oauth","clientId":"c","accessToken":"a","expiresAtMs":"5"})", nullptr },
        { R"({"kind":"apiKey","key":7})", nullptr },
        { R"({"kind":"apiKey","key":"k"} x)", nullptr },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto const read = read_credentials(c.text);
        // This has to be an ASSERT: if an unreadable text did read, c.written would be null, and
        // comparing a string with a null character pointer is undefined. The message prints
        // whichever side came out, the rewritten credential or the error.
        ASSERT_EQ(read.has_value(), c.written != nullptr) << (read ? write_credentials(*read) : read.error());
        if (read) {
            EXPECT_EQ(write_credentials(*read), c.written);
        }
    }
}

TEST(AlphaxivTokenAnswers, ReadTheTokenAndTheErrorForms)
{
    struct Case {
        char const* body;
        bool readable;
        std::optional<std::string> refresh;
        std::optional<std::int64_t> expires_in;
    };
    // For refresh_token and expires_in, a missing key and a null both read as nullopt. The
    // lifetime must be a JSON integer, so 3600.0 is refused although its value is whole. An
    // access_token that is missing, given twice or not a string makes the whole answer unreadable.
    Case const cases[] = {
        { R"({"access_token":"t","token_type":"Bearer","scope":"x"})", true, std::nullopt, std::nullopt },
        { R"({"access_token":"t","refresh_token":null,"expires_in":null})", true, std::nullopt, std::nullopt },
        { R"({"access_token":"t","refresh_token":"r","expires_in":3600})", true, "r", 3600 },
        { R"({"access_token":"t","expires_in":3600.0})", false, std::nullopt, std::nullopt },
        { R"({"refresh_token":"r"})", false, std::nullopt, std::nullopt },
        { R"({"access_token":"t","access_token":"u"})", false, std::nullopt, std::nullopt },
        { R"({"access_token":5})", false, std::nullopt, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body);
        auto const token = read_token_response(c.body);
        ASSERT_EQ(token.has_value(), c.readable);
        if (!token)
            continue;
        EXPECT_EQ(token->access_token, "t");
        EXPECT_EQ(token->refresh_token, c.refresh);
        EXPECT_EQ(token->expires_in, c.expires_in);
    }

    // An error answer may lack its code: {} still reads, with an empty string as the code, so a
    // caller cannot tell a missing code from an empty one. Only a wrong type, such as the number
    // 4, makes it unreadable.
    auto const bare = read_oauth_error("{}");
    ASSERT_TRUE(bare.has_value());
    EXPECT_EQ(bare->error, "");
    EXPECT_FALSE(bare->error_description.has_value());
    auto const full = read_oauth_error(R"({"error":"invalid_grant","error_description":"expired","x":1})");
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->error, "invalid_grant");
    EXPECT_EQ(full->error_description, "expired");
    EXPECT_FALSE(read_oauth_error(R"({"error":4})").has_value());
}

TEST(AlphaxivDueTest, RefreshesInsideTheMinuteBeforeExpiry)
{
    // The time is passed in rather than read from a clock, so the boundary can be met to the
    // millisecond.
    constexpr std::int64_t now = 1'704'067'200'000;
    struct Case {
        char const* what;
        Credentials credentials;
        bool due;
    };
    // The minute is inclusive: 60000 ms left is due, 60001 ms is not. A credential that cannot be
    // refreshed is never due, even when its expiry has come. The lowest 64-bit value checks the
    // arithmetic, since subtracting the present time from it would overflow a signed integer.
    Case const cases[] = {
        { "exactly 60000 ms ahead", ax_oauth(now + 60'000), true },
        { "60001 ms ahead", ax_oauth(now + 60'001), false },
        { "expired", ax_oauth(now - 1), true },
        { "no expiry", ax_oauth(std::nullopt), false },
        { "no refresh token", ax_oauth(now, std::nullopt), false },
        { "an API key", ApiKeyCredentials { "k" }, false },
        { "an expiry at the bottom of the range", ax_oauth(std::numeric_limits<std::int64_t>::min()), true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(access_token_due(c.credentials, now), c.due);
    }
}

// GoogleTest builds a new fixture for each test, so no store, clock or feed cache carries over
// between tests. The cases looped over inside one test do share a bed, which is why they clear the
// entry or count requests from a starting value.
class AlphaxivRecord : public ::testing::Test {
protected:
    AlphaxivTestBed bed;
};

TEST_F(AlphaxivRecord, TheFirstUseLoadsOnceAndAnUnreadableEntryStays)
{
    struct Case {
        std::optional<std::string> entry;
        bool connected;
    };
    // All four end as a loaded record; only the first holds a credential. An entry of unknown kind
    // or without its access token is treated like no entry, not as an error the caller would see.
    Case const cases[] = {
        { std::string(R"({"key":"ak_1","extra":true,"kind":"apiKey"})"), true },
        { std::string(R"({"kind":"bearer","key":"ak_1"})"), false },
        { std::string(R"({"kind":"oauth","clientId":"c"})"), false },
        { std::nullopt, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.entry.value_or("(no entry)"));
        (void)bed.store->remove(platform::kAppService, kCredentialsEntry);
        if (c.entry)
            bed.stored(*c.entry);
        // The load happens once per context, so a context kept from the previous case would never
        // see the entry just put in place.
        auto context = bed.fresh_context();
        {
            auto record = context->alphaxiv_credentials_cache();
            EXPECT_TRUE(record->loaded);
            EXPECT_EQ(record->credentials.has_value(), c.connected);
            EXPECT_EQ(record->remembered, c.connected);
        }
        // Loading must not tidy up: the store still holds the exact text, the unknown key of the
        // first case and the two unreadable entries included.
        EXPECT_EQ(bed.entry(), c.entry);
        // Read once per run: a second look does not reach the store.
        auto const calls = bed.store->call_count();
        (void)context->alphaxiv_credentials_cache();
        EXPECT_EQ(bed.store->call_count(), calls);
    }
}

TEST_F(AlphaxivRecord, AStoreThatDoesNotAnswerAtFirstUseLeavesTheRunNotConnected)
{
    bed.stored(kAxApiKeyText);
    // Store calls now take 30 s of the manual clock, longer than the load is ready to wait.
    bed.store->delay_calls(std::chrono::seconds(30), bed.clock);
    auto context = bed.fresh_context();
    // While unset, this optional differs from false, so the check after the join passes only if
    // the thread wrote its answer.
    std::optional<bool> connected;
    // The first look blocks until the load ends, so it runs on its own thread while this one moves
    // the clock.
    std::thread first_use([&] { connected = context->alphaxiv_credentials_cache()->credentials.has_value(); });
    // The store call sleeps on the clock, and the load waits on it: both armed.
    auto const armed_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Moving the clock too soon could hang the test: a wait armed after the advance would count
    // from the later time, and nothing would then move the clock far enough to end it. The loop
    // itself is bounded by 10 s of real time.
    while (bed.clock->pending_wakeups() < 2 && std::chrono::steady_clock::now() < armed_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Eight seconds are enough for the load to give up but not for the store's 30 s, so the join
    // returns with no credential found.
    bed.clock->advance(std::chrono::seconds(8));
    first_use.join();
    EXPECT_EQ(connected, false);

    // The store recovers: its late answer is dropped and it is not read again.
    bed.store->delay_calls({}, nullptr);
    // With the 8 s from before this makes 30 s, so the delayed call now finishes with the key
    // ak_1. The run stays not connected even so.
    bed.clock->advance(std::chrono::seconds(22));
    EXPECT_FALSE(context->alphaxiv_credentials_cache()->credentials.has_value());

    // A later store still writes, installs and remembers.
    context->store_alphaxiv_credentials(ApiKeyCredentials { "ak_2" });
    EXPECT_EQ(bed.entry(), R"({"kind":"apiKey","key":"ak_2"})");
    auto record = context->alphaxiv_credentials_cache();
    EXPECT_EQ(record->credentials, Credentials(ApiKeyCredentials { "ak_2" }));
    EXPECT_TRUE(record->remembered);
}

TEST_F(AlphaxivRecord, AStoreResetsWhatTheCallsKeptAndDropsOnlyTheAlphaxivFeeds)
{
    auto context = bed.fresh_context();
    // Two of the three keys begin with alphaxiv: and one does not, so a single entry has to be
    // left after the store.
    for (auto const* key : { "alphaxiv:hot:20", "alphaxiv:folder:f1", "hf:Week:2024-01-17:30" })
        bed.feeds->put(key, discovery::FeedResult {}, bed.clock->now());
    {
        auto record = context->alphaxiv_credentials_cache();
        // Set by hand what earlier calls could have left behind. Both belong to the old
        // credential: kept past the store, the refusal would be held against a credential that was
        // never tried.
        record->refused = true;
        record->tool_list = AlphaxivToolList { bed.clock->now(), {} };
    }
    // All four optional values are now empty, so the entry below shows that each is written as
    // null and none is left out.
    auto oauth = ax_oauth(std::nullopt, std::nullopt);
    oauth.name.reset();
    oauth.email.reset();
    context->store_alphaxiv_credentials(oauth);

    EXPECT_EQ(bed.entry(),
        R"({"kind":"oauth","clientId":"client-1","accessToken":"a0","refreshToken":null,"expiresAtMs":null,"name":null,"email":null})");
    {
        auto record = context->alphaxiv_credentials_cache();
        EXPECT_TRUE(record->remembered);
        EXPECT_FALSE(record->refused);
        EXPECT_FALSE(record->tool_list.has_value());
        EXPECT_FALSE(record->mcp_connection.has_value());
    }
    // The size alone would not tell which entry survived; the lookup after it does.
    EXPECT_EQ(bed.feeds->size(), 1u);
    EXPECT_TRUE(bed.feeds->get("hf:Week:2024-01-17:30", std::chrono::hours(1), bed.clock->now()).has_value());
}

TEST_F(AlphaxivRecord, AFailingStoreKeepsTheCredentialForTheRunAndAForgetForTheRunOnly)
{
    bed.stored(kAxApiKeyText);
    auto context = bed.fresh_context();
    // This look also forces the load while the store still answers, so the failure set next can
    // only touch the store and the forget.
    ASSERT_TRUE(context->alphaxiv_credentials_cache()->remembered);

    bed.store->fail_with(platform::StoreError { platform::StoreError::Kind::Unavailable, "locked" });
    context->store_alphaxiv_credentials(ApiKeyCredentials { "ak_new" });
    {
        auto record = context->alphaxiv_credentials_cache();
        EXPECT_EQ(record->credentials, Credentials(ApiKeyCredentials { "ak_new" }));
        EXPECT_FALSE(record->remembered);
    }
    // A nullopt is the forget. It empties the held record although the store cannot remove its
    // entry, so the account is gone for this run and the old entry stays behind.
    context->store_alphaxiv_credentials(std::nullopt);
    EXPECT_FALSE(context->alphaxiv_credentials_cache()->credentials.has_value());

    // The next run finds what the store kept all along.
    bed.store->fail_with(std::nullopt);
    auto const next_run = bed.fresh_context();
    // Finding ak_1 and not ak_new shows that the failed write left the old entry whole, and that
    // the forget did not reach it.
    EXPECT_EQ(next_run->alphaxiv_credentials_cache()->credentials, Credentials(ApiKeyCredentials { "ak_1" }));
}

TEST_F(AlphaxivRecord, TheRefreshFollowsTheDueAndForceRules)
{
    auto const now = bed.now_ms();
    // Here sends tells whether a token request goes out, and answers whether the call gives a
    // credential or an error. They differ where a credential that needs no refresh is handed back
    // as it is.
    struct Case {
        char const* what;
        Credentials held;
        bool force;
        bool sends;
        bool answers;
    };
    // Without force, a credential that is not due is a success with no request. Force skips the
    // due test but cannot make up a refresh token, so an API key that passes unforced in the first
    // case is an error in the second. With a refresh token, force sends even when no expiry is
    // known.
    Case const cases[] = {
        { "an API key", ApiKeyCredentials { "k" }, false, false, true },
        { "an API key, forced", ApiKeyCredentials { "k" }, true, false, false },
        { "no refresh token, forced", ax_oauth(now, std::nullopt), true, false, false },
        { "no expiry", ax_oauth(std::nullopt), false, false, true },
        { "no expiry, forced", ax_oauth(std::nullopt), true, true, true },
        { "60001 ms ahead", ax_oauth(now + 60'001), false, false, true },
        { "60000 ms ahead", ax_oauth(now + 60'000), false, true, true },
        { "60001 ms ahead, forced", ax_oauth(now + 60'001), true, true, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto context = bed.fresh_context();
        context->store_alphaxiv_credentials(c.held);
        // The fake counts requests over all the cases, so each one looks at the difference.
        auto const before = bed.fake.token_requests();
        // An answer is queued only where it will be used; one left over would be served to a later
        // case and hide its own.
        if (c.sends)
            bed.fake.queue_token_answer({ 200, R"({"access_token":"a1","expires_in":3600})" });

        auto const answer = context->refresh_alphaxiv_token(c.force);

        EXPECT_EQ(bed.fake.token_requests() - before, c.sends ? 1u : 0u);
        ASSERT_EQ(answer.has_value(), c.answers);
        if (c.sends) {
            EXPECT_EQ(credentials_bearer(*answer), "a1");
            // What the caller gets is what the record now holds, so the next call starts from a1
            // as well.
            EXPECT_EQ(context->alphaxiv_credentials_cache()->credentials, answer);
        } else if (answer) {
            EXPECT_EQ(*answer, c.held);
        }
    }
    // The form's fields in order, the MCP endpoint as the resource, and no
    // authorisation header.
    auto const forms = bed.fake.token_forms();
    // The first form comes from the forced case without expiry, the first in the table that sends.
    ASSERT_FALSE(forms.empty());
    std::vector<std::pair<std::string, std::string>> const expected = { { "grant_type", "refresh_token" },
        { "refresh_token", "r0" }, { "client_id", "client-1" }, { "resource", bed.fake.base_url() + "/mcp/v1" } };
    EXPECT_EQ(forms[0], expected);
    for (auto const& request : bed.fake.server().requests())
        EXPECT_EQ(request.header("Authorization"), "");
}

TEST_F(AlphaxivRecord, TheTokenAnswerDecidesWhatIsKept)
{
    auto const now = bed.now_ms();
    struct Case {
        char const* body;
        std::optional<std::string> refresh;
        std::optional<std::int64_t> expires_at;
        bool due_again;
    };
    // A missing refresh_token keeps the old r0, but a missing expires_in clears the old expiry
    // instead of keeping it. The lifetime is in seconds: 3600 gives now + 3600000 ms, while 30
    // gives now + 30000 ms, which lies inside the 60000 ms margin, so that token is due again at
    // once.
    Case const cases[] = {
        { R"({"access_token":"a1"})", "r0", std::nullopt, false },
        { R"({"access_token":"a1","refresh_token":"r1","expires_in":3600})", "r1", now + 3'600'000, false },
        { R"({"access_token":"a1","expires_in":30})", "r0", now + 30'000, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body);
        auto context = bed.fresh_context();
        // An expiry of exactly now is due, so the unforced call below does send.
        context->store_alphaxiv_credentials(ax_oauth(now));
        bed.fake.queue_token_answer({ 200, c.body });
        auto const answer = context->refresh_alphaxiv_token(false);
        ASSERT_TRUE(answer.has_value());
        auto const& oauth = std::get<OauthCredentials>(*answer);
        EXPECT_EQ(oauth.access_token, "a1");
        EXPECT_EQ(oauth.refresh_token, c.refresh);
        EXPECT_EQ(oauth.expires_at_ms, c.expires_at);
        EXPECT_EQ(oauth.client_id, "client-1");
        // The token answer says nothing about the account, so name and client id must be carried
        // over from the old credential.
        EXPECT_EQ(oauth.name, "Ada");
        EXPECT_EQ(access_token_due(*answer, now), c.due_again);
        // The refreshed credential has to reach the store too. Otherwise the next run would load
        // the old one, whose refresh token may have been replaced.
        EXPECT_EQ(bed.entry(), write_credentials(*answer));
    }
}

TEST_F(AlphaxivRecord, ARefusedOrUnreadableRefreshLeavesTheRecordAsItWas)
{
    auto const now = bed.now_ms();
    // A refusal with status 400 and a 200 without an access token must end alike: an error for the
    // caller and no change to the record.
    for (auto const& answer : { AlphaxivFake::TokenAnswer { 400, R"({"error":"invalid_grant"})" },
             AlphaxivFake::TokenAnswer { 200, R"({"token":"x"})" } }) {
        SCOPED_TRACE(answer.body);
        auto context = bed.fresh_context();
        context->store_alphaxiv_credentials(ax_oauth(now));
        bed.feeds->put("alphaxiv:hot:20", discovery::FeedResult {}, bed.clock->now());
        // The flag and the feed entry are set after the store, because a store clears both. Their
        // survival shows that a failed refresh does not go through the path that installs a
        // credential.
        context->alphaxiv_credentials_cache()->refused = true;
        bed.fake.queue_token_answer(answer);

        EXPECT_FALSE(context->refresh_alphaxiv_token(false).has_value());

        auto record = context->alphaxiv_credentials_cache();
        EXPECT_EQ(record->credentials, Credentials(ax_oauth(now)));
        EXPECT_TRUE(record->remembered);
        EXPECT_TRUE(record->refused);
        EXPECT_EQ(bed.feeds->size(), 1u);
    }
}

TEST_F(AlphaxivRecord, ATokenEndpointThatMayNotCarryASecretIsNeverAsked)
{
    // Plain HTTP to a host other than this machine would carry the refresh token unencrypted.
    bed.urls->set(net::Service::AlphaXiv, "http://example.org");
    auto context = bed.fresh_context();
    // The credential has a refresh token and the call is forced, so neither the due test nor a
    // missing token can explain the failure; the address is what is left.
    context->store_alphaxiv_credentials(ax_oauth(std::nullopt));
    EXPECT_FALSE(context->refresh_alphaxiv_token(true).has_value());
    EXPECT_EQ(bed.fake.token_requests(), 0u);
}

TEST_F(AlphaxivRecord, ConcurrentDueCallersShareOneRefresh)
{
    auto context = bed.fresh_context();
    context->store_alphaxiv_credentials(ax_oauth(bed.now_ms()));
    // A single answer is enough, because its 3600 s lifetime takes the new token out of the due
    // minute. The second caller tests again when its turn comes, finds nothing due and answers
    // with the a1 already held.
    bed.fake.queue_token_answer({ 200, R"({"access_token":"a1","expires_in":3600})" });
    bed.fake.hold_token_requests();
    std::optional<Credentials> answers[2];
    std::thread first([&] { answers[0] = context->refresh_alphaxiv_token(false); });
    auto const by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The second thread may start only once the first request has arrived, so that it meets a
    // refresh in flight. The limit of 10 s keeps a lost request from hanging the loop.
    while (bed.fake.token_requests() == 0 && std::chrono::steady_clock::now() < by)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::thread second([&] { answers[1] = context->refresh_alphaxiv_token(false); });
    // The second caller queues behind the refresh in flight.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    bed.fake.release_token_requests();
    first.join();
    second.join();

    EXPECT_EQ(bed.fake.token_requests(), 1u);
    for (auto const& answer : answers) {
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(credentials_bearer(*answer), "a1");
    }
}

TEST_F(AlphaxivRecord, TwoForcedRefreshesRunOneAfterTheOther)
{
    auto context = bed.fresh_context();
    context->store_alphaxiv_credentials(ax_oauth(std::nullopt));
    bed.fake.queue_token_answer({ 200, R"({"access_token":"a1","refresh_token":"r1"})" });
    bed.fake.queue_token_answer({ 200, R"({"access_token":"a2","refresh_token":"r2"})" });
    // Either thread may win, so the checks below look at the order of the forms at the fake and
    // not at which thread sent them. Unlike due callers, forced ones do not share a refresh: each
    // sends its own.
    std::thread first([&] { (void)context->refresh_alphaxiv_token(true); });
    std::thread second([&] { (void)context->refresh_alphaxiv_token(true); });
    first.join();
    second.join();

    auto const forms = bed.fake.token_forms();
    ASSERT_EQ(forms.size(), 2u);
    // Index 1 of a form is its refresh_token field. That the second form carries r1 shows that
    // this refresh read the record after the first had installed its answer; had the two
    // overlapped, both would have sent r0.
    EXPECT_EQ(forms[0][1].second, "r0");
    EXPECT_EQ(forms[1][1].second, "r1");
    auto const held = context->alphaxiv_credentials_cache()->credentials;
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(std::get<OauthCredentials>(*held).refresh_token, "r2");
}

// A refresh that began before a sign-out or a new sign-in answers what that
// store left, and writes nothing: a forgotten account never comes back.
TEST_F(AlphaxivRecord, ARefreshOvertakenByAStoreKeepsWhatTheStoreLeft)
{
    struct Case {
        char const* what;
        std::optional<Credentials> stored_meanwhile;
    };
    Case const cases[] = {
        { "sign-out", std::nullopt },
        { "another key", Credentials(ApiKeyCredentials { "ak_other" }) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto context = bed.fresh_context();
        context->store_alphaxiv_credentials(ax_oauth(std::nullopt));
        auto const before = bed.fake.token_requests();
        bed.fake.queue_token_answer({ 200, R"({"access_token":"a1","refresh_token":"r1"})" });
        bed.fake.hold_token_requests();
        // Starts as a value neither case expects, so an answer that was never assigned cannot pass
        // for the nullopt of the sign-out.
        std::optional<Credentials> answer = Credentials(ApiKeyCredentials { "unset" });
        std::thread refresh([&] { answer = context->refresh_alphaxiv_token(true); });
        auto const by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The store must come after the refresh has read the old credential and sent its form. The
        // count is compared with before, since the fake keeps counting over both cases.
        while (bed.fake.token_requests() == before && std::chrono::steady_clock::now() < by)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // This call has to return while the refresh still waits for its answer, so a refresh may
        // not shut out stores during the request. If it did, the release below would never be
        // reached.
        context->store_alphaxiv_credentials(c.stored_meanwhile);
        bed.fake.release_token_requests();
        refresh.join();

        // The token a1 did arrive, yet the caller gets what the store left: nothing after the
        // sign-out, or the other key. The record and the entry must agree with that.
        EXPECT_EQ(answer, c.stored_meanwhile);
        EXPECT_EQ(context->alphaxiv_credentials_cache()->credentials, c.stored_meanwhile);
        EXPECT_EQ(bed.entry(), c.stored_meanwhile ? std::optional(write_credentials(*c.stored_meanwhile)) : std::nullopt);
    }
}

TEST(AlphaxivServiceTable, TheSiteHasItsOwnAddress)
{
    net::ServiceUrls urls;
    EXPECT_EQ(urls.url(net::Service::AlphaXiv), "https://api.alphaxiv.org");
    // A path given as the second argument is appended to the service's address as it stands.
    EXPECT_EQ(urls.url(net::Service::AlphaXivSite, "/abs/2401.01234"), "https://www.alphaxiv.org/abs/2401.01234");
    EXPECT_EQ(net::service_from_name("alphaxiv_site"), net::Service::AlphaXivSite);
}

} // namespace
} // namespace quorval::alphaxiv
