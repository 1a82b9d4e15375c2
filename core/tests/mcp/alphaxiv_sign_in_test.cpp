// The pieces of the alphaXiv browser sign-in that need no browser: the
// registration body and the reading of its answer, the OAuth error
// sentence, the authorization address and the exchange form in their
// orders, the userinfo reader, and the exchange run against the loopback
// fake with the browser's part played here (what gets stored, the expiry on
// the injected clock, what a failing userinfo leaves).
#include "alphaxiv/sign_in.h"

#include "alphaxiv/account.h"
#include "alphaxiv/credentials.h"
#include "alphaxiv/tool_calls.h"
#include "base/url.h"
#include "mcp/alphaxiv_test_bed.h"
#include "net/http_client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace quorval::alphaxiv {
namespace {

// The body is compared as one exact string, so the key order counts as well as the values. The
// given callback address becomes the only entry of redirect_uris.
TEST(AlphaxivSignInPieces, TheRegistrationIsANativePublicClientWithSortedKeys)
{
    EXPECT_EQ(alphaxiv_registration_body("http://127.0.0.1:4711/callback"),
        R"({"application_type":"native","client_name":"Quorval","grant_types":["authorization_code","refresh_token"],)"
        R"("redirect_uris":["http://127.0.0.1:4711/callback"],"response_types":["code"],)"
        R"("scope":"openid profile email offline_access","token_endpoint_auth_method":"none"})");
}

// Only the type of client_id is judged, not its content: an empty string is returned as it is,
// while a number, null, an array body or text that is not JSON gives nullopt. Other members, such
// as client_secret, do not matter.
TEST(AlphaxivSignInPieces, TheRegistrationAnswerGivesOnlyAStringClientId)
{
    struct Case {
        char const* body;
        std::optional<std::string> client_id;
    };
    Case const cases[] = {
        { R"({"client_id":"c-1","client_secret":"ignored"})", "c-1" },
        { R"({"client_id":""})", "" },
        { R"({"client_id":7})", std::nullopt },
        { R"({"client_id":null})", std::nullopt },
        { R"({"error":"invalid_redirect_uri"})", std::nullopt },
        { R"(["client_id"])", std::nullopt },
        { "", std::nullopt },
        { "<html>Bad gateway</html>", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(read_registration_client_id(c.body), c.client_id);
    }
}

// The error member decides first and must be a non-empty string, otherwise the fallback is used
// even if a description is there. After that the description wins over the code whenever it is
// present, so an empty one gives just the prefix "alphaXiv: ".
TEST(AlphaxivSignInPieces, AnOauthErrorBodyBecomesItsSentenceOrTheFallback)
{
    struct Case {
        char const* body;
        char const* sentence;
    };
    Case const cases[] = {
        { R"({"error":"invalid_grant","error_description":"The code has expired."})", "alphaXiv: The code has expired." },
        { R"({"error":"invalid_grant","error_description":""})", "alphaXiv: " },
        { R"({"error":"invalid_grant"})", "alphaXiv: invalid_grant" },
        { R"({"error":"","error_description":"why"})", "fallback" },
        { R"({"error_description":"why"})", "fallback" },
        { R"({"error":5})", "fallback" },
        { "not json", "fallback" },
        { "", "fallback" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(oauth_error_message(c.body, "fallback"), c.sentence);
    }
    // The callback delivers the code and the description as separate values, so no body is read
    // and there is no fallback. The choice between the two is the same as above.
    EXPECT_EQ(alphaxiv_callback_error_sentence("server_error", std::nullopt), "alphaXiv: server_error");
    EXPECT_EQ(alphaxiv_callback_error_sentence("server_error", "Try later"), "alphaXiv: Try later");
}

TEST(AlphaxivSignInPieces, TheAuthorizationAddressAndTheExchangeKeepTheirOrder)
{
    // The values are picked to show the encoding: the state "st+/" must become st%2B%2F, the
    // challenge's "_" and "-" must pass unchanged, and the space in the client id "c 1" turns into
    // a plus sign.
    PkcePair const pair { .verifier = "v" + std::string(63, 'x'), .challenge = "ch_-1", .state = "st+/" };
    EXPECT_EQ(alphaxiv_authorize_url("https://api.example/auth/oauth2/authorize", "c 1",
                  "http://127.0.0.1:4711/callback", pair, "https://api.example/mcp/v1"),
        "https://api.example/auth/oauth2/authorize?response_type=code&client_id=c+1"
        "&redirect_uri=http%3A%2F%2F127.0.0.1%3A4711%2Fcallback&scope=openid+profile+email+offline_access"
        "&state=st%2B%2F&code_challenge=ch_-1&code_challenge_method=S256&resource=https%3A%2F%2Fapi.example%2Fmcp%2Fv1");
    auto const form = alphaxiv_code_exchange_form(
        "co de", "http://127.0.0.1:4711/callback", "c-1", pair.verifier, "https://api.example/mcp/v1");
    // The form is read back into pairs and only the names are compared, which fixes the order of
    // the fields apart from how their values are encoded.
    std::vector<std::string> names;
    for (auto const& [name, value] : form_pairs(form))
        names.push_back(name);
    EXPECT_EQ(names,
        (std::vector<std::string> { "grant_type", "code", "redirect_uri", "client_id", "code_verifier", "resource" }));
    // This covers the encoding that the names leave out: the code "co de" is sent as co+de.
    EXPECT_TRUE(form.starts_with("grant_type=authorization_code&code=co+de&")) << form;
}

// Name and email are read independently, so one can be missing without the other. The trim covers
// Unicode blanks too: the ideographic space and the no-break space around "Ada" both go. An error
// member in the body does not stop the name from being read.
TEST(AlphaxivSignInPieces, TheUserinfoGivesTrimmedNonEmptyStringsOnly)
{
    struct Case {
        char const* body;
        std::optional<std::string> name;
        std::optional<std::string> email;
    };
    Case const cases[] = {
        { R"({"name":"  Ada Lovelace\n","email":"ada@example.org"})", "Ada Lovelace", "ada@example.org" },
        { R"({"name":"\u3000Ada\u00a0","email":""})", "Ada", std::nullopt },
        { R"({"name":"   ","email":7})", std::nullopt, std::nullopt },
        { R"({"error":"invalid_token","name":"From an error"})", "From an error", std::nullopt },
        { R"(["name","email"])", std::nullopt, std::nullopt },
        { "unauthorized", std::nullopt, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body);
        auto const user = read_alphaxiv_userinfo(c.body);
        EXPECT_EQ(user.name, c.name);
        EXPECT_EQ(user.email, c.email);
    }
}

// The exchange with the browser played here: it follows authorize's
// redirect and hands back the code, as the listener would.
class AlphaxivSignInExchange : public ::testing::Test {
protected:
    // The address only has to be well formed, since the redirect to it is read and not followed.
    AlphaxivSignInExchange() { steps.redirect_uri = "http://127.0.0.1:9/callback"; }

    // The two steps work as a pair: opening the browser fills location, and waiting for the code
    // reads it, so the sign-in must call them in that order.
    Result<Json> sign_in()
    {
        steps.open_browser = [this](std::string const& url) -> Result<void> {
            opened.push_back(url);
            net::HttpRequest request;
            request.url = url;
            // The redirect itself is the wanted answer, because its Location header carries the
            // code and the state. Following it would mean connecting to the callback address,
            // where this fixture sets up no listener.
            request.redirects = net::FollowRedirects::No;
            auto const answer = net::HttpClient().send(request);
            if (!answer || !answer->header("Location"))
                return std::unexpected(std::string("no redirect"));
            location = std::string(*answer->header("Location"));
            return {};
        };
        steps.wait_for_code = [this](std::string const& state) -> Result<std::string> {
            // An address that cannot be parsed is treated as an empty query, which leaves both the
            // code and the state empty.
            auto const url = Url::parse(location);
            std::string code;
            std::string sent_state;
            // Any name other than "code" lands in sent_state, so this relies on the redirect's
            // query holding just the code and the state.
            for (auto const& [name, value] : form_pairs(url ? url->query.value_or("") : ""))
                (name == "code" ? code : sent_state) = value;
            // The state that the sign-in waits for must be the one it put into the authorization
            // address, as it came back through the redirect.
            EXPECT_EQ(sent_state, state);
            return code;
        };
        return alphaxiv_sign_in(*context, steps);
    }
    // This reads what the context holds in memory, which can differ from the stored entry that
    // bed.entry() shows.
    std::optional<Credentials> held() { return context->alphaxiv_credentials_cache()->credentials; }

    // The context is built from the bed and keeps a pointer to its runtime, so the bed must be
    // declared first and destroyed last.
    AlphaxivTestBed bed;
    std::unique_ptr<AlphaxivContext> context = bed.fresh_context();
    AlphaxivSignInSteps steps;
    std::vector<std::string> opened;
    std::string location;
};

TEST_F(AlphaxivSignInExchange, WhatIsStoredComesFromTheTokensAndTheUserinfo)
{
    // The time is fixed so that the expiry can be checked to the millisecond: 1700000000123 plus
    // one hour, or 3600000 ms, is the 1700003600123 expected in the entry.
    bed.clock->set_system_time(rt::SystemTime(std::chrono::milliseconds(1'700'000'000'123)));
    auto const account = sign_in();
    ASSERT_TRUE(account) << account.error();
    EXPECT_EQ(account->dump(),
        R"({"method":"oauth","name":"Ada Lovelace","email":"ada@example.org","remembered":true,"refused":false})");
    // A single "ok" means that the code was exchanged once and passed the fake's check.
    EXPECT_EQ(bed.fake.code_grant_checks(), (std::vector<std::string> { "ok" }));
    // The tokens and the client id appear only in the stored entry; the account handed back to the
    // caller carries none of them.
    EXPECT_EQ(bed.entry(),
        R"({"kind":"oauth","clientId":"client-1","accessToken":"at-signed-in","refreshToken":"rt-signed-in",)"
        R"("expiresAtMs":1700003600123,"name":"Ada Lovelace","email":"ada@example.org"})");
    // The userinfo is asked with the access token just received, so that request has to come after
    // the exchange.
    EXPECT_EQ(bed.fake.userinfo_bearers(), (std::vector<std::string> { "Bearer at-signed-in" }));
    ASSERT_EQ(opened.size(), 1u);
    // The address already holds the client id that is stored later, so the id is known before the
    // browser opens.
    EXPECT_TRUE(opened[0].starts_with(bed.fake.base_url() + "/auth/oauth2/authorize?response_type=code&client_id=client-1&"))
        << opened[0];
}

TEST_F(AlphaxivSignInExchange, TokensWithoutExpiryOrRefreshAndAFailedUserinfoStoreNone)
{
    // The token answer has nothing but an access token, and the userinfo is refused with 401.
    // Neither makes the sign-in fail.
    bed.fake.queue_token_answer({ 200, R"({"access_token":"at-2"})" });
    bed.fake.script_userinfo(testing::AlphaxivFake::OauthAnswer { 401, R"({"error":"invalid_token"})" });
    auto const account = sign_in();
    ASSERT_TRUE(account) << account.error();
    EXPECT_EQ(account->dump(), R"({"method":"oauth","name":null,"email":null,"remembered":true,"refused":false})");
    // Missing values are held as nullopt and not as zero or empty strings, while the client id and
    // the access token are still kept.
    EXPECT_EQ(held(),
        std::optional<Credentials>(OauthCredentials { .client_id = "client-1", .access_token = "at-2",
            .refresh_token = std::nullopt, .expires_at_ms = std::nullopt, .name = std::nullopt, .email = std::nullopt }));
}

TEST_F(AlphaxivSignInExchange, AStoreThatRefusesTheWriteKeepsTheSignInForTheRun)
{
    bed.store->fail_with(platform::StoreError { platform::StoreError::Kind::Failed, "locked" });
    auto const account = sign_in();
    ASSERT_TRUE(account) << account.error();
    // The refused write shows up only as remembered being false; the sign-in still succeeds and
    // the context goes on holding the credential.
    EXPECT_EQ((*account)["remembered"], false);
    EXPECT_TRUE(held().has_value());
}

TEST_F(AlphaxivSignInExchange, AFailedSignInLeavesTheHeldCredentialAndKeepsNothing)
{
    // The entry is written after the context was made, so the key that held() finds below must
    // have been read from the store later than that.
    bed.stored(R"({"kind":"apiKey","key":"ak_1"})");
    bed.fake.queue_token_answer({ 400, R"({"error":"invalid_grant"})" });
    auto const account = sign_in();
    ASSERT_FALSE(account);
    EXPECT_EQ(account.error(), "alphaXiv: invalid_grant");
    // Memory and store are checked separately, since a failed exchange must change neither of
    // them.
    EXPECT_EQ(held(), std::optional<Credentials>(ApiKeyCredentials { "ak_1" }));
    EXPECT_EQ(bed.entry(), R"({"kind":"apiKey","key":"ak_1"})");
    // No access token came back, so there is nothing to ask the userinfo with.
    EXPECT_TRUE(bed.fake.userinfo_bearers().empty());
}

TEST_F(AlphaxivSignInExchange, AnAddressWhereNoSecretMayGoIsRefusedBeforeAnythingIsSent)
{
    // The plain http address replaces the loopback one that the bed set. The refusal must come
    // before the browser step, which is why opened stays empty.
    bed.urls->set(net::Service::AlphaXiv, "http://alphaxiv.example");
    auto const account = sign_in();
    ASSERT_FALSE(account);
    EXPECT_EQ(account.error(), kInsecureAddressMessage);
    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(bed.fake.server().requests().empty());
}

} // namespace
} // namespace quorval::alphaxiv
