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
//                             scripted answers (status and JSON body); an
//                             authorization_code grant is first checked
//                             against what authorize issued (the code, the
//                             client, the redirect address and the PKCE S256
//                             challenge of its verifier) and refused with 400
//                             invalid_grant when any differs.
//   POST /auth/oauth2/register RFC 7591 registration: a new client id each
//                             time, or the scripted answer.
//   GET  /auth/oauth2/authorize 302 to the `redirect_uri` with a fresh `code`
//                             and the `state`, or the scripted query.
//   GET  /auth/oauth2/userinfo the account's name and e-mail, or the scripted
//                             answer.
//   POST /auth/oauth2/revoke  RFC 7009 revocation: 200, optionally held.
// Every request is recorded (with its form fields in order), so tests see
// exactly what was sent. Other endpoints (pages) are added with route() on
// the underlying server.
#pragma once

#include "base/base64.h"
#include "base/sha256.h"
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
#include <span>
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
        m_server.route("POST", "/auth/oauth2/register",
            [this](httplib::Request const& request, httplib::Response& response) { answer_register(request, response); });
        m_server.route("GET", "/auth/oauth2/authorize",
            [this](httplib::Request const& request, httplib::Response& response) { answer_authorize(request, response); });
        m_server.route("GET", "/auth/oauth2/userinfo",
            [this](httplib::Request const& request, httplib::Response& response) { answer_userinfo(request, response); });
        m_server.route("POST", "/auth/oauth2/revoke",
            [this](httplib::Request const& request, httplib::Response& response) { answer_revoke(request, response); });
    }
    ~AlphaxivFake()
    {
        // A held request must not keep the server's threads from stopping.
        release_token_requests();
        release_revoke_requests();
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
    /// A tool that answers `answer` written as JSON in one text item, as
    /// alphaXiv's JSON tools do.
    void tool_json(std::string name, Json const& answer) { tool_text(std::move(name), answer.dump()); }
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
    /// The `arguments` of every `tools/call` of `tool`, in arrival order.
    std::vector<Json> tool_arguments(std::string const& tool) const
    {
        std::vector<Json> arguments;
        for (auto const& message : mcp_messages()) {
            if (message.method() == "tools/call" && message.message["params"].value("name", std::string()) == tool)
                arguments.push_back(message.message["params"].value("arguments", Json()));
        }
        return arguments;
    }
    /// The names of the tools called, in arrival order.
    std::vector<std::string> tools_called() const
    {
        std::vector<std::string> names;
        for (auto const& message : mcp_messages()) {
            if (message.method() == "tools/call")
                names.push_back(message.message["params"].value("name", std::string()));
        }
        return names;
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

    // ---- The sign-in endpoints ----

    /// One scripted answer of an OAuth endpoint.
    struct OauthAnswer {
        int status = 200;
        std::string body;
    };
    /// Answers every registration with this instead of a new client (none:
    /// new clients again).
    void script_registration(std::optional<OauthAnswer> answer)
    {
        std::lock_guard lock(m_mutex);
        m_registration = std::move(answer);
    }
    /// The registration bodies as sent.
    std::vector<std::string> registrations() const
    {
        std::lock_guard lock(m_mutex);
        return m_registrations;
    }
    /// The query authorize redirects with; "{code}" stands for a code it
    /// issues for the request, "{state}" for the request's state. By default
    /// "code={code}&state={state}".
    void script_authorize_reply(std::string query)
    {
        std::lock_guard lock(m_mutex);
        m_authorize_reply = std::move(query);
    }
    /// The authorize requests' queries as sent.
    std::vector<std::string> authorize_queries() const
    {
        std::lock_guard lock(m_mutex);
        return m_authorize_queries;
    }
    /// What the token endpoint made of each authorization_code grant: "ok",
    /// or the check that failed.
    std::vector<std::string> code_grant_checks() const
    {
        std::lock_guard lock(m_mutex);
        return m_code_checks;
    }
    /// Answers userinfo with this instead of the account (none: the account).
    void script_userinfo(std::optional<OauthAnswer> answer)
    {
        std::lock_guard lock(m_mutex);
        m_userinfo = std::move(answer);
    }
    /// The Authorization headers of the userinfo requests.
    std::vector<std::string> userinfo_bearers() const
    {
        std::lock_guard lock(m_mutex);
        return m_userinfo_bearers;
    }
    /// Holds every revocation (at most 30 s) until release_revoke_requests().
    void hold_revoke_requests()
    {
        std::lock_guard lock(m_mutex);
        m_hold_revokes = true;
    }
    void release_revoke_requests()
    {
        {
            std::lock_guard lock(m_mutex);
            m_hold_revokes = false;
        }
        m_changed.notify_all();
    }
    /// The form fields of each revocation, in the order they were sent.
    std::vector<std::vector<std::pair<std::string, std::string>>> revoke_forms() const
    {
        std::lock_guard lock(m_mutex);
        return m_revoke_forms;
    }
    /// The default answer of a code grant that passes its checks.
    static constexpr char const* kSignedInTokens
        = R"({"access_token":"at-signed-in","token_type":"Bearer","expires_in":3600,"refresh_token":"rt-signed-in","scope":"openid profile email offline_access"})";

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

    static std::string field_of(std::vector<std::pair<std::string, std::string>> const& fields, std::string const& name)
    {
        for (auto const& [key, value] : fields) {
            if (key == name)
                return value;
        }
        return {};
    }

    static std::string s256(std::string const& verifier)
    {
        auto const digest = quorval::sha256(verifier);
        if (!digest)
            return {};
        return quorval::encode_base64url(std::span<std::uint8_t const>(digest->data(), digest->size()));
    }

    // What authorize issued a code for.
    struct IssuedCode {
        std::string client_id;
        std::string redirect_uri;
        std::string challenge;
        std::string method;
    };

    // The checks of an authorization_code grant; "ok" or what failed.
    std::string check_code_grant(std::vector<std::pair<std::string, std::string>> const& fields)
    {
        auto const found = m_issued.find(field_of(fields, "code"));
        if (found == m_issued.end())
            return "unknown code";
        auto const issued = found->second;
        m_issued.erase(found); // A code is good once.
        if (field_of(fields, "client_id") != issued.client_id)
            return "client_id differs";
        if (field_of(fields, "redirect_uri") != issued.redirect_uri)
            return "redirect_uri differs";
        if (issued.method != "S256" || s256(field_of(fields, "code_verifier")) != issued.challenge)
            return "PKCE verification failed";
        return "ok";
    }

    void answer_register(httplib::Request const& request, httplib::Response& response)
    {
        std::lock_guard lock(m_mutex);
        m_registrations.push_back(request.body);
        if (m_registration) {
            response.status = m_registration->status;
            response.set_content(m_registration->body, "application/json");
            return;
        }
        auto const id = "client-" + std::to_string(m_registrations.size());
        Json answer = { { "client_id", id }, { "client_id_issued_at", 1704067200 }, { "token_endpoint_auth_method", "none" } };
        try {
            auto const asked = Json::parse(request.body);
            answer["redirect_uris"] = asked.at("redirect_uris");
        } catch (...) {
            response.status = 400;
            response.set_content(R"({"error":"invalid_client_metadata","error_description":"unreadable"})", "application/json");
            return;
        }
        response.status = 201;
        response.set_content(answer.dump(), "application/json");
    }

    void answer_authorize(httplib::Request const& request, httplib::Response& response)
    {
        std::lock_guard lock(m_mutex);
        m_authorize_queries.push_back(request.target.substr(std::min(request.target.find('?'), request.target.size())));
        if (!m_authorize_queries.back().empty())
            m_authorize_queries.back().erase(0, 1);
        auto const code = "code-" + std::to_string(m_authorize_queries.size());
        m_issued[code] = IssuedCode { request.get_param_value("client_id"), request.get_param_value("redirect_uri"),
            request.get_param_value("code_challenge"), request.get_param_value("code_challenge_method") };
        std::string query = m_authorize_reply;
        for (auto [name, value] : { std::pair<std::string, std::string> { "{code}", code },
                 std::pair<std::string, std::string> { "{state}", request.get_param_value("state") } }) {
            for (auto at = query.find(name); at != std::string::npos; at = query.find(name, at + value.size()))
                query.replace(at, name.size(), value);
        }
        response.status = 302;
        response.set_header("Location", request.get_param_value("redirect_uri") + "?" + query);
    }

    void answer_userinfo(httplib::Request const& request, httplib::Response& response)
    {
        std::lock_guard lock(m_mutex);
        m_userinfo_bearers.push_back(request.get_header_value("Authorization"));
        OauthAnswer answer { 200, R"({"sub":"user-1","name":"  Ada Lovelace\n","email":"ada@example.org"})" };
        if (m_userinfo)
            answer = *m_userinfo;
        response.status = answer.status;
        response.set_content(answer.body, "application/json");
    }

    void answer_revoke(httplib::Request const& request, httplib::Response& response)
    {
        std::unique_lock lock(m_mutex);
        m_revoke_forms.push_back(form_fields(request.body));
        m_changed.wait_for(lock, std::chrono::seconds(30), [this] { return !m_hold_revokes; });
        response.status = 200;
    }

    void answer_token(httplib::Request const& request, httplib::Response& response)
    {
        std::unique_lock lock(m_mutex);
        m_token_forms.push_back(form_fields(request.body));
        if (field_of(m_token_forms.back(), "grant_type") == "authorization_code") {
            auto const verdict = check_code_grant(m_token_forms.back());
            m_code_checks.push_back(verdict);
            if (verdict != "ok") {
                response.status = 400;
                response.set_content(Json { { "error", "invalid_grant" }, { "error_description", verdict } }.dump(),
                    "application/json");
                return;
            }
            if (m_token_answers.empty()) {
                response.status = 200;
                response.set_content(kSignedInTokens, "application/json");
                return;
            }
        }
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
    std::optional<OauthAnswer> m_registration;
    std::vector<std::string> m_registrations;
    std::string m_authorize_reply = "code={code}&state={state}";
    std::vector<std::string> m_authorize_queries;
    std::map<std::string, IssuedCode> m_issued;
    std::vector<std::string> m_code_checks;
    std::optional<OauthAnswer> m_userinfo;
    std::vector<std::string> m_userinfo_bearers;
    bool m_hold_revokes = false;
    std::vector<std::vector<std::pair<std::string, std::string>>> m_revoke_forms;
    // Last, so its threads stop before the state they use goes.
    FakeHttpServer m_server;
};

} // namespace quorval::testing
