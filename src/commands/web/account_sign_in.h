// Signing in to the account's website through the system browser: the
// authorization-code request with PKCE, the one-shot loopback listener that
// receives the browser's redirect, and the session the front end stores once
// it has redeemed the code. The session lives in the git context's
// AccountSessionStore, in memory only.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_record_fields.h"
#include "base/pkce.h"

namespace quorval {

class AreaSetup;
class WakeAllSignal;
struct SignInReplyTexts;

namespace git {
class AccountSessionStore;
}

namespace shell {
class Shell;
}

/// What the front end needs to redeem the code with the website.
struct BrowserSignInResult {
    std::string code;
    std::string codeVerifier;
    /// The redirect URI exactly as the sign-in page was given it.
    std::string redirectUri;
};

void register_account_sign_in_commands(AreaSetup& setup);

/// The site's sign-in page, "<site without trailing slashes>/app/sign-in",
/// with redirect_uri, state, code_challenge and code_challenge_method=S256
/// appended form-encoded. Refused: a site that is no absolute URL, one
/// that is not http or https, and one the session's secrets may not travel
/// to (plain http away from this computer).
[[nodiscard]] Result<std::string> build_sign_in_url(
    std::string_view site, std::string_view redirect_uri, PkcePair const& pair);

/// The account's texts of the browser's reply pages and failures.
[[nodiscard]] SignInReplyTexts account_sign_in_texts();

/// One sign-in attempt: listens on a fresh loopback port, opens the sign-in
/// page in the browser and waits at most `limit` from then for the reply,
/// or until `cancel` notifies (one notification ends every attempt waiting
/// on it, and one while none waits is lost).
[[nodiscard]] Result<BrowserSignInResult> browser_sign_in(
    shell::Shell& app, std::string_view site, std::chrono::steady_clock::duration limit, WakeAllSignal& cancel);

/// `set_session_token`'s body: a token trimmed of white space and a site
/// URL trimmed and without trailing "/"; an absent or blank one clears that
/// part, and the session counts only with both. A site that is not https
/// (or plain http to this computer) counts as absent.
void store_account_session(
    git::AccountSessionStore& sessions, std::optional<std::string> const& token, std::optional<std::string> const& site_url);

} // namespace quorval

template <>
struct quorval::json::Record<quorval::BrowserSignInResult> {
    static constexpr auto description = json::describe<BrowserSignInResult>("BrowserSignInResult",
        json::ArrayForm::Allowed, json::field("code", &BrowserSignInResult::code),
        json::field("codeVerifier", &BrowserSignInResult::codeVerifier),
        json::field("redirectUri", &BrowserSignInResult::redirectUri));
};
