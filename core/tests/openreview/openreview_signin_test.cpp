/*
 * Runs OpenReview sign-in from password to held session against a loopback fake host. A sign-in
 * ends signed in, failed, passkey-only or waiting for a second factor; when it waits,
 * PendingMfaSignIns holds the email and perhaps the password under the server's pending token
 * until openreview_mfa_verify takes them or ten minutes pass. SignInTestbed gives one manual clock
 * to the context, the account state and the pending sign-ins, so advancing it moves them together.
 * The tests then compare the result's JSON, the requests the fake saw, the session held in memory
 * and the records in the credential store.
 */
#include "openreview/openreview_signin.h"

#include "base/log_output.h"
#include "base/runtime.h"
#include "openreview/fake_openreview.h"
#include "net/service_urls.h"
#include "platform/credential_store.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quorval::openreview {
namespace {

using namespace std::chrono_literals;
using quorval::testing::FakeOpenReview;

// The service name under which the tests look up records. It has to be the one the account code
// writes under, or peek would find nothing.
constexpr std::string_view kSignInApp = platform::kAppService;

// The sign-in over a loopback API host, a manual clock and an in-memory store.
struct SignInTestbed {
    // The one fake host serves both API addresses, so its request count covers calls meant for
    // either version.
    FakeOpenReview v2 { FakeOpenReview::Version::V2 };
    net::ServiceUrls urls;
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    rt::Runtime runtime { rt::Runtime::Options { .workers = 1 } };
    // Shared with the account state, so a test can read records directly, plant one beforehand or
    // make the store fail.
    std::shared_ptr<platform::MemoryCredentialStore> store = std::make_shared<platform::MemoryCredentialStore>();
    // Held by pointer because the context is built in the constructor body, after the fake's
    // address has been entered in urls.
    std::unique_ptr<OpenReviewContext> context;
    std::unique_ptr<OpenReviewAccountState> account;
    // Must stay declared after clock: members are initialised in order of declaration, and this
    // one reads clock.
    PendingMfaSignIns pending { clock };

    SignInTestbed()
    {
        urls.set(net::Service::OpenReviewApi2, v2.base_url());
        urls.set(net::Service::OpenReviewApi, v2.base_url());
        // A wait advances the manual clock and returns at once, so waiting takes no real time but
        // does age the pending sign-ins. The lambda keeps this, so a testbed must not be moved
        // once it is built.
        context = std::make_unique<OpenReviewContext>(urls,
            OpenReviewContextOptions { .clock = clock,
                .waiting = { .sleep = [this](std::chrono::milliseconds delay) { return clock->advance(delay), true; }, .now = {} },
                .http = {} });
        account = std::make_unique<OpenReviewAccountState>(runtime, store, clock, platform::AppDirs {});
    }

    // Works on the testbed's own objects, so what a sign-in changes can be seen in context,
    // account and pending afterwards.
    OpenReviewSignIn parts() { return { *context, *account, pending }; }

    // Keeps the order of the fake's request list; the test of a wrong and then a right code relies
    // on it when it takes the last match.
    std::vector<FakeOpenReview::Request> requests_to(std::string const& path) const
    {
        std::vector<FakeOpenReview::Request> found;
        for (auto const& request : v2.requests())
            if (request.path == path)
                found.push_back(request);
        return found;
    }

