// The browser sign-in to alphaXiv (OAuth 2.0 authorization code for a
// native app): a new public client registered for each sign-in, the
// authorization page opened with a PKCE challenge, the code that comes back
// to a loopback listener exchanged for tokens, the account's name and
// e-mail asked for, the result kept as the account's credential.
//
// The listener and the browser belong to the application; the sign-in gets
// them as two steps, so the core runs the whole exchange and nothing of it
// (client id, code, verifier, token) outlives a failed sign-in.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "base/pkce.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorval::alphaxiv {

class AlphaxivContext;

inline constexpr std::string_view kRegisterPath = "/auth/oauth2/register";
inline constexpr std::string_view kAuthorizePath = "/auth/oauth2/authorize";
inline constexpr std::string_view kUserinfoPath = "/auth/oauth2/userinfo";
inline constexpr std::string_view kSignInScope = "openid profile email offline_access";
/// How long the browser has, counted from the moment it was asked to open
/// the page.
inline constexpr std::chrono::seconds kSignInLimit { 600 };

inline constexpr std::string_view kSignedInTitle = "You're signed in to alphaXiv";
inline constexpr std::string_view kSignedInMessage = "You can close this tab and go back to Quorval.";
inline constexpr std::string_view kSignInFailedTitle = "alphaXiv sign-in didn't finish";
inline constexpr std::string_view kNoSignInCodeMessage = "alphaXiv sent no sign-in code.";

/// The RFC 7591 registration of a native public client for `redirect_uri`,
/// keys sorted, compact.
[[nodiscard]] std::string alphaxiv_registration_body(std::string_view redirect_uri);

/// The `client_id` of a registration answer when it is a JSON string (an
/// empty one too); none for anything else, text that is not JSON included.
[[nodiscard]] std::optional<std::string> read_registration_client_id(std::string_view body);

/// "alphaXiv: " and the description (even an empty one) or else the error
/// of an OAuth error body whose `error` is not empty; `fallback` otherwise.
[[nodiscard]] std::string oauth_error_message(std::string_view body, std::string_view fallback);

/// The sentence for a browser reply carrying `error` (not "access_denied"):
/// "alphaXiv: " and the description when there is one, else the error.
[[nodiscard]] std::string alphaxiv_callback_error_sentence(
    std::string_view error, std::optional<std::string> const& description);

/// `authorize` (the authorization endpoint's address) with response_type,
/// client_id, redirect_uri, scope, state, code_challenge,
/// code_challenge_method and resource, in that order, form-encoded.
[[nodiscard]] std::string alphaxiv_authorize_url(std::string_view authorize, std::string_view client_id,
    std::string_view redirect_uri, PkcePair const& pair, std::string_view resource);

/// The code exchange's form: grant_type, code, redirect_uri, client_id,
/// code_verifier, resource, in that order.
[[nodiscard]] std::string alphaxiv_code_exchange_form(std::string_view code, std::string_view redirect_uri,
    std::string_view client_id, std::string_view verifier, std::string_view resource);

/// The account's name and e-mail from a userinfo answer: strings only,
/// trimmed, absent when empty. Anything that is not JSON gives neither.
struct AlphaxivUserInfo {
    std::optional<std::string> name;
    std::optional<std::string> email;
};
[[nodiscard]] AlphaxivUserInfo read_alphaxiv_userinfo(std::string_view body);

/// What the application does for the sign-in: its listener's redirect
/// address, the browser, and the wait for the browser's reply (the code, or
/// the sentence that ends the sign-in: a mismatched reply, a cancel, the
/// time limit).
struct AlphaxivSignInSteps {
    std::string redirect_uri;
    std::function<Result<void>(std::string const& url)> open_browser;
    std::function<Result<std::string>(std::string const& state)> wait_for_code;
};

/// Registers, opens the page, waits, exchanges the code, asks for the
/// user's name and e-mail and stores the credential; answers the account
/// (the account record) or the sentence of the step that failed.
[[nodiscard]] Result<Json> alphaxiv_sign_in(AlphaxivContext& context, AlphaxivSignInSteps const& steps);

} // namespace quorval::alphaxiv
