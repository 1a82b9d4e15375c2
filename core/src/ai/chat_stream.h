// How the HTTP providers talk to a model server: the one request step, the
// failure texts of a refused or failed answer, and the two stream readers
// (server-sent events and newline-delimited JSON). The readers are plain
// byte-in, events-out objects, so the fuzz targets drive them without a
// server.
#pragma once

#include "ai/chat_turn.h"
#include "base/utf8_stream.h"
#include "net/http_client.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::ai {

/// A line or event that grows past this without ending fails the turn.
inline constexpr std::size_t kMaxStreamLineBytes = 16 * 1024 * 1024;

/// What a provider's handler makes of one event's data (or one NDJSON line).
struct EventBatch {
    bool done = false;
    std::vector<ChatStreamEvent> events;
};

using EventHandler = std::function<ChatOutcome<EventBatch>(std::string_view data)>;

using ::quorval::Utf8StreamDecoder;

/// The failure of an answer whose status is outside 200 to 299:
/// "HTTP <status> - <message or first line>", with OpenRouter's upstream
/// provider and raw text when the body names them.
[[nodiscard]] ChatFailure provider_http_error(std::uint16_t status, std::string_view body);

/// Cuts a server-sent event stream into events and hands each one's data to
/// the handler, sending the messages it returns.
class EventStreamReader {
public:
    EventStreamReader(EventHandler handler, ChatEventSink const& sink);
    /// Takes the next piece of the body. True once a handler said done.
    [[nodiscard]] ChatOutcome<bool> feed(std::string_view bytes);
    /// The body ended: an event still collecting goes to the handler.
    [[nodiscard]] ChatOutcome<> finish();

private:
    EventHandler m_handler;
    ChatEventSink const& m_sink;
    Utf8StreamDecoder m_decoder;
    std::string m_line;
    std::string m_data;
};

/// Cuts a newline-delimited JSON body into lines for the handler.
class NdjsonReader {
public:
    NdjsonReader(EventHandler handler, ChatEventSink const& sink);
    [[nodiscard]] ChatOutcome<bool> feed(std::string_view bytes);
    /// The body ended: a last line without "\n" goes to the handler.
    [[nodiscard]] ChatOutcome<> finish();

private:
    EventHandler m_handler;
    ChatEventSink const& m_sink;
    Utf8StreamDecoder m_decoder;
    std::string m_line;
};

/// One POST of a provider.
struct ChatHttpRequest {
    std::string url;
    std::vector<net::HttpHeader> headers; // Key headers included.
    std::string body;                     // JSON, sent as application/json.
    /// The headers carry a key: refused before sending unless the address
    /// may carry a secret (https, this computer, or the local network).
    bool carries_secret = false;
};

enum class StreamFraming : bool { ServerSentEvents, NewlineDelimitedJson };

/// Sends the request through the turn's client and reads the answer with the
/// framing's reader: "Request failed: …" when no answer comes,
/// provider_http_error for a refused one, "Cancelled" as soon as the turn's
/// flag is set (a silent connection included), "Stream error: …" for a
/// failed read.
[[nodiscard]] ChatOutcome<> send_and_stream(
    ChatTurn& turn, ChatHttpRequest const& request, StreamFraming framing, EventHandler handler);

/// The sentence for a key that would travel to an address that may not carry
/// one; nullopt when it may.
[[nodiscard]] std::optional<std::string> refuse_key_destination(std::string_view url);

} // namespace quorval::ai
