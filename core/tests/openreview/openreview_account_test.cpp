/*
 * Checks how a signed-in OpenReview account is kept, shown and dropped: the session and password
 * entries in the credential store, the per-profile cache folders, and the folder and session a
 * command gets. An account state joins a store, a clock, the app folders and a holder for the
 * current session; the tests save or plant entries, then read them back through the state and
 * through the store itself. Store failures come in three forms, an error value, a call that hangs
 * and a call that throws, and each has its own way into the result. Time comes from a manual clock
 * wherever expiry is asserted, so those results don't depend on the day the tests run.
 */
#include "openreview/openreview_account.h"

#include "base/clock.h"
#include "base/log_output.h"
#include "base/runtime.h"
#include "base/sha256.h"
#include "events/capturing_event_sink.h"
#include "openreview/openreview_cache_dir.h"
#include "net/service_urls.h"
#include "platform/credential_store.h"
#include "support/run_as_nobody.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>

namespace quorval::openreview {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kApp = platform::kAppService;

// The default expiry lies about six years after the manual clock's start (1'900'000'000'000
// against 1'704'067'200'000), so a session counts as live unless a test passes an earlier value.
// The default arguments give equal sessions on each call, which lets tests compare whole sessions.
OpenReviewSession account_test_session(std::int64_t expires_at_ms = 1'900'000'000'000)
{
    return OpenReviewSession { .token = "secret-token", .profile_id = "~Ada_Lovelace1",
        .usernames = { "~Ada_Lovelace1" }, .name = "Ada Lovelace", .email = "ada@example.org",
        .expires_at_ms = expires_at_ms };
}

// Account state over an in-memory store, a manual clock and a temporary data folder. Tests reach
// around the state with the store's peek and set, to see what was really written or to plant
// entries that no save produced.
class OpenReviewAccountTest : public ::testing::Test {
protected:
    OpenReviewAccountTest()
    {
        // Only the roaming folder is given, since the cache root is derived from it. The state is
        // built in the body because the temporary folder has to exist first.
        platform::AppDirs dirs;
        dirs.roaming_data = folder.path() / "config";
        state = std::make_shared<OpenReviewAccountState>(runtime, store, clock, dirs);
    }

    // Spells the expected cache root out by hand instead of asking the code under test, so a
    // changed layout shows up as a failure.
    fs::path cache_root() const { return folder.path() / "config" / "orvantis" / "openreview"; }

