// The HTTP client through which every outside service is reached. A client
// carries the program's user agent and a time limit for each whole request
// (from the start until the last body byte); it speaks http and https only,
// also on redirects. libcurl stays behind this header.
//
// Requests block the calling thread: run them on the blocking pool, never on
// the shell's event-loop thread.
#pragma once

#include "base/cancel.h"
#include "base/error.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorval::net {

/// The user agent of clients without a contact e-mail.
inline constexpr std::string_view kDefaultUserAgent = "orvantis/1.0 (+https://orvantis.app)";
/// The limit of a client made with the default options.
inline constexpr std::chrono::seconds kDefaultHttpTimeout { 60 };
/// How long establishing a connection may take, within the request's limit.
inline constexpr std::chrono::seconds kDefaultConnectTimeout { 15 };
/// A request limit of zero: no limit on the whole request (a streamed answer
/// that lasts as long as the server needs); the connect limit still holds.
inline constexpr std::chrono::milliseconds kNoHttpTimeout { 0 };
inline constexpr int kDefaultMaxRedirects = 10;

/// Whether a compressed body ("Content-Encoding: gzip") is decoded. Off keeps
/// the bytes as sent, so they can be compared with the announced length.
enum class ContentDecoding : bool { Off, On };
enum class FollowRedirects : bool { No, Yes };
/// Which schemes a redirect may lead to. HttpsOnly keeps a download that must
/// arrive over TLS from being sent on to a plain http address.
enum class RedirectSchemes : bool { HttpOrHttps, HttpsOnly };
/// What a body sent without a Content-Type header of the request's own goes
/// out as: curl's "application/x-www-form-urlencoded", or with no type at all.
enum class UntypedBody : bool { Form, Untyped };

struct HttpHeader {
    std::string name;
    std::string value;

    friend bool operator==(HttpHeader const&, HttpHeader const&) = default;
};

/// Status line and headers of the final answer, once it has arrived.
struct HttpResponseHead {
    int status = 0;
    std::string url; // After redirects.
    std::vector<HttpHeader> headers;
    /// The body length the answer announced (Content-Length); absent when it
    /// announced none, or when the body is being decoded, because the
    /// announced length then counts the encoded bytes.
    std::optional<std::uint64_t> content_length;

    /// The first header of this name (compared without regard to ASCII case).
    std::optional<std::string_view> header(std::string_view name) const;
    bool is_success() const { return status >= 200 && status <= 299; }
};

struct HttpResponse : HttpResponseHead {
    std::string body; // Empty when the request streamed it to `on_body`.
};

/// A transfer slower than `bytes` per second for `window` is given up.
struct LowSpeedLimit {
    std::uint32_t bytes = 1;
    std::chrono::seconds window { 30 };
};

/// The address one request of a redirect chain is about to be sent to, as
/// the connection (new or reused) reached it: numeric, after name lookup.
struct ConnectedAddress {
    std::size_t hop = 0; // How many requests of the chain went before.
    std::string ip;
    int port = 0;
    std::string first_ip; // Where the chain's first request went.
};

/// The most a streamed multipart part is asked for in one read.
inline constexpr std::size_t kMultipartReadBytes = 4096;

/// One part of a multipart/form-data body. A text part carries only its
/// name and `data`; a file part also a file name and a content type, and may
/// stream its bytes through `read` while the request is sent, so a large
/// file is never held in memory.
struct MultipartPart {
    std::string name;
    std::optional<std::string> file_name;
    std::optional<std::string> content_type;
    /// The part's bytes when `read` is not set.
    std::string data;
    /// Fills at most the span (never more than kMultipartReadBytes) and says
    /// how many bytes it wrote, 0 at the end; an error text fails the
    /// request with HttpErrorKind::Other and that text as its message.
    std::function<std::expected<std::size_t, std::string>(std::span<char>)> read;
    /// The streamed part's length when known; without one the body goes out
    /// in chunks.
    std::optional<std::uint64_t> length;
};

/// The cap on the decoded body of an answer read whole into memory, where
/// its request names none: far above any page, feed or JSON answer the
/// program reads.
inline constexpr std::uint64_t kMaxWholeBodyBytes = 64ull << 20;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<HttpHeader> headers;
    std::optional<std::string> body;
    /// When set, the body is this multipart/form-data form instead of `body`;
    /// curl picks the boundary and writes the Content-Type header.
    std::optional<std::vector<MultipartPart>> form;
    /// Replaces the client's limit for this request (kNoHttpTimeout: none).
    std::optional<std::chrono::milliseconds> timeout;
    ContentDecoding decoding = ContentDecoding::On;
    FollowRedirects redirects = FollowRedirects::Yes;
    /// A redirect to a scheme not allowed here fails the request with
    /// HttpErrorKind::UnsupportedProtocol.
    RedirectSchemes redirect_schemes = RedirectSchemes::HttpOrHttps;
    /// A longer body fails the request with HttpErrorKind::TooLarge, the
    /// answer's status kept. Counted on the decoded bytes, so a small
    /// compressed answer cannot unpack past it. Unset: kMaxWholeBodyBytes for
    /// an answer read whole, no cap for one streamed to `on_body`.
    std::optional<std::uint64_t> max_body_bytes;
    UntypedBody untyped_body = UntypedBody::Form;
    /// Called before each request of the chain is sent, once its connection
    /// stands; a text stops the request there (HttpErrorKind::Stopped, the
    /// text as its message), so nothing reaches that address.
    std::function<std::optional<std::string>(ConnectedAddress const&)> on_connected;
    /// Replaces the client's speed floor for this request (see
    /// HttpClientOptions::low_speed_bytes).
    std::optional<LowSpeedLimit> low_speed;
    /// Called once with the final answer's head before its first body byte
    /// (or at the end when the body is empty); false stops the request.
    std::function<bool(HttpResponseHead const&)> on_head;
    /// When set, receives the body piece by piece instead of the response;
    /// false stops the request.
    std::function<bool(std::string_view)> on_body;
    /// How much one read from the connection may take (curl's receive
    /// buffer, which curl keeps within its own bounds); unset: curl's 16 KiB.
    /// A large download needs far fewer reads with a larger one; the pieces
    /// handed to `on_body` stay at most 16 KiB each.
    std::optional<std::size_t> receive_buffer_bytes;
    /// Cancelling stops the request with HttpErrorKind::Cancelled.
    std::optional<rt::CancellationToken> cancel;
};

