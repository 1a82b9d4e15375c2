// A loopback stand-in for the Anthropic Messages API: POST /v1/messages on a
// FakeHttpServer, answered with the test's script of server-sent events in
// the API's own wire format ("event: <type>\ndata: <json>\n\n", each piece
// written as one chunk of a chunked answer, so a test can split an event or
// a character between pieces).
//
// Before it plays the script it checks a request as the API does: 401 with
// an authentication_error for a missing or wrong key ("x-api-key", or an
// "Authorization" bearer), 400 with an invalid_request_error for a missing
// "anthropic-version", a body that is not a JSON object, a message whose
// content is empty, or more than four "cache_control" marks. Point a chat
// turn's baseUrl at base_url(). A piece kHold of a script writes nothing and
// keeps the stream open, as a model that is still thinking, until release().
#pragma once

#include "support/fake_http_server.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorval::testing {

class FakeAnthropic {
public:
    using WireJson = nlohmann::ordered_json;

    static constexpr char const* kApiKey = "sk-ant-fake-0123456789";
    static constexpr char const* kModel = "claude-fake-1";
    /// A piece of a streamed answer that writes nothing and waits for release().
    /// What comes before it reaches the client only with the content type
    /// "text/event-stream" exactly: the HTTP library gzips any other text type
    /// for a client that accepts gzip and keeps the compressed bytes until the
    /// stream ends.
    static constexpr std::string_view kHold = "\x01hold\x01";
    /// How long a held answer waits for release() before it goes on anyway.
    static constexpr std::chrono::seconds kHoldLimit { 10 };

    /// One answer: a streamed success, or a refusal with a JSON body.
    struct Reply {
        int status = 200;
        std::vector<std::string> pieces; // The body, one chunk each.
        std::string content_type = "text/event-stream; charset=utf-8";
    };

    explicit FakeAnthropic(std::string api_key = kApiKey)
        : m_api_key(std::move(api_key))
    {
        m_reply.pieces = text_answer("Hello");
        m_server.route("POST", "/v1/messages",
            [this](httplib::Request const& request, httplib::Response& response) { answer(request, response); });
    }
    FakeAnthropic(FakeAnthropic const&) = delete;
    FakeAnthropic& operator=(FakeAnthropic const&) = delete;
    ~FakeAnthropic() { release(); }

    /// "http://127.0.0.1:<port>/v1", the form of the API's base address.
    std::string base_url() const { return m_server.base_url() + "/v1"; }

    /// Every later request that passes the checks gets this answer.
    void set_reply(Reply reply)
    {
        std::lock_guard lock(m_mutex);
        m_reply = std::move(reply);
    }
    void set_pieces(std::vector<std::string> pieces) { set_reply(Reply { .status = 200, .pieces = std::move(pieces) }); }
    /// A refusal as the API words it: {"type":"error","error":{"type":…,"message":…}}.
    void set_refusal(int status, std::string const& error_type, std::string const& message)
    {
        set_reply(Reply { .status = status, .pieces = { error_body(error_type, message) },
            .content_type = "application/json" });
    }

    /// Lets every held answer go on, now and from now on.
    void release()
    {
        {
            std::lock_guard lock(m_mutex);
            m_released = true;
        }
        m_release_changed.notify_all();
    }

    std::vector<FakeHttpServer::Request> requests() const { return m_server.requests(); }
    /// The body of the last request, parsed; null when there was none.
    nlohmann::json last_body() const
    {
        auto const seen = m_server.requests();
        if (seen.empty())
            return nullptr;
        return nlohmann::json::parse(seen.back().body, nullptr, /*allow_exceptions=*/false);
    }

    // ---- The events of a stream, as the API writes them ----------------

    static std::string event(std::string const& type, WireJson const& data)
    {
        return "event: " + type + "\ndata: " + data.dump() + "\n\n";
    }
    static std::string message_start(std::uint64_t input_tokens, std::uint64_t output_tokens)
    {
        return event("message_start",
            { { "type", "message_start" },
                { "message",
                    { { "id", "msg_fake01" }, { "type", "message" }, { "role", "assistant" },
                        { "content", WireJson::array() }, { "model", kModel }, { "stop_reason", nullptr },
                        { "stop_sequence", nullptr },
                        { "usage", { { "input_tokens", input_tokens }, { "output_tokens", output_tokens } } } } } });
    }
    static std::string block_start(std::size_t index, WireJson const& block)
    {
        return event("content_block_start", { { "type", "content_block_start" }, { "index", index }, { "content_block", block } });
    }
    static std::string text_start(std::size_t index)
    {
        return block_start(index, { { "type", "text" }, { "text", "" } });
    }
    static std::string thinking_start(std::size_t index)
    {
        return block_start(index, { { "type", "thinking" }, { "thinking", "" } });
    }
    static std::string tool_use_start(std::size_t index, std::string const& id, std::string const& name)
    {
        return block_start(
            index, { { "type", "tool_use" }, { "id", id }, { "name", name }, { "input", WireJson::object() } });
    }
    static std::string block_delta(std::size_t index, WireJson const& delta)
    {
        return event("content_block_delta", { { "type", "content_block_delta" }, { "index", index }, { "delta", delta } });
    }
    static std::string text_delta(std::size_t index, std::string const& text)
    {
        return block_delta(index, { { "type", "text_delta" }, { "text", text } });
    }
    static std::string thinking_delta(std::size_t index, std::string const& thinking)
    {
        return block_delta(index, { { "type", "thinking_delta" }, { "thinking", thinking } });
    }
    static std::string signature_delta(std::size_t index, std::string const& signature)
    {
        return block_delta(index, { { "type", "signature_delta" }, { "signature", signature } });
    }
    static std::string input_json_delta(std::size_t index, std::string const& partial_json)
    {
        return block_delta(index, { { "type", "input_json_delta" }, { "partial_json", partial_json } });
    }
    static std::string block_stop(std::size_t index)
    {
        return event("content_block_stop", { { "type", "content_block_stop" }, { "index", index } });
    }
    static std::string message_delta(std::string const& stop_reason, std::uint64_t output_tokens)
    {
        return event("message_delta",
            { { "type", "message_delta" }, { "delta", { { "stop_reason", stop_reason }, { "stop_sequence", nullptr } } },
                { "usage", { { "output_tokens", output_tokens } } } });
    }
    static std::string message_stop() { return event("message_stop", { { "type", "message_stop" } }); }
    /// The API writes its keep-alive with a space after the colon.
    static std::string ping() { return "event: ping\ndata: {\"type\": \"ping\"}\n\n"; }
    static std::string error_event(std::string const& error_type, std::string const& message)
    {
        return "event: error\ndata: " + error_body(error_type, message) + "\n\n";
    }
    static std::string error_body(std::string const& error_type, std::string const& message)
    {
        return WireJson { { "type", "error" }, { "error", { { "type", error_type }, { "message", message } } } }.dump();
    }

