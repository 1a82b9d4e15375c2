// The OpenReview account view and sign-out as a page calls them: in process
// with a credential store the test can see, and through quorval-cli with the
// in-memory store and the cache folder in a temporary home.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "commands/openreview/openreview_area.h"
#include "openreview/openreview_account.h"
#include "openreview/openreview_api.h"
#include "openreview/openreview_keeper.h"
#include "openreview/openreview_api.h"
#include "openreview/openreview_cache_dir.h"
#include "platform/app_dirs.h"
#include "platform/credential_store.h"
#include "support/temp_home.h"
#include "tests/support/cli_session.h"
#include "tests/support/command_fixture.h"

using namespace quorval;
namespace fs = std::filesystem;

namespace {

// Builds Ada's session with just the expiry left open, since that is what decides between a live
// and a run-out token. The tests pass 4'000'000'000'000 ms, which lies in 2096, or 1'000 ms, one
// second after the start of 1970. The token has a text of its own so that a test can search an
// answer for it.
openreview::OpenReviewSession openreview_cli_session(std::int64_t expires_at_ms)
{
    return openreview::OpenReviewSession { .token = "secret-token", .profile_id = "~Ada_Lovelace1",
        .usernames = { "~Ada_Lovelace1" }, .name = "Ada Lovelace", .email = "ada@example.org",
        .expires_at_ms = expires_at_ms };
}

// Writes one forum cache file in the account folder of `profile_id`.
void put_cached_forum(fs::path const& root, std::string const& profile_id)
{
    // The folder name comes from the program's own function, so the file lands where the program
    // would look for this profile, whatever the naming scheme is.
    auto const dir = openreview::openreview_account_dir_name(root, profile_id);
    // A failed ASSERT returns from this helper alone, which is why it is void; the calling test
    // carries on after it.
    ASSERT_TRUE(dir.has_value());
    fs::create_directories(*dir / "forums");
    // The stream is a temporary, closed and flushed at the end of the statement, so the file is
    // complete before the next step runs.
    std::ofstream(*dir / "forums" / "abc.json") << "{}";
}

// Runs the account commands in process over one memory store and one temporary home. The account
// state and the context share a single session holder, so a test can seed a session on one side
// and look for it on the other. The member initialisers run before the constructor body, which is
// why the body can already use `home` and `store`.
class OpenReviewAccountCommands : public test::CommandFixture {
protected:
    OpenReviewAccountCommands()
    {
        // The services get the same store object the account state gets below, so `call_count` and
        // `peek` see what the commands do to it.
        auto services = test::make_test_services(runtime, store);
        platform::AppDirs dirs;
        // Puts the account's files under the temporary home; `cache_root()` has to name a path
        // below this same folder.
        dirs.roaming_data = home.config();
        // A context and account of their own, over this test's folders, with
        // the keeper the program installs: the account reads and clears the
        // session the requests carry.
        services.openreview = std::make_shared<openreview::OpenReviewContext>(*services.service_urls,
            openreview::OpenReviewContextOptions {});
        // The session holder is passed as an aliasing shared_ptr: it points at the context's
        // `sessions()` but owns the whole context. The account state therefore keeps the context
        // alive, and both work on the same session object rather than on copies.
        state = std::make_shared<openreview::OpenReviewAccountState>(runtime, store, rt::system_clock(), dirs,
            std::shared_ptr<openreview::OpenReviewSessionHolder>(services.openreview, &services.openreview->sessions()));
        // Kept so that the tests can look at the session the requests would use without going
        // through a command.
        context = services.openreview;
        bind(services, [this](AreaSetup& areas) { areas.provide(state); });
    }

    fs::path cache_root() const { return home.config() / "orvantis" / "openreview"; }