enum class HttpErrorKind {
    Timeout,
    Resolve,
    Connect,
    Tls,
    TooManyRedirects,
    UnsupportedProtocol, // A scheme other than http or https, at the start or on a redirect.
    TooLarge,
    Stopped, // `on_head` or `on_body` asked to stop.
    Cancelled,
    Other,
};

/// A request that got no complete answer. The message is the transport's own
/// account of it; callers word what the user sees.
struct HttpError {
    HttpErrorKind kind = HttpErrorKind::Other;
    std::string message;
    std::string url;
    /// The final answer's status when its head had arrived before the
    /// failure (a body cut short); absent when no final head came.
    std::optional<int> status;

    bool is_timeout() const { return kind == HttpErrorKind::Timeout; }
};

using HttpResult = std::expected<HttpResponse, HttpError>;

/// Sends requests for one origin to another: a test's stand-in for a site
/// whose address is fixed by the rules that build it (the proceedings sites).
struct OriginOverride {
    std::string from; // "https://proceedings.mlr.press"
    std::string to;   // "http://127.0.0.1:8080"
};

struct HttpClientOptions {
    std::string user_agent = std::string(kDefaultUserAgent);
    /// The limit of each whole request; kNoHttpTimeout for none.
    std::chrono::milliseconds timeout = kDefaultHttpTimeout;
    std::chrono::milliseconds connect_timeout = kDefaultConnectTimeout;
    int max_redirects = kDefaultMaxRedirects;
    /// A transfer slower than `low_speed_bytes` per second for
    /// `low_speed_window` is given up (a stalled server); 0 bytes: never.
    std::uint32_t low_speed_bytes = 0;
    std::chrono::seconds low_speed_window { 30 };
    /// For tests only: a request URL that starts with an override's `from`
    /// (followed by "/", "?", "#" or nothing) is sent to its `to` with the
    /// rest kept; the response's `url` is then the replaced one.
    std::vector<OriginOverride> origin_overrides;
};

/// A cheap, shared handle: copies are the same client and share its
/// connections. Any number of requests may run on it from any threads.
class HttpClient {
public:
    /// Builds the client without touching the network library: libcurl is
    /// opened, and set up, by the first request any client sends, and when
    /// that cannot be done the request fails with the reason (and the next
    /// one tries again).
    explicit HttpClient(HttpClientOptions options = {});
    /// The same, in the form of the builders callers take.
    [[nodiscard]] static std::expected<HttpClient, std::string> create(HttpClientOptions options = {});

    std::string const& user_agent() const;
    std::chrono::milliseconds timeout() const;

    [[nodiscard]] HttpResult send(HttpRequest const& request) const;

    /// Opens libcurl and makes what the client's requests share, as its first
    /// request would. A caller that spaces its requests calls it before the
    /// first turn starts, so that the first request does not leave late by
    /// the library's loading and come closer to the second than the spacing.
    /// The error is the one that first request would give.
    [[nodiscard]] Result<void> ready() const;
    [[nodiscard]] HttpResult get(std::string url) const;

    /// Whether both handles are copies of one client.
    friend bool operator==(HttpClient const& a, HttpClient const& b) { return a.m_impl == b.m_impl; }

private:
    struct Impl;
    explicit HttpClient(std::shared_ptr<Impl> impl)
        : m_impl(std::move(impl))
    {
    }
    std::shared_ptr<Impl> m_impl;
};

/// The `charset` parameter of a Content-Type value ("text/html; charset=
/// \"ISO-8859-1\"" gives "ISO-8859-1"), unquoted; empty when it names none.
[[nodiscard]] std::string_view content_type_charset(std::string_view content_type);

/// A body as text: decoded from the charset its Content-Type names (UTF-8
/// when none), every malformed sequence replaced by U+FFFD.
[[nodiscard]] std::string response_body_text(HttpResponseHead const& head, std::string_view body);
/// The same, taking the body: a UTF-8 body that needs no repair is handed
/// back as it is, so a large answer is not held twice.
[[nodiscard]] std::string response_body_text(HttpResponseHead const& head, std::string&& body);

/// The user agent for a contact e-mail: "orvantis/1.0 (mailto:<e-mail>)" with
/// the e-mail trimmed, or the default user agent when none is left.
std::string contact_user_agent(std::optional<std::string_view> contact_email);

/// A new client whose user agent carries the contact e-mail (see
/// contact_user_agent) and whose requests have the given limit. No client is
/// kept for the process: whoever holds the settings in effect makes one and
/// passes it down, so a changed e-mail is used from then on.
HttpClient shared_http_client(std::optional<std::string_view> contact_email, std::chrono::milliseconds timeout);

} // namespace quorval::net