    // An account whose login answers with a challenge in place of a token. Both default methods
    // are ones the client can use; tests pass others to change that.
    FakeOpenReview::Account mfa_account(std::vector<std::string> methods = { "totp", "emailOtp" })
    {
        FakeOpenReview::Account account;
        account.mfa_code = "123456";
        account.mfa_methods = std::move(methods);
        return account;
    }
};

// Comparing the JSON pins the kind, the fields and their order in one go, and the same text
// explains a failed assertion.
std::string signin_result_text(OpenReviewSignInResult const& result)
{
    return openreview_sign_in_result_json(result).dump();
}

// No record, field included, may carry the password or a token.
void signin_expect_no_secret_logged(log::ScopedCapture& capture, std::vector<std::string> const& secrets)
{
    for (auto const& record : capture.sink().records()) {
        auto const line = log::format_line(record, log::Colour::Off);
        // A secret passed in must not be empty, because find reports an empty string as present in
        // every line.
        for (auto const& secret : secrets)
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
}

TEST(PendingMfaSignIns, AnEntryLastsJustUnderTenMinutesAndIsGoneOnceTaken)
{
    auto const clock = std::make_shared<rt::ManualClock>();
    PendingMfaSignIns pending(clock);
    pending.put("a", { "ada@example.org", "pw", clock->now() });
    // 599.999 s, the last millisecond at which the entry is still handed over.
    clock->advance(600s - 1ms);
    auto const taken = pending.take("a");
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->password, "pw");
    // Taking removes the entry, so one pending token can't hand out the password twice.
    EXPECT_FALSE(pending.take("a").has_value());

    // At exactly 600 s the entry is too old: taken out and not handed over.
    pending.put("b", { "ada@example.org", "pw", clock->now() });
    // The limit itself is already too old, and size() below shows that the failed take left
    // nothing behind.
    clock->advance(600s);
    EXPECT_FALSE(pending.take("b").has_value());
    EXPECT_EQ(pending.size(), 0u);

    // An aged entry leaves memory at its deadline, with the password it holds,
    // though nobody puts or takes anything.
    pending.put("c", { "ada@example.org", "pw", clock->now() });
    clock->advance(600s - 1ms);
    EXPECT_EQ(pending.size(), 1u);
    clock->advance(1ms);
    EXPECT_EQ(pending.size(), 0u);

    // One put back with the time of its challenge ages out from then.
    auto const challenged = clock->now();
    clock->advance(300s);
    // The entry is already 300 s old when it goes in. After 300 s more it has reached 600 s and is
    // gone, though it was held for half that time. Counting from the put instead would let
    // repeated wrong codes extend the life of a password. The password may also be absent.
    pending.put("d", { "ada@example.org", std::nullopt, challenged });
    clock->advance(300s);
    EXPECT_FALSE(pending.take("d").has_value());
}

struct MfaResultCase {
    std::vector<std::string> methods;
    // The method the server prefers, which can be one this client does not support.
    std::optional<std::string> preferred;
    std::string_view want;
};

TEST(OpenReviewMfaResult, KeepsTheUsableMethodsInOrderOrFallsBackToPasskeyOnly)
{
    // In the first row webauthn is dropped, and as it was also the preferred method, that becomes
    // null. The order and even a repeated emailOtp are kept as sent. Names are matched with their
    // case, so TOTP is not totp. With no usable method left, or none offered, the answer is
    // passkeyOnly and carries no pending token.
    MfaResultCase const cases[] = {
        { { "totp", "webauthn", "emailOtp" }, "webauthn",
            R"({"kind":"mfaRequired","pendingToken":"p","methods":["totp","emailOtp"],"preferred":null})" },
        { { "emailOtp", "totp", "emailOtp" }, "totp",
            R"({"kind":"mfaRequired","pendingToken":"p","methods":["emailOtp","totp","emailOtp"],"preferred":"totp"})" },
        { { "TOTP", "EmailOtp" }, std::nullopt, R"({"kind":"passkeyOnly"})" },
        { { "webauthn" }, "webauthn", R"({"kind":"passkeyOnly"})" },
        { {}, std::nullopt, R"({"kind":"passkeyOnly"})" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(signin_result_text(openreview_mfa_result({ "p", c.methods, c.preferred })), c.want);
    }
}

TEST(OpenReviewSignIn, AnEmptyEmailOrPasswordSendsNothing)
{
    SignInTestbed bed;
    // The first email is two spaces and U+3000, the ideographic space, so trimming has to know
    // more than ASCII blanks. The second row has a good email and an empty password.
    for (auto const& [email, password] : { std::pair { "  \u3000", "pw" }, std::pair { "ada@example.org", "" } }) {
        SCOPED_TRACE(email);
        // Status 0 goes with an error made locally, where no server answered.
        EXPECT_EQ(signin_result_text(openreview_sign_in(bed.parts(), email, password, RememberPassword::No)),
            R"({"kind":"failed","error":{"code":"invalid","message":"Enter your OpenReview email and password.",)"
            R"("status":0,"retryAfterSecs":null}})");
    }
    EXPECT_EQ(bed.v2.request_count(), 0u);
}

TEST(OpenReviewSignIn, ASignInStoresAndHoldsTheSessionAndRemembersThePasswordAsEntered)
{
    SignInTestbed bed;
    log::ScopedCapture capture;
    // The spaces around the email are there to show where it is trimmed: in the login request and
    // in the account, but not in the remembered password record.
    auto const result = openreview_sign_in(bed.parts(), "  ada@example.org ", "correct horse", RememberPassword::Yes);
    auto const text = signin_result_text(result);
    ASSERT_TRUE(std::holds_alternative<OpenReviewSignedIn>(result)) << text;
    EXPECT_EQ(text,
        R"({"kind":"signedIn","account":{"profileId":"~Ada_Lovelace1","name":"Ada Lovelace","email":"ada@example.org",)"
        R"("usernames":["~Ada_Lovelace1"],"expiresAtMs":4102444800000,"expired":false,"remembered":true,)"
        R"("passwordRemembered":true}})");

    auto const login = bed.requests_to("/login");
    ASSERT_EQ(login.size(), 1u);
    // expiresIn is in seconds: 7 * 24 * 3600 = 604800, a week.
    EXPECT_EQ(nlohmann::json::parse(login[0].body),
        nlohmann::json::parse(R"({"id":"ada@example.org","password":"correct horse","expiresIn":604800})"));
    EXPECT_TRUE(login[0].header("Authorization").empty());
    auto const profiles = bed.requests_to("/profiles");
    // Asserted before the profile request's header is read, since indexing an empty list would be
    // undefined.
    ASSERT_EQ(profiles.size(), 1u);

    auto const held = bed.context->sessions().current();
    ASSERT_TRUE(held.has_value());
    // The profile request already carries the token that the login just returned.
    EXPECT_EQ(profiles[0].header("Authorization"), "Bearer " + held->token);
    // The stored record, the context and the account state must agree on one session; otherwise a
    // restart could bring back a different one from that in use.
    EXPECT_EQ(bed.store->peek(kSignInApp, "openreview-session"), openreview_session_json_text(*held));
    EXPECT_EQ(bed.account->sessions().current(), held);
    // The password record keeps the email exactly as it was typed.
    EXPECT_EQ(bed.store->peek(kSignInApp, "openreview-password"),
        openreview_stored_password_json_text({ "  ada@example.org ", "correct horse" }));
    // The result is passed on as JSON, so the token must not be part of it.
    EXPECT_EQ(text.find(held->token), std::string::npos);
    signin_expect_no_secret_logged(capture, { "correct horse", held->token });

    // Signing in again without remembering forgets the password kept before.
    auto const again = openreview_sign_in(bed.parts(), "ada@example.org", "correct horse", RememberPassword::No);
    ASSERT_TRUE(std::holds_alternative<OpenReviewSignedIn>(again)) << signin_result_text(again);
    EXPECT_FALSE(std::get<OpenReviewSignedIn>(again).account.password_remembered);
    // The record has to be deleted and not just left unwritten, because the first sign-in above
    // stored one.
    EXPECT_FALSE(bed.store->peek(kSignInApp, "openreview-password").has_value());
}

TEST(OpenReviewSignIn, AWrongPasswordFailsAndLeavesTheHeldSession)
{
    SignInTestbed bed;
    OpenReviewSession const before { .token = "old", .profile_id = "~Old1", .expires_at_ms = 1 };
    // The earlier session goes into the context alone and not into the store. An entry count of 0
    // at the end therefore shows that the failed attempt wrote neither a session nor a password,
    // although remembering was asked for.
    bed.context->sessions().set(before);
    auto const result = openreview_sign_in(bed.parts(), "ada@example.org", "wrong", RememberPassword::Yes);
    ASSERT_TRUE(std::holds_alternative<OpenReviewSignInFailed>(result));
    EXPECT_EQ(std::get<OpenReviewSignInFailed>(result).error.code, OpenReviewErrorCode::Invalid);
    EXPECT_EQ(std::get<OpenReviewSignInFailed>(result).error.status, 400);
    EXPECT_EQ(bed.context->sessions().current(), before);
    EXPECT_EQ(bed.store->entry_count(), 0u);
}

TEST(OpenReviewSignIn, AProfileErrorFallsBackToTheLoginsProfileIdAndATokenWithoutExpiryLastsAWeek)
{
    SignInTestbed bed;
    log::ScopedCapture capture;
    FakeOpenReview::Reply login;
    // This token carries no readable expiry, and the login names a profile id. Both are needed for
    // the fallbacks checked below.
    login.body = R"({"token":"opaque-token","user":{"profile":{"id":"~Grace_B_Hopper7"}}})";
    bed.v2.script("/login", login);
    bed.v2.script("/profiles", FakeOpenReview::Reply::status_only(500));
    auto const result = openreview_sign_in(bed.parts(), " ada@example.org", "correct horse", RememberPassword::No);
    ASSERT_TRUE(std::holds_alternative<OpenReviewSignedIn>(result)) << signin_result_text(result);
    auto const held = bed.context->sessions().current();
    ASSERT_TRUE(held.has_value());
    // With no profile to read, the name is made from the id: ~Grace_B_Hopper7 gives "Grace B
    // Hopper". The expiry is now plus 604'740'000 ms, a week of 604'800'000 less one minute, so
    // the session counts as ended shortly before the week is over.
    EXPECT_EQ(*held,
        (OpenReviewSession { .token = "opaque-token", .profile_id = "~Grace_B_Hopper7", .usernames = { "~Grace_B_Hopper7" },
            .name = "Grace B Hopper", .email = "ada@example.org", .expires_at_ms = bed.context->now_ms() + 604'740'000 }));
    auto const warnings = capture.sink().find("openreview: profile fetch failed after sign-in");
    // The failed profile fetch costs a warning and not the sign-in.
    ASSERT_EQ(warnings.size(), 1u);
    ASSERT_NE(warnings[0].field("status"), nullptr);
    EXPECT_EQ(*warnings[0].field("status"), "500");
    signin_expect_no_secret_logged(capture, { "opaque-token", "correct horse" });

    // Neither the profile nor the login names a profile: nothing is signed in.
    login.body = R"({"token":"opaque-token"})";
    // Scripted again because the replies set up earlier were used by the first sign-in.
    bed.v2.script("/login", login);
    bed.v2.script("/profiles", FakeOpenReview::Reply::status_only(500));
    auto const nameless = openreview_sign_in(bed.parts(), "ada@example.org", "correct horse", RememberPassword::No);
    ASSERT_TRUE(std::holds_alternative<OpenReviewSignInFailed>(nameless));
    EXPECT_EQ(std::get<OpenReviewSignInFailed>(nameless).error.message, "OpenReview signed you in but sent no profile.");
    // The new token is dropped and the session from the first half stays in place, so a failed
    // attempt does not sign anybody out.
    EXPECT_EQ(bed.context->sessions().current(), held);
}

TEST(OpenReviewSignIn, AStoreThatRefusesTheSessionStillSignsIn)
{
    SignInTestbed bed;
    // Makes the credential store report an error, as on a system without a secret service.
    bed.store->fail_with(platform::StoreError { platform::StoreError::Kind::Unavailable, "no Secret Service" });
    auto const result = openreview_sign_in(bed.parts(), "ada@example.org", "correct horse", RememberPassword::Yes);
    ASSERT_TRUE(std::holds_alternative<OpenReviewSignedIn>(result)) << signin_result_text(result);
    auto const& account = std::get<OpenReviewSignedIn>(result).account;
    // Both flags must tell the truth about the store: the session works from memory, but neither
    // it nor the password was saved, although remembering was requested.
    EXPECT_FALSE(account.remembered);
    EXPECT_FALSE(account.password_remembered);
    EXPECT_TRUE(bed.context->sessions().current().has_value());
}

TEST(OpenReviewMfa, AWrongCodeKeepsTheSignInWaitingAndTheRightOneFinishesIt)
{
    SignInTestbed bed;
    bed.v2.set_account(bed.mfa_account());
    log::ScopedCapture capture;
    auto const challenge = openreview_sign_in(bed.parts(), " ada@example.org ", "correct horse", RememberPassword::Yes);
    ASSERT_TRUE(std::holds_alternative<OpenReviewMfaRequired>(challenge)) << signin_result_text(challenge);
    // Comes from the fake server and changes per challenge, so the expected texts below are put
    // together around it.
    auto const pending = std::get<OpenReviewMfaRequired>(challenge).pending_token;
    EXPECT_EQ(signin_result_text(challenge),
        R"({"kind":"mfaRequired","pendingToken":")" + pending + R"(","methods":["totp","emailOtp"],"preferred":"totp"})");
    // The password alone must not leave a session behind while the second factor is still open.
    EXPECT_FALSE(bed.context->sessions().current().has_value());

    // No method is passed in, yet the request names emailOtp: it is the method for which a code
    // has to be sent.
    ASSERT_TRUE(openreview_mfa_send_code(*bed.context, pending).has_value());
    auto const sent = bed.requests_to("/mfa/challenge");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(sent[0].body),
        nlohmann::json::parse(R"({"mfaPendingToken":")" + pending + R"(","method":"emailOtp"})"));

    // One second before the entry would age out, so both attempts below still find the password.
    bed.clock->advance(599s);
    auto const wrong = openreview_mfa_verify(bed.parts(), pending, "totp", "000000");
    ASSERT_TRUE(std::holds_alternative<OpenReviewSignInFailed>(wrong)) << signin_result_text(wrong);
    EXPECT_EQ(std::get<OpenReviewSignInFailed>(wrong).error.code, OpenReviewErrorCode::Invalid);
    // Verifying takes the entry out, so a refused code has to put it back. Otherwise the right
    // code would sign in but have no password left to remember.
    EXPECT_EQ(bed.pending.size(), 1u);

    // Pasted codes often bring blanks along; the request checked below holds just 123456.
    auto const right = openreview_mfa_verify(bed.parts(), pending, "totp", " 123456\n");
    ASSERT_TRUE(std::holds_alternative<OpenReviewSignedIn>(right)) << signin_result_text(right);
    EXPECT_TRUE(std::get<OpenReviewSignedIn>(right).account.password_remembered);
    // Two verify requests were sent, and the last one is that of the accepted code.
    EXPECT_EQ(nlohmann::json::parse(bed.requests_to("/mfa/verify").back().body)["code"], "123456");
    // After a second factor the remembered email is the trimmed one.
    EXPECT_EQ(bed.store->peek(kSignInApp, "openreview-password"),
        openreview_stored_password_json_text({ "ada@example.org", "correct horse" }));
    EXPECT_EQ(bed.pending.size(), 0u);
    signin_expect_no_secret_logged(capture, { "correct horse", bed.context->sessions().current()->token });
}

TEST(OpenReviewMfa, ACodeAfterTenMinutesStillSignsInButRemembersNothing)
{
    SignInTestbed bed;
    bed.v2.set_account(bed.mfa_account());
    // A password from an earlier sign-in, planted to see what becomes of it when the new one can't
    // be remembered.
    ASSERT_TRUE(bed.store->set(kSignInApp, "openreview-password", R"({"email":"old@example.org","password":"old"})").has_value());
    auto const challenge = openreview_sign_in(bed.parts(), "ada@example.org", "correct horse", RememberPassword::Yes);
    ASSERT_TRUE(std::holds_alternative<OpenReviewMfaRequired>(challenge));
    // At 600 s the local entry is gone, while the fake server still accepts its pending token. The
    // sign-in can finish, but the password to remember no longer exists.
    bed.clock->advance(600s);
    auto const late = openreview_mfa_verify(bed.parts(), std::get<OpenReviewMfaRequired>(challenge).pending_token,
        "totp", "123456");
    ASSERT_TRUE(std::holds_alternative<OpenReviewSignedIn>(late)) << signin_result_text(late);
    EXPECT_FALSE(std::get<OpenReviewSignedIn>(late).account.password_remembered);
    // The planted record is deleted too, so the store does not keep the password of another
    // account beside the new session.
    EXPECT_FALSE(bed.store->peek(kSignInApp, "openreview-password").has_value());
    EXPECT_EQ(bed.pending.size(), 0u);
}

TEST(OpenReviewMfa, AnotherChallengeMovesTheWaitingSignInToItsNewToken)
{
    SignInTestbed bed;
    auto account = bed.mfa_account();
    // The first correct code is answered with one more challenge under a new token; the second
    // attempt then succeeds.
    account.rechallenges = 1;
    bed.v2.set_account(account);
    auto const first = openreview_sign_in(bed.parts(), "ada@example.org", "correct horse", RememberPassword::Yes);
    ASSERT_TRUE(std::holds_alternative<OpenReviewMfaRequired>(first));
    auto const old_token = std::get<OpenReviewMfaRequired>(first).pending_token;

    auto const second = openreview_mfa_verify(bed.parts(), old_token, "totp", "123456");
    ASSERT_TRUE(std::holds_alternative<OpenReviewMfaRequired>(second)) << signin_result_text(second);
    auto const new_token = std::get<OpenReviewMfaRequired>(second).pending_token;
    EXPECT_NE(new_token, old_token);
    // Asks for the old token alone: take removes what it finds, so trying the new one here would
    // lose the password that the last check needs.
    EXPECT_FALSE(bed.pending.take(old_token).has_value());

    auto const done = openreview_mfa_verify(bed.parts(), new_token, "emailOtp", "123456");
    ASSERT_TRUE(std::holds_alternative<OpenReviewSignedIn>(done)) << signin_result_text(done);
    // The password was given once, at the first step, so this holds only if the entry moved along
    // to the new token.
    EXPECT_TRUE(std::get<OpenReviewSignedIn>(done).account.password_remembered);
}

TEST(OpenReviewMfa, OnlyPasskeysOfferedAnswersPasskeyOnly)
{
    SignInTestbed bed;
    bed.v2.set_account(bed.mfa_account({ "webauthn" }));
    auto const result = openreview_sign_in(bed.parts(), "ada@example.org", "correct horse", RememberPassword::No);
    // The answer has no pending token, so the caller can't continue this sign-in, and the entry
    // counted below has nobody to take it.
    EXPECT_EQ(signin_result_text(result), R"({"kind":"passkeyOnly"})");
    EXPECT_EQ(bed.pending.size(), 1u); // Left to age out.
}

TEST(OpenReviewMfa, SendingACodeCountsOnlyTheStatus)
{
    SignInTestbed bed;
    // A successful reply whose body is plain text. Parsing it as JSON would turn a code that was
    // sent into an error.
    FakeOpenReview::Reply odd;
    odd.body = "code sent";
    odd.content_type = "text/plain";
    bed.v2.script("/mfa/challenge", odd);
    EXPECT_TRUE(openreview_mfa_send_code(*bed.context, "p").has_value());

    // The fake knows no such pending sign-in.
    auto const refused = openreview_mfa_send_code(*bed.context, "unknown");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, OpenReviewErrorCode::Invalid);
    EXPECT_EQ(refused.error().status, 400);
}