    rt::Runtime runtime { rt::Runtime::Options { .workers = 1 } };
    std::shared_ptr<platform::MemoryCredentialStore> store = std::make_shared<platform::MemoryCredentialStore>();
    // 2024-01-01 00:00:00 UTC.
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    test::TempFolder folder { "qv-openreview-account" };
    // Declared last, so this reference is dropped before the folder, clock, store and runtime that
    // the state was built from.
    std::shared_ptr<OpenReviewAccountState> state;
};

// The manual clock's starting time in milliseconds. Expiry cases are written as offsets from it,
// so it must stay equal to the time a new ManualClock reports.
constexpr std::int64_t kClockStartMs = 1'704'067'200'000;

// A window asking for a secret by the name of an account entry is led to a different entry, so the
// token and password can't be read or overwritten that way. The name must still map to something,
// or the inequality would prove nothing.
TEST_F(OpenReviewAccountTest, TheEntriesAreOutOfTheWindowsReach)
{
    for (auto const entry : { kOpenReviewSessionEntry, kOpenReviewPasswordEntry }) {
        SCOPED_TRACE(entry);
        ASSERT_TRUE(platform::window_secret_entry(entry).has_value());
        EXPECT_NE(*platform::window_secret_entry(entry), entry);
    }
}

TEST_F(OpenReviewAccountTest, ASavedSessionLoadsBackAndIsRemembered)
{
    auto const session = account_test_session();
    ASSERT_TRUE(save_openreview_session(*state, session).has_value());
    EXPECT_TRUE(state->session_remembered());
    EXPECT_EQ(store->peek(kApp, "openreview-session"), openreview_session_json_text(session));

    // The save has already set the flag, so it is cleared here to show that a successful load sets
    // it too.
    state->set_session_remembered(false);
    auto const loaded = load_stored_openreview_session(*state);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    // The loaded value is an optional inside a result; comparing it with a plain session also
    // fails when it is empty.
    EXPECT_EQ(*loaded, session);
    EXPECT_TRUE(state->session_remembered());

    ASSERT_TRUE(delete_stored_openreview_session(*state).has_value());
    EXPECT_FALSE(store->peek(kApp, "openreview-session").has_value());
    // Deleting again, with nothing there, succeeds.
    EXPECT_TRUE(delete_stored_openreview_session(*state).has_value());
}

// Unreadable text is not a store failure: the load succeeds with an empty optional, so callers see
// "nobody signed in" and not an error.
TEST_F(OpenReviewAccountTest, StoredSessionTextsThatDoNotReadLoadAsNoSession)
{
    // In order: not JSON at all, no token, the token key given twice, and an expiry written as a
    // string instead of a number. The duplicate is refused outright, not settled by taking the
    // first or last value.
    constexpr std::string_view kUnreadable[] = {
        "not json",
        R"({"profileId":"~A1","expiresAtMs":5})",
        R"({"token":"t","profileId":"~A1","token":"u","expiresAtMs":5})",
        R"({"token":"t","profileId":"~A1","expiresAtMs":"5"})",
    };
    for (auto const text : kUnreadable) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(store->set(kApp, "openreview-session", text).has_value());
        auto const loaded = load_stored_openreview_session(*state);
        ASSERT_TRUE(loaded.has_value());
        EXPECT_FALSE(loaded->has_value());
        EXPECT_FALSE(state->session_remembered());
    }
    // Unknown keys are ignored, key order doesn't matter, and name, email and usernames may be
    // absent. The token, profile id and expiry are enough to give a session with the other fields
    // left empty.
    ASSERT_TRUE(store->set(kApp, "openreview-session", R"({"extra":1,"expiresAtMs":5,"profileId":"~A1","token":"t"})").has_value());
    auto const sparse = load_stored_openreview_session(*state);
    ASSERT_TRUE(sparse.has_value() && sparse->has_value());
    EXPECT_EQ(**sparse, (OpenReviewSession { .token = "t", .profile_id = "~A1", .expires_at_ms = 5 }));
}

TEST_F(OpenReviewAccountTest, AFailedSaveLeavesTheSessionUnrememberedAndLogsNoSecret)
{
    log::ScopedCapture capture;
    // Starts from true, because a failed save has to clear the flag and not just leave it alone.
    // Otherwise a replaced session would be shown as remembered though its new token was never
    // stored.
    state->set_session_remembered(true);
    store->fail_with(platform::StoreError { platform::StoreError::Kind::Failed, "the collection is locked" });
    auto const saved = save_openreview_session(*state, account_test_session());
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), "keychain write failed: the collection is locked");
    EXPECT_FALSE(state->session_remembered());

    auto const warnings = capture.sink().find("openreview: session not saved to the keychain; kept for this run only");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].fields.empty());
    // Goes through every captured record, not just the expected warning, and in its final printed
    // form, so a token placed in a field would be found as well as one in the message. Colour is
    // off so that no escape codes can break up the text searched for.
    for (auto const& record : capture.sink().records())
        EXPECT_EQ(format_line(record, log::Colour::Off).find("secret-token"), std::string::npos);

    // The store works again, yet the view still says not remembered: that flag reflects the last
    // save or load, not whether the store could answer now.
    store->fail_with(std::nullopt);
    EXPECT_FALSE(openreview_account_view(*state, account_test_session()).remembered);
}