    /// A whole answer of one text block.
    static std::vector<std::string> text_answer(std::string const& text)
    {
        return { message_start(12, 1), text_start(0), ping(), text_delta(0, text), block_stop(0),
            message_delta("end_turn", 5), message_stop() };
    }

private:
    static void send_json_error(httplib::Response& response, int status, std::string const& type, std::string const& message)
    {
        response.status = status;
        response.set_header("request-id", "req_fake01");
        response.set_content(error_body(type, message), "application/json");
    }

    static std::size_t count_cache_marks(nlohmann::json const& value)
    {
        std::size_t count = 0;
        if (value.is_object()) {
            for (auto const& [key, member] : value.items())
                count += (key == "cache_control" ? 1 : 0) + count_cache_marks(member);
        } else if (value.is_array()) {
            for (auto const& element : value)
                count += count_cache_marks(element);
        }
        return count;
    }

    // The checks of the real API that a client's request could fail.
    bool refuse_bad_request(httplib::Request const& request, httplib::Response& response) const
    {
        // The API takes the key in "x-api-key" or, as its own client
        // libraries now send it, as an "Authorization" bearer.
        std::string key;
        if (request.has_header("x-api-key"))
            key = request.get_header_value("x-api-key");
        else if (auto const bearer = request.get_header_value("Authorization"); bearer.starts_with("Bearer "))
            key = bearer.substr(7);
        else {
            send_json_error(response, 401, "authentication_error", "x-api-key header is required");
            return true;
        }
        if (key != m_api_key) {
            send_json_error(response, 401, "authentication_error", "invalid x-api-key");
            return true;
        }
        if (!request.has_header("anthropic-version")) {
            send_json_error(response, 400, "invalid_request_error", "anthropic-version: header is required");
            return true;
        }
        auto const body = nlohmann::json::parse(request.body, nullptr, /*allow_exceptions=*/false);
        if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) {
            send_json_error(response, 400, "invalid_request_error", "messages: Field required");
            return true;
        }
        auto const& messages = body["messages"];
        for (std::size_t i = 0; i < messages.size(); ++i) {
            auto const& content = messages[i].contains("content") ? messages[i]["content"] : nlohmann::json();
            if (content.empty() || (content.is_string() && content.get<std::string>().empty())) {
                send_json_error(response, 400, "invalid_request_error",
                    "messages." + std::to_string(i)
                        + ": all messages must have non-empty content except for the optional final assistant message");
                return true;
            }
        }
        if (auto const marks = count_cache_marks(body); marks > 4) {
            send_json_error(response, 400, "invalid_request_error",
                "A maximum of 4 blocks with cache_control may be provided. Found " + std::to_string(marks) + ".");
            return true;
        }
        return false;
    }

    void answer(httplib::Request const& request, httplib::Response& response)
    {
        if (refuse_bad_request(request, response))
            return;
        Reply reply;
        {
            std::lock_guard lock(m_mutex);
            reply = m_reply;
        }
        response.status = reply.status;
        response.set_header("request-id", "req_fake01");
        if (reply.status < 200 || reply.status > 299) {
            std::string body;
            for (auto const& piece : reply.pieces)
                body += piece;
            response.set_content(body, reply.content_type);
            return;
        }
        auto pieces = std::make_shared<std::vector<std::string>>(std::move(reply.pieces));
        auto next = std::make_shared<std::size_t>(0);
        response.set_chunked_content_provider(reply.content_type, [this, pieces, next](std::size_t, httplib::DataSink& sink) {
            while (*next < pieces->size() && (*pieces)[*next] == kHold) {
                ++*next;
                std::unique_lock lock(m_mutex);
                m_release_changed.wait_for(lock, kHoldLimit, [this] { return m_released; });
            }
            if (*next == pieces->size()) {
                sink.done();
                return true;
            }
            auto const& piece = (*pieces)[(*next)++];
            return sink.write(piece.data(), piece.size());
        });
    }

    std::string m_api_key;
    mutable std::mutex m_mutex;
    std::condition_variable m_release_changed;
    bool m_released = false;
    Reply m_reply;
    // Last, so the listener stops before the script it reads goes.
    FakeHttpServer m_server;
};

} // namespace quorval::testing
