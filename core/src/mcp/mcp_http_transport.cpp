/*
 * Sends JSON-RPC messages as HTTP POSTs and turns what comes back into a result or a sentence for
 * the user. A request passes the bearer check, takes an id, starts a deadline and builds its
 * headers; the client then drives two callbacks, one judging the head, the other collecting a JSON
 * body or feeding the event splitter until the reply with that id turns up. A verdict reached
 * inside a callback outranks what the client returns. Requests on one transport share its session
 * id, kept behind a mutex, its id counter and its closing token.
 */
#include "mcp/mcp_http_transport.h"

#include "base/utf8_stream.h"
#include "net/url_checks.h"

#include <fmt/core.h>

#include <algorithm>
#include <utility>

namespace quorval::mcp {

namespace {

constexpr std::string_view kMcpHttpAccept = "application/json, text/event-stream";

// Only tab and the printable ASCII characters: a header value with anything
// else is not taken as a session id or a content type.
bool mcp_http_printable(std::string_view value)
{
    // Where char is signed, bytes from 0x80 up are negative and fail the lower bound; where it is
    // unsigned they fail the upper one, so non-ASCII is refused either way.
    return std::ranges::all_of(value, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

std::string mcp_http_timeout_text(std::string_view method)
{
    return "The server didn't answer " + std::string(method) + " in time.";
}

// A limit on the transport's clock: cancels the request when it runs out, so
// a test can move the clock instead of waiting, and so one limit covers the
// connect, the wait and the body alike. Closing the transport cancels too.
class McpHttpDeadline {
public:
    McpHttpDeadline(McpHttpTransport const& transport, std::chrono::milliseconds limit)
        : m_expired(std::make_shared<std::atomic<bool>>(false))
    {
        auto& clock = transport.clock();
        m_timer = clock.wake_at(rt::deadline_after(clock.now(), limit), [token = m_token, expired = m_expired]() mutable {
            // The flag is set before the cancel, so a request that returns because of the cancel
            // already finds expired() true and is reported as a timeout.
            expired->store(true);
            token.cancel();
        });
        // Closing cancels the token but leaves the flag alone, which keeps a closed transport
        // apart from a limit that ran out.
        m_closed = transport.closed().on_cancel([token = m_token]() mutable { token.cancel(); });
    }
    ~McpHttpDeadline() { m_timer.cancel(); }
    McpHttpDeadline(McpHttpDeadline const&) = delete;
    McpHttpDeadline& operator=(McpHttpDeadline const&) = delete;

    [[nodiscard]] rt::CancellationToken const& token() const { return m_token; }
    [[nodiscard]] bool expired() const { return m_expired->load(); }

private:
    rt::CancellationToken m_token;
    std::shared_ptr<std::atomic<bool>> m_expired;
    rt::WakeHandle m_timer;
    rt::CancelRegistration m_closed;
};

// Cuts one event block into its data: the "data:" lines, each without the
// field name and one blank after it, joined by "\n".
std::optional<std::string> mcp_sse_block_data(std::string_view block)
{
    // Stays unset until the first data line, which keeps a block without one (no event) apart from
    // a bare "data:" line, whose data is an empty string. For example, "event: x\ndata: a\ndata:b"
    // gives "a\nb".
    std::optional<std::string> data;
    while (true) {
        auto const end = block.find('\n');
        auto line = block.substr(0, end);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (line.starts_with("data:")) {
            line.remove_prefix(5);
            if (line.starts_with(' '))
                line.remove_prefix(1);
            if (data)
                data->push_back('\n');
            else
                data.emplace();
            data->append(line);
        }
        if (end == std::string_view::npos)
            break;
        block.remove_prefix(end + 1);
    }
    return data;
}

} // namespace

McpHttpTransport::McpHttpTransport(
    std::string url, std::optional<std::string> bearer, net::HttpClient client, McpHttpOptions options)
    : m_url(std::move(url))
    , m_bearer(std::move(bearer))
    , m_client(std::move(client))
    , m_max_message_bytes(options.max_message_bytes)
    , m_clock(options.clock ? std::move(options.clock) : rt::system_clock())
    , m_next_id(options.first_id)
{
}

std::optional<std::string> McpHttpTransport::session_id() const
{
    // The id is copied out under the lock, so a response on another thread may replace it while a
    // request is being built from the copy.
    std::lock_guard lock(m_session_mutex);
    return m_session_id;
}

void McpHttpTransport::set_session_id(std::string id)
{
    std::lock_guard lock(m_session_mutex);
    m_session_id = std::move(id);
}

net::HttpRequest mcp_http_headers(McpHttpTransport const& transport, nlohmann::json const& message)
{
    net::HttpRequest request;
    request.method = "POST";
    request.url = transport.url();
    request.headers.push_back({ "Accept", std::string(kMcpHttpAccept) });
    request.headers.push_back({ "MCP-Protocol-Version", std::string(kMcpClientProtocolVersion) });
    request.headers.push_back({ "Content-Type", "application/json" });
    // An empty token counts as none, as in mcp_refuse_bearer_destination; the two tests must
    // agree, or a token could be sent that the check never weighed.
    if (auto const& bearer = transport.bearer(); bearer && !bearer->empty())
        request.headers.push_back({ "Authorization", "Bearer " + *bearer });
    if (auto session = transport.session_id())
        request.headers.push_back({ "Mcp-Session-Id", std::move(*session) });
    request.body = message.dump();
    // A redirect would carry the token and the message to an address the
    // user never named; a 3xx is reported as the status it is.
    request.redirects = net::FollowRedirects::No;
    // The client's own limit is off because the caller's McpHttpDeadline ends the exchange through
    // request.cancel, set after this returns.
    request.timeout = net::kNoHttpTimeout;
    return request;
}

std::optional<std::string> mcp_refuse_bearer_destination(McpHttpTransport const& transport)
{
    auto const& bearer = transport.bearer();
    // Without a token any address passes, since there is nothing to withhold; with one, the url
    // decides. Both senders ask this first, so a refused call sends nothing.
    if (!bearer || bearer->empty() || net::may_carry_secret(transport.url(), net::LocalNetwork::Allowed))
        return std::nullopt;
    return "The access token is only sent over https, or over plain http to this computer or a server on your "
           "local network; change the server's address to one of those.";
}

std::expected<Json, std::string> mcp_reply_result(Json const& message)
{
    if (message.is_object()) {
        // An error is looked for first, so a message holding both members fails. {"error":
        // {"message": "No"}} gives "No"; an error that is not an object, or has no text message,
        // gives the general sentence.
        if (auto const error = message.find("error"); error != message.end()) {
            if (error->is_object()) {
                if (auto const text = error->find("message"); text != error->end() && text->is_string())
                    return std::unexpected(text->get<std::string>());
            }
            return std::unexpected(std::string("The server reported an error."));
        }
        if (auto const result = message.find("result"); result != message.end())
            return *result;
    }
    return std::unexpected(std::string("The server sent a response with no result."));
}

void McpSseSplitter::feed(std::string_view text, std::vector<std::string>& events)
{
    if (text.empty())
        return;
    // "\r\n" becomes "\n" as the text arrives, so the buffer never needs a
    // second pass; a "\r" at the end of a piece waits for the next one.
    if (m_pending_cr) {
        m_pending_cr = false;
        if (text.front() != '\n')
            m_buffer.push_back('\r');
    }
    // The block above must have settled the previous "\r" before a new one is held here. A piece
    // of just "\r" leaves the text empty, and the loop below does nothing.
    if (text.back() == '\r') {
        m_pending_cr = true;
        text.remove_suffix(1);
    }
    // Each "\r\n" loses its "\r" by resuming at the "\n". In "data: a\r\n\r\n" the pairs sit at 7
    // and 9, so "data: a", "\n" and "\n" are appended in turn, and the buffer ends in the "\n\n"
    // that closes an event.
    for (std::size_t from = 0; from < text.size();) {
        auto const cr = text.find("\r\n", from);
        if (cr == std::string_view::npos) {
            m_buffer.append(text.substr(from));
            break;
        }
        m_buffer.append(text.substr(from, cr - from));
        from = cr + 1; // The "\n" is kept.
    }

    std::size_t start = 0;
    // Steps back one byte because the first "\n" of a pair may be the last byte already searched:
    // with "data: a\n" held, m_scanned is 8, and a new "\n" completes the pair at 7.
    std::size_t scan = m_scanned > 0 ? m_scanned - 1 : 0;
    for (auto cut = m_buffer.find("\n\n", scan); cut != std::string::npos; cut = m_buffer.find("\n\n", start)) {
        if (auto data = mcp_sse_block_data(std::string_view(m_buffer).substr(start, cut - start)))
            events.push_back(std::move(*data));
        start = cut + 2;
    }
    // Erased once, after the loop, because start and cut are offsets into the buffer as it stood.
    m_buffer.erase(0, start);
    m_scanned = m_buffer.size();
}

std::string McpSseSplitter::rest() const
{
    return m_pending_cr ? m_buffer + '\r' : m_buffer;
}

std::vector<std::string> split_sse_events(std::string& buffer)
{
    McpSseSplitter splitter;
    std::vector<std::string> events;
    splitter.feed(buffer, events);
    // The splitter lives for this call only, so a held "\r" must go back into the buffer to meet
    // its "\n" next time: "data: a\n\ndata: b\r" gives "a" and leaves "data: b\r".
    buffer = splitter.rest();
    return events;
}

std::optional<Json> mcp_sse_reply(std::string_view event_data, std::uint64_t id)
{
    auto message = Json::parse(event_data, nullptr, /*allow_exceptions=*/false);
    if (!message.is_object())
        return std::nullopt;
    // For id 7, the number 7 matches, while "7", 7.0 and -7 do not. The type is tested before the
    // value is read.
    auto const found = message.find("id");
    // The reader stores every non-negative integer as unsigned.
    if (found == message.end() || !found->is_number_unsigned() || found->get<std::uint64_t>() != id)
        return std::nullopt;
    return message;
}

McpResult<Json> mcp_http_request(
    McpHttpTransport& transport, std::string_view method, Json const& params, std::chrono::milliseconds limit)
{
    if (auto refusal = mcp_refuse_bearer_destination(transport))
        return std::unexpected(McpTransportError::text(std::move(*refusal)));
    auto const id = transport.take_request_id();
    nlohmann::json message = { { "jsonrpc", "2.0" }, { "id", id }, { "method", method },
        { "params", nlohmann::json(params) } };

    // The limit starts running here. The object has to live until send returns, since its
    // destructor cancels the timer.
    McpHttpDeadline deadline(transport, limit);
    auto request = mcp_http_headers(transport, message);
    request.cancel = deadline.token();

    std::optional<McpResult<Json>> outcome;
    bool head_seen = false;
    bool event_stream = false;
    std::string body;
    McpSseSplitter splitter;
    Utf8StreamDecoder decoder;
    std::vector<std::string> events;
    auto const max_bytes = transport.max_message_bytes();

    request.on_head = [&](net::HttpResponseHead const& head) {
        head_seen = true;
        if (head.status == 401 || head.status == 403) {
            outcome = std::unexpected(McpTransportError::unauthorized());
            return false;
        }
        if (!head.is_success()) {
            outcome = std::unexpected(
                McpTransportError::text(fmt::format("The server answered with HTTP {}.", head.status)));
            return false;
        }
        // Reached only for a success status, so a refusal cannot replace the stored id. A value
        // with other characters is skipped and the earlier id stays.
        if (auto session = head.header("mcp-session-id"); session && mcp_http_printable(*session))
            transport.set_session_id(std::string(*session));
        // Searched rather than compared, because parameters may follow, as in "text/event-stream;
        // charset=utf-8". Without this header the answer is read as one JSON body.
        if (auto type = head.header("Content-Type"); type && mcp_http_printable(*type))
            event_stream = type->find("text/event-stream") != std::string_view::npos;
        return true;
    };
    request.on_body = [&](std::string_view bytes) {
        if (!event_stream) {
            // Tested before appending, so the body never grows past the limit: with a limit of 10
            // and 8 bytes held, 2 more pass and 3 more fail.
            if (body.size() + bytes.size() > max_bytes) {
                outcome = std::unexpected(McpTransportError::text(fmt::format(
                    "The server sent something unreadable: the answer is longer than {} bytes", max_bytes)));
                return false;
            }
            body.append(bytes);
            return true;
        }
        events.clear();
        splitter.feed(decoder.feed(bytes), events);
        for (auto const& data : events) {
            // Events that are not the reply are passed over and the stream goes on; the first
            // match ends the exchange, even if the server would keep the stream open.
            if (auto reply = mcp_sse_reply(data, id)) {
                auto result = mcp_reply_result(*reply);
                outcome = result ? McpResult<Json>(std::move(*result))
                                 : std::unexpected(McpTransportError::text(std::move(result).error()));
                return false;
            }
        }
        // Only the unfinished event is measured, so a long stream of short events is not cut off.
        if (splitter.pending_size() > max_bytes) {
            outcome = std::unexpected(
                McpTransportError::text(fmt::format("an event of the stream is longer than {} bytes", max_bytes)));
            return false;
        }
        return true;
    };

    auto response = transport.client().send(request);
    // Looked at before the response: a callback that stops the transfer may make send return an
    // error, and the verdict it recorded has to win.
    if (outcome)
        return std::move(*outcome);
    if (!response) {
        auto const& error = response.error();
        // Comes before the other cases because a limit that ran out reaches the client as a
        // cancel, whose message would not tell the user about the time.
        if (deadline.expired() || error.kind == net::HttpErrorKind::Timeout)
            return std::unexpected(McpTransportError::text(mcp_http_timeout_text(method)));
        if (!head_seen)
            return std::unexpected(McpTransportError::text("Couldn't reach the server: " + error.message));
        if (!event_stream)
            return std::unexpected(McpTransportError::text("The server sent something unreadable: " + error.message));
        return std::unexpected(McpTransportError::text(error.message));
    }
    if (event_stream)
        return std::unexpected(McpTransportError::text("The server closed the stream without answering."));
    auto parsed = Json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded())
        return std::unexpected(McpTransportError::text("The server sent something unreadable: the answer is not JSON"));
    auto result = mcp_reply_result(parsed);
    if (!result)
        return std::unexpected(McpTransportError::text(std::move(result).error()));
    return std::move(*result);
}

std::expected<void, std::string> mcp_http_notify(
    McpHttpTransport& transport, std::string_view method, std::chrono::milliseconds limit)
{
    if (auto refusal = mcp_refuse_bearer_destination(transport))
        return std::unexpected(std::move(*refusal));
    nlohmann::json const message = { { "jsonrpc", "2.0" }, { "method", method } };
    McpHttpDeadline deadline(transport, limit);
    auto request = mcp_http_headers(transport, message);
    request.cancel = deadline.token();
    bool head_seen = false;
    request.on_head = [&](net::HttpResponseHead const&) {
        head_seen = true;
        return false; // The body says nothing the client needs.
    };
    auto const response = transport.client().send(request);
    // A seen head counts as success even when send returns an error, because on_head itself stops
    // the transfer there.
    if (response || head_seen)
        return {};
    if (deadline.expired() || response.error().is_timeout())
        return std::unexpected(mcp_http_timeout_text(method));
    return std::unexpected(response.error().message);
}

std::expected<net::HttpClient, std::string> build_mcp_http_client()
{
    net::HttpClientOptions options;
    options.timeout = net::kNoHttpTimeout;
    // Limits connecting only. A caller's shorter limit still applies through its deadline: with 5
    // s, the attempt is cancelled before these 15 s are up.
    options.connect_timeout = std::chrono::seconds(15);
    return net::HttpClient::create(std::move(options));
}

} // namespace quorval::mcp
