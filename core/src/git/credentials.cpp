#include "git/credentials.h"

#include "base/base64.h"
#include "base/json_record.h"
#include "base/json_write.h"
#include "base/text.h"
#include "base/url.h"
#include "base/utf8.h"
#include "net/http_client.h"
#include "platform/credential_store.h"

#include <nlohmann/json.hpp>

#include <openssl/crypto.h>

#include <algorithm>
#include <span>
#include <utility>

namespace quorval::json {

// Loading and storing both work from this one description, so they agree on the keys. It has to
// stand before the calls that use it.
template <>
struct Record<git::StoredCred> {
    using A = git::StoredCred;
    static constexpr auto description = describe<A>("StoredCred", ArrayForm::Allowed,
        field("username", &A::username), field("token", &A::token));
};

} // namespace quorval::json

namespace quorval::git {

// Stands in for a blank username on writing and again on reading, since an entry in the store may
// still hold an empty one.
static constexpr std::string_view kDefaultGitUsername = "git";

static bool holds_white_space(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        if (is_unicode_white_space(next_code_point(text, i)))
            return true;
    }
    return false;
}

static bool holds_line_break(std::string_view text)
{
    return text.find_first_of("\r\n") != std::string_view::npos;
}

std::optional<std::string> credential_host(std::string_view host)
{
    auto lowered = text::unicode_lower(trim_unicode_white_space(host));
    // "www." is looked at before the trailing dots go, so that "www." alone
    // names no host rather than the host "www".
    if (lowered.starts_with("www."))
        lowered.erase(0, 4);
    while (lowered.ends_with('.'))
        lowered.pop_back();
    if (lowered.empty() || lowered.find('/') != std::string::npos || holds_white_space(lowered))
        return std::nullopt;
    return lowered;
}

// A character that URL readers disagree about, or that no authority holds:
// refusing it keeps this reader and the client that sends the request on the
// same host.
static bool is_ambiguous_in_authority(char c)
{
    // A plain char may be signed; without the cast, bytes of 0x80 and up could compare as below
    // 0x20 and refuse every non-ASCII host.
    auto const byte = static_cast<unsigned char>(c);
    bool const control = byte < 0x20 || byte == 0x7f;
    bool const ascii_space = c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    return c == '\\' || (control && !ascii_space);
}

std::optional<std::string> url_authority(std::string_view url)
{
    auto text = trim_unicode_white_space(url);
    if (auto scheme_end = text.find("://"); scheme_end != std::string_view::npos)
        text.remove_prefix(scheme_end + 3);
    // The cut must come before the search for "@": otherwise an "@" in the path would shift the
    // host to text that lies behind the first "/".
    text = text.substr(0, text.find_first_of("/?#"));
    if (std::ranges::any_of(text, is_ambiguous_in_authority))
        return std::nullopt;
    if (auto at = text.find('@'); at != std::string_view::npos) {
        // One "@" ends the user information; a second one makes the host a
        // matter of which reader is asked.
        if (text.find('@', at + 1) != std::string_view::npos)
            return std::nullopt;
        text.remove_prefix(at + 1);
    }
    if (text.empty())
        return std::nullopt;
    return std::string(text);
}

std::optional<std::string> host_of_url(std::string_view url)
{
    auto const authority = url_authority(url);
    if (!authority)
        return std::nullopt;
    return credential_host(std::string_view(*authority).substr(0, authority->find(':')));
}

std::optional<StoredCred> load_git_credential(platform::CredentialStore& store, std::string_view host)
{
    auto const name = credential_host(host);
    if (!name)
        return std::nullopt;
    auto const text = platform::git_keychain_get(store, *name);
    if (!text)
        return std::nullopt;
    auto const parsed = json::parse(*text);
    if (!parsed)
        return std::nullopt;
    auto credential = json::decode<StoredCred>(*parsed);
    if (!credential || credential->token.empty())
        return std::nullopt;
    if (credential->username.empty())
        credential->username = kDefaultGitUsername;
    return std::move(*credential);
}

Result<void> store_git_credential(platform::CredentialStore& store, std::string_view host,
    std::string_view username, std::string_view token)
{
    auto const name = credential_host(host);
    if (!name)
        return std::unexpected(std::string("invalid host"));
    auto const trimmed_token = trim_unicode_white_space(token);
    if (trimmed_token.empty())
        return std::unexpected(std::string("token is empty"));
    auto const trimmed_username = trim_unicode_white_space(username);
    // Checked after trimming, so a newline at the end of a pasted token is dropped rather than
    // refused, while one inside the text fails.
    if (holds_line_break(trimmed_token) || holds_line_break(trimmed_username))
        return std::unexpected(std::string("credential contains invalid characters"));
    StoredCred const credential {
        trimmed_username.empty() ? std::string(kDefaultGitUsername) : std::string(trimmed_username),
        std::string(trimmed_token),
    };
    return platform::git_keychain_set(store, *name, json::to_compact(json::encode(credential)));
}

