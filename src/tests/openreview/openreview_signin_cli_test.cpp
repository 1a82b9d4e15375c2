// The OpenReview sign-in as a page drives it through quorval-cli: the
// password, the two-factor step, the remembered password, and the keeper's
// word to the windows when a session can't be renewed. The API host is a
// loopback fake named by QUORVAL_SERVICE_URLS; secrets stay in memory.
#include "openreview/fake_openreview.h"
#include "support/temp_home.h"
#include "tests/support/cli_session.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>

using namespace quorval;
using quorval::testing::FakeOpenReview;
namespace fs = std::filesystem;

namespace {

using SignInCliJson = nlohmann::json;

// Runs quorval-cli against a fake OpenReview server that lives in the test process. A test first
// tells the fake how to answer, then starts a CliSession with environment(), sends commands and
// compares the JSON replies. When a sign-in is challenged, its pendingToken has to be handed on to
// the verify command, and another challenge brings another token. A refused password or code comes
// back inside "ok" with kind "failed", while a command that itself fails answers with a top-level
// "error".
class OpenReviewSignInCli : public ::testing::Test {
protected:
    std::string environment() const
    {
        // All three service names lead to the one fake, so api.requests() sees a call whichever of
        // these hosts the program picks for it.
        auto const base = api.base_url();
        // Written as shell variable assignments. The single quotes keep the JSON's own double
        // quotes intact, which works as long as the URL holds no single quote.
        return "QUORVAL_SECRETS=memory QUORVAL_SERVICE_URLS='"
            + SignInCliJson { { "openreview_api2", base }, { "openreview_api", base }, { "openreview", base } }.dump()
            + "'";
    }

    static SignInCliJson sign_in_args(bool remember, std::string password = "correct horse")
    {
        return { { "email", " ada@example.org" }, { "password", std::move(password) }, { "rememberPassword", remember } };
    }

    FakeOpenReview::Account mfa_account(std::vector<std::string> methods, std::optional<std::string> preferred)
    {
        FakeOpenReview::Account account;
        // The tests send this code as the right one and 000000 as the wrong one.
        account.mfa_code = "123456";
        account.mfa_methods = std::move(methods);
        account.preferred_method = std::move(preferred);
        return account;
    }

