// A loopback stand-in for an OpenAI chat-completions server, or OpenRouter's
// flavour of one: POST <prefix>/chat/completions answers with a streamed body
// of server-sent events in the real wire format, scripted by the test.
//
// A script is the list of pieces the body is written in, each sent as it is
// (one chunk of the chunked answer), so a test decides where the network
// splits the stream. The builders below give the pieces the real servers
// send:
//   data: {"id":"chatcmpl-…","object":"chat.completion.chunk","created":…,
//          "model":…,"choices":[{"index":0,"delta":{…},"finish_reason":null}],
//          "usage":null}\n\n
//   tool-call fragments by "index" (the first with "id", "type" and the
//   function's "name", later ones only "arguments" pieces), a finish chunk,
//   a last usage chunk with empty "choices", and "data: [DONE]\n\n";
//   OpenRouter adds ": OPENROUTER PROCESSING" comment lines, its "provider",
//   and on an upstream failure an "error" object with "metadata"
//   ("provider_name", "raw") inside the 200 stream.
// Every request is recorded (method, path, headers, body) for the test.
#pragma once

#include "support/fake_http_server.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorval::testing {

/// How the fake's chunks look: OpenRouter names its upstream provider in
/// each chunk and interleaves keep-alive comments.
enum class OpenAiFlavour : bool { OpenAi, OpenRouter };

/// Builds the pieces of one streamed answer in a server's format.
class OpenAiChunks {
public:
    using Json = nlohmann::ordered_json;

    explicit OpenAiChunks(std::string model = "gpt-4o-mini", OpenAiFlavour flavour = OpenAiFlavour::OpenAi)
        : m_model(std::move(model))
        , m_flavour(flavour)
    {
    }

    /// One event: "data: " and the compact JSON, then the blank line.
    static std::string event(Json const& chunk) { return "data: " + chunk.dump() + "\n\n"; }
    static std::string done() { return "data: [DONE]\n\n"; }
    /// OpenRouter's keep-alive while the upstream model starts.
    static std::string processing_comment() { return ": OPENROUTER PROCESSING\n\n"; }

    /// The envelope of a chunk around `choices`; "usage" is null as with
    /// "include_usage", until the last chunk.
    Json chunk(Json choices) const
    {
        Json value = { { "id", "chatcmpl-fake0001" }, { "object", "chat.completion.chunk" },
            { "created", 1735689600 }, { "model", m_model } };
        if (m_flavour == OpenAiFlavour::OpenRouter)
            value["provider"] = "ExampleCloud";
        value["choices"] = std::move(choices);
        value["usage"] = nullptr;
        return value;
    }

    Json choice(Json delta, std::optional<std::string> finish_reason = std::nullopt) const
    {
        return Json { { "index", 0 }, { "delta", std::move(delta) },
            { "finish_reason", finish_reason ? Json(*finish_reason) : Json(nullptr) } };
    }

    /// The first chunk of an answer: the role and an empty content.
    std::string role() const { return event(chunk(Json::array({ choice({ { "role", "assistant" }, { "content", "" } }) }))); }

    std::string text(std::string const& piece) const
    {
        return event(chunk(Json::array({ choice({ { "content", piece } }) })));
    }

    /// A reasoning piece under "reasoning" (OpenRouter) or
    /// "reasoning_content" (DeepSeek-style servers).
    std::string reasoning(std::string const& piece, std::string const& key = "reasoning") const
    {
        return event(chunk(Json::array({ choice({ { "content", "" }, { key, piece } }) })));
    }

    /// The first fragment of a tool call: id, type, name and empty arguments.
    std::string tool_call_start(std::uint64_t index, std::string const& id, std::string const& name) const
    {
        Json call = { { "index", index }, { "id", id }, { "type", "function" },
            { "function", { { "name", name }, { "arguments", "" } } } };
        return event(chunk(Json::array({ choice({ { "tool_calls", Json::array({ std::move(call) }) } }) })));
    }

    /// A later fragment: only a piece of the arguments text.
    std::string tool_call_arguments(std::uint64_t index, std::string const& piece) const
    {
        Json call = { { "index", index }, { "function", { { "arguments", piece } } } };
        return event(chunk(Json::array({ choice({ { "tool_calls", Json::array({ std::move(call) }) } }) })));
    }

    /// The chunk that ends the choice: an empty delta and the reason
    /// ("stop", "tool_calls", "length").
    std::string finish(std::string const& reason) const
    {
        return event(chunk(Json::array({ choice(Json::object(), reason) })));
    }

    /// The last chunk with "include_usage": no choices, the token counts.
    std::string usage(std::uint64_t prompt_tokens, std::uint64_t completion_tokens) const
    {
        auto value = chunk(Json::array());
        value["usage"] = { { "prompt_tokens", prompt_tokens }, { "completion_tokens", completion_tokens },
            { "total_tokens", prompt_tokens + completion_tokens } };
        return event(value);
    }