bool has_git_credential(platform::CredentialStore& store, std::string_view host)
{
    auto const name = credential_host(host);
    // The value is not decoded, so this can be true for an entry that load_git_credential answers
    // with nullopt.
    return name && platform::git_keychain_get(store, *name).has_value();
}

Result<void> delete_git_credential(platform::CredentialStore& store, std::string_view host)
{
    auto const name = credential_host(host);
    if (!name)
        return std::unexpected(std::string("invalid host"));
    return platform::git_keychain_delete(store, *name);
}

std::string basic_credentials(StoredCred const& credential)
{
    // With username "git" and token "abc" the text "git:abc" encodes to "Z2l0OmFiYw==". Base64 is
    // reversible, so the result is as secret as the token.
    std::string joined = credential.username + ":" + credential.token;
    auto encoded = encode_base64(std::span(reinterpret_cast<std::uint8_t const*>(joined.data()), joined.size()));
    // Wipes the plain text before the string frees its memory; a memset here could be dropped by
    // the optimiser as a dead store.
    OPENSSL_cleanse(joined.data(), joined.size());
    return encoded;
}

std::vector<std::string> https_credential_config(platform::CredentialStore& store, std::string_view url)
{
    auto const host = host_of_url(url);
    if (!host)
        return {};
    auto const credential = load_git_credential(store, *host);
    if (!credential)
        return {};
    auto const written = url_authority(url);
    if (!written)
        return {};
    auto const trimmed = trim_unicode_white_space(*written);
    std::string const authority = holds_white_space(trimmed) ? *host : text::ascii_lower(trimmed);

    auto const breaks_header = [](std::string_view text) { return text.find_first_of("\r\n ") != std::string_view::npos; };
    // A ":" in the username would move the split between name and token, as Basic readers divide
    // at the first colon. Line breaks are looked for again because load_git_credential does not
    // check for them.
    if (breaks_header(credential->username) || credential->username.find(':') != std::string::npos
        || breaks_header(credential->token) || breaks_header(authority))
        return {};
    return { "-c",
        "http.https://" + authority + "/.extraHeader=Authorization: Basic " + basic_credentials(*credential) };
}

net::HttpClientOptions credential_test_client_options()
{
    net::HttpClientOptions options;
    options.user_agent = std::string(kCredentialTestUserAgent);
    options.timeout = kCredentialTestTimeout;
    return options;
}

static CredentialTestResult credential_verdict(int status)
{
    auto const code = static_cast<std::uint16_t>(status);
    if (status >= 200 && status <= 299)
        return { true, code, "authenticated" };
    if (status == 401 || status == 403)
        return { false, code,
            "authentication failed \u2014 check the token and that it has repository read/write scope" };
    if (status == 404)
        return { false, code, "not found \u2014 the token may lack access to this repository, or the URL is wrong" };
    return { false, code, "unexpected response from server (HTTP " + std::to_string(status) + ")" };
}

Result<CredentialTestResult> test_git_credential(platform::CredentialStore& store, net::HttpClient const& client,
    std::string_view host, std::string_view repo_url)
{
    auto const name = credential_host(host);
    if (!name)
        return std::unexpected(std::string("invalid host"));
    auto url = std::string(trim_unicode_white_space(repo_url));
    if (url.empty())
        return std::unexpected(std::string("repo URL is empty"));
    // The scheme is checked before the trailing slashes go, so that
    // "https://" alone is refused for its missing host.
    if (!url.starts_with("https://"))
        return std::unexpected(std::string("validation requires an https:// URL"));
    while (url.ends_with('/'))
        url.pop_back();
    // The general URL reader must see the same host, so that the address the
    // request goes to is the one the token was matched against.
    auto const url_host = host_of_url(url);
    auto const parsed = Url::parse(url);
    if (!url_host || *url_host != *name || !parsed || !parsed->host
        || credential_host(*parsed->host) != url_host)
        return std::unexpected(std::string("repo URL host does not match the credential host"));

    auto const credential = load_git_credential(store, *name);
    // A missing credential is a result with status 0, not an error, so the caller can show it like
    // any other verdict.
    if (!credential)
        return CredentialTestResult { false, 0, "no stored credential for this host" };

    // User information in the URL goes no further: the stored credential is
    // the only one the request carries.
    auto const authority_end = url.find_first_of("/?#", std::string_view("https://").size());
    auto const rest = authority_end == std::string::npos ? std::string() : url.substr(authority_end);
    net::HttpRequest request;
    // The dereference holds because host_of_url has already read the same string through
    // url_authority. A port stays in the address.
    request.url = "https://" + *url_authority(url) + rest + "/info/refs?service=git-upload-pack";
    request.headers.push_back({ "Authorization", "Basic " + basic_credentials(*credential) });
    request.timeout = kCredentialTestTimeout;
    // A redirect would carry the token to wherever the server points; the
    // answer to this address alone is the verdict.
    request.redirects = net::FollowRedirects::No;
    // The status is the verdict; the body is let through unread.
    request.on_body = [](std::string_view) { return true; };
    auto response = client.send(request);
    if (!response)
        return std::unexpected("network error: " + response.error().message);
    return credential_verdict(response->status);
}

} // namespace quorval::git
