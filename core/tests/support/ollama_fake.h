// A loopback stand-in for an Ollama server: an HTTP server on 127.0.0.1 and a
// free port that answers, in Ollama's own formats,
//   POST /api/show   the model's details and "model_info" (404 {"error":
//                    "model 'x' not found"} for a model it does not have)
//   POST /api/chat   the scripted answer as newline-delimited JSON, written
//                    piece by piece in chunks (by default "Hello" and a done
//                    line with counts); 404 for a model it does not have
//   GET  /api/tags   the models it has
// and reads back every request it saw. Tests script other show and chat
// answers, hold a chat answer between two pieces until they release it, and
// find a port where nothing listens.
#pragma once

#include "support/fake_http_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorval::testing {

class OllamaFake {
public:
    using Request = FakeHttpServer::Request;

    /// A piece of a chat answer that writes nothing and waits for release().
    static constexpr std::string_view kHold = "\x01hold\x01";
    /// How long a held answer waits for release() before it goes on anyway.
    static constexpr std::chrono::seconds kHoldLimit { 10 };

    struct Reply {
        int status = 200;
        std::string body;
        std::string content_type = "application/json";
    };

    /// A chat answer: its status and the pieces of its body, each written as
    /// its own chunk (kHold waits instead).
    struct ChatAnswer {
        int status = 200;
        std::vector<std::string> pieces;
        std::string content_type = "application/x-ndjson";
    };

    OllamaFake()
    {
        m_server.route("POST", "/api/show",
            [this](httplib::Request const& request, httplib::Response& response) { show(request, response); });
        m_server.route("POST", "/api/chat",
            [this](httplib::Request const& request, httplib::Response& response) { chat(request, response); });
        m_server.route("GET", "/api/tags",
            [this](httplib::Request const&, httplib::Response& response) { tags(response); });
        m_server.fallback([](httplib::Request const&, httplib::Response& response) {
            response.status = 404;
            response.set_content("404 page not found", "text/plain");
        });
    }
    OllamaFake(OllamaFake const&) = delete;
    OllamaFake& operator=(OllamaFake const&) = delete;
    ~OllamaFake() { release(); }

    /// "http://127.0.0.1:<port>", what a user types as the base URL.
    std::string base_url() const { return m_server.base_url(); }

    /// A loopback base address where nothing listens: a port bound and let
    /// go again without listening, so a connection is refused at once.
    static std::string silent_base_url()
    {
        int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        bool const bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0
            && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
        if (fd >= 0)
            ::close(fd);
        if (!bound)
            throw std::runtime_error("no loopback port is free");
        return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    }

    /// Adds a model that show, chat and tags know. `model_info` is the value
    /// of show's "model_info" ({"llama.context_length": 131072, ...}); none
    /// leaves the key out.
    void add_model(std::string name, std::optional<nlohmann::ordered_json> model_info)
    {
        std::lock_guard lock(m_mutex);
        m_models[std::move(name)] = std::move(model_info);
    }

    /// The next show requests get these answers, in order, whatever they ask.
    void script_show(Reply reply)
    {
        std::lock_guard lock(m_mutex);
        m_show_scripts.push_back(std::move(reply));
    }

    /// The next chat requests of a known model get these answers, in order.
    void script_chat(ChatAnswer answer)
    {
        std::lock_guard lock(m_mutex);
        m_chat_scripts.push_back(std::move(answer));
    }

    /// Lets every held chat answer go on, now and from now on.
    void release()
    {
        {
            std::lock_guard lock(m_mutex);
            m_released = true;
        }
        m_release_changed.notify_all();
    }

    /// One streamed line of Ollama's chat answer, with its "\n".
    static std::string chat_line(std::string_view model, std::string_view content)
    {
        nlohmann::ordered_json line { { "model", model }, { "created_at", kCreatedAt },
            { "message", { { "role", "assistant" }, { "content", content } } }, { "done", false } };
        return line.dump() + "\n";
    }

