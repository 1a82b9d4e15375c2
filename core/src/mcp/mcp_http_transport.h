// The client side of MCP over streamable HTTP: one POST per JSON-RPC message,
// answered with a JSON body or with a stream of server-sent events in which
// the reply is found by its id. The transport record is shared by every
// caller that talks to an MCP endpoint over HTTP (the user's MCP servers and
// any integration with a connection of its own).
#pragma once

#include "base/cancel.h"
#include "base/clock.h"
#include "base/json.h"
#include "net/http_client.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::mcp {

/// The protocol revision the client speaks.
inline constexpr std::string_view kMcpClientProtocolVersion = "2025-03-26";
/// A reply, event or line longer than this is refused (HTTP) or dropped
/// (standard streams) unless the transport's creator says otherwise.
inline constexpr std::size_t kMcpMaxMessageBytes = std::size_t { 16 } << 20;
/// How long the notification after a request may take to be taken.
inline constexpr std::chrono::seconds kMcpNotifyLimit { 30 };

/// The failure of an HTTP exchange: the server refused the credentials (401
/// or 403), which callers word themselves, or a sentence for the user.
struct McpTransportError {
    enum class Kind : bool { Message, Unauthorized };
    Kind kind = Kind::Message;
    std::string message; ///< Empty for Unauthorized.

    [[nodiscard]] static McpTransportError unauthorized() { return { Kind::Unauthorized, {} }; }
    [[nodiscard]] static McpTransportError text(std::string message) { return { Kind::Message, std::move(message) }; }
    [[nodiscard]] bool is_unauthorized() const { return kind == Kind::Unauthorized; }
    friend bool operator==(McpTransportError const&, McpTransportError const&) = default;
};

template <class T>
using McpResult = std::expected<T, McpTransportError>;

/// What a creator may change of a transport beyond its address and token.
struct McpHttpOptions {
    /// The first request id.
    std::uint64_t first_id = 1;
    /// A JSON reply or one event longer than this fails the request.
    std::size_t max_message_bytes = kMcpMaxMessageBytes;
    /// The clock the time limits run on; null: the real one.
    std::shared_ptr<rt::Clock> clock;
};

/// One streamable-HTTP connection. Any number of requests may run on it at
/// once from any threads.
class McpHttpTransport {
public:
    McpHttpTransport(std::string url, std::optional<std::string> bearer, net::HttpClient client,
        McpHttpOptions options = {});
    McpHttpTransport(McpHttpTransport const&) = delete;
    McpHttpTransport& operator=(McpHttpTransport const&) = delete;

    [[nodiscard]] std::string const& url() const { return m_url; }
    [[nodiscard]] std::optional<std::string> const& bearer() const { return m_bearer; }
    [[nodiscard]] net::HttpClient const& client() const { return m_client; }
    [[nodiscard]] std::size_t max_message_bytes() const { return m_max_message_bytes; }
    [[nodiscard]] rt::Clock& clock() const { return *m_clock; }

    /// The session id the server handed out last; none before the first.
    [[nodiscard]] std::optional<std::string> session_id() const;
    void set_session_id(std::string id);

    /// Takes the next request id; ids are never given twice.
    [[nodiscard]] std::uint64_t take_request_id() { return m_next_id.fetch_add(1, std::memory_order_relaxed); }

    /// Ends every request running on the transport, and every later one, at
    /// once: for the end of the program.
    void close() { m_closed.cancel(); }
    [[nodiscard]] rt::CancellationToken const& closed() const { return m_closed; }

private:
    std::string m_url;
    std::optional<std::string> m_bearer;
    net::HttpClient m_client;
    std::size_t m_max_message_bytes;
    std::shared_ptr<rt::Clock> m_clock;
    mutable std::mutex m_session_mutex;
    std::optional<std::string> m_session_id;
    std::atomic<std::uint64_t> m_next_id;
    rt::CancellationToken m_closed;
};

/// A POST of `message` (compact JSON) to the transport's url with the MCP
/// headers: Accept, MCP-Protocol-Version, the bearer token when one is set
/// and not empty, the session id when one is known. Redirects are not
/// followed, so neither the token nor the message reaches another address.
[[nodiscard]] net::HttpRequest mcp_http_headers(McpHttpTransport const& transport, nlohmann::json const& message);

/// Whether the transport may send its bearer token: none is set, or the url
/// may carry a secret (https, this computer, the local network). Else the
/// sentence that refuses the connection.
[[nodiscard]] std::optional<std::string> mcp_refuse_bearer_destination(McpHttpTransport const& transport);

/// Sends the request {jsonrpc, id, method, params} and gives the reply's
/// `result`. `limit` covers the whole exchange, on the transport's clock.
[[nodiscard]] McpResult<Json> mcp_http_request(
    McpHttpTransport& transport, std::string_view method, Json const& params, std::chrono::milliseconds limit);

/// POSTs the notification {jsonrpc, method} and waits for the answer's head
/// only; its status, headers and body are not looked at. The error is the
/// HTTP client's account of a failure to send, or the sentence for a server
/// that takes longer than `limit`.
[[nodiscard]] std::expected<void, std::string> mcp_http_notify(
    McpHttpTransport& transport, std::string_view method, std::chrono::milliseconds limit = kMcpNotifyLimit);

/// The `result` of one reply message; the error is the `error` member's
/// message ("The server reported an error." without a text one) or "The
/// server sent a response with no result.".
[[nodiscard]] std::expected<Json, std::string> mcp_reply_result(Json const& message);

/// Cuts a server-sent event stream into events as its text arrives, holding
/// only what is not yet a complete event. "\r\n" counts as "\n" (also when
/// the two arrive apart); an event's data is its "data:" lines without the
/// field name and one blank after it, joined by "\n"; other fields and
/// comments are ignored, and a block without data lines gives no event.
class McpSseSplitter {
public:
    /// Appends the data of every event `text` completes to `events`.
    void feed(std::string_view text, std::vector<std::string>& events);
    /// The text of the event still collecting.
    [[nodiscard]] std::string rest() const;
    /// The bytes held for the event still collecting.
    [[nodiscard]] std::size_t pending_size() const { return m_buffer.size(); }

private:
    std::string m_buffer;
    std::size_t m_scanned = 0; // No "\n\n" ends before this position.
    bool m_pending_cr = false; // The last "\r" fed, which may pair with a "\n" to come.
};

/// The data of each complete event in `buffer`, leaving in `buffer` the text
/// after the last complete event.
[[nodiscard]] std::vector<std::string> split_sse_events(std::string& buffer);

/// The reply to request `id` when `event_data` is one: a JSON object whose
/// `id` is that non-negative integer. Anything else is passed over.
[[nodiscard]] std::optional<Json> mcp_sse_reply(std::string_view event_data, std::uint64_t id);

/// A new HTTP client for MCP over HTTP: connection attempts limited to 15 s,
/// no limit on a whole request (every request carries its own). The error is
/// the HTTP client's account of the failure.
[[nodiscard]] std::expected<net::HttpClient, std::string> build_mcp_http_client();

} // namespace quorval::mcp