TEST_F(OpenReviewAccountTest, APasswordIsRememberedAndForgotten)
{
    EXPECT_FALSE(openreview_account_view(*state, account_test_session()).password_remembered);
    // The spaces around the email and password must come back unchanged. They may be part of the
    // password, so nothing on the way in or out may trim them.
    OpenReviewStoredPassword const stored { .email = " ada@example.org", .password = "  pass word " };
    ASSERT_TRUE(save_stored_openreview_password(*state, stored).has_value());
    auto const loaded = load_stored_openreview_password(*state);
    ASSERT_TRUE(loaded.has_value() && loaded->has_value());
    EXPECT_EQ(**loaded, stored);
    EXPECT_TRUE(openreview_account_view(*state, account_test_session()).password_remembered);

    forget_stored_openreview_password(*state);
    EXPECT_FALSE(store->peek(kApp, "openreview-password").has_value());
    EXPECT_FALSE(openreview_account_view(*state, account_test_session()).password_remembered);
    // Forgetting with nothing remembered, or with a failing store, is quiet.
    forget_stored_openreview_password(*state);
    // Forgetting returns no result, so a failing store has no way to reach the caller; the call
    // just has to come back without throwing.
    store->fail_with(platform::StoreError { platform::StoreError::Kind::Unavailable, "no keyring" });
    forget_stored_openreview_password(*state);
}

// A record with an email but no password reads as nothing stored, and the view's flag agrees with
// the load. The flag therefore depends on a readable record, not merely on an entry being there.
TEST_F(OpenReviewAccountTest, APasswordRecordWithoutItsPasswordIsNotRemembered)
{
    ASSERT_TRUE(store->set(kApp, "openreview-password", R"({"email":"ada@example.org"})").has_value());
    auto const loaded = load_stored_openreview_password(*state);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_FALSE(loaded->has_value());
    EXPECT_FALSE(openreview_account_view(*state, account_test_session()).password_remembered);
}

TEST_F(OpenReviewAccountTest, TheViewShowsExpiryAndFlagsButNeverTheToken)
{
    struct ExpiryCase {
        std::int64_t expires_at_ms;
        bool expired;
    };
    // Expiry is tested on both sides of the clock's current millisecond. Zero is an ordinary time
    // long past, not a mark for "does not expire".
    constexpr ExpiryCase kCases[] = {
        { kClockStartMs - 1, true },
        { kClockStartMs, true }, // Expiring this very millisecond counts as expired.
        { kClockStartMs + 1, false },
        { 0, true },
    };
    EXPECT_FALSE(openreview_session_valid(*state));
    for (auto const& c : kCases) {
        SCOPED_TRACE(c.expires_at_ms);
        // The view judges the session passed to it, while openreview_session_valid judges the one
        // in the holder. Both get the same expiry here, so the two checks can't drift apart at the
        // boundary.
        EXPECT_EQ(openreview_account_view(*state, account_test_session(c.expires_at_ms)).expired, c.expired);
        state->sessions().set(account_test_session(c.expires_at_ms));
        EXPECT_EQ(openreview_session_valid(*state), !c.expired);
    }
    state->sessions().set(std::nullopt);

    ASSERT_TRUE(save_openreview_session(*state, account_test_session()).has_value());
    ASSERT_TRUE(save_stored_openreview_password(*state, { "ada@example.org", "pw" }).has_value());
    auto const view = openreview_account_view(*state, account_test_session());
    // The whole text is compared, which fixes the key order and would catch a token field being
    // added. "remembered" and "passwordRemembered" are true because of the two saves just above.
    EXPECT_EQ(openreview_account_json(view).dump(),
        R"({"profileId":"~Ada_Lovelace1","name":"Ada Lovelace","email":"ada@example.org",)"
        R"("usernames":["~Ada_Lovelace1"],"expiresAtMs":1900000000000,"expired":false,"remembered":true,)"
        R"("passwordRemembered":true})");
}

