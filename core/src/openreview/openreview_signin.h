// Signing in to OpenReview: the password sign-in, the two-factor step the
// server may ask for (an e-mailed or app code), and turning a fresh token into
// the program's signed-in state: the profile read, the session stored in the
// credential store and held for every request, and the password remembered or
// forgotten as the user asked.
//
// A sign-in waiting for its code is kept in memory only, in a table the
// application's services own, for ten minutes after the challenge came.
//
// Every call blocks: run them on the blocking pool.
#pragma once

#include "base/clock.h"
#include "base/json.h"
#include "net/http_client.h"
#include "openreview/openreview_account.h"
#include "openreview/openreview_api.h"
#include "openreview/openreview_session.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorval::openreview {

/// How long a sign-in may wait for its second factor.
inline constexpr std::chrono::seconds kPendingMfaLifetime { 600 };
/// The session lifetime every sign-in asks for (7 days).
inline constexpr std::int64_t kOpenReviewLoginExpiresInSecs = 604'800;
/// The expiry given to a token that names none: 7 days less a minute.
inline constexpr std::int64_t kOpenReviewDefaultSessionMs = 604'740'000;

/// A sign-in that waits for its second factor.
struct PendingMfaSignIn {
    std::string email;                   ///< Trimmed.
    std::optional<std::string> password; ///< Only when the user asked to remember it.
    rt::SteadyTime created_at {};        ///< When the challenge came.
};

/// The sign-ins that wait for a code, by pending token (byte for byte). An
/// entry counts while it is younger than kPendingMfaLifetime on the clock;
/// once it ages out it is dropped (with the password it may hold) at its
/// deadline, and by every put and take.
class PendingMfaSignIns {
public:
    explicit PendingMfaSignIns(std::shared_ptr<rt::Clock> clock);
    PendingMfaSignIns(PendingMfaSignIns const&) = delete;
    PendingMfaSignIns& operator=(PendingMfaSignIns const&) = delete;

    /// Puts `entry` under `token`, replacing one there.
    void put(std::string token, PendingMfaSignIn entry);
    /// Removes the token's entry; hands it out only while it is still young.
    [[nodiscard]] std::optional<PendingMfaSignIn> take(std::string_view token);
    /// Entries held now (for tests).
    [[nodiscard]] std::size_t size() const;

    [[nodiscard]] rt::Clock& clock() const { return *m_clock; }

private:
    struct Table {
        std::mutex mutex;
        std::map<std::string, PendingMfaSignIn, std::less<>> entries;
    };

    std::shared_ptr<rt::Clock> m_clock;
    // Shared with the wake-ups that drop aged entries, which may outlive this.
    std::shared_ptr<Table> m_table;
};

/// The answer of a sign-in and of a code check.
struct OpenReviewSignedIn {
    OpenReviewAccount account;
};
struct OpenReviewMfaRequired {
    std::string pending_token;
    std::vector<std::string> methods;
    std::optional<std::string> preferred;
};
struct OpenReviewPasskeyOnly {};
struct OpenReviewSignInFailed {
    OpenReviewError error;
};
using OpenReviewSignInResult
    = std::variant<OpenReviewSignedIn, OpenReviewMfaRequired, OpenReviewPasskeyOnly, OpenReviewSignInFailed>;

/// {"kind": "signedIn"|"mfaRequired"|"passkeyOnly"|"failed", then the
/// variant's members in order}.
[[nodiscard]] Json openreview_sign_in_result_json(OpenReviewSignInResult const& result);

/// What a sign-in touches: the request layer (and its held session), the
/// credential store state and the waiting sign-ins.
struct OpenReviewSignIn {
    OpenReviewContext& context;
    OpenReviewAccountState& account;
    PendingMfaSignIns& pending;
};

enum class RememberPassword : bool { No, Yes };

/// Signs in with an email and a password. Never fails as a call: a refusal
/// is kind "failed". An empty email (after trimming) or password sends nothing.
[[nodiscard]] OpenReviewSignInResult openreview_sign_in(OpenReviewSignIn const& signin, std::string_view email,
    std::string_view password, RememberPassword remember);

/// Asks the server to e-mail a code for the pending sign-in. Only the
/// answer's status counts; the waiting sign-ins are not looked at.
[[nodiscard]] std::expected<void, OpenReviewError> openreview_mfa_send_code(OpenReviewContext& context,
    std::string_view pending_token);

/// Checks a code. A refused code puts the waiting sign-in back, so another
/// code may be tried until it ages out; a new challenge moves it to the new
/// pending token.
[[nodiscard]] OpenReviewSignInResult openreview_mfa_verify(OpenReviewSignIn const& signin,
    std::string_view pending_token, std::string_view method, std::string_view code);

/// Completes a sign-in that gave `token`: reads the profile, stores the
/// session, remembers `password` (or forgets a remembered one when none),
/// then holds the session. Nothing changes when the profile read fails.
[[nodiscard]] OpenReviewSignInResult finish_openreview_sign_in(OpenReviewSignIn const& signin, std::string const& token,
    std::string const& profile_id_hint, std::string const& email, std::optional<std::string> const& password);

/// The session of `token`: its profile from "/profiles" (the hint alone
/// when the server gives none), its expiry from the token (7 days less a
/// minute when it names none).
[[nodiscard]] std::expected<OpenReviewSession, OpenReviewError> fetch_openreview_profile(OpenReviewContext& context,
    std::string const& token, std::string const& profile_id_hint);

/// "emailOtp" and "totp" as they stand, in order, repeats kept.
[[nodiscard]] std::vector<std::string> filter_supported_mfa_methods(std::vector<std::string> const& methods);
/// "mfaRequired" with the usable methods, or "passkeyOnly" when none is left.
[[nodiscard]] OpenReviewSignInResult openreview_mfa_result(OpenReviewLoginChallenge const& challenge);

/// What came back from one request sent outside the request layer.
struct OpenReviewDirectAnswer {
    std::uint16_t status = 0;
    std::string body; ///< Empty when it broke off.
    std::optional<std::uint32_t> retry_after_secs; ///< The server's Retry-After, when it gave one.
};

/// How a time-out reads: as the request layer's POST words it ("OpenReview
/// didn't answer in time.") or as any other lack of an answer ("Couldn't
/// reach OpenReview: " and the client's text).
enum class OpenReviewTimeoutWording : bool { CouldntReach, DidntAnswer };

/// One request to the version 2 host that does not go through the request
/// layer (no renewal, no second attempt, no error mapping): waits for a
/// permit, then sends. `bearer` goes along as the Authorization; `json_body`
/// as the body. Fails only when no answer came (code "network"), or, before
/// sending, when the host is not https (code "invalid").
[[nodiscard]] std::expected<OpenReviewDirectAnswer, OpenReviewError> openreview_send_direct(OpenReviewContext& context,
    std::string method, std::string_view path, std::optional<std::string> const& bearer,
    std::optional<std::string> json_body = std::nullopt,
    OpenReviewTimeoutWording wording = OpenReviewTimeoutWording::CouldntReach);

} // namespace quorval::openreview
