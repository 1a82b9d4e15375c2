// The connection to the user's alphaXiv account as the front end sees it:
// whether and how it is connected, a pasted API key proven on a fresh MCP
// connection before it is kept, and the sign-out that forgets the
// credential (revoking an OAuth token on the way, best effort). Every
// function blocks (callers run on the blocking pool).
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "base/json_record_fields.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quorval::alphaxiv {

class AlphaxivContext;
struct AlphaxivCredentialCache;

inline constexpr std::string_view kRevokePath = "/auth/oauth2/revoke";
/// The revocation is given up after this long; its outcome never matters.
inline constexpr std::chrono::seconds kRevokeLimit { 5 };

inline constexpr std::string_view kPasteKeyMessage = "Paste the API key from alphaXiv's Settings \u2192 API Keys.";
inline constexpr std::string_view kKeyRefusedMessage = "alphaXiv didn't accept that key.";
inline constexpr std::string_view kKeyNotSavedMessage = "The key didn't save.";

/// The account record the account commands and the sign-in answer with.
struct AlphaxivAccount {
    std::string method; ///< "apiKey" or "oauth".
    std::optional<std::string> name;
    std::optional<std::string> email;
    bool remembered = false;
    bool refused = false;

    friend bool operator==(AlphaxivAccount const&, AlphaxivAccount const&) = default;
};

/// The record for what the cache holds; none without a credential. An API
/// key never has a name or an e-mail.
[[nodiscard]] std::optional<AlphaxivAccount> alphaxiv_account_view(AlphaxivCredentialCache const& cache);

/// The account as held now, as JSON (null when not connected). Sends nothing.
[[nodiscard]] Json alphaxiv_account(AlphaxivContext& context);

/// The account as held now, or `not_saved` when nothing is held: the
/// answer of a command that has just stored a credential.
[[nodiscard]] Result<Json> alphaxiv_stored_account(AlphaxivContext& context, std::string_view not_saved);

/// Checks the key (trimmed) with `list_library` on a connection of its own
/// and keeps it in place of any earlier credential. Every failure leaves
/// the record as it was.
[[nodiscard]] Result<Json> alphaxiv_use_api_key(AlphaxivContext& context, std::string_view key);

/// Revokes an OAuth credential's refresh token (else its access token)
/// within kRevokeLimit, outcome ignored, then forgets the credential.
void alphaxiv_sign_out(AlphaxivContext& context);

} // namespace quorval::alphaxiv

namespace quorval::json {

/// The account as the window reads it, the absent name and e-mail as null;
/// an optional one is null for none.
template <>
struct Record<alphaxiv::AlphaxivAccount> {
    static constexpr auto description = describe<alphaxiv::AlphaxivAccount>("AlphaxivAccount", ArrayForm::Refused,
        field("method", &alphaxiv::AlphaxivAccount::method), field("name", &alphaxiv::AlphaxivAccount::name),
        field("email", &alphaxiv::AlphaxivAccount::email), field("remembered", &alphaxiv::AlphaxivAccount::remembered),
        field("refused", &alphaxiv::AlphaxivAccount::refused));
};

} // namespace quorval::json