// A session passed in wins over the stored one; the store is consulted when none is passed. The
// result is for display, so an expired session is still returned, marked as expired.
TEST_F(OpenReviewAccountTest, TheAccountIsTheRequestSessionElseTheStoredOne)
{
    EXPECT_FALSE(openreview_account(*state, std::nullopt).has_value());

    auto const stored = account_test_session(kClockStartMs - 1000);
    // Written straight to the store, so no save has set the remembered flag. That it is shown as
    // true below comes from the lookup's own load.
    ASSERT_TRUE(store->set(kApp, "openreview-session", openreview_session_json_text(stored)).has_value());
    auto const shown = openreview_account(*state, std::nullopt);
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->profile_id, "~Ada_Lovelace1");
    EXPECT_TRUE(shown->expired);
    EXPECT_TRUE(shown->remembered);
    EXPECT_FALSE(shown->password_remembered);
    // Shown, not installed.
    EXPECT_FALSE(state->sessions().current().has_value());

    auto held = account_test_session();
    // A profile id unlike the stored one tells the two sources apart.
    held.profile_id = "~Held_One1";
    auto const from_request = openreview_account(*state, held);
    ASSERT_TRUE(from_request.has_value());
    EXPECT_EQ(from_request->profile_id, "~Held_One1");
    EXPECT_FALSE(from_request->expired);

    // With no session passed and a store that can't answer, the lookup gives no account rather
    // than an error.
    store->fail_with(platform::StoreError { platform::StoreError::Kind::Unavailable, "no keyring" });
    EXPECT_FALSE(openreview_account(*state, std::nullopt).has_value());
}

TEST_F(OpenReviewAccountTest, SignOutForgetsTheSessionTheEntriesAndEveryAccountsCache)
{
    state->sessions().set(account_test_session());
    ASSERT_TRUE(save_openreview_session(*state, account_test_session()).has_value());
    ASSERT_TRUE(save_stored_openreview_password(*state, { "ada@example.org", "pw" }).has_value());
    // Only the first profile is signed in. The second stands for an account used earlier on this
    // device, whose cached files must go as well.
    for (auto const profile : { "~Ada_Lovelace1", "~Other_Person2" }) {
        auto const dir = openreview_account_dir_name(cache_root(), profile);
        ASSERT_TRUE(dir.has_value());
        fs::create_directories(*dir / "forums");
        std::ofstream(*dir / "forums" / "abc.json") << "{}";
    }
    // An entry of another kind under the same service. Sign-out has to remove its own two entries
    // by name and not clear the service.
    ASSERT_TRUE(store->set(kApp, "window:draft", "kept").has_value());

    events::CapturingEventSink events;
    auto const signed_out = openreview_sign_out(*state, events);
    ASSERT_TRUE(signed_out.has_value()) << signed_out.error();
    EXPECT_FALSE(state->sessions().current().has_value());
    EXPECT_FALSE(state->session_remembered());
    EXPECT_FALSE(store->peek(kApp, "openreview-session").has_value());
    EXPECT_FALSE(store->peek(kApp, "openreview-password").has_value());
    EXPECT_EQ(store->peek(kApp, "window:draft"), std::optional<std::string>("kept"));
    EXPECT_FALSE(fs::exists(cache_root()));
    // Deletion stops at the cache root; the folder above it stays.
    EXPECT_TRUE(fs::exists(cache_root().parent_path()));
    EXPECT_EQ(events.texts("openreview:session"), std::vector<std::string> { R"({"state":"signed-out"})" });
    EXPECT_FALSE(openreview_account(*state, std::nullopt).has_value());

    // Signed out already, nothing cached: the same steps, the same event.
    events.clear();
    ASSERT_TRUE(openreview_sign_out(*state, events).has_value());
    EXPECT_EQ(events.count("openreview:session"), 1u);
}

// Two things that don't stop a sign-out: with no data folder there is no cache to delete, and a
// store that fails leaves the held session cleared and the event sent. A cache that exists but
// can't be deleted is treated differently, as the next test shows.
TEST_F(OpenReviewAccountTest, SignOutWithoutADataFolderOrWithAFailingStoreStillSignsOut)
{
    auto const unresolved = std::make_shared<OpenReviewAccountState>(runtime, store, clock, platform::AppDirs {});
    unresolved->sessions().set(account_test_session());
    store->fail_with(platform::StoreError { platform::StoreError::Kind::Unavailable, "no keyring" });
    events::CapturingEventSink events;
    ASSERT_TRUE(openreview_sign_out(*unresolved, events).has_value());
    EXPECT_FALSE(unresolved->sessions().current().has_value());
    EXPECT_EQ(events.count("openreview:session"), 1u);
}