TEST(OpenReviewMfa, ARefusedCodeRequestKeepsTheServersWait)
{
    using Reply = FakeOpenReview::Reply;
    // Announces more body than it sends, so reading the body fails although the status and headers
    // have arrived. The error must be built from those and not turn into a network failure.
    auto cut_off = Reply::cut_short(R"({"name":"TooManyRequestsError"})", 4096);
    cut_off.status = 429;
    cut_off.headers.emplace_back("Retry-After", "30");
    struct Case {
        char const* name;
        Reply reply;
        OpenReviewErrorCode code;
        std::uint16_t status;
        std::optional<std::uint32_t> wait;
    };
    // A wait is read as whole seconds after trimming, so " 7 " gives 7. HTTP also allows a date in
    // Retry-After; that form gives no wait and leaves the rest of the error as it is. The 503 row
    // shows that the wait is not tied to rate limiting.
    Case const cases[] = {
        { "429 with a wait", Reply::status_only(429, "30"), OpenReviewErrorCode::RateLimited, 429, 30u },
        { "503 with a padded wait", Reply::status_only(503, " 7 "), OpenReviewErrorCode::Server, 503, 7u },
        { "429 with a date", Reply::status_only(429, "Wed, 21 Oct 2026 07:28:00 GMT"), OpenReviewErrorCode::RateLimited,
            429, std::nullopt },
        { "429 without a wait", Reply::status_only(429), OpenReviewErrorCode::RateLimited, 429, std::nullopt },
        // Only the head came: its header still counts.
        { "429 cut off", cut_off, OpenReviewErrorCode::RateLimited, 429, 30u },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A new testbed per row keeps the request count at the end of the loop to that row's
        // single call.
        SignInTestbed bed;
        bed.v2.script("/mfa/challenge", c.reply);
        auto const refused = openreview_mfa_send_code(*bed.context, "p");
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().code, c.code);
        EXPECT_EQ(refused.error().status, c.status);
        EXPECT_EQ(refused.error().retry_after_secs, c.wait);
        // A POST is not sent again, whatever the wait.
        EXPECT_EQ(bed.requests_to("/mfa/challenge").size(), 1u);
    }
}

} // namespace
} // namespace quorval::openreview
