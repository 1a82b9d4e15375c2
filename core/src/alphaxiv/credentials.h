// The one credential of the alphaXiv connection (a pasted API key or the
// tokens of an OAuth sign-in), kept in the credential store across runs and
// held for the run in one record, and the OAuth token refresh that keeps an
// access token usable. The record also carries what the tool calls keep
// beside the credential (the open MCP connection, the tool list, whether
// alphaXiv refused the credential), since every change of credential must
// drop them.
//
// This part has no message for the user: where no usable credential exists
// it answers nothing, and the callers word the sentence.
#pragma once

#include "alphaxiv/log_target.h"
#include "base/error.h"
#include "base/json.h"
#include "mcp/tool_info.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorval::rt {
class Clock;
class Runtime;
}
namespace quorval::platform {
class CredentialStore;
}
namespace quorval::net {
class ServiceUrls;
class SharedHttpClient;
}
namespace quorval::discovery {
class FeedCache;
}
namespace quorval::mcp {
class McpHttpTransport;
}

namespace quorval::alphaxiv {

/// The credential-store entry (service com.orvantis.app).
inline constexpr std::string_view kCredentialsEntry = "alphaxiv-credentials";
/// Every credential-store call is given up after this long.
inline constexpr std::chrono::seconds kCredentialStoreLimit { 8 };
/// An access token this close to its expiry is refreshed before use.
inline constexpr std::int64_t kRefreshMarginMs = 60'000;
/// Paths on the alphaXiv API host.
inline constexpr std::string_view kTokenPath = "/auth/oauth2/token";
inline constexpr std::string_view kMcpPath = "/mcp/v1";

struct ApiKeyCredentials {
    std::string key;

    friend bool operator==(ApiKeyCredentials const&, ApiKeyCredentials const&) = default;
};

struct OauthCredentials {
    std::string client_id;
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::int64_t> expires_at_ms; ///< Milliseconds since the Unix epoch.
    std::optional<std::string> name;
    std::optional<std::string> email;

    friend bool operator==(OauthCredentials const&, OauthCredentials const&) = default;
};

using Credentials = std::variant<ApiKeyCredentials, OauthCredentials>;

/// The text sent as the bearer token: the key, or the access token.
[[nodiscard]] std::string const& credentials_bearer(Credentials const& credentials);

/// {"kind":"apiKey","key":…} or {"kind":"oauth","clientId":…,"accessToken":…,
/// "refreshToken":…,"expiresAtMs":…,"name":…,"email":…} (all seven keys, null
/// for an absent value), compact.
[[nodiscard]] std::string write_credentials(Credentials const& credentials);
/// `kind` anywhere among the keys, unknown keys ignored, a missing or null
/// optional key absent. Fails on an unknown or missing `kind`, a missing
/// required field, a key given twice or a value of the wrong type.
[[nodiscard]] Result<Credentials> read_credentials(std::string_view text);

/// The answer of the token endpoint.
struct TokenResponse {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::int64_t> expires_in; ///< Seconds from now; a JSON integer.
};
[[nodiscard]] Result<TokenResponse> read_token_response(std::string_view body);

/// The error answer of the OAuth endpoints; a missing `error` reads as "".
struct OAuthError {
    std::string error;
    std::optional<std::string> error_description;
};
[[nodiscard]] Result<OAuthError> read_oauth_error(std::string_view body);

/// Whether an OAuth credential with an expiry and a refresh token is within
/// the margin of its expiry at `now_ms` (signed 64-bit). An API key, or an
/// OAuth credential without expiry or refresh token, is never due.
[[nodiscard]] bool access_token_due(Credentials const& credentials, std::int64_t now_ms);

/// The open MCP connection of the tool calls, with the bearer it was opened with.
struct AlphaxivOpenConnection {
    std::string bearer;
    std::shared_ptr<mcp::McpHttpTransport> connection;
};

/// The tool list of the tool calls, with the moment of its fetch (monotonic).
struct AlphaxivToolList {
    std::chrono::steady_clock::time_point fetched_at;
    std::vector<mcp::McpToolInfo> tools;
};

/// The process's alphaXiv record.
struct AlphaxivCredentialCache {
    std::optional<Credentials> credentials;
    std::optional<AlphaxivOpenConnection> mcp_connection;
    std::optional<AlphaxivToolList> tool_list;
    /// The credential store has been read (or the read given up) in this run.
    bool loaded = false;
    /// `credentials` is what the credential store holds.
    bool remembered = false;
    /// alphaXiv refused the current credential; cleared by every store.
    bool refused = false;
    /// Bumped by every store, so a refresh that began before a sign-out or a
    /// new sign-in can tell that its answer is no longer wanted.
    std::uint64_t generation = 0;
};

/// What the alphaXiv code runs on: the services it uses, the record and the
/// two locks. The program makes one (the alphaXiv area keeps it); a test
/// makes a fresh one with its fakes.
class AlphaxivContext {
public:
    struct Services {
        rt::Runtime* runtime = nullptr; ///< Its blocking pool runs the credential-store calls.
        std::shared_ptr<rt::Clock> clock; ///< Expiries (wall clock), limits and the tool list's age.
        std::shared_ptr<platform::CredentialStore> credentials;
        std::shared_ptr<net::ServiceUrls> service_urls;
        std::shared_ptr<net::SharedHttpClient> http_client; ///< The token refresh's client.
        std::shared_ptr<discovery::FeedCache> feed_cache;
        std::string app_version; ///< As the MCP handshake names the program.
    };