    /// The last line of Ollama's chat answer, with its counts and "\n".
    static std::string done_line(std::string_view model, std::uint64_t prompt_eval_count, std::uint64_t eval_count)
    {
        nlohmann::ordered_json line { { "model", model }, { "created_at", kCreatedAt },
            { "message", { { "role", "assistant" }, { "content", "" } } }, { "done_reason", "stop" },
            { "done", true }, { "total_duration", 4'883'583'458u }, { "load_duration", 1'334'875u },
            { "prompt_eval_count", prompt_eval_count }, { "prompt_eval_duration", 342'546'000u },
            { "eval_count", eval_count }, { "eval_duration", 4'535'599'000u } };
        return line.dump() + "\n";
    }

    /// Every request seen so far, in arrival order.
    std::vector<Request> requests() const { return m_server.requests(); }

    /// The requests to one path, in arrival order.
    std::vector<Request> requests_to(std::string_view path) const
    {
        std::vector<Request> found;
        for (auto& request : m_server.requests()) {
            if (request.path == path)
                found.push_back(std::move(request));
        }
        return found;
    }

    void clear_requests() { m_server.clear_requests(); }

private:
    static constexpr std::string_view kCreatedAt = "2025-01-15T10:12:31.482934Z";

    static void answer_json(httplib::Response& response, int status, nlohmann::ordered_json const& body)
    {
        response.status = status;
        response.set_content(body.dump(), "application/json; charset=utf-8");
    }

    // Ollama answers a body it cannot read with 400 and the decoder's words.
    static std::optional<std::string> requested_model(httplib::Request const& request, httplib::Response& response)
    {
        auto const body = nlohmann::json::parse(request.body, nullptr, false);
        if (body.is_discarded() || !body.is_object()) {
            answer_json(response, 400, { { "error", "invalid character 'x' looking for beginning of value" } });
            return std::nullopt;
        }
        auto const model = body.find("model");
        if (model == body.end() || !model->is_string() || model->get<std::string>().empty()) {
            answer_json(response, 400, { { "error", "model is required" } });
            return std::nullopt;
        }
        return model->get<std::string>();
    }

    void show(httplib::Request const& request, httplib::Response& response)
    {
        std::unique_lock lock(m_mutex);
        if (!m_show_scripts.empty()) {
            auto const reply = std::move(m_show_scripts.front());
            m_show_scripts.pop_front();
            response.status = reply.status;
            response.set_content(reply.body, reply.content_type);
            return;
        }
        lock.unlock();
        auto const model = requested_model(request, response);
        if (!model)
            return;
        lock.lock();
        auto const found = m_models.find(*model);
        if (found == m_models.end()) {
            answer_json(response, 404, { { "error", "model '" + *model + "' not found" } });
            return;
        }
        nlohmann::ordered_json answer { { "license", "LICENSE AGREEMENT" },
            { "modelfile", "# Modelfile generated by \"ollama show\"\nFROM " + *model + "\n" },
            { "parameters", "stop                           \"<|eot_id|>\"" }, { "template", "{{ .Prompt }}" },
            { "details",
                { { "parent_model", "" }, { "format", "gguf" }, { "family", "llama" }, { "families", { "llama" } },
                    { "parameter_size", "3.2B" }, { "quantization_level", "Q4_K_M" } } } };
        if (found->second)
            answer["model_info"] = *found->second;
        answer["capabilities"] = { "completion" };
        answer["modified_at"] = "2025-01-10T09:00:00.123456789Z";
        answer_json(response, 200, answer);
    }

    void chat(httplib::Request const& request, httplib::Response& response)
    {
        auto const model = requested_model(request, response);
        if (!model)
            return;
        ChatAnswer answer;
        {
            std::lock_guard lock(m_mutex);
            if (!m_models.contains(*model)) {
                answer_json(response, 404, { { "error", "model \"" + *model + "\" not found, try pulling it first" } });
                return;
            }
            if (!m_chat_scripts.empty()) {
                answer = std::move(m_chat_scripts.front());
                m_chat_scripts.pop_front();
            } else {
                answer.pieces = { chat_line(*model, "Hello"), done_line(*model, 26, 1) };
            }
        }
        response.status = answer.status;
        auto pieces = std::make_shared<std::vector<std::string>>(std::move(answer.pieces));
        auto next = std::make_shared<std::size_t>(0);
        response.set_chunked_content_provider(
            answer.content_type, [this, pieces, next](std::size_t, httplib::DataSink& sink) {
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

    void tags(httplib::Response& response)
    {
        std::lock_guard lock(m_mutex);
        auto models = nlohmann::ordered_json::array();
        for (auto const& [name, info] : m_models) {
            auto const full = name.find(':') == std::string::npos ? name + ":latest" : name;
            models.push_back({ { "name", full }, { "model", full }, { "modified_at", "2025-01-10T09:00:00.123456789Z" },
                { "size", 2'019'393'189u },
                { "digest", "a80c4f17acd55265feec403c7aef86be0c25983ab279d83f3bcd3abbcb5b8b72" },
                { "details",
                    { { "parent_model", "" }, { "format", "gguf" }, { "family", "llama" },
                        { "families", { "llama" } }, { "parameter_size", "3.2B" },
                        { "quantization_level", "Q4_K_M" } } } });
        }
        answer_json(response, 200, { { "models", std::move(models) } });
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_release_changed;
    bool m_released = false;
    std::map<std::string, std::optional<nlohmann::ordered_json>> m_models;
    std::deque<Reply> m_show_scripts;
    std::deque<ChatAnswer> m_chat_scripts;
    // Last, so that it stops before the state its handlers use goes.
    FakeHttpServer m_server;
};

} // namespace quorval::testing