    /// OpenRouter's report of an upstream failure after the 200 status: an
    /// "error" object in an otherwise ordinary chunk.
    std::string upstream_error(std::string const& message, std::string const& provider_name, std::string const& raw,
        int code = 502) const
    {
        auto value = chunk(Json::array({ choice({ { "content", "" } }, "error") }));
        value["error"] = { { "code", code }, { "message", message },
            { "metadata", { { "provider_name", provider_name }, { "raw", raw } } } };
        return event(value);
    }

    /// A whole plain answer: role, the text pieces, "stop", usage, [DONE].
    std::vector<std::string> answer(std::vector<std::string> const& pieces, std::uint64_t prompt_tokens = 9,
        std::uint64_t completion_tokens = 3) const
    {
        std::vector<std::string> script;
        if (m_flavour == OpenAiFlavour::OpenRouter)
            script.push_back(processing_comment());
        script.push_back(role());
        for (auto const& piece : pieces)
            script.push_back(text(piece));
        script.push_back(finish("stop"));
        script.push_back(usage(prompt_tokens, completion_tokens));
        script.push_back(done());
        return script;
    }

private:
    std::string m_model;
    OpenAiFlavour m_flavour;
};

class FakeOpenAiServer {
public:
    /// `prefix` is the API's version path: "/v1" for OpenAI, "/api/v1" for
    /// OpenRouter. The route answers 404 until a script is given.
    explicit FakeOpenAiServer(std::string prefix = "/v1")
        : m_prefix(std::move(prefix))
    {
        m_server.route("POST", m_prefix + "/chat/completions",
            [state = m_state](httplib::Request const&, httplib::Response& response) { answer(state, response); });
    }
    FakeOpenAiServer(FakeOpenAiServer const&) = delete;
    FakeOpenAiServer& operator=(FakeOpenAiServer const&) = delete;
    ~FakeOpenAiServer() { release(); }

    /// The base address a chat request names: origin and version path.
    std::string base_url() const { return m_server.base_url() + m_prefix; }
    std::string completions_path() const { return m_prefix + "/chat/completions"; }

    /// Every later request is answered 200 with these pieces, in order.
    void script(std::vector<std::string> pieces)
    {
        std::lock_guard lock(m_state->mutex);
        m_state->pieces = std::move(pieces);
        m_state->status = 200;
        m_state->refusal.reset();
    }

    /// Keeps the stream open after the script until release() (or the end of
    /// the test), as a server that is still thinking.
    void hold_open_after_script()
    {
        std::lock_guard lock(m_state->mutex);
        m_state->hold = true;
    }

    void release()
    {
        {
            std::lock_guard lock(m_state->mutex);
            m_state->released = true;
        }
        m_state->changed.notify_all();
    }

    /// Every later request is refused with this status and whole body.
    void refuse(int status, std::string body, std::string content_type = "application/json")
    {
        std::lock_guard lock(m_state->mutex);
        m_state->status = status;
        m_state->refusal = Refusal { std::move(body), std::move(content_type) };
    }

    std::vector<FakeHttpServer::Request> requests() const { return m_server.requests(); }
    FakeHttpServer& server() { return m_server; }

private:
    struct Refusal {
        std::string body;
        std::string content_type;
    };
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<std::vector<std::string>> pieces;
        int status = 200;
        std::optional<Refusal> refusal;
        bool hold = false;
        bool released = false;
    };

    // A held stream waits at most this long, so a test that forgets to
    // release still ends.
    static constexpr std::chrono::seconds kHoldLimit { 20 };

    static void answer(std::shared_ptr<State> const& state, httplib::Response& response)
    {
        std::unique_lock lock(state->mutex);
        if (state->refusal) {
            response.status = state->status;
            response.set_content(state->refusal->body, state->refusal->content_type.c_str());
            return;
        }
        if (!state->pieces) {
            response.status = 404;
            response.set_content(R"({"error":{"message":"no script","type":"invalid_request_error"}})",
                "application/json");
            return;
        }
        auto pieces = *state->pieces;
        bool const hold = state->hold;
        lock.unlock();
        response.status = 200;
        response.set_header("Cache-Control", "no-cache");
        auto next = std::make_shared<std::size_t>(0);
        response.set_chunked_content_provider("text/event-stream",
            [state, pieces = std::move(pieces), hold, next](std::size_t, httplib::DataSink& sink) {
                if (*next < pieces.size()) {
                    auto const& piece = pieces[(*next)++];
                    return sink.write(piece.data(), piece.size());
                }
                if (hold) {
                    std::unique_lock wait_lock(state->mutex);
                    state->changed.wait_for(wait_lock, kHoldLimit, [&] { return state->released; });
                }
                sink.done();
                return true;
            });
    }

    std::string m_prefix;
    std::shared_ptr<State> m_state = std::make_shared<State>();
    FakeHttpServer m_server;
};

} // namespace quorval::testing
