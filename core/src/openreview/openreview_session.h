// The OpenReview sign-in the program holds: the session record (also what
// the credential store keeps as "openreview-session"), the remembered
// password record, and the one holder of the current session that every
// OpenReview request reads. The holder belongs to the program's OpenReview
// context, never to a process-wide static, so tests hold their own.
#pragma once

#include "base/error.h"
#include "base/json_record_fields.h"

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::openreview {

/// One signed-in OpenReview session.
struct OpenReviewSession {
    std::string token; ///< The bearer token; never shown, never logged.
    std::string profile_id;
    std::vector<std::string> usernames;
    std::string name;
    std::string email;
    std::int64_t expires_at_ms = 0; ///< Unix time in milliseconds.

    friend bool operator==(OpenReviewSession const&, OpenReviewSession const&) = default;
};

/// The sign-in the user asked to be remembered.
struct OpenReviewStoredPassword {
    std::string email;
    std::string password;

    friend bool operator==(OpenReviewStoredPassword const&, OpenReviewStoredPassword const&) = default;
};

/// {"token", "profileId", "usernames", "name", "email", "expiresAtMs"},
/// all six, compact.
[[nodiscard]] std::string openreview_session_json_text(OpenReviewSession const& session);
/// Unknown members skipped; a member twice, or a missing "token",
/// "profileId" or "expiresAtMs", fails.
[[nodiscard]] Result<OpenReviewSession> parse_openreview_session(std::string_view text);

/// {"email", "password"}, compact.
[[nodiscard]] std::string openreview_stored_password_json_text(OpenReviewStoredPassword const& stored);
[[nodiscard]] Result<OpenReviewStoredPassword> parse_openreview_stored_password(std::string_view text);

/// The current session behind a reader-writer lock, with the time of the
/// last renewal (0: none since the session was set).
class OpenReviewSessionHolder {
public:
    /// A copy of the session, or none when nobody is signed in. Sends
    /// nothing and checks no expiry.
    [[nodiscard]] std::optional<OpenReviewSession> current() const;
    /// Replaces the session (none signs out) and clears the last renewal time.
    void set(std::optional<OpenReviewSession> session);
    /// Marks the held session expired when its token is `token`, byte for
    /// byte; otherwise changes nothing.
    void expire_token(std::string_view token);

    [[nodiscard]] std::int64_t last_renewal_ms() const;
    void set_last_renewal_ms(std::int64_t when);

private:
    mutable std::shared_mutex m_mutex;
    std::optional<OpenReviewSession> m_session;
    std::int64_t m_last_renewal_ms = 0;
};

} // namespace quorval::openreview

namespace quorval::json {

template <>
struct Record<openreview::OpenReviewSession> {
    using S = openreview::OpenReviewSession;
    static constexpr auto description = describe<S>("Session", ArrayForm::Refused, field("token", &S::token),
        field("profileId", &S::profile_id), field("usernames", &S::usernames, WhenAbsent::KeepDefault),
        field("name", &S::name, WhenAbsent::KeepDefault), field("email", &S::email, WhenAbsent::KeepDefault),
        field("expiresAtMs", &S::expires_at_ms));
};

template <>
struct Record<openreview::OpenReviewStoredPassword> {
    using S = openreview::OpenReviewStoredPassword;
    static constexpr auto description = describe<S>("StoredPassword", ArrayForm::Refused,
        field("email", &S::email), field("password", &S::password));
};

} // namespace quorval::json