// Sign-out clears the held session and the stored entries before it touches the cache, and sends
// its event after the cache is gone. A failure in the middle therefore leaves the user without
// credentials, but with an error and no event.
TEST_F(OpenReviewAccountTest, ACacheThatCannotBeDeletedFailsSignOutAfterTheEntriesAreGone)
{
    auto const dir = openreview_account_dir_name(cache_root(), "~Ada_Lovelace1");
    ASSERT_TRUE(dir.has_value());
    fs::create_directories(*dir / "forums");
    std::ofstream(*dir / "forums" / "abc.json") << "{}";
    // Removing a file needs write permission on the folder that holds it. Mode 0500 allows listing
    // and entering but not unlinking, so abc.json can't be deleted.
    ASSERT_EQ(::chmod((*dir / "forums").c_str(), 0500), 0);
    state->sessions().set(account_test_session());
    ASSERT_TRUE(save_openreview_session(*state, account_test_session()).has_value());

    events::CapturingEventSink events;
    // Declared outside the block so the result outlives the change of user.
    Result<void> signed_out;
    {
        // Root ignores permission bits, so under root the deletion would succeed and the test
        // would prove nothing. The block ends the change of user before the folder's mode is
        // restored.
        test::RunAsNobody nobody(folder.path());
        ASSERT_EQ(nobody.error(), "");
        signed_out = openreview_sign_out(*state, events);
    }
    ::chmod((*dir / "forums").c_str(), 0700);
    ASSERT_FALSE(signed_out.has_value());
    EXPECT_EQ(signed_out.error(), "couldn't delete cached reviews: Permission denied (os error 13)");
    // No event, since listeners would take "signed-out" to mean that the cache is gone too.
    EXPECT_EQ(events.count("openreview:session"), 0u);
    EXPECT_FALSE(state->sessions().current().has_value());
    EXPECT_FALSE(store->peek(kApp, "openreview-session").has_value());
    EXPECT_FALSE(openreview_account(*state, std::nullopt).has_value());
}

// A store whose every call waits until the test lets it go, as an unlock
// prompt nobody answers does.
class HangingCredentialStore final : public platform::CredentialStore {
public:
    platform::StoreResult<std::optional<std::string>> get(std::string_view, std::string_view) override
    {
        hang();
        // A complete password record, so that a late answer wrongly put to use would show as a
        // remembered password.
        return std::optional<std::string>(R"({"email":"a","password":"b"})");
    }
    platform::StoreResult<void> set(std::string_view, std::string_view, std::string_view) override
    {
        hang();
        return {};
    }
    platform::StoreResult<void> remove(std::string_view, std::string_view) override
    {
        hang();
        return {};
    }
    // The flag stays set, so calls already waiting return and later ones pass straight through.
    void release()
    {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

private:
    void hang()
    {
        std::unique_lock lock(m_mutex);
        // The predicate covers both spurious wake-ups and a release that came before the wait
        // began.
        m_changed.wait(lock, [this] { return m_released; });
    }
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_released = false;
};

// Each keychain operation has to return within the limit although the store call beneath it is
// still blocked. Load, save and delete report the timeout; forgetting, the view and the account
// lookup have no error to give and fall back to "nothing there".
TEST(OpenReviewKeychainTask, AStoreThatHangsIsGivenUpAndTheViewStillBuilds)
{
    rt::Runtime runtime { rt::Runtime::Options { .workers = 1 } };
    auto const store = std::make_shared<HangingCredentialStore>();
    OpenReviewAccountState state(runtime, store, rt::system_clock(), platform::AppDirs {});
    EXPECT_EQ(state.keychain_limit(), std::chrono::seconds(8));
    // Shortened after the default is checked, as the operations below run into the limit one after
    // another and would otherwise take 8 seconds apiece.
    state.set_keychain_limit(50ms);

    auto const loaded = load_stored_openreview_session(state);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), "the keychain didn't answer");
    auto const saved = save_openreview_session(state, account_test_session());
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), "the keychain didn't answer");
    EXPECT_FALSE(state.session_remembered());
    EXPECT_EQ(delete_stored_openreview_session(state).error(), "the keychain didn't answer");
    forget_stored_openreview_password(state);
    auto const view = openreview_account_view(state, account_test_session());
    EXPECT_FALSE(view.password_remembered);
    EXPECT_FALSE(openreview_account(state, std::nullopt).has_value());

    // The late answers are dropped; the calls end once the store does.
    store->release();
    EXPECT_FALSE(state.session_remembered());
    runtime.shutdown();
}

