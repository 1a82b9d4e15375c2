// A loopback stand-in for alphaXiv's API host, in its real formats on one
// port:
//   POST /mcp/v1              MCP over streamable HTTP: JSON-RPC 2.0 messages,
//                             a fresh `Mcp-Session-Id` handed out with every
//                             `initialize` answer, notifications taken with
//                             202, replies as one JSON body or as a stream of
//                             server-sent events; a bearer the test has not
//                             accepted gets 401 (or the refusal status set);
//                             `tools/call` answered by the tool's script
//                             (text items, `isError`, an HTTP status, a
//                             JSON-RPC error), `tools/list` by the page script.
//   POST /auth/oauth2/token   the token endpoint, answered from a queue of
//                             scripted answers (status and JSON body).
// Every request is recorded (with its form fields in order), so tests see
// exactly what was sent. Other endpoints (registration, authorize, userinfo,
// revoke, pages) are added with route() on the underlying server.
#pragma once

#include "support/fake_http_server.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quorval::testing {

class AlphaxivFake {
public:
    using Json = nlohmann::ordered_json;

    /// How the fake answers one `tools/call`.
    struct ToolAnswer {
        int status = 200;                  ///< Another status answers it with no JSON-RPC body.
        Json result = Json::object();      ///< The JSON-RPC `result`.
        std::optional<Json> error;         ///< A JSON-RPC `error` member instead of `result`.
    };
    using ToolScript = std::function<ToolAnswer(Json const& arguments)>;
    /// The `result` of the `tools/list` page numbered from 1, given its params.
    using PageScript = std::function<Json(int page, Json const& params)>;

    /// One answer of the token endpoint.
    struct TokenAnswer {
        int status = 200;
        std::string body;
    };

    /// One MCP message as it arrived.
    struct McpMessage {
        Json message;
        std::string session_id;    ///< The `Mcp-Session-Id` header sent, "" for none.
        std::string authorization; ///< The `Authorization` header sent.
        std::string accept;
        std::string protocol_version;

        std::string method() const { return message.value("method", std::string()); }
    };

    AlphaxivFake()
    {
        m_server.route("POST", "/mcp/v1",
            [this](httplib::Request const& request, httplib::Response& response) { answer_mcp(request, response); });
        m_server.route("POST", "/auth/oauth2/token",
            [this](httplib::Request const& request, httplib::Response& response) { answer_token(request, response); });
    }

    FakeHttpServer& server() { return m_server; }
    std::string base_url() const { return m_server.base_url(); }

    // ---- The MCP endpoint ----

    /// Only these bearers are taken; none accepted: every bearer is taken.
    void accept_bearers(std::set<std::string> bearers)
    {
        std::lock_guard lock(m_mutex);
        m_bearers = std::move(bearers);
    }
    /// The status a refused bearer gets (401 unless set).
    void set_refusal_status(int status)
    {
        std::lock_guard lock(m_mutex);
        m_refusal_status = status;
    }
    /// Replies as server-sent events (a comment line, then the reply's event).
    void set_event_stream(bool on)
    {
        std::lock_guard lock(m_mutex);
        m_event_stream = on;
    }
    void script_tool(std::string name, ToolScript script)
    {
        std::lock_guard lock(m_mutex);
        m_tools[std::move(name)] = std::move(script);
    }
    /// A tool that answers one text item (and `isError` when asked).
    void tool_text(std::string name, std::string text, bool is_error = false)
    {
        script_tool(std::move(name), [text, is_error](Json const&) {
            Json result = { { "content", Json::array({ Json { { "type", "text" }, { "text", text } } }) } };
            if (is_error)
                result["isError"] = true;
            return ToolAnswer { .status = 200, .result = result, .error = std::nullopt };
        });
    }
    /// A tool whose every call is answered with `status` and no body.
    void tool_status(std::string name, int status)
    {
        script_tool(std::move(name), [status](Json const&) {
            ToolAnswer answer;
            answer.status = status;
            return answer;
        });
    }
    void script_pages(PageScript script)
    {
        std::lock_guard lock(m_mutex);
        m_pages = std::move(script);
    }

    /// Every message in arrival order.
    std::vector<McpMessage> mcp_messages() const
    {
        std::lock_guard lock(m_mutex);
        return m_messages;
    }
    /// The methods of the messages in arrival order.
    std::vector<std::string> mcp_methods() const
    {
        std::vector<std::string> methods;
        for (auto const& message : mcp_messages())
            methods.push_back(message.method());
        return methods;
    }
    /// How many sessions were handed out ("session-1", "session-2", ...).
    int sessions_opened() const
    {
        std::lock_guard lock(m_mutex);
        return m_sessions;
    }

    // ---- The token endpoint ----

    /// Queues one answer; a request finding the queue empty gets 400
    /// {"error":"invalid_grant"}.
    void queue_token_answer(TokenAnswer answer)
    {
        std::lock_guard lock(m_mutex);
        m_token_answers.push_back(std::move(answer));
    }
    /// Holds every token request until release_token_requests(), so a test
    /// can line other callers up behind one in flight.
    void hold_token_requests()
    {
        std::lock_guard lock(m_mutex);
        m_hold_tokens = true;
    }
    void release_token_requests()
    {
        {
            std::lock_guard lock(m_mutex);
            m_hold_tokens = false;
        }
        m_changed.notify_all();
    }
    /// The form fields of each token request, in the order they were sent.
    std::vector<std::vector<std::pair<std::string, std::string>>> token_forms() const
    {
        std::lock_guard lock(m_mutex);
        return m_token_forms;
    }
    /// How many token requests have arrived (also ones still held).
    std::size_t token_requests() const
    {
        std::lock_guard lock(m_mutex);
        return m_token_forms.size();
    }

