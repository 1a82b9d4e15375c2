/*
 * Opens connections to MCP servers, sends requests over them and keeps the open ones by id.
 * mcp_client_open builds the transport, sends initialize, then the initialized notification, and
 * only then asks for the tools; an error at any step ends the opening. mcp_client_request hides
 * which transport is in use and turns HTTP errors into plain sentences. The registry guards its
 * map with one mutex but lets connections go or closes them after unlocking, so a slow stop
 * doesn't hold up other lookups.
 */
#include "mcp/mcp_client.h"

#include "base/text.h"
#include "base/utf8.h"

#include <utility>

namespace quorval::mcp {

namespace {

constexpr std::string_view kMcpClientAddressText = "Enter the server's full http:// or https:// address.";

// Gives a borrowed pointer, or null when the variant holds the other transport. The connection
// keeps ownership, so the pointer must not outlive it.
template <class T>
T* mcp_client_alternative(std::variant<std::shared_ptr<McpHttpTransport>, std::shared_ptr<McpStdioTransport>> const& v)
{
    auto const* held = std::get_if<std::shared_ptr<T>>(&v);
    return held != nullptr ? held->get() : nullptr;
}

std::expected<std::shared_ptr<McpClientConnection>, std::string> mcp_client_build_transport(
    McpClientConfig const& config, McpClientOpenOptions const& options)
{
    if (config.transport == "http") {
        // Trimmed first, so that an address pasted with spaces around it passes the prefix test; a
        // missing address becomes empty and gets the same sentence as a malformed one.
        auto const url = std::string(trim_unicode_white_space(config.url.value_or("")));
        if (!url.starts_with("http://") && !url.starts_with("https://"))
            return std::unexpected(std::string(kMcpClientAddressText));
        auto client = options.http_client ? options.http_client() : build_mcp_http_client();
        if (!client)
            return std::unexpected(std::move(client).error());
        auto transport = std::make_shared<McpHttpTransport>(
            url, config.bearer_token, std::move(*client), McpHttpOptions { .clock = options.clock });
        // Asked before the transport is handed on, so a refused destination never reaches the
        // initialize request, the first one mcp_client_open sends.
        if (auto refusal = mcp_refuse_bearer_destination(*transport))
            return std::unexpected(std::move(*refusal));
        return std::make_shared<McpClientConnection>(std::move(transport));
    }
    if (config.transport == "stdio") {
        auto transport = mcp_stdio_spawn(
            config.command, config.args, config.env, options.search_path, McpStdioOptions { .clock = options.clock });
        if (!transport)
            return std::unexpected(std::move(transport).error());
        return std::make_shared<McpClientConnection>(std::move(*transport));
    }
    return std::unexpected("Unknown connection type \"" + config.transport + "\".");
}

// Follows nextCursor from page to page; the first request carries no cursor. An error on a later
// page discards the tools gathered so far, whereas a result that is no object merely ends the
// listing and keeps them.
std::expected<std::vector<McpToolInfo>, std::string> mcp_client_list_tools(McpClientConnection& connection)
{
    std::vector<McpToolInfo> tools;
    std::optional<std::string> cursor;
    // The bound stops a server that always returns another cursor: after 20 requests the tools
    // found so far are returned without an error.
    for (int page = 0; page < kMcpMaxToolPages; ++page) {
        Json params = Json::object();
        if (cursor)
            params["cursor"] = *cursor;
        auto result = mcp_client_request(connection, "tools/list", params, kMcpListLimit);
        if (!result)
            return std::unexpected(std::move(result).error());
        if (!result->is_object())
            break;
        if (auto const listed = result->find("tools"); listed != result->end() && listed->is_array()) {
            for (auto const& entry : *listed) {
                // An entry without a usable name is skipped alone; the rest of the page still
                // counts.
                if (auto tool = parse_mcp_tool(entry))
                    tools.push_back(std::move(*tool));
            }
        }
        auto const next = result->find("nextCursor");
        if (next == result->end() || !next->is_string())
            break;
        cursor = next->get<std::string>();
    }
    return tools;
}

} // namespace

McpClientConnection::McpClientConnection(std::shared_ptr<McpHttpTransport> http)
    : m_transport(std::move(http))
{
}

McpClientConnection::McpClientConnection(std::shared_ptr<McpStdioTransport> stdio)
    : m_transport(std::move(stdio))
{
}

McpHttpTransport* McpClientConnection::http() const
{
    return mcp_client_alternative<McpHttpTransport>(m_transport);
}

McpStdioTransport* McpClientConnection::stdio() const
{
    return mcp_client_alternative<McpStdioTransport>(m_transport);
}

// Only one of the two pointers is non-null, so one branch runs. The transport object itself stays
// alive while others hold shares of the connection.
void McpClientConnection::close()
{
    if (auto* transport = http())
        transport->close();
    if (auto* transport = stdio())
        transport->stop();
}

std::expected<Json, std::string> mcp_client_request(
    McpClientConnection& connection, std::string_view method, Json const& params, std::chrono::milliseconds limit)
{
    if (auto* stdio = connection.stdio())
        return mcp_stdio_request(*stdio, method, params, limit);
    // The dereference relies on the variant: when stdio() is null, the connection was built from
    // an HTTP transport.
    auto result = mcp_http_request(*connection.http(), method, params, limit);
    if (result)
        return std::move(*result);
    // An authorization refusal is replaced by a sentence that points at the token; other HTTP
    // errors keep their own message.
    if (result.error().is_unauthorized())
        return std::unexpected(std::string("The server refused the connection. Check the access token."));
    return std::unexpected(std::move(result).error().message);
}

std::optional<McpToolInfo> parse_mcp_tool(Json const& entry)
{
    if (!entry.is_object())
        return std::nullopt;
    auto const name = entry.find("name");
    if (name == entry.end() || !name->is_string())
        return std::nullopt;
    McpToolInfo tool;
    tool.name = name->get<std::string>();
    if (auto const description = entry.find("description"); description != entry.end() && description->is_string())
        tool.description = description->get<std::string>();
    // A schema is taken over whatever its JSON type. Without one the tool gets an object schema
    // with no properties, so input_schema is always set.
    if (auto const schema = entry.find("inputSchema"); schema != entry.end())
        tool.input_schema = *schema;
    else
        tool.input_schema = Json { { "type", "object" }, { "properties", Json::object() } };
    // The hint counts only as a real boolean; a string "true", for instance, leaves read_only at
    // its default.
    if (auto const annotations = entry.find("annotations"); annotations != entry.end() && annotations->is_object()) {
        if (auto const hint = annotations->find("readOnlyHint"); hint != annotations->end() && hint->is_boolean())
            tool.read_only = hint->get<bool>();
    }
    return tool;
}

Json mcp_client_initialize_params(std::string_view app_version)
{
    // Free-form JSON for the server: keys in sorted order.
    return Json { { "capabilities", Json::object() },
        { "clientInfo", Json { { "name", "Quorval" }, { "version", std::string(app_version) } } },
        { "protocolVersion", std::string(kMcpClientProtocolVersion) } };
}

// Unlike mcp_client_request, this keeps the transport error, so a caller can still tell an
// unauthorized answer from other failures. The notification reports plain text, which is wrapped
// to fit the same error type.
McpResult<void> mcp_client_initialize(
    McpHttpTransport& transport, std::chrono::milliseconds limit, std::string_view app_version)
{
    auto initialized = mcp_http_request(transport, "initialize", mcp_client_initialize_params(app_version), limit);
    if (!initialized)
        return std::unexpected(std::move(initialized).error());
    if (auto notified = mcp_http_notify(transport, "notifications/initialized"); !notified)
        return std::unexpected(McpTransportError::text(std::move(notified).error()));
    return {};
}

std::expected<McpClientOpened, std::string> mcp_client_open(
    McpClientConfig const& config, McpClientOpenOptions const& options)
{
    auto connection = mcp_client_build_transport(config, options);
    if (!connection)
        return std::unexpected(std::move(connection).error());
    // On any failure below the connection goes out of scope here, which
    // stops a child before the error reaches the window.
    auto& open = **connection;
    // Only success matters here: the server's answer, including the revision it names, is not
    // looked at.
    auto initialized = mcp_client_request(open, "initialize", mcp_client_initialize_params(options.app_version), kMcpListLimit);
    if (!initialized)
        return std::unexpected(std::move(initialized).error());
    if (auto* http = open.http()) {
        if (auto notified = mcp_http_notify(*http, "notifications/initialized"); !notified)
            return std::unexpected(std::move(notified).error());
    } else {
        // Written out by hand without an id, which makes it a notification in JSON-RPC, so no
        // reply is waited for.
        nlohmann::json const notification = { { "jsonrpc", "2.0" }, { "method", "notifications/initialized" } };
        if (auto sent = mcp_stdio_send(*open.stdio(), notification); !sent)
            return std::unexpected(std::move(sent).error());
    }
    auto tools = mcp_client_list_tools(open);
    if (!tools)
        return std::unexpected(std::move(tools).error());
    // Moving the pointer hands over ownership without touching the connection object that the
    // reference above names.
    return McpClientOpened { std::move(*connection), std::move(*tools) };
}

void McpClientRegistry::remove(std::string const& id)
{
    // Declared outside the locked block so that its destructor runs after the unlock. A call that
    // got its own share from find keeps the connection alive until it finishes.
    std::shared_ptr<McpClientConnection> released;
    {
        std::lock_guard lock(m_mutex);
        auto const it = m_connections.find(id);
        if (it == m_connections.end())
            return;
        released = std::move(it->second);
        m_connections.erase(it);
    }
    // Let go outside the lock: stopping a child takes up to its grace.
}

void McpClientRegistry::insert(std::string const& id, std::shared_ptr<McpClientConnection> connection)
{
    std::shared_ptr<McpClientConnection> replaced;
    {
        std::lock_guard lock(m_mutex);
        auto& slot = m_connections[id];
        // For a new id the slot was just created empty, so the exchange yields null and nothing is
        // released. An old connection is dropped at the end of the function, after the unlock.
        replaced = std::exchange(slot, std::move(connection));
    }
}

// Hands out a share, not a bare pointer, so remove or insert on another thread can't destroy the
// connection while the caller uses it. An unknown id gives null.
std::shared_ptr<McpClientConnection> McpClientRegistry::find(std::string const& id) const
{
    std::lock_guard lock(m_mutex);
    auto const it = m_connections.find(id);
    return it == m_connections.end() ? nullptr : it->second;
}

void McpClientRegistry::close_all()
{
    std::map<std::string, std::shared_ptr<McpClientConnection>> connections;
    {
        std::lock_guard lock(m_mutex);
        // The swap empties the registry in one step, so from here find returns null for these ids
        // while they are being closed.
        connections.swap(m_connections);
    }
    // Closes explicitly, since dropping the registry's shares would not end connections that
    // running calls still hold.
    for (auto& [id, connection] : connections)
        connection->close();
}

} // namespace quorval::mcp