    test::TempHome home;
    // Typed as the memory store and not as a general one, because the tests need `peek` and
    // `call_count`.
    std::shared_ptr<platform::MemoryCredentialStore> store = std::make_shared<platform::MemoryCredentialStore>();
    std::shared_ptr<openreview::OpenReviewAccountState> state;
    std::shared_ptr<openreview::OpenReviewContext> context;
};

// Counts store calls to tell a restore from a plain look. The steps depend on each other: the
// first look installs the session, the second must leave it alone, and the sign-out then shows
// that a later look doesn't install one again.
TEST_F(OpenReviewAccountCommands, TheFirstLookRestoresTheStoredSessionOnceForTheRequests)
{
    auto const session = openreview_cli_session(4'000'000'000'000);
    // Written straight to the store, so nothing is in memory yet and the session can reach the
    // context only through the first look.
    ASSERT_TRUE(store->set(platform::kAppService, "openreview-session", openreview::openreview_session_json_text(session))
                    .has_value());

    // Taken after the seeding above, so that write isn't counted as part of the look.
    auto const first_calls = store->call_count();
    auto const [ok, view] = call("openreview_account", "{}");
    ASSERT_TRUE(ok) << view.dump();
    EXPECT_EQ(view["profileId"], "~Ada_Lovelace1");
    EXPECT_EQ(view["remembered"], true);
    EXPECT_EQ(view["expired"], false);
    // Installed, so requests carry it from now on.
    EXPECT_EQ(context->sessions().current(), session);
    auto const restored_calls = store->call_count() - first_calls;

    // The second look reads only the password flag: no second restore, no
    // read of the stored session.
    auto const second_calls = store->call_count();
    auto const [again_ok, again] = call("openreview_account", "{}");
    ASSERT_TRUE(again_ok);
    EXPECT_EQ(again, view);
    EXPECT_EQ(store->call_count() - second_calls, 1u);
    // The first look has to cost more than the one call of the second; without this the count of 1
    // would not show that anything was saved.
    EXPECT_GT(restored_calls, 1u);

    // The restore is not tried again in the run: a session stored after
    // sign-out is shown, not installed.
    EXPECT_EQ(call("openreview_sign_out", "{}"), answer(nullptr));
    // Sign-out has removed the entry, so it is stored again to give the next look something it
    // could wrongly install.
    ASSERT_TRUE(store->set(platform::kAppService, "openreview-session", openreview::openreview_session_json_text(session))
                    .has_value());
    auto const [after_ok, after] = call("openreview_account", "{}");
    ASSERT_TRUE(after_ok);
    EXPECT_EQ(after["profileId"], "~Ada_Lovelace1");
    // The view is filled from the store while the holder stays empty: showing an account and being
    // signed in are separate things.
    EXPECT_FALSE(context->sessions().current().has_value());
}

TEST_F(OpenReviewAccountCommands, TheStoredAccountIsShownWithoutItsToken)
{
    // With an empty store the answer is null, not an object with empty members.
    EXPECT_EQ(call("openreview_account", "{}"), answer(nullptr));

    // Stored a day ago with a token that has run out; no password remembered.
    ASSERT_TRUE(store->set(platform::kAppService, "openreview-session",
                         openreview::openreview_session_json_text(openreview_cli_session(1'000)))
                    .has_value());
    auto const [ok, view] = call("openreview_account", "{}");
    ASSERT_TRUE(ok) << view.dump();
    // Compares the text and not parsed values, so the order of the members is fixed too. An expiry
    // of 1000 ms is long past, hence `expired` is true, while `remembered` stays true because the
    // entry is still stored.
    EXPECT_EQ(view.dump(),
        R"({"profileId":"~Ada_Lovelace1","name":"Ada Lovelace","email":"ada@example.org",)"
        R"("usernames":["~Ada_Lovelace1"],"expiresAtMs":1000,"expired":true,"remembered":true,)"
        R"("passwordRemembered":false})");
    // Repeats part of the exact comparison on purpose: if the expected text is ever edited, the
    // rule that the token stays out of the view is still checked.
    EXPECT_EQ(view.dump().find("secret-token"), std::string::npos);
    // A run-out session is shown but not installed, so requests don't go out with its token.
    EXPECT_FALSE(state->sessions().current().has_value());
}

TEST_F(OpenReviewAccountCommands, SignOutRemovesBothEntriesAndTheCacheAndTellsTheWindows)
{
    auto const session = openreview_cli_session(4'000'000'000'000);
    // Fills the places sign-out has to clear: the session in memory here, then the two store
    // entries and a cached forum.
    state->sessions().set(session);
    ASSERT_TRUE(openreview::save_openreview_session(*state, session).has_value());
    ASSERT_TRUE(openreview::save_stored_openreview_password(*state, { "ada@example.org", "pw" }).has_value());
    put_cached_forum(cache_root(), "~Ada_Lovelace1");

    auto const [ok, view] = call("openreview_account", "{}");
    ASSERT_TRUE(ok);
    EXPECT_EQ(view["remembered"], true);
    EXPECT_EQ(view["passwordRemembered"], true);
    EXPECT_EQ(view["expired"], false);

    // Counted just before the sign-out, so events from the earlier steps don't disturb the check
    // for exactly one more.
    auto const before = app.events().size();
    EXPECT_EQ(call("openreview_sign_out", "{}"), answer(nullptr));
    EXPECT_FALSE(store->peek(platform::kAppService, "openreview-session").has_value());
    EXPECT_FALSE(store->peek(platform::kAppService, "openreview-password").has_value());
    EXPECT_FALSE(fs::exists(cache_root()));
    auto const events = app.events();
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(events.back().event, "openreview:session");
    // No target means the event isn't addressed to one particular window.
    EXPECT_FALSE(events.back().target.has_value());
    EXPECT_EQ(events.back().payload, Json::parse(R"({"state":"signed-out"})"));
    EXPECT_EQ(call("openreview_account", "{}"), answer(nullptr));
}

TEST(OpenReviewErrorRejection, IsTheErrorsObjectWithEveryMemberInOrder)
{
    auto const signin = openreview_error_rejection(openreview::openreview_signin_required());
    // Text comparison again, to pin the member order. A missing retry time is written as null and
    // not left out.
    EXPECT_EQ(signin.error().dump(),
        R"({"code":"signin-required","message":"OpenReview needs you to sign in. Sign in under Settings → OpenReview.",)"
        R"("status":0,"retryAfterSecs":null})");

    auto const limited = openreview_error_rejection(openreview::OpenReviewError { .code = openreview::OpenReviewErrorCode::RateLimited,
        .message = "OpenReview is limiting requests right now. Try again in a minute.", .status = 429,
        .retry_after_secs = 30 });
    EXPECT_EQ(limited.error()["status"], 429);
    EXPECT_EQ(limited.error()["retryAfterSecs"], 30);

    // A message that can't be written as JSON still rejects the call, with
    // the writer's account of why.
    auto const broken = openreview_error_rejection(openreview::openreview_network_error("bad \xff byte"));
    // The fallback is a plain string where the other rejections are objects, so a caller has to be
    // ready for both.
    ASSERT_TRUE(broken.error().is_string());
    EXPECT_NE(broken.error().get<std::string>().find("UTF-8"), std::string::npos);
}

// Runs the same commands through the program itself, where the store can't be inspected; the tests
// judge by answers, events and the files left in the temporary home.
class OpenReviewAccountCli : public ::testing::Test {
protected:
    static std::string environment() { return "QUORVAL_SECRETS=memory"; }
    fs::path cache_root() const { return home.config() / "orvantis" / "openreview"; }

    test::TempHome home;
};

TEST_F(OpenReviewAccountCli, SignOutClearsEveryAccountsCacheWhetherOrNotThereIsOne)
{
    put_cached_forum(cache_root(), "~Ada_Lovelace1");
    // A second account, which nobody is signed in to, shows that sign-out clears by folder and not
    // by the current profile.
    put_cached_forum(cache_root(), "~Other_Person2");
    test::CliSession cli(environment());

    EXPECT_EQ(cli.request("openreview_account", nlohmann::json::object())["ok"], nullptr);

    auto const first = cli.request("openreview_sign_out", nlohmann::json::object());
    // Checked before the value is read: indexing a const JSON object needs the key to be there,
    // and an error answer would have no `ok`.
    ASSERT_TRUE(first.contains("ok")) << first.dump();
    EXPECT_EQ(first["ok"], nullptr);
    EXPECT_FALSE(fs::exists(cache_root()));
    // Just the OpenReview folder goes; the program's own folder above it has to survive.
    EXPECT_TRUE(fs::exists(cache_root().parent_path()));
    auto const events = cli.take_events("openreview:session");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], nlohmann::json::parse(R"({"state":"signed-out"})"));

    // Already signed out and nothing cached: the same answer and event.
    auto const again = cli.request("openreview_sign_out", nlohmann::json::object());
    ASSERT_TRUE(again.contains("ok")) << again.dump();
    // The first event was taken out by the earlier `take_events`, so a count of 1 here is the
    // event of the second sign-out.
    EXPECT_EQ(cli.take_events("openreview:session").size(), 1u);
}

} // namespace