    explicit AlphaxivContext(Services services);
    AlphaxivContext(AlphaxivContext const&) = delete;
    AlphaxivContext& operator=(AlphaxivContext const&) = delete;

    [[nodiscard]] Services const& services() const { return m_services; }
    [[nodiscard]] rt::Clock& clock() const;
    /// Now on the clock's wall time, in milliseconds since the Unix epoch.
    [[nodiscard]] std::int64_t now_ms() const;

    /// The API host's address followed by `path`.
    [[nodiscard]] std::string api_url(std::string_view path) const;

    /// Exclusive access to the record while it lives.
    class Guard {
    public:
        AlphaxivCredentialCache* operator->() const { return m_record; }
        AlphaxivCredentialCache& operator*() const { return *m_record; }

    private:
        friend class AlphaxivContext;
        Guard(std::unique_lock<std::mutex> lock, AlphaxivCredentialCache& record)
            : m_lock(std::move(lock))
            , m_record(&record)
        {
        }
        std::unique_lock<std::mutex> m_lock;
        AlphaxivCredentialCache* m_record;
    };

    /// The record, locked; the first call of the run reads the credential
    /// store first (at most kCredentialStoreLimit, under the lock). Callers
    /// copy what they need and let the guard go before any network exchange.
    [[nodiscard]] Guard alphaxiv_credentials_cache();

    /// Saves and installs a credential (present) or forgets it (absent):
    /// the store's write or delete, then the record (credential, remembered,
    /// refused cleared, connection and tool list dropped, generation bumped),
    /// then every cached alphaXiv feed is dropped.
    void store_alphaxiv_credentials(std::optional<Credentials> credentials);

    /// The credential for the next call. Without `force`: refreshed when the
    /// access token is due, else as held. With `force` (alphaXiv refused the
    /// bearer): refreshed whenever there is a refresh token, else nothing.
    /// Nothing also when the refresh fails; the record is then unchanged.
    [[nodiscard]] std::optional<Credentials> refresh_alphaxiv_token(bool force);

    /// Drops the cached feeds whose keys begin with `prefix`.
    void purge_feed_cache_prefix(std::string_view prefix);

private:
    // The store's write and the record's update of one store, or the
    // conditional one of a refresh, are never interleaved with another's:
    // otherwise a refresh finishing after a sign-out could write its token
    // back into the credential store.
    bool store_locked(std::optional<Credentials> const& credentials, std::optional<std::uint64_t> if_generation);

    Services m_services;
    // Lock order: m_refresh_mutex, then m_store_mutex, then m_record_mutex.
    std::mutex m_refresh_mutex; // alphaxiv_refresh_lock
    std::mutex m_store_mutex;
    std::mutex m_record_mutex;
    AlphaxivCredentialCache m_record;
};

} // namespace quorval::alphaxiv