    // Each test's CliSession is a local, so it is destroyed before these members and the fake
    // still exists while the session ends.
    test::TempHome home;
    FakeOpenReview api;
};

TEST_F(OpenReviewSignInCli, SignsInAndRemembersOrForgetsThePassword)
{
    test::CliSession cli(environment());
    auto const refused = cli.request("openreview_sign_in", sign_in_args(true, "wrong"));
    EXPECT_EQ(refused["ok"]["kind"], "failed");
    EXPECT_EQ(refused["ok"]["error"]["code"], "invalid");
    // The refused attempt asked to be remembered, yet it must leave no account behind.
    EXPECT_EQ(cli.request("openreview_account", SignInCliJson::object())["ok"], nullptr);

    auto const signed_in = cli.request("openreview_sign_in", sign_in_args(true));
    // The reply is const, and nlohmann leaves indexing a const object by a missing key undefined,
    // so the test has to stop here when "ok" is absent.
    ASSERT_TRUE(signed_in.contains("ok")) << signed_in.dump();
    EXPECT_EQ(signed_in["ok"]["kind"], "signedIn");
    auto const& account = signed_in["ok"]["account"];
    EXPECT_EQ(account["profileId"], "~Ada_Lovelace1");
    EXPECT_EQ(account["name"], "Ada Lovelace");
    EXPECT_EQ(account["remembered"], true);
    EXPECT_EQ(account["passwordRemembered"], true);
    // Searching the dumped text covers keys and values at every depth, so neither the password nor
    // anything named token may appear anywhere in the reply.
    EXPECT_EQ(signed_in.dump().find("correct horse"), std::string::npos);
    EXPECT_EQ(signed_in.dump().find("token"), std::string::npos);

    // Asking again by another command shows that the account is held by the program, not just
    // echoed by the sign-in.
    auto const view = cli.request("openreview_account", SignInCliJson::object());
    EXPECT_EQ(view["ok"]["profileId"], "~Ada_Lovelace1");
    EXPECT_EQ(view["ok"]["passwordRemembered"], true);

    // Signing in without remembering must also drop the password kept by the sign-in before, both
    // in this reply and in the account read afterwards.
    auto const again = cli.request("openreview_sign_in", sign_in_args(false));
    EXPECT_EQ(again["ok"]["account"]["passwordRemembered"], false);
    EXPECT_EQ(cli.request("openreview_account", SignInCliJson::object())["ok"]["passwordRemembered"], false);
}

TEST_F(OpenReviewSignInCli, ASecondFactorOffersTheUsableMethodsAndSurvivesAWrongCode)
{
    api.set_account(mfa_account({ "totp", "webauthn", "emailOtp" }, "webauthn"));
    test::CliSession cli(environment());
    auto const challenge = cli.request("openreview_sign_in", sign_in_args(true));
    ASSERT_EQ(challenge["ok"]["kind"], "mfaRequired") << challenge.dump();
    // The token's value is known only at run time, so it is read out first and put into the
    // expected object below.
    auto const pending = challenge["ok"]["pendingToken"].get<std::string>();
    // The whole object is compared, so an extra key fails too. Of the three methods webauthn is
    // left out, and because it was also the preferred one, preferred becomes null.
    EXPECT_EQ(challenge["ok"], (SignInCliJson { { "kind", "mfaRequired" }, { "pendingToken", pending },
                                   { "methods", { "totp", "emailOtp" } }, { "preferred", nullptr } }));

    // Sending a code answers null and does not use up the token, which the verify calls below
    // still need.
    EXPECT_EQ(cli.request("openreview_mfa_send_code", { { "pendingToken", pending } })["ok"], nullptr);
    auto const unknown = cli.request("openreview_mfa_send_code", { { "pendingToken", "nobody" } });
    ASSERT_TRUE(unknown.contains("error")) << unknown.dump();
    EXPECT_EQ(unknown["error"]["code"], "invalid");
    EXPECT_EQ(unknown["error"]["status"], 400);

    // A wrong code must leave the challenge open: the next call succeeds with the same token.
    auto const wrong = cli.request("openreview_mfa_verify", { { "pendingToken", pending }, { "method", "emailOtp" },
                                                                { "code", "000000" } });
    EXPECT_EQ(wrong["ok"]["kind"], "failed");
    auto const right = cli.request("openreview_mfa_verify", { { "pendingToken", pending }, { "method", "emailOtp" },
                                                                { "code", "123456" } });
    ASSERT_EQ(right["ok"]["kind"], "signedIn") << right.dump();
    // The password asked to be remembered at sign-in came through the wrong code.
    EXPECT_EQ(right["ok"]["account"]["passwordRemembered"], true);
    EXPECT_EQ(right["ok"]["account"]["email"], "ada@example.org");
}

TEST_F(OpenReviewSignInCli, AnotherChallengeAndPasskeysOnly)
{
    auto account = mfa_account({ "totp" }, "totp");
    // With one rechallenge the first right code is answered by another challenge, and the second
    // right code signs in.
    account.rechallenges = 1;
    api.set_account(account);
    test::CliSession cli(environment());
    auto const first = cli.request("openreview_sign_in", sign_in_args(true));
    ASSERT_EQ(first["ok"]["kind"], "mfaRequired") << first.dump();
    EXPECT_EQ(first["ok"]["preferred"], "totp");
    auto const second = cli.request("openreview_mfa_verify",
        { { "pendingToken", first["ok"]["pendingToken"] }, { "method", "totp" }, { "code", "123456" } });
    ASSERT_EQ(second["ok"]["kind"], "mfaRequired") << second.dump();
    // The new challenge has its own token, and the next verify must carry that one.
    EXPECT_NE(second["ok"]["pendingToken"], first["ok"]["pendingToken"]);
    auto const done = cli.request("openreview_mfa_verify",
        { { "pendingToken", second["ok"]["pendingToken"] }, { "method", "totp" }, { "code", "123456" } });
    ASSERT_EQ(done["ok"]["kind"], "signedIn") << done.dump();
    // The wish to remember the password was given once, at sign-in, and has to last through both
    // challenges.
    EXPECT_EQ(done["ok"]["account"]["passwordRemembered"], true);

    // The fake changes its account while the same session runs. With webauthn alone no usable
    // method is left, so the reply has neither a token nor a list of methods.
    api.set_account(mfa_account({ "webauthn" }, "webauthn"));
    EXPECT_EQ(cli.request("openreview_sign_in", sign_in_args(false))["ok"], (SignInCliJson { { "kind", "passkeyOnly" } }));
}

TEST_F(OpenReviewSignInCli, ABusyServerRefusingACodeSaysHowLongToWait)
{
    // The scripted reply decides the outcome here, so the token below need not come from a
    // sign-in. The header text "30" must arrive as the number 30 in retryAfterSecs.
    api.script("/mfa/challenge", FakeOpenReview::Reply::status_only(429, "30"));
    test::CliSession cli(environment());
    auto const refused = cli.request("openreview_mfa_send_code", { { "pendingToken", "p" } });
    EXPECT_EQ(refused["error"], (SignInCliJson { { "code", "rate-limited" },
                                    { "message", "OpenReview is limiting requests right now. Try again in a minute." },
                                    { "status", 429 }, { "retryAfterSecs", 30 } }))
        << refused.dump();
}

TEST_F(OpenReviewSignInCli, ARenewalThatNeedsACodeTellsTheWindows)
{
    // The session runs out within the day, and the server's refresh gives one
    // that runs out no later; signing in again with the remembered password
    // then asks for a code the program can't give.
    auto const soon = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(1)).count();
    // Set before the sign-in, so that the session it yields already has the short life.
    api.set_token_expiry(soon);
    api.set_account(mfa_account({ "totp" }, std::nullopt));
    auto const universe = home.root() / "universe";
    fs::create_directories(universe);

