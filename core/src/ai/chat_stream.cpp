/*
 * Sends one provider request and streams the answer through a reader that cuts the body into
 * events or lines, calls the provider's handler and emits the events it returns. send_and_stream
 * owns the control flow: its callbacks store what happened in local variables, and after the send
 * these are weighed in a fixed order to give one outcome. Both readers keep unfinished text
 * between calls, so pieces must be fed in order, and feeding must stop once a reader says done or
 * fails. Refused answers skip the readers and become a failure text built from their body.
 */
#include "ai/chat_stream.h"

#include "base/json_record.h"
#include "base/text.h"
#include "base/utf8.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <utility>

namespace quorval::ai {

namespace {

// A refused answer's body is read this far: enough for any error record a
// server writes, and a server that streams without end cannot hold the turn.
constexpr std::size_t kChatErrorBodyBytes = 1024 * 1024;

// These limits count code points, not bytes: the first line shown in the message, the upstream
// "raw" text, and the body kept in the failure.
constexpr std::size_t kChatSnippetChars = 400;
constexpr std::size_t kChatRawChars = 200;
constexpr std::size_t kChatBodyChars = 2000;

ChatFailure chat_stream_error(std::string_view what)
{
    return chat_failure("Stream error: " + std::string(what));
}

// With "a line" the text reads "Stream error: a line of the answer is longer than 16777216 bytes".
ChatFailure chat_too_long(std::string_view what)
{
    return chat_stream_error(fmt::format("{} of the answer is longer than {} bytes", what, kMaxStreamLineBytes));
}

// Sends a handler's events; true when it said the answer is complete.
bool chat_send_batch(ChatEventSink const& sink, EventBatch const& batch)
{
    // Events go out before `done` is reported, so a batch may carry the last events and the end
    // together.
    for (auto const& event : batch.events)
        emit_chat_event(sink, event);
    return batch.done;
}

} // namespace

// Starts with the body's first line as the message and replaces it when the body is JSON with a
// non-empty error message. A plain-text or HTML error page therefore still gives a readable line.
ChatFailure provider_http_error(std::uint16_t status, std::string_view raw_body)
{
    auto const body = utf8_lossy(raw_body);
    std::string_view line = body;
    if (auto const newline = line.find('\n'); newline != std::string_view::npos) {
        line = line.substr(0, newline);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
    }
    auto const snippet = first_code_points(line, kChatSnippetChars);

    std::string message = fmt::format("HTTP {} - {}", status, snippet);
    // Parses without exceptions; a body that is not JSON comes back as discarded and keeps the
    // first-line message.
    if (auto const parsed = nlohmann::json::parse(body, nullptr, false); !parsed.is_discarded()) {
        // Some servers wrap the record in "error" and others send it bare, so the top level stands
        // in when the member is absent. contains() must come first, because operator[] on a const
        // object needs the key to exist.
        auto const& e = parsed.is_object() && parsed.contains("error") ? parsed["error"] : parsed;
        if (e.is_object() && e.contains("message") && e["message"].is_string()
            && !e["message"].get_ref<std::string const&>().empty()) {
            // For status 429 with message "Slow down", provider_name "X" and raw "busy", the
            // result is "HTTP 429 - Slow down (via X): busy". The message itself is not shortened.
            message = fmt::format("HTTP {} - {}", status, e["message"].get_ref<std::string const&>());
            if (auto const metadata = e.find("metadata"); metadata != e.end() && metadata->is_object()) {
                if (auto const p = metadata->find("provider_name"); p != metadata->end() && p->is_string())
                    message += " (via " + p->get<std::string>() + ")";
                if (auto const r = metadata->find("raw"); r != metadata->end() && r->is_string())
                    message += ": " + std::string(first_code_points(r->get_ref<std::string const&>(), kChatRawChars));
            }
        }
    }
    return ChatFailure {
        .message = std::move(message),
        .body = std::string(first_code_points(body, kChatBodyChars)),
        .status = status,
    };
}

EventStreamReader::EventStreamReader(EventHandler handler, ChatEventSink const& sink)
    : m_handler(std::move(handler))
    , m_sink(sink)
{
}

// Decodes the piece, appends it to the held line and handles the lines that are now complete.
// "data: ab" followed by "c", a line break and a blank line hands "abc" to the handler.
ChatOutcome<bool> EventStreamReader::feed(std::string_view bytes)
{
    // What is held from earlier calls has no line break, so the search starts at the new text. A
    // long line arriving in many small pieces is not scanned again each time.
    auto const scanned = m_line.size();
    m_line += m_decoder.feed(bytes);
    std::size_t start = 0;
    auto newline = m_line.find('\n', scanned);
    for (; newline != std::string::npos; newline = m_line.find('\n', start)) {
        std::string_view line(m_line.data() + start, newline - start);
        start = newline + 1;
        // Checked here too, so a long line fails whether it came in one
        // piece or many.
        if (line.size() > kMaxStreamLineBytes)
            return std::unexpected(chat_too_long("a line"));
        // Removes the carriage return of CRLF endings; otherwise a blank line would not look empty
        // and the event would not end.
        while (line.ends_with('\r'))
            line.remove_suffix(1);
        if (line.empty()) {
            // A blank line with nothing collected, as after a keep-alive comment, does not call
            // the handler.
            if (m_data.empty())
                continue;
            auto batch = m_handler(m_data);
            m_data.clear();
            if (!batch)
                return std::unexpected(std::move(batch).error());
            if (chat_send_batch(m_sink, *batch))
                return true;
            continue;
        }
        // Other fields, such as "event:" and "id:", and comment lines are ignored. Just one space
        // after the colon is dropped, so further spaces stay part of the data.
        if (line.size() >= 5 && line.starts_with("data:")) {
            auto value = line.substr(5);
            if (value.starts_with(' '))
                value.remove_prefix(1);
            // Several data lines form one event joined by line breaks: "a" and "b" give "a\nb".
            if (!m_data.empty())
                m_data += '\n';
            m_data += value;
            // Lines that each fit can still add up without end, so the collected event has its own
            // check.
            if (m_data.size() > kMaxStreamLineBytes)
                return std::unexpected(chat_too_long("an event"));
        }
    }
    // Handled lines are removed once after the loop and not one by one, which would move the rest
    // of the buffer for each line.
    m_line.erase(0, start);
    if (m_line.size() > kMaxStreamLineBytes)
        return std::unexpected(chat_too_long("a line"));
    return false;
}

ChatOutcome<> EventStreamReader::finish()
{
    // A last line without its line break is never looked at.
    m_line.clear();
    (void)m_decoder.finish();
    // An event whose closing blank line never came is still handled. The batch's `done` no longer
    // matters, since the body has ended.
    if (m_data.empty())
        return {};
    auto batch = m_handler(m_data);
    m_data.clear();
    if (!batch)
        return std::unexpected(std::move(batch).error());
    (void)chat_send_batch(m_sink, *batch);
    return {};
}

NdjsonReader::NdjsonReader(EventHandler handler, ChatEventSink const& sink)
    : m_handler(std::move(handler))
    , m_sink(sink)
{
}

// Unlike the event reader, this one hands over each complete line as it stands, blank lines and a
// trailing carriage return included, so the handler must cope with both.
ChatOutcome<bool> NdjsonReader::feed(std::string_view bytes)
{
    auto const scanned = m_line.size();
    m_line += m_decoder.feed(bytes);
    std::size_t start = 0;
    for (auto newline = m_line.find('\n', scanned); newline != std::string::npos; newline = m_line.find('\n', start)) {
        std::string_view const line(m_line.data() + start, newline - start);
        start = newline + 1;
        if (line.size() > kMaxStreamLineBytes)
            return std::unexpected(chat_too_long("a line"));
        auto batch = m_handler(line);
        if (!batch)
            return std::unexpected(std::move(batch).error());
        if (chat_send_batch(m_sink, *batch)) {
            // Drops whatever followed the final line, so it is not handled later.
            m_line.clear();
            return true;
        }
    }
    m_line.erase(0, start);
    if (m_line.size() > kMaxStreamLineBytes)
        return std::unexpected(chat_too_long("a line"));
    return false;
}

ChatOutcome<> NdjsonReader::finish()
{
    // Adds what the decoder still holds, so a character cut off by the end of the body is not
    // silently lost from the last line.
    m_line += m_decoder.finish();
    if (m_line.empty())
        return {};
    auto batch = m_handler(m_line);
    m_line.clear();
    if (!batch)
        return std::unexpected(std::move(batch).error());
    (void)chat_send_batch(m_sink, *batch);
    return {};
}

namespace {

// Feeds either framing's reader.
class ChatBodyReader {
public:
    ChatBodyReader(StreamFraming framing, EventHandler handler, ChatEventSink const& sink)
    {
        // Exactly one of the two readers is created and stays for the object's life; feed() and
        // finish() rely on that when they fall back to `m_lines`.
        if (framing == StreamFraming::ServerSentEvents)
            m_events.emplace(std::move(handler), sink);
        else
            m_lines.emplace(std::move(handler), sink);
    }
    ChatOutcome<bool> feed(std::string_view bytes) { return m_events ? m_events->feed(bytes) : m_lines->feed(bytes); }
    ChatOutcome<> finish() { return m_events ? m_events->finish() : m_lines->finish(); }

private:
    std::optional<EventStreamReader> m_events;
    std::optional<NdjsonReader> m_lines;
};

} // namespace

ChatOutcome<> send_and_stream(
    ChatTurn& turn, ChatHttpRequest const& request, StreamFraming framing, EventHandler handler)
{
    // The destination, the cancel flag and the client are checked in this order before sending, so
    // a refused address fails before a client is built.
    if (request.carries_secret) {
        if (auto refusal = refuse_key_destination(request.url))
            return std::unexpected(chat_failure(std::move(*refusal)));
    }
    if (turn.cancel.is_cancelled())
        return std::unexpected(cancelled_failure());
    auto client = build_chat_http_client(turn.env);
    if (!client)
        return std::unexpected(chat_failure(std::move(client).error()));

    ChatBodyReader reader(framing, std::move(handler), turn.sink);
    // The callbacks write to these variables by reference. Returning false from a callback only
    // stops the transfer, so the reason has to be recorded here.
    std::optional<net::HttpResponseHead> head;
    std::string refused_body;
    bool refused_body_cut = false;
    bool cancelled = false;
    bool done = false;
    std::optional<ChatFailure> failure;

    net::HttpRequest http;
    http.method = "POST";
    http.url = request.url;
    http.headers = request.headers;
    // Header names ignore case, so a provider's own "content-type" counts and no second one is
    // added.
    bool const has_type = std::ranges::any_of(
        request.headers, [](net::HttpHeader const& h) { return text::equal_ignoring_ascii_case(h.name, "Content-Type"); });
    if (!has_type)
        http.headers.push_back({ "Content-Type", "application/json" });
    http.body = request.body;
    // A model may take long to answer, so no time limit is set; cancelling is the way to end the
    // wait.
    http.timeout = net::kNoHttpTimeout;
    // The client wakes its wait on a cancel, so a silent server cannot hold
    // the turn past it.
    http.cancel = turn.cancel;
    http.on_head = [&](net::HttpResponseHead const& answer) {
        head = answer;
        turn.response_status = static_cast<std::uint16_t>(answer.status);
        return true;
    };
    // Reads `head`, so it depends on on_head having run before the first piece.
    http.on_body = [&](std::string_view piece) {
        if (turn.cancel.is_cancelled()) {
            cancelled = true;
            return false;
        }
        if (!head->is_success()) {
            // The stored body never exceeds the limit, so this cannot wrap. With 1048000 bytes
            // held, the room is 576: a piece of 1000 is cut to 576 and the transfer stops. A piece
            // that fits exactly is not counted as cut.
            auto const room = kChatErrorBodyBytes - refused_body.size();
            refused_body.append(piece.substr(0, room));
            refused_body_cut = piece.size() > room;
            return !refused_body_cut;
        }
        auto fed = reader.feed(piece);
        if (!fed) {
            failure = std::move(fed).error();
            return false;
        }
        done = *fed;
        return !done;
    };

    auto const answer = client->send(http);
    // What the callbacks recorded comes before the result of send(), because they may have stopped
    // the transfer themselves. `done` also comes before the cancel check, so a cancel arriving
    // after the last event does not undo a complete answer.
    if (failure)
        return std::unexpected(std::move(*failure));
    if (done)
        return {};
    if (cancelled || turn.cancel.is_cancelled())
        return std::unexpected(cancelled_failure());
    if (!answer) {
        auto const& error = answer.error();
        if (error.kind == net::HttpErrorKind::Cancelled)
            return std::unexpected(cancelled_failure());
        // How far the answer got decides the text: no head means the request failed, a success
        // head means the stream broke, and a refused one goes on to report its status.
        if (!head)
            return std::unexpected(chat_failure("Request failed: " + error.message));
        if (head->is_success())
            return std::unexpected(chat_stream_error(error.message));
        // A refused answer whose body could not be read counts as empty,
        // unless it was only cut at its limit.
        if (!refused_body_cut)
            refused_body.clear();
    }
    if (!head->is_success())
        return std::unexpected(
            provider_http_error(static_cast<std::uint16_t>(head->status), net::response_body_text(*head, refused_body)));
    // Reached when the body ended without the handler saying done. That counts as success once the
    // reader has handled what it still holds.
    return reader.finish();
}

} // namespace quorval::ai
