// The user's HTTPS git tokens, one per host, kept in the git service of the
// credential store; the host of a remote URL they belong to; the one-off git
// configuration that hands a token to a clone; and the check of a stored
// token against a repository.
//
// Which host a URL names is decided in one place (url_authority), and that
// place reads a URL as the HTTP client and git do: the authority ends at the
// first "/", "?" or "#", and user information before "@" is dropped, so
// "https://evil.example/@github.com/x" names evil.example, never github.com.
#pragma once

#include "base/error.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::net {
class HttpClient;
struct HttpClientOptions;
} // namespace quorval::net

namespace quorval::platform {
class CredentialStore;
}

namespace quorval::git {

/// A stored token. As stored, `username` is never empty ("git" stands in)
/// and `token` is non-empty without line breaks.
struct StoredCred {
    std::string username;
    std::string token;

    friend bool operator==(StoredCred const&, StoredCred const&) = default;
};

/// A host as the user typed it, in the form that names its entry: trimmed,
/// trailing dots dropped, lower-cased (full Unicode), one leading "www."
/// dropped. nullopt when nothing is left or it holds "/" or white space.
[[nodiscard]] std::optional<std::string> credential_host(std::string_view host);

/// The authority of a URL ("host" or "host:port", user information dropped)
/// as written: trimmed, everything up to the first "://" dropped, cut at the
/// first "/", "?" or "#", then what follows the last "@". nullopt when that
/// text is empty, or holds a character a URL parser could read differently
/// (a second "@", a backslash, a control character).
[[nodiscard]] std::optional<std::string> url_authority(std::string_view url);

/// The credential host of a remote URL, https or the short SSH form
/// "user@host:path": the authority without its port, through credential_host.
[[nodiscard]] std::optional<std::string> host_of_url(std::string_view url);

/// The stored token of the host; nullopt when the host does not normalise,
/// nothing is stored, the store cannot be read, the value is not a StoredCred
/// or its token is empty. An empty username reads as "git".
[[nodiscard]] std::optional<StoredCred> load_git_credential(platform::CredentialStore& store, std::string_view host);

/// Stores a token under the normalised host, both texts trimmed, replacing an
/// earlier one. Fails with "invalid host", "token is empty", "credential
/// contains invalid characters" (a line break) or the store's message.
[[nodiscard]] Result<void> store_git_credential(platform::CredentialStore& store, std::string_view host,
    std::string_view username, std::string_view token);
/// Whether an entry exists under the normalised host, whatever it holds.
[[nodiscard]] bool has_git_credential(platform::CredentialStore& store, std::string_view host);
[[nodiscard]] Result<void> delete_git_credential(platform::CredentialStore& store, std::string_view host);

/// Standard base64 (padded) of "username:token", as HTTP Basic sends it.
[[nodiscard]] std::string basic_credentials(StoredCred const& credential);

/// The git arguments that hand the stored token of the URL's host to one git
/// run: none, or "-c" and "http.https://<authority>/.extraHeader=Authorization:
/// Basic <credentials>". None when no token is stored or a text would break
/// the header (a line break or space in any part, or ":" in the username).
[[nodiscard]] std::vector<std::string> https_credential_config(platform::CredentialStore& store, std::string_view url);

/// The answer of the credential check.
struct CredentialTestResult {
    bool ok = false;
    std::uint16_t status = 0; ///< 0 when no request was sent.
    std::string message;

    friend bool operator==(CredentialTestResult const&, CredentialTestResult const&) = default;
};

inline constexpr std::string_view kCredentialTestUserAgent = "git/2.40 (orvantis)";
inline constexpr std::chrono::seconds kCredentialTestTimeout { 20 };

/// The options of the client the check sends its request with.
[[nodiscard]] net::HttpClientOptions credential_test_client_options();

/// Asks "<repo URL>/info/refs?service=git-upload-pack" with the stored token
/// of `host` as Basic authentication and words the answer. Refuses a host
/// that does not normalise, an empty URL, a URL that does not begin with
/// "https://" and a URL whose host is not `host`; answers "no stored
/// credential for this host" without a request. Blocks until the answer.
[[nodiscard]] Result<CredentialTestResult> test_git_credential(platform::CredentialStore& store,
    net::HttpClient const& client, std::string_view host, std::string_view repo_url);

} // namespace quorval::git