    test::CliSession cli(environment());
    auto const challenge = cli.request("openreview_sign_in", sign_in_args(true));
    ASSERT_EQ(challenge["ok"]["kind"], "mfaRequired") << challenge.dump();
    auto const signed_in = cli.request("openreview_mfa_verify",
        { { "pendingToken", challenge["ok"]["pendingToken"] }, { "method", "totp" }, { "code", "123456" } });
    ASSERT_EQ(signed_in["ok"]["kind"], "signedIn") << signed_in.dump();
    // Signing in by code announces nothing, so the event awaited below can't be left over from it.
    EXPECT_TRUE(cli.take_events("openreview:session").empty());

    auto const opened = cli.request("universe_lock_acquire", { { "rootPath", universe.string() }, { "force", true } });
    ASSERT_TRUE(opened.contains("ok")) << opened.dump();
    // Any request that may carry the session asks for it, and so for its renewal.
    auto const imported = cli.request("manual_import",
        { { "args", { { "urlOrId", "https://openreview.net/forum?id=Abc123_xyZ" }, { "parentDir", universe.string() } } } });
    // The predicate accepts any event, so the first one on this name must already be needs-code.
    // The import's own result is not checked, only printed on failure.
    auto const state = cli.wait_for_event("openreview:session", [](SignInCliJson const&) { return true; }, std::chrono::seconds(30));
    EXPECT_EQ(state, (SignInCliJson { { "state", "needs-code" } })) << imported.dump();
    // The refreshed session runs out no later than the old one, so a program that kept trying to
    // refresh would count more than one here.
    std::size_t refreshes = 0;
    for (auto const& request : api.requests())
        refreshes += request.path == "/refreshToken" ? 1 : 0;
    EXPECT_EQ(refreshes, 1u);
}

} // namespace
