// The signed-in account's session: the token the front end hands over at
// sign-in and the address of the account's site. Git children read it to
// authenticate against the account's own git host; it is the only place that
// holds the token while the application runs.
#pragma once

#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace quorval::git {

struct AccountSession {
    std::string token;
    /// The site's address without a trailing "/".
    std::string site_url;
};

/// The current session, settable and read from any thread. One object lives
/// in the services context; tests make their own.
class AccountSessionStore {
public:
    /// Signs in: keeps the token with surrounding white space removed and the
    /// site address trimmed the same way, then without its trailing "/"
    /// characters. An empty token or
    /// address after that leaves the store signed out.
    void sign_in(std::string_view token, std::string_view site_url);
    void sign_out();

    /// Copies of both texts, or nullopt when signed out.
    [[nodiscard]] std::optional<AccountSession> current() const;

private:
    mutable std::shared_mutex m_mutex;
    std::optional<AccountSession> m_session;
};

} // namespace quorval::git