    /// The fields of a form body in order, each side decoded.
    static std::vector<std::pair<std::string, std::string>> form_fields(std::string const& body)
    {
        std::vector<std::pair<std::string, std::string>> fields;
        std::size_t start = 0;
        while (start <= body.size() && !body.empty()) {
            auto const end = std::min(body.find('&', start), body.size());
            auto const pair = body.substr(start, end - start);
            auto const equals = pair.find('=');
            fields.emplace_back(decode_form(pair.substr(0, equals)),
                equals == std::string::npos ? std::string() : decode_form(pair.substr(equals + 1)));
            start = end + 1;
        }
        return fields;
    }

private:
    static std::string decode_form(std::string const& text)
    {
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '+') {
                out += ' ';
            } else if (text[i] == '%' && i + 2 < text.size()) {
                out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                out += text[i];
            }
        }
        return out;
    }

    void reply(httplib::Response& response, Json const& message, bool event_stream)
    {
        if (event_stream)
            response.set_content(": keep-alive\n\nevent: message\ndata: " + message.dump() + "\n\n", "text/event-stream");
        else
            response.set_content(message.dump(), "application/json");
    }

    void answer_mcp(httplib::Request const& request, httplib::Response& response)
    {
        Json message;
        try {
            message = Json::parse(request.body);
        } catch (...) {
            response.status = 400;
            return;
        }
        McpMessage seen { message, request.get_header_value("Mcp-Session-Id"),
            request.get_header_value("Authorization"), request.get_header_value("Accept"),
            request.get_header_value("MCP-Protocol-Version") };
        std::unique_lock lock(m_mutex);
        m_messages.push_back(seen);
        if (!m_bearers.empty()) {
            auto const& header = seen.authorization;
            bool const taken = header.starts_with("Bearer ") && m_bearers.contains(header.substr(7));
            if (!taken) {
                response.status = m_refusal_status;
                return;
            }
        }
        if (!message.contains("id")) {
            response.status = 202;
            return;
        }
        bool const event_stream = m_event_stream;
        Json out = { { "jsonrpc", "2.0" }, { "id", message["id"] } };
        auto const method = message.value("method", std::string());
        if (method == "initialize") {
            response.set_header("Mcp-Session-Id", "session-" + std::to_string(++m_sessions));
            out["result"] = Json { { "protocolVersion", "2025-03-26" }, { "capabilities", { { "tools", Json::object() } } },
                { "serverInfo", { { "name", "alphaxiv" }, { "version", "1.0.0" } } } };
        } else if (method == "tools/list") {
            auto const page = ++m_pages_served;
            auto script = m_pages;
            lock.unlock();
            out["result"] = script ? script(page, message.value("params", Json::object()))
                                   : Json { { "tools", Json::array() } };
        } else if (method == "tools/call") {
            auto const params = message.value("params", Json::object());
            auto const name = params.value("name", std::string());
            auto const found = m_tools.find(name);
            if (found == m_tools.end()) {
                out["error"] = Json { { "code", -32602 }, { "message", "Unknown tool: " + name } };
            } else {
                auto script = found->second;
                lock.unlock();
                auto const answer = script(params.value("arguments", Json()));
                if (answer.status != 200) {
                    response.status = answer.status;
                    return;
                }
                if (answer.error)
                    out["error"] = *answer.error;
                else
                    out["result"] = answer.result;
            }
        } else {
            out["error"] = Json { { "code", -32601 }, { "message", "Method not found" } };
        }
        reply(response, out, event_stream);
    }

    void answer_token(httplib::Request const& request, httplib::Response& response)
    {
        std::unique_lock lock(m_mutex);
        m_token_forms.push_back(form_fields(request.body));
        // Bounded, so a test that forgets to release cannot hang the server.
        m_changed.wait_for(lock, std::chrono::seconds(30), [this] { return !m_hold_tokens; });
        TokenAnswer answer { 400, R"({"error":"invalid_grant"})" };
        if (!m_token_answers.empty()) {
            answer = m_token_answers.front();
            m_token_answers.pop_front();
        }
        response.status = answer.status;
        response.set_content(answer.body, "application/json");
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::set<std::string> m_bearers;
    int m_refusal_status = 401;
    bool m_event_stream = false;
    std::map<std::string, ToolScript> m_tools;
    PageScript m_pages;
    int m_pages_served = 0;
    int m_sessions = 0;
    std::vector<McpMessage> m_messages;
    std::deque<TokenAnswer> m_token_answers;
    bool m_hold_tokens = false;
    std::vector<std::vector<std::pair<std::string, std::string>>> m_token_forms;
    // Last, so its threads stop before the state they use goes.
    FakeHttpServer m_server;
};

} // namespace quorval::testing
