// The alphaXiv account commands as the front end calls them, against the
// loopback fake of alphaXiv: through quorval-cli not connected (null, the
// sentences, nothing sent) and with a pasted key (checked on a connection
// of its own, kept; its refusals keep what was held, connection and all);
// through the dispatcher with a credential already stored, the sign-out's
// revocation of each kind of credential and a key replacing an OAuth
// sign-in without any revocation.
#include "alphaxiv/account.h"
#include "alphaxiv/credentials.h"
#include "alphaxiv/tool_calls.h"
#include "net/service_urls.h"
#include "platform/credential_store.h"
#include "support/alphaxiv_fake.h"
#include "support/temp_home.h"
#include "tests/support/cli_session.h"
#include "tests/support/command_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace quorval {
namespace {

using AxAccountJson = nlohmann::json;
using AxForm = std::vector<std::pair<std::string, std::string>>;

// The service address travels as JSON inside an environment assignment. The JSON contains double
// quotes, so single quotes around it keep it together as one value.
std::string ax_account_env(testing::AlphaxivFake const& fake)
{
    return "QUORVAL_SECRETS=memory QUORVAL_SERVICE_URLS='" + AxAccountJson { { "alphaxiv", fake.base_url() } }.dump()
        + "'";
}

// The account answer expected for a pasted key. A key carries no profile, so name and email are
// null, unlike an OAuth sign-in, which may have both.
AxAccountJson ax_api_key_account(bool remembered = true, bool refused = false)
{
    return { { "method", "apiKey" }, { "name", nullptr }, { "email", nullptr }, { "remembered", remembered },
        { "refused", refused } };
}

TEST(AlphaxivAccountCli, NotConnectedAnswersNullAndABlankKeySendsNothing)
{
    test::TempHome home;
    testing::AlphaxivFake fake;
    test::CliSession cli(ax_account_env(fake));

    EXPECT_EQ(cli.ok("alphaxiv_account"), nullptr);
    // Signing out with nothing held is a success, not an error, and leaves the account null.
    EXPECT_EQ(cli.ok("alphaxiv_sign_out"), nullptr);
    EXPECT_EQ(cli.ok("alphaxiv_account"), nullptr);
    // The last value includes U+3000, the ideographic space, so trimming has to know Unicode white
    // space and not just ASCII.
    for (auto const* blank : { "", "   ", " \n\t\u3000 " })
        EXPECT_EQ(cli.error("alphaxiv_use_api_key", { { "key", blank } }), alphaxiv::kPasteKeyMessage);
    // A missing key and a key of the wrong type fail while the arguments are parsed, with a
    // different sentence from that for a blank key.
    EXPECT_TRUE(cli.error("alphaxiv_use_api_key", AxAccountJson::object()).starts_with("invalid args"));
    EXPECT_TRUE(cli.error("alphaxiv_use_api_key", { { "key", 7 } }).starts_with("invalid args"));
    EXPECT_EQ(cli.error("alphaxiv_call", { { "call", { { "tool", "list_library" }, { "args", AxAccountJson::object() } } } }),
        alphaxiv::kNotConnectedMessage);
    // Checked once at the end, so it covers the sign-out, every refused key and the tool call
    // together.
    EXPECT_TRUE(fake.server().requests().empty());
}

TEST(AlphaxivAccountCli, APastedKeyIsProvenOnAConnectionOfItsOwnAndRefusalsKeepWhatWasHeld)
{
    test::TempHome home;
    testing::AlphaxivFake fake;
    fake.tool_text("list_library", R"({"folders":[]})");
    fake.tool_text("get_hot_feed", "hot");
    test::CliSession cli(ax_account_env(fake));

    // The key is pasted with white space and line breaks around it. The headers checked below
    // carry "Bearer ak_good", so it is trimmed before it is sent.
    EXPECT_EQ(cli.ok("alphaxiv_use_api_key", { { "key", " \n ak_good\r\n" } }), ax_api_key_account());
    auto const check = fake.mcp_messages();
    // Proving a key takes three messages: initialize, the initialized notification and one
    // list_library call. The notification has no id, as JSON-RPC requires, so the two requests are
    // numbered 1 and 2.
    ASSERT_EQ(check.size(), 3u);
    EXPECT_EQ(check[0].method(), "initialize");
    EXPECT_EQ(check[0].message["id"], 1);
    // The first message cannot name a session, since the server assigns one in its answer. The two
    // that follow must carry it.
    EXPECT_EQ(check[0].session_id, "");
    EXPECT_EQ(check[1].message.dump(), R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    EXPECT_EQ(check[2].message["id"], 2);
    EXPECT_EQ(check[2].message["params"].dump(), R"({"arguments":{},"name":"list_library"})");
    for (auto const& message : check) {
        EXPECT_EQ(message.authorization, "Bearer ak_good");
        EXPECT_EQ(message.accept, "application/json, text/event-stream");
        EXPECT_EQ(message.protocol_version, "2025-03-26");
    }
    EXPECT_EQ(check[1].session_id, "session-1");
    EXPECT_EQ(check[2].session_id, "session-1");
    EXPECT_EQ(cli.ok("alphaxiv_account"), ax_api_key_account());

    // The check's connection is not the calls' one: the first call opens its own.
    ASSERT_TRUE(cli.request("alphaxiv_call", { { "call", { { "tool", "get_hot_feed" }, { "args", AxAccountJson::object() } } } })
                    .contains("ok"));
    // One session was opened by the key check and one by the first call. A count of 1 would mean
    // that the call had reused the check's connection.
    EXPECT_EQ(fake.sessions_opened(), 2);

    struct Case {
        char const* what;
        // Each function sets the fake up for one kind of refusal just before the new key is tried.
        // It captures the fake by reference, so it changes the one the session talks to.
        std::function<void()> arrange;
        char const* sentence;
    };
    // A 401 and a 403 give the same sentence, since both reject the key itself. A tool error
    // passes on the server's text without its surrounding white space, and a 500 is reported by
    // its status.
    Case const cases[] = {
        { "401", [&] { fake.accept_bearers({ "ak_good" }); }, "alphaXiv didn't accept that key." },
        { "403",
            [&] {
                fake.accept_bearers({ "ak_good" });
                fake.set_refusal_status(403);
            },
            "alphaXiv didn't accept that key." },
        { "isError", [&] { fake.tool_text("list_library", "  No library for this key.\n", true); },
            "alphaXiv: No library for this key." },
        { "500", [&] { fake.tool_status("list_library", 500); }, "alphaXiv: The server answered with HTTP 500." },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        EXPECT_EQ(cli.error("alphaxiv_use_api_key", { { "key", "ak_other" } }), c.sentence);
        // Undoes the case's set-up before the next one. The empty list has to admit any bearer, or
        // "ak_other" would be stopped at the bearer check and never reach the tool error or the
        // 500.
        fake.accept_bearers({});
        fake.set_refusal_status(401);
        fake.tool_text("list_library", R"({"folders":[]})");
        EXPECT_EQ(cli.ok("alphaxiv_account"), ax_api_key_account());
        // The held key still goes out, on the connection it had.
        auto const before = fake.mcp_messages().size();
        // The count is taken after the failed check, so that check's own messages are left out.
        // Exactly one new message means no second initialize, and "session-2" is the session that
        // the first call opened before the loop.
        ASSERT_TRUE(cli.request("alphaxiv_call",
                           { { "call", { { "tool", "get_hot_feed" }, { "args", AxAccountJson::object() } } } })
                        .contains("ok"));
        auto const after = fake.mcp_messages();
        ASSERT_EQ(after.size(), before + 1);
        EXPECT_EQ(after.back().authorization, "Bearer ak_good");
        EXPECT_EQ(after.back().session_id, "session-2");
    }
}

// A credential an earlier run left in the store, and the dispatcher.
class AlphaxivAccountCommands : public test::CommandFixture {
protected:
    // Must come first in a test, as it does in each one below. The address and the stored
    // credential are in place before the services are bound, so the first command already finds
    // them. The store and the address table stay shared with the test, which can break or change
    // them later.
    void start_with(std::string const& stored)
    {
        auto services = test::make_test_services(runtime, store);
        services.service_urls->set(net::Service::AlphaXiv, fake.base_url());
        urls = services.service_urls;
        EXPECT_TRUE(store->set(platform::kAppService, alphaxiv::kCredentialsEntry, stored).has_value());
        bind(services);
    }
    // Looks into the store directly, so a test can tell a credential that was really erased from
    // one that the account command merely no longer reports.
    std::optional<std::string> entry() const { return store->peek(platform::kAppService, alphaxiv::kCredentialsEntry); }

    std::shared_ptr<platform::MemoryCredentialStore> store = std::make_shared<platform::MemoryCredentialStore>();
    std::shared_ptr<net::ServiceUrls> urls;
    testing::AlphaxivFake fake;
};

TEST_F(AlphaxivAccountCommands, NoKeyOrTokenGoesWhereASecretMayNot)
{
    start_with(R"({"kind":"oauth","clientId":"c-1","accessToken":"at","refreshToken":"rt","expiresAtMs":null,"name":null,"email":null})");
    // The address becomes plain http on a host that is not loopback, after the credential was
    // stored. The new key is refused and the OAuth account stays. Signing out still succeeds and
    // forgets the account, so a user is not stuck with a credential because it cannot be revoked.
    urls->set(net::Service::AlphaXiv, "http://alphaxiv.example");
    EXPECT_EQ(call("alphaxiv_use_api_key", R"({"key":"ak_1"})"), failure(std::string(alphaxiv::kInsecureAddressMessage)));
    EXPECT_EQ(call("alphaxiv_account", "{}").second["method"], "oauth");
    EXPECT_EQ(call("alphaxiv_sign_out", "{}"), answer(Json(nullptr)));
    EXPECT_EQ(call("alphaxiv_account", "{}"), answer(Json(nullptr)));
    EXPECT_TRUE(fake.server().requests().empty());
}

TEST_F(AlphaxivAccountCommands, SigningOutRevokesTheRefreshTokenAndForgets)
{
    start_with(R"({"kind":"oauth","clientId":"c-1","accessToken":"at","refreshToken":"rt","expiresAtMs":null,"name":"Ada","email":null})");
    EXPECT_EQ(call("alphaxiv_account", "{}").second["method"], "oauth");
    EXPECT_EQ(call("alphaxiv_sign_out", "{}"), answer(Json(nullptr)));
    // With both tokens held, "rt" is the one revoked, in a single form that also names the client
    // it was issued to.
    EXPECT_EQ(fake.revoke_forms(), (std::vector<AxForm> { { { "token", "rt" }, { "client_id", "c-1" } } }));
    auto const revoke = fake.server().requests().back();
    EXPECT_EQ(revoke.path, "/auth/oauth2/revoke");
    EXPECT_EQ(revoke.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(call("alphaxiv_account", "{}"), answer(Json(nullptr)));
    // The stored entry must be gone as well; otherwise the account would be back on the next
    // start.
    EXPECT_EQ(entry(), std::nullopt);
    EXPECT_TRUE(fake.mcp_messages().empty());
}

TEST_F(AlphaxivAccountCommands, SigningOutOfAnAccountWithoutARefreshTokenRevokesTheAccessToken)
{
    start_with(R"({"kind":"oauth","clientId":"c-2","accessToken":"at","refreshToken":null,"expiresAtMs":null,"name":null,"email":null})");
    EXPECT_EQ(call("alphaxiv_sign_out", "{}"), answer(Json(nullptr)));
    // With no refresh token, "at" is sent in its place, so this kind of sign-in is revoked too.
    EXPECT_EQ(fake.revoke_forms(), (std::vector<AxForm> { { { "token", "at" }, { "client_id", "c-2" } } }));
    EXPECT_EQ(call("alphaxiv_account", "{}"), answer(Json(nullptr)));
}

TEST_F(AlphaxivAccountCommands, SigningOutOfAKeySendsNothing)
{
    start_with(R"({"kind":"apiKey","key":"ak_1"})");
    // A key has no revocation step here: signing out only erases the entry, and the server hears
    // nothing.
    EXPECT_EQ(call("alphaxiv_sign_out", "{}"), answer(Json(nullptr)));
    EXPECT_TRUE(fake.server().requests().empty());
    EXPECT_EQ(entry(), std::nullopt);
}

TEST_F(AlphaxivAccountCommands, AKeyReplacesASignInWithoutRevokingAndAStoreRefusalIsNoFailure)
{
    start_with(R"({"kind":"oauth","clientId":"c-1","accessToken":"at","refreshToken":"rt","expiresAtMs":null,"name":"Ada","email":"a@x.org"})");
    // Comparing the dumped text pins the order of the fields as well as their values.
    EXPECT_EQ(call("alphaxiv_account", "{}").second.dump(),
        R"({"method":"oauth","name":"Ada","email":"a@x.org","remembered":true,"refused":false})");
    fake.tool_text("list_library", "{}");
    // The store starts failing only now, because start_with needed it to save the sign-in. The key
    // is still accepted and used, and "remembered" turns false to say that it was not saved.
    store->fail_with(platform::StoreError { platform::StoreError::Kind::Unavailable, "no keyring" });
    auto const answered = call("alphaxiv_use_api_key", R"({"key":"ak_new"})");
    ASSERT_TRUE(answered.first) << answered.second.dump();
    EXPECT_EQ(answered.second.dump(), R"({"method":"apiKey","name":null,"email":null,"remembered":false,"refused":false})");
    // Replacing the sign-in is not signing out: the old tokens are neither revoked nor refreshed
    // along the way.
    EXPECT_TRUE(fake.revoke_forms().empty());
    EXPECT_EQ(fake.token_requests(), 0u);
}

} // namespace
} // namespace quorval
