// The OpenReview account this device remembers: the session and the
// remembered password in the credential store, the flag that tells whether
// the held session is stored too, the account view the front end sees, and
// signing out. Every credential store call runs on the blocking pool and is
// given up after a time limit, so a store that hangs (an unlock prompt nobody
// answers) never holds a command for long.
//
// The state is one object the application's services own; tests make their
// own with an in-memory store.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "openreview/openreview_session.h"
#include "platform/app_dirs.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::events {
class EventSink;
}
namespace quorval::platform {
class CredentialStore;
}
namespace quorval::rt {
class Clock;
class Runtime;
}

namespace quorval::openreview {

/// The program's own entries of the application service; a window's secret
/// names are kept apart from them (platform::window_secret_entry).
inline constexpr std::string_view kOpenReviewSessionEntry = "openreview-session";
inline constexpr std::string_view kOpenReviewPasswordEntry = "openreview-password";

/// How long one credential store call may take before it is given up.
inline constexpr std::chrono::seconds kKeychainTaskLimit { 8 };

/// The event that tells the front end about the session ({"state": ...}).
inline constexpr std::string_view kOpenReviewSessionEvent = "openreview:session";

/// The account as the front end sees it. It never holds the token.
struct OpenReviewAccount {
    std::string profile_id;
    std::string name;
    std::string email;
    std::vector<std::string> usernames;
    std::int64_t expires_at_ms = 0;
    bool expired = false;
    bool remembered = false;          ///< The held session is in the credential store.
    bool password_remembered = false; ///< A readable remembered password is stored.

    friend bool operator==(OpenReviewAccount const&, OpenReviewAccount const&) = default;
};

/// {"profileId", "name", "email", "usernames", "expiresAtMs", "expired",
/// "remembered", "passwordRemembered"}, in that order.
[[nodiscard]] Json openreview_account_json(OpenReviewAccount const& account);

/// The process's OpenReview account state: the held session and whether it
/// is remembered, and what reaching the credential store and the data
/// folders takes.
class OpenReviewAccountState {
public:
    /// `sessions` is the holder every request reads (the program passes its
    /// OpenReview context's, so signing in or out changes what requests
    /// carry); a holder of its own when empty.
    OpenReviewAccountState(rt::Runtime& runtime, std::shared_ptr<platform::CredentialStore> store,
        std::shared_ptr<rt::Clock> clock, platform::AppDirs dirs,
        std::shared_ptr<OpenReviewSessionHolder> sessions = {});

    OpenReviewSessionHolder& sessions() { return *m_sessions; }
    OpenReviewSessionHolder const& sessions() const { return *m_sessions; }

    /// Whether the held session is also in the credential store; false at start.
    [[nodiscard]] bool session_remembered() const { return m_session_remembered.load(); }
    void set_session_remembered(bool remembered) { m_session_remembered.store(remembered); }

    rt::Runtime& runtime() const { return *m_runtime; }
    std::shared_ptr<platform::CredentialStore> const& store() const { return m_store; }
    rt::Clock& clock() const { return *m_clock; }
    platform::AppDirs const& dirs() const { return m_dirs; }

    /// kKeychainTaskLimit unless a test shortens it.
    [[nodiscard]] std::chrono::steady_clock::duration keychain_limit() const { return m_keychain_limit; }
    void set_keychain_limit(std::chrono::steady_clock::duration limit) { m_keychain_limit = limit; }

    /// The wall-clock time in Unix milliseconds.
    [[nodiscard]] std::int64_t now_ms() const;

private:
    rt::Runtime* m_runtime;
    std::shared_ptr<platform::CredentialStore> m_store;
    std::shared_ptr<rt::Clock> m_clock;
    platform::AppDirs m_dirs;
    std::shared_ptr<OpenReviewSessionHolder> m_sessions;
    std::atomic<bool> m_session_remembered { false };
    std::chrono::steady_clock::duration m_keychain_limit { kKeychainTaskLimit };
};

/// True when a session is held and its expiry is still ahead; false
/// without one, at its expiry and for a session the server rejected.
[[nodiscard]] bool openreview_session_valid(OpenReviewAccountState const& state);

/// Runs one credential store call on the blocking pool and waits for it at
/// most the state's keychain limit. Beyond the call's own result: "the
/// keychain didn't answer" when the limit passes first (the call goes on and
/// its late result is dropped), "keychain task failed: " and the reason when
/// the call throws or never runs.
[[nodiscard]] Result<std::optional<std::string>> run_keychain_task(OpenReviewAccountState& state,
    std::move_only_function<std::optional<std::string>(platform::CredentialStore&)> call);
[[nodiscard]] Result<void> run_keychain_task(OpenReviewAccountState& state,
    std::move_only_function<Result<void>(platform::CredentialStore&)> call);

/// The stored session; nothing when there is no entry, the store fails or
/// the text does not read as a session. A session sets session_remembered.
[[nodiscard]] Result<std::optional<OpenReviewSession>> load_stored_openreview_session(OpenReviewAccountState& state);
/// Stores the session and sets session_remembered to whether that worked; a
/// failure also logs a fixed warning (never the token).
[[nodiscard]] Result<void> save_openreview_session(OpenReviewAccountState& state, OpenReviewSession const& session);
/// Succeeds also when there was no entry.
[[nodiscard]] Result<void> delete_stored_openreview_session(OpenReviewAccountState& state);

/// The remembered password; nothing when missing, failing or unreadable.
[[nodiscard]] Result<std::optional<OpenReviewStoredPassword>> load_stored_openreview_password(OpenReviewAccountState& state);
[[nodiscard]] Result<void> save_stored_openreview_password(OpenReviewAccountState& state,
    OpenReviewStoredPassword const& stored);
/// Deletes the remembered password; every failure, the time-out included, is ignored.
void forget_stored_openreview_password(OpenReviewAccountState& state);

/// The view of `session`, "passwordRemembered" read from the store now.
/// Always builds: a store that fails or hangs only makes that flag false.
[[nodiscard]] OpenReviewAccount openreview_account_view(OpenReviewAccountState& state, OpenReviewSession const& session);

/// What the account command answers: the view of `for_request` (the session
/// the request layer gives, restored or renewed), else of the stored session,
/// which is shown but not installed; nothing when neither exists or the
/// store cannot be read.
[[nodiscard]] std::optional<OpenReviewAccount> openreview_account(OpenReviewAccountState& state,
    std::optional<OpenReviewSession> const& for_request);

/// Forgets the account: the held session, both credential store entries
/// (their failures ignored) and the whole OpenReview cache root, then sends
/// {"state": "signed-out"} as kOpenReviewSessionEvent. Fails only when an
/// existing cache root can't be deleted, with "couldn't delete cached
/// reviews: " and the system's text; the rest is done by then and no event
/// is sent.
[[nodiscard]] Result<void> openreview_sign_out(OpenReviewAccountState& state, events::EventSink& events);

} // namespace quorval::openreview
