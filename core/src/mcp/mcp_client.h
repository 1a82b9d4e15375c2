// A connection to one of the user's MCP servers, over streamable HTTP or a
// child's standard streams, and what the client does on it: the handshake,
// the paged tool listing and the requests of tool calls.
#pragma once

#include "base/clock.h"
#include "base/json.h"
#include "base/json_record_fields.h"
#include "mcp/mcp_http_transport.h"
#include "mcp/mcp_stdio_transport.h"
#include "mcp/tool_info.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorval::mcp {

/// How long the handshake and each page of the tool listing may take.
inline constexpr std::chrono::seconds kMcpListLimit { 30 };
/// How long one tool call may take.
inline constexpr std::chrono::seconds kMcpCallLimit { 300 };
/// The tool listing asks for at most this many pages.
inline constexpr int kMcpMaxToolPages = 20;

/// Exactly one of the two transports. Releasing the last share of a
/// standard-streams connection stops its child.
class McpClientConnection {
public:
    explicit McpClientConnection(std::shared_ptr<McpHttpTransport> http);
    explicit McpClientConnection(std::shared_ptr<McpStdioTransport> stdio);

    [[nodiscard]] McpHttpTransport* http() const;
    [[nodiscard]] McpStdioTransport* stdio() const;

    /// Ends the connection now, even while calls still hold it: its child is
    /// stopped, requests running on it end. For the end of the program.
    void close();

private:
    std::variant<std::shared_ptr<McpHttpTransport>, std::shared_ptr<McpStdioTransport>> m_transport;
};

/// One request on either transport; the error is the sentence for the user
/// (a refusal over HTTP: "The server refused the connection. Check the
/// access token.").
[[nodiscard]] std::expected<Json, std::string> mcp_client_request(
    McpClientConnection& connection, std::string_view method, Json const& params, std::chrono::milliseconds limit);

/// The tool record of one entry of a `tools/list` result; nothing when the
/// entry is not an object with a text `name`.
[[nodiscard]] std::optional<McpToolInfo> parse_mcp_tool(Json const& entry);

/// {"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"Quorval","version":<app_version>}}.
/// The core does not know the program's version: the application passes it.
[[nodiscard]] Json mcp_client_initialize_params(std::string_view app_version);

/// The handshake over HTTP: `initialize` within `limit` (its result not
/// examined), then the notification "notifications/initialized". The first
/// failure is passed on as it is.
[[nodiscard]] McpResult<void> mcp_client_initialize(
    McpHttpTransport& transport, std::chrono::milliseconds limit, std::string_view app_version);

/// The answer to the window of a tool call: the server's result as it came.
struct McpToolCallAnswer {
    Json result;
};

/// A server as the window configures it.
struct McpClientConfig {
    std::string id;
    std::string transport; ///< "http" or "stdio".
    std::optional<std::string> command;
    std::optional<std::vector<std::string>> args;
    std::optional<std::map<std::string, std::string>> env;
    std::optional<std::string> url;
    std::optional<std::string> bearer_token;
};

/// The arguments of one tool call.
struct McpClientCallArgs {
    std::string server_id;
    std::string tool;
    Json args;
};

/// What opening a connection may be given besides the configuration.
struct McpClientOpenOptions {
    /// The program's version, as the handshake names it.
    std::string app_version;
    /// PATH of a server child (before its configured environment).
    std::string search_path;
    /// The clock of every time limit; null: the real one.
    std::shared_ptr<rt::Clock> clock;
    /// Makes the HTTP client of an HTTP connection; unset: build_mcp_http_client.
    std::function<std::expected<net::HttpClient, std::string>()> http_client;
};

struct McpClientOpened {
    std::shared_ptr<McpClientConnection> connection;
    std::vector<McpToolInfo> tools;
};

/// Builds the transport the configuration names, runs the handshake and
/// lists the tools (at most kMcpMaxToolPages pages). On a failure nothing of
/// the connection is left (a child is stopped); the error is the sentence.
[[nodiscard]] std::expected<McpClientOpened, std::string> mcp_client_open(
    McpClientConfig const& config, McpClientOpenOptions const& options = {});

/// The open connections by the window's id. Calls share a connection with
/// the registry; one that is taken out ends when its last call does.
class McpClientRegistry {
public:
    /// Takes out what `id` names and lets it go.
    void remove(std::string const& id);
    /// Puts `connection` under `id`; one already there is taken out.
    void insert(std::string const& id, std::shared_ptr<McpClientConnection> connection);
    [[nodiscard]] std::shared_ptr<McpClientConnection> find(std::string const& id) const;
    /// Takes out every connection and ends it at once: for the end of the
    /// program.
    void close_all();

private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<McpClientConnection>> m_connections;
};

} // namespace quorval::mcp

namespace quorval::json {

template <>
struct Record<mcp::McpToolCallAnswer> {
    static constexpr auto description = describe<mcp::McpToolCallAnswer>("McpToolCallAnswer", ArrayForm::Refused,
        field("result", &mcp::McpToolCallAnswer::result));
};

} // namespace quorval::json