// Fails by exception where the in-memory store's fail_with returns an error value, which takes the
// other failure path through the keychain task.
class ThrowingCredentialStore final : public platform::CredentialStore {
public:
    platform::StoreResult<std::optional<std::string>> get(std::string_view, std::string_view) override
    {
        throw std::runtime_error("the bus went away");
    }
    platform::StoreResult<void> set(std::string_view, std::string_view, std::string_view) override
    {
        throw std::runtime_error("the bus went away");
    }
    platform::StoreResult<void> remove(std::string_view, std::string_view) override
    {
        throw std::runtime_error("the bus went away");
    }
};

// An exception on the worker must not escape it. It comes back to the caller as an error made of a
// fixed prefix and the exception's own text, worded unlike the "keychain write failed" of a store
// that returns an error.
TEST(OpenReviewKeychainTask, AStoreCallThatThrowsIsAWorkerFailure)
{
    rt::Runtime runtime { rt::Runtime::Options { .workers = 1 } };
    OpenReviewAccountState state(runtime, std::make_shared<ThrowingCredentialStore>(), rt::system_clock(),
        platform::AppDirs {});
    EXPECT_EQ(load_stored_openreview_password(state).error(), "keychain task failed: the bus went away");
    EXPECT_EQ(save_stored_openreview_password(state, { "a", "b" }).error(), "keychain task failed: the bus went away");
    EXPECT_FALSE(openreview_account_view(state, account_test_session()).password_remembered);
}

// The account folder is the cache root plus the SHA-256 of the profile id in hex. Without a
// roaming folder there is no root, and without a session there is no account folder.
TEST(OpenReviewCacheDir, TheRootAndAccountFoldersFollowTheRoamingDataFolder)
{
    platform::AppDirs dirs;
    EXPECT_FALSE(openreview_cache_root(dirs).has_value());
    EXPECT_FALSE(openreview_account_cache_dir(dirs, account_test_session()).has_value());

    dirs.roaming_data = "/home/u/.config";
    EXPECT_EQ(openreview_cache_root(dirs), fs::path("/home/u/.config/orvantis/openreview"));
    EXPECT_FALSE(openreview_account_cache_dir(dirs, std::nullopt).has_value());

    // An expiry of zero is long past, yet the folder is still named: it depends on the profile id
    // and not on whether the session can be used.
    auto const expired = account_test_session(0);
    auto const folder = openreview_account_cache_dir(dirs, expired);
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(*folder, fs::path("/home/u/.config/orvantis/openreview") / *sha256_hex("~Ada_Lovelace1"));
    // SHA-256 gives 32 bytes, so 64 hex digits. The folder name has a fixed length whatever the id
    // holds.
    EXPECT_EQ(folder->filename().string().size(), 64u);

    // An id that looks like a path still names one folder right under the root.
    auto const odd = openreview_account_dir_name("/r", "../../etc");
    ASSERT_TRUE(odd.has_value());
    EXPECT_EQ(odd->parent_path(), fs::path("/r"));
    EXPECT_NE(*odd, *openreview_account_dir_name("/r", "~Ada_Lovelace1"));
}

// The folders of the commands, under a context whose restorer counts its runs.
class OpenReviewCommandFolderTest : public ::testing::Test {
protected:
    OpenReviewCommandFolderTest()
    {
        dirs.roaming_data = "/home/u/.config";
        // Reads "restored" when it runs, not when it is installed, so a test can set the session
        // to hand out as long as it does so before the first lookup. Installing it in the
        // constructor body means the members it captures through "this" already exist.
        context.install_session_restorer([this]() -> std::optional<OpenReviewSession> {
            ++restores;
            return restored;
        });
    }

    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    net::ServiceUrls urls;
    OpenReviewContext context { urls, OpenReviewContextOptions { .clock = clock, .waiting = { .sleep = [](auto) { return true; }, .now = {} }, .http = {} } };
    platform::AppDirs dirs;
    std::optional<OpenReviewSession> restored;
    int restores = 0;
};

TEST_F(OpenReviewCommandFolderTest, TheCommandContextNeedsAUsableSessionThenADataFolder)
{
    // Session and data folder are both missing here, and the sign-in error is the one returned:
    // the session is checked first.
    auto const none = openreview_command_context(context, platform::AppDirs {});
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(openreview_error_json_text(none.error()),
        R"({"code":"signin-required","message":"OpenReview needs you to sign in. Sign in under Settings → OpenReview.","status":0,"retryAfterSecs":null})");
    EXPECT_EQ(restores, 1);

    // Puts a session in the holder directly, which leaves the missing folder as the one remaining
    // obstacle. That is reported as a network-type error, not as a need to sign in.
    context.sessions().set(account_test_session());
    auto const no_folder = openreview_command_context(context, platform::AppDirs {});
    ASSERT_FALSE(no_folder.has_value());
    EXPECT_EQ(no_folder.error(), openreview_network_error("Couldn't find this device's data folder."));

    auto const usable = openreview_command_context(context, dirs);
    ASSERT_TRUE(usable.has_value());
    EXPECT_EQ(usable->session, account_test_session());
    EXPECT_EQ(usable->account_dir, *openreview_account_dir_name("/home/u/.config/orvantis/openreview", "~Ada_Lovelace1"));
    // Still one: the run came from the first call, and the calls made with a session in the holder
    // added none.
    EXPECT_EQ(restores, 1);
}

// Cached reviews stay reachable after a session runs out, but a command that would send requests
// is refused. The restored session is one millisecond past its expiry.
TEST_F(OpenReviewCommandFolderTest, AnExpiredSessionStillNamesTheCacheFolderButGivesNoCommandContext)
{
    restored = account_test_session(kClockStartMs - 1);
    auto const folder = openreview_account_cache_dir(context, dirs);
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(*folder, *openreview_account_dir_name("/home/u/.config/orvantis/openreview", "~Ada_Lovelace1"));
    EXPECT_EQ(restores, 1);

    auto const refused = openreview_command_context(context, dirs);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, OpenReviewErrorCode::SigninRequired);
    // The refusal uses what the folder lookup already restored; an expired session doesn't set off
    // a second restore.
    EXPECT_EQ(restores, 1);
}

TEST_F(OpenReviewCommandFolderTest, AnAccountStateOnTheContextsHolderSignsTheRequestsOut)
{
    rt::Runtime runtime { rt::Runtime::Options { .workers = 1 } };
    auto const store = std::make_shared<platform::MemoryCredentialStore>();
    // A shared pointer built from an empty owner and a raw address owns nothing and deletes
    // nothing, so the state uses the context's own holder. The context must outlive the state,
    // which holds here because it is a fixture member and the state is a local.
    OpenReviewAccountState state(runtime, store, clock, platform::AppDirs {},
        std::shared_ptr<OpenReviewSessionHolder>(std::shared_ptr<void>(), &context.sessions()));
    context.sessions().set(account_test_session());
    // Set through the context and read through the state, which proves that both see one holder
    // before the sign-out relies on it.
    EXPECT_EQ(state.sessions().current(), account_test_session());

    events::CapturingEventSink events;
    ASSERT_TRUE(openreview_sign_out(state, events).has_value());
    EXPECT_FALSE(context.sessions().current().has_value());
    // The request side now has no session, and the restorer has none to give either, so a call
    // that requires one asks for sign-in.
    auto const token = openreview_require_session(context, OpenReviewAuth::Required);
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error().code, OpenReviewErrorCode::SigninRequired);
}

} // namespace
} // namespace quorval::openreview

// Pins the folder name to the well-known SHA-256 digest of "abc" written out in full. The earlier
// test computes its expected name with sha256_hex, so a change in that function would pass there
// but fail here, where it would orphan existing cache folders.
TEST(OpenReviewAccountDir, IsTheHashOfTheProfileId)
{
    EXPECT_EQ(quorval::openreview::openreview_account_dir_name("/cache", "abc"),
        std::filesystem::path("/cache/ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}
