// A loopback stand-in for one OpenReview API host (version 2 or version 1):
// an HTTP server on 127.0.0.1 and a free port answering in the API's own
// format, for the request layer, the sign-in, the note lookup and the PDF
// download.
//
// It serves:
//   POST /login            {"id","password"}: {"token","user":{"profile":{"id"}}}, or
//                          {"mfaPending":true,"mfaPendingToken","mfaMethods","preferredMethod"}
//                          when the account has a second factor; 400 for a wrong password
//   POST /mfa/challenge    {"mfaPendingToken","method"}: {} (a code is "sent")
//   POST /mfa/verify       {"mfaPendingToken","method","code"}: the token answer (or a new
//                          challenge while the account asks for more); 400 for a wrong code
//   POST /refreshToken     with a valid bearer: a new token answer
//   GET  /profiles         with a valid bearer: {"profiles":[the account's profile]}
//   GET  /notes?id=|forum=|content.authorids=
//                          {"notes":[...],"count":n}; version 2 wraps every
//                          content member in {"value": ...}
//   GET  /pdf?id=          the note's PDF bytes, application/pdf; 404 when none
//   GET  /attachment?id=&name=   the stored attachment's bytes
//   GET  /groups?id=       {"groups":[the stored group]} (see Forums below)
//   GET  /invitations?replyForum=, GET /groups?...&signatory=, POST /notes/edits
//                          the reply routes (see "Replies" below)
// A request that carries a bearer the server does not know (or revoked) is
// answered 401 {"name":"TokenExpiredError"}. Tokens are JWTs whose payload
// holds "exp".
//
// Tests script answers per path (a 429/502/503/504 with Retry-After, a body
// cut short of its Content-Length), and read back every request with the
// steady time it arrived.
#pragma once

#include "base/base64.h"
#include "support/fake_http_server.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorval::testing {

/// A JWT (unsigned; nothing here checks signatures) whose payload is `payload`.
inline std::string fake_openreview_jwt(nlohmann::json const& payload)
{
    auto const url = [](std::string const& bytes) {
        auto const* data = reinterpret_cast<std::uint8_t const*>(bytes.data());
        auto text = encode_base64({ data, bytes.size() });
        for (auto& c : text) {
            if (c == '+')
                c = '-';
            else if (c == '/')
                c = '_';
        }
        while (!text.empty() && text.back() == '=')
            text.pop_back();
        return text;
    };
    return url(R"({"alg":"HS256","typ":"JWT"})") + "." + url(payload.dump()) + ".c2lnbmF0dXJl";
}

class FakeOpenReview {
public:
    using Json = nlohmann::ordered_json;
    enum class Version { V1, V2 };

    struct Request {
        std::string method;
        std::string path;
        std::string query; // As sent, without "?".
        httplib::Headers headers;
        std::string body;
        std::chrono::steady_clock::time_point arrived;

        std::string header(std::string const& name) const
        {
            auto const it = headers.find(name);
            return it == headers.end() ? std::string() : it->second;
        }
    };

    /// A scripted answer, served once in place of the path's usual one.
    struct Reply {
        int status = 200;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        std::string content_type = "application/json";
        /// When set, the answer announces this length and sends `body` only.
        std::optional<std::size_t> announced_length;

        static Reply status_only(int status, std::optional<std::string> retry_after = std::nullopt)
        {
            Reply reply;
            reply.status = status;
            if (retry_after)
                reply.headers.emplace_back("Retry-After", *retry_after);
            return reply;
        }
        static Reply cut_short(std::string body, std::size_t announced, std::string type = "application/json")
        {
            Reply reply;
            reply.body = std::move(body);
            reply.announced_length = announced;
            reply.content_type = std::move(type);
            return reply;
        }
    };

    struct Account {
        std::string email = "ada@example.org";
        std::string password = "correct horse";
        std::string profile_id = "~Ada_Lovelace1";
        std::string fullname = "Ada Lovelace";
        std::optional<std::string> mfa_code; // Set: the sign-in needs this code.
        std::vector<std::string> mfa_methods { "totp", "emailOtp" };
        std::optional<std::string> preferred_method = "totp";
        int rechallenges = 0; // Right codes answered with a new challenge before the token.
    };

    explicit FakeOpenReview(Version version = Version::V2)
        : m_version(version)
    {
        using Serve = void (FakeOpenReview::*)(Query const&, httplib::Response&);
        auto on = [this](std::string method, std::string path, Serve serve) {
            m_server.route(std::move(method), std::move(path),
                [this, serve](httplib::Request const& request, httplib::Response& response) {
                    (this->*serve)({ request, query_of(request) }, response);
                });
        };
        on("POST", "/login", &FakeOpenReview::serve_login);
        on("POST", "/mfa/challenge", &FakeOpenReview::serve_mfa_challenge);
        on("POST", "/mfa/verify", &FakeOpenReview::serve_mfa_verify);
        on("POST", "/refreshToken", &FakeOpenReview::serve_refresh);
        on("GET", "/profiles", &FakeOpenReview::serve_profiles);
        on("GET", "/notes", &FakeOpenReview::serve_notes);
        on("GET", "/pdf", &FakeOpenReview::serve_pdf);
        on("GET", "/attachment", &FakeOpenReview::serve_attachment);
        on("GET", "/groups", &FakeOpenReview::serve_groups);
        on("GET", "/invitations", &FakeOpenReview::serve_invitations);
        on("POST", "/notes/edits", &FakeOpenReview::serve_edit);
        m_server.fallback([](httplib::Request const&, httplib::Response& response) {
            send_json(response, 404, { { "name", "NotFoundError" }, { "message", "No such route" } });
        });
        m_server.set_gate([this](httplib::Request const& request, httplib::Response& response) {
            return gate(request, response);
        });
    }
    FakeOpenReview(FakeOpenReview const&) = delete;
    FakeOpenReview& operator=(FakeOpenReview const&) = delete;

    std::string base_url() const { return m_server.base_url(); }

    // --- Accounts and tokens ----------------------------------------------

    void set_account(Account account)
    {
        std::lock_guard lock(m_mutex);
        m_account = std::move(account);
    }
    /// A new valid token expiring at `exp` (Unix seconds).
    std::string issue_token(std::int64_t exp = 4102444800)
    {
        std::lock_guard lock(m_mutex);
        return issue_token_locked(exp);
    }
    void revoke_token(std::string const& token)
    {
        std::lock_guard lock(m_mutex);
        m_tokens.erase(token);
    }
    void revoke_all_tokens()
    {
        std::lock_guard lock(m_mutex);
        m_tokens.clear();
    }
    /// The "exp" of tokens the sign-in and refresh hand out.
    void set_token_expiry(std::int64_t exp)
    {
        std::lock_guard lock(m_mutex);
        m_token_exp = exp;
    }

    // --- Notes --------------------------------------------------------------

    /// Stores a note given with plain content members; version 2 serves each
    /// wrapped in {"value": ...}.
    void put_note(Json note)
    {
        std::lock_guard lock(m_mutex);
        auto const id = note.at("id").get<std::string>();
        m_notes.insert_or_assign(id, std::move(note));
    }
    void put_pdf(std::string const& note_id, std::string bytes)
    {
        std::lock_guard lock(m_mutex);
        m_pdfs.insert_or_assign(note_id, std::move(bytes));
    }
    void put_attachment(std::string const& note_id, std::string const& name, std::string bytes)
    {
        std::lock_guard lock(m_mutex);
        m_attachments.insert_or_assign(note_id + "\n" + name, std::move(bytes));
    }

    // --- Scripts and records ----------------------------------------------

    /// Queues an answer for the next request to `path` (without the query).
    void script(std::string const& path, Reply reply)
    {
        std::lock_guard lock(m_mutex);
        m_scripts[path].push_back(std::move(reply));
    }
    /// Every request to `path` waits this long before it is answered.
    void set_delay(std::chrono::milliseconds delay)
    {
        std::lock_guard lock(m_mutex);
        m_delay = delay;
    }

    std::vector<Request> requests() const
    {
        std::vector<Request> out;
        for (auto& seen : m_server.requests()) {
            out.push_back({ std::move(seen.method), std::move(seen.path), std::move(seen.query), std::move(seen.headers),
                std::move(seen.body), seen.arrived });
        }
        return out;
    }
    std::size_t request_count() const { return m_server.requests().size(); }
    void clear_requests() { m_server.clear_requests(); }

private:
    // A request with its query as sent, which the routes read their
    // parameters from.
    struct Query {
        httplib::Request const& request;
        std::string query;
    };

    static std::string query_of(httplib::Request const& request)
    {
        auto const at = request.target.find('?');
        return at == std::string::npos ? std::string() : request.target.substr(at + 1);
    }

    static std::string param(std::string const& query, std::string const& name)
    {
        std::istringstream pairs(query);
        std::string pair;
        while (std::getline(pairs, pair, '&')) {
            auto const eq = pair.find('=');
            if (pair.substr(0, eq) == name)
                return eq == std::string::npos ? std::string() : httplib::detail::decode_url(pair.substr(eq + 1), true);
        }
        return {};
    }

    std::string issue_token_locked(std::int64_t exp)
    {
        auto token = fake_openreview_jwt({ { "exp", exp }, { "jti", ++m_token_serial } });
        m_tokens.insert(token);
        return token;
    }

    Json token_answer_locked()
    {
        return { { "token", issue_token_locked(m_token_exp) },
            { "user", { { "profile", { { "id", m_account.profile_id } } } } } };
    }

    Json challenge_locked()
    {
        m_pending = "pending-" + std::to_string(++m_token_serial);
        Json answer = { { "mfaPending", true }, { "mfaPendingToken", m_pending }, { "mfaMethods", m_account.mfa_methods } };
        if (m_account.preferred_method)
            answer["preferredMethod"] = *m_account.preferred_method;
        return answer;
    }

    Json served_note(Json const& note) const
    {
        if (m_version == Version::V1 || !note.contains("content"))
            return note;
        Json out = note;
        Json content = Json::object();
        for (auto const& [name, value] : note.at("content").items())
            content[name] = { { "value", value } };
        out["content"] = std::move(content);
        return out;
    }

    static void send_json(httplib::Response& response, int status, Json const& body)
    {
        response.status = status;
        response.set_content(body.dump(), "application/json");
    }

    // Before any route: the delay, a scripted answer, and a bearer the
    // server does not know.
    bool gate(httplib::Request const& request, httplib::Response& response)
    {
        std::chrono::milliseconds delay {};
        std::optional<Reply> scripted;
        {
            std::lock_guard lock(m_mutex);
            delay = m_delay;
            if (auto it = m_scripts.find(request.path); it != m_scripts.end() && !it->second.empty()) {
                scripted = std::move(it->second.front());
                it->second.pop_front();
            }
        }
        if (delay.count() > 0)
            std::this_thread::sleep_for(delay);
        if (scripted) {
            serve_scripted(std::move(*scripted), response);
            return true;
        }
        std::lock_guard lock(m_mutex);
        auto const authorization = request.get_header_value("Authorization");
        if (authorization.starts_with("Bearer ") && !m_tokens.contains(authorization.substr(7))) {
            send_token_expired(response);
            return true;
        }
        return false;
    }

    static void send_token_expired(httplib::Response& response)
    {
        send_json(response, 401, { { "name", "TokenExpiredError" }, { "message", "Token expired" } });
    }

    static bool has_bearer(httplib::Request const& request)
    {
        return request.get_header_value("Authorization").starts_with("Bearer ");
    }

    static Json body_of(httplib::Request const& request)
    {
        return Json::parse(request.body.empty() ? "{}" : request.body, nullptr, false);
    }

    void serve_login(Query const& in, httplib::Response& response)
    {
        std::lock_guard lock(m_mutex);
        auto const body = body_of(in.request);
        if (body.value("id", "") != m_account.email || body.value("password", "") != m_account.password) {
            send_json(response, 400, { { "name", "InvalidCredentialsError" }, { "message", "Invalid username or password" } });
            return;
        }
        if (m_account.mfa_code) {
            m_rechallenges_left = m_account.rechallenges;
            send_json(response, 200, challenge_locked());
            return;
        }
        send_json(response, 200, token_answer_locked());
    }

    void serve_mfa_challenge(Query const& in, httplib::Response& response)
    {
        std::lock_guard lock(m_mutex);
        send_json(response, body_of(in.request).value("mfaPendingToken", "") == m_pending ? 200 : 400, Json::object());
    }

    void serve_mfa_verify(Query const& in, httplib::Response& response)
    {
        std::lock_guard lock(m_mutex);
        auto const body = body_of(in.request);
        if (m_pending.empty() || body.value("mfaPendingToken", "") != m_pending
            || body.value("code", "") != m_account.mfa_code.value_or("")) {
            send_json(response, 400, { { "name", "InvalidCodeError" }, { "message", "The code is not valid" } });
            return;
        }
        if (m_rechallenges_left > 0) {
            --m_rechallenges_left;
            send_json(response, 200, challenge_locked());
            return;
        }
        m_pending.clear();
        send_json(response, 200, token_answer_locked());
    }

    void serve_refresh(Query const& in, httplib::Response& response)
    {
        std::lock_guard lock(m_mutex);
        if (!has_bearer(in.request)) {
            send_json(response, 401, { { "name", "UnauthorizedError" }, { "message", "Unauthorized" } });
            return;
        }
        send_json(response, 200, token_answer_locked());
    }

    void serve_profiles(Query const& in, httplib::Response& response)
    {
        std::lock_guard lock(m_mutex);
        if (!has_bearer(in.request)) {
            send_json(response, 403, { { "name", "ForbiddenError" }, { "message", "Forbidden" } });
            return;
        }
        Json const profile = { { "id", m_account.profile_id },
            { "content",
                { { "names",
                      Json::array({ Json { { "fullname", m_account.fullname }, { "username", m_account.profile_id },
                          { "preferred", true } } }) },
                    { "preferredEmail", m_account.email } } } };
        send_json(response, 200, { { "profiles", Json::array({ profile }) } });
    }

    void serve_notes(Query const& in, httplib::Response& response)
    {
        std::lock_guard lock(m_mutex);
        Json notes = Json::array();
        auto const id = param(in.query, "id");
        auto const forum = param(in.query, "forum");
        auto const author = param(in.query, "content.authorids");
        for (auto const& [note_id, note] : m_notes) {
            bool match = false;
            if (!id.empty())
                match = note_id == id;
            else if (!forum.empty())
                match = note.value("forum", "") == forum;
            else if (!author.empty() && note.contains("content") && note["content"].contains("authorids")) {
                for (auto const& a : note["content"]["authorids"])
                    match = match || (a.is_string() && a.get<std::string>() == author);
            }
            if (match)
                notes.push_back(served_note(note));
        }
        auto const count = notes.size();
        send_json(response, 200, { { "notes", std::move(notes) }, { "count", count } });
    }

    void serve_pdf(Query const& in, httplib::Response& response)
    {
        std::lock_guard lock(m_mutex);
        auto const it = m_pdfs.find(param(in.query, "id"));
        if (it == m_pdfs.end()) {
            send_json(response, 404, { { "name", "NotFoundError" }, { "message", "The PDF was not found" } });
            return;
        }
        response.set_content(it->second, "application/pdf");
    }

    void serve_attachment(Query const& in, httplib::Response& response)
    {
        std::lock_guard lock(m_mutex);
        auto const it = m_attachments.find(param(in.query, "id") + "\n" + param(in.query, "name"));
        if (it == m_attachments.end()) {
            send_json(response, 404, { { "name", "NotFoundError" }, { "message", "The attachment was not found" } });
            return;
        }
        response.set_content(it->second, "application/octet-stream");
    }

    // A group lookup naming a signatory is one of the reply routes.
    void serve_groups(Query const& in, httplib::Response& response)
    {
        if (!param(in.query, "signatory").empty())
            return serve_signatory_groups(in, response);
        std::lock_guard lock(m_mutex);
        serve_forum_group_locked(in.query, response);
    }

    static void serve_scripted(Reply reply, httplib::Response& response)
    {
        response.status = reply.status;
        for (auto const& [name, value] : reply.headers)
            response.set_header(name, value);
        if (!reply.announced_length) {
            response.set_content(reply.body, reply.content_type);
            return;
        }
        auto body = std::make_shared<std::string>(std::move(reply.body));
        response.set_content_provider(*reply.announced_length, reply.content_type,
            [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                if (offset > 0)
                    return false; // Ends the connection short of the announced length.
                sink.write(body->data(), body->size());
                return true;
            });
    }

    // --- Forums -----------------------------------------------------------
    // GET /groups?id= answers {"groups":[the stored group]} (404 NotFoundError
    // when none is stored); version 2 wraps every content member given plain
    // in {"value": ...}. A forum is its notes, stored with put_note (each with
    // its "forum"), answered by GET /notes?forum= in id order, deleted ones
    // included as trash=true asks.
public:
    void put_group(Json group)
    {
        std::lock_guard lock(m_mutex);
        auto const id = group.at("id").get<std::string>();
        m_groups.insert_or_assign(id, std::move(group));
    }
    void put_notes(Json const& notes)
    {
        for (auto const& note : notes)
            put_note(note);
    }
    void remove_note(std::string const& id)
    {
        std::lock_guard lock(m_mutex);
        m_notes.erase(id);
    }
    /// Takes a token another fake issued, so one session serves both hosts.
    void accept_token(std::string const& token)
    {
        std::lock_guard lock(m_mutex);
        m_tokens.insert(token);
    }

private:
    void serve_forum_group_locked(std::string const& query, httplib::Response& response)
    {
        auto const it = m_groups.find(param(query, "id"));
        if (it == m_groups.end()) {
            send_json(response, 404, { { "name", "NotFoundError" }, { "message", "Group Not Found" } });
            return;
        }
        send_json(response, 200, { { "groups", Json::array({ served_note(it->second) }) } });
    }

    std::map<std::string, Json> m_groups;
    // --- End of forums -----------------------------------------------------

    Version const m_version;

    mutable std::mutex m_mutex;
    Account m_account;
    std::set<std::string> m_tokens;
    std::int64_t m_token_serial = 0;
    std::int64_t m_token_exp = 4102444800; // 2100-01-01.
    std::string m_pending;
    int m_rechallenges_left = 0;
    std::map<std::string, Json> m_notes;
    std::map<std::string, std::string> m_pdfs;
    std::map<std::string, std::string> m_attachments;
    std::map<std::string, std::deque<Reply>> m_scripts;
    std::chrono::milliseconds m_delay {};

    // --- Replies -------------------------------------------------------------
    // GET  /invitations?replyForum=<forum>   {"invitations":[...]}: those put for
    //        the forum, whatever the other parameters ask
    // GET  /groups?id=<id>&signatory=<p>, /groups?prefix=<prefix>&signatory=<p>
    //        {"groups":[{"id","members"}...]}: the groups put with that id, or
    //        whose id begins with the prefix, that list <p> among their members;
    //        a group request without "signatory" goes on to the routes above
    // POST /notes/edits   stores the edit's note and answers the edit
    //        {"id":"edit<n>","invitation","note":{"id",...}}: a new note gets the
    //        id "reply<n>", the edit's invitation and signatures, the forum of
    //        the note it answers, and tcdate = cdate = tmdate = the server's
    //        time; an edit naming an "id" replaces that note's content and moves
    //        its tmdate. Version 2 content comes in as {"value": ...} and is kept
    //        plain, as put_note keeps it.
public:
    enum class PostAnswer {
        Edit,             ///< The edit with its note's id.
        EditWithoutNote,  ///< {"id":"edit<n>"}: no "/note/id" to read.
        StoredThenSilent, ///< Stores the note, then holds the answer back for the hold time.
        LostThenSilent,   ///< Stores nothing and holds the answer back for the hold time.
    };

    void put_invitations(std::string const& forum_id, Json invitations)
    {
        std::lock_guard lock(m_mutex);
        m_invitations.insert_or_assign(forum_id, std::move(invitations));
    }
    /// A group that lists `members` as those who may sign as it.
    void put_signatory_group(std::string const& id, std::vector<std::string> members)
    {
        std::lock_guard lock(m_mutex);
        m_signatory_groups.insert_or_assign(id, std::move(members));
    }
    /// A signatory lookup of this id or prefix is answered `status`.
    void fail_group_lookup(std::string const& id_or_prefix, int status)
    {
        std::lock_guard lock(m_mutex);
        m_group_failures.insert_or_assign(id_or_prefix, status);
    }
    /// How the next posts are answered.
    void set_post_answer(PostAnswer answer, std::chrono::milliseconds hold = {})
    {
        std::lock_guard lock(m_mutex);
        m_post_answer = answer;
        m_post_hold = hold;
    }
    /// The server's clock for the dates of stored notes; the real one when none.
    void set_server_time_ms(std::optional<std::int64_t> now_ms)
    {
        std::lock_guard lock(m_mutex);
        m_server_time_ms = now_ms;
    }
    std::vector<Json> posted_edits() const
    {
        std::lock_guard lock(m_mutex);
        return m_posted_edits;
    }
    std::optional<Json> note(std::string const& id) const
    {
        std::lock_guard lock(m_mutex);
        auto const it = m_notes.find(id);
        return it == m_notes.end() ? std::nullopt : std::optional<Json>(it->second);
    }

private:
    std::int64_t server_time_ms_locked() const
    {
        if (m_server_time_ms)
            return *m_server_time_ms;
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    // Under m_mutex: the reply routes take only a bearer the server issued.
    bool refuse_without_token_locked(httplib::Request const& request, httplib::Response& response) const
    {
        auto const authorization = request.get_header_value("Authorization");
        if (authorization.starts_with("Bearer ") && m_tokens.contains(authorization.substr(7)))
            return false;
        send_token_expired(response);
        return true;
    }

    void serve_invitations(Query const& in, httplib::Response& response)
    {
        std::lock_guard lock(m_mutex);
        if (refuse_without_token_locked(in.request, response))
            return;
        auto const it = m_invitations.find(param(in.query, "replyForum"));
        send_json(response, 200, { { "invitations", it == m_invitations.end() ? Json::array() : it->second } });
    }

    void serve_signatory_groups(Query const& in, httplib::Response& response)
    {
        std::lock_guard lock(m_mutex);
        if (refuse_without_token_locked(in.request, response))
            return;
        auto const signatory = param(in.query, "signatory");
        auto const id = param(in.query, "id");
        auto const prefix = param(in.query, "prefix");
        if (auto const failure = m_group_failures.find(id.empty() ? prefix : id); failure != m_group_failures.end()) {
            send_json(response, failure->second, { { "name", failure->second == 403 ? "ForbiddenError" : "Error" },
                { "message", "The group lookup was refused" } });
            return;
        }
        Json found = Json::array();
        for (auto const& [group_id, members] : m_signatory_groups) {
            bool const named = id.empty() ? group_id.starts_with(prefix) : group_id == id;
            if (named && std::find(members.begin(), members.end(), signatory) != members.end())
                found.push_back({ { "id", group_id }, { "members", members } });
        }
        send_json(response, 200, { { "groups", std::move(found) } });
    }

    void serve_edit(Query const& in, httplib::Response& response)
    {
        std::chrono::milliseconds hold {};
        {
            std::lock_guard lock(m_mutex);
            if (refuse_without_token_locked(in.request, response))
                return;
            auto const edit = Json::parse(in.request.body, nullptr, false);
            if (!edit.is_object() || !edit.contains("note") || !edit["note"].is_object()) {
                send_json(response, 400, { { "name", "ValidationError" }, { "message", "The edit has no note" } });
                return;
            }
            m_posted_edits.push_back(edit);
            if (m_post_answer == PostAnswer::LostThenSilent) {
                send_json(response, 500, { { "name", "Error" }, { "message", "Lost" } });
                hold = m_post_hold;
            }
        }
        if (hold.count() > 0) {
            std::this_thread::sleep_for(hold);
            return;
        }
        {
            std::lock_guard lock(m_mutex);
            auto const edit = m_posted_edits.back();
            auto const& posted = edit["note"];
            Json content = Json::object();
            if (posted.contains("content") && posted["content"].is_object()) {
                for (auto const& [key, value] : posted["content"].items())
                    content[key] = value.is_object() && value.contains("value") ? value["value"] : value;
            }
            auto const now = server_time_ms_locked();
            std::string note_id;
            if (posted.contains("id") && posted["id"].is_string() && m_notes.contains(posted["id"].get<std::string>())) {
                note_id = posted["id"].get<std::string>();
                auto& stored = m_notes[note_id];
                stored["content"] = std::move(content);
                stored["tmdate"] = now;
            } else {
                note_id = "reply" + std::to_string(++m_reply_serial);
                auto const replyto = posted.value("replyto", "");
                auto forum = posted.value("forum", "");
                if (forum.empty()) {
                    auto const answered = m_notes.find(replyto);
                    forum = answered == m_notes.end() ? replyto : answered->second.value("forum", replyto);
                }
                Json stored = { { "id", note_id }, { "forum", forum }, { "replyto", replyto },
                    { "invitations", Json::array({ edit.value("invitation", "") }) },
                    { "signatures", edit.value("signatures", Json::array()) },
                    { "readers", posted.value("readers", Json::array({ "everyone" })) }, { "tcdate", now },
                    { "cdate", now }, { "tmdate", now }, { "content", std::move(content) } };
                m_notes.insert_or_assign(note_id, std::move(stored));
            }
            Json answer = { { "id", "edit" + std::to_string(m_posted_edits.size()) },
                { "invitation", edit.value("invitation", "") } };
            if (m_post_answer != PostAnswer::EditWithoutNote)
                answer["note"] = served_note(m_notes[note_id]);
            send_json(response, 200, answer);
            if (m_post_answer == PostAnswer::StoredThenSilent)
                hold = m_post_hold;
        }
        if (hold.count() > 0)
            std::this_thread::sleep_for(hold);
    }

    std::map<std::string, Json> m_invitations;
    std::map<std::string, std::vector<std::string>> m_signatory_groups;
    std::map<std::string, int> m_group_failures;
    std::vector<Json> m_posted_edits;
    std::int64_t m_reply_serial = 0;
    PostAnswer m_post_answer = PostAnswer::Edit;
    std::chrono::milliseconds m_post_hold {};
    std::optional<std::int64_t> m_server_time_ms;
    // --- End of replies ------------------------------------------------------

    // Last, so that it stops before the state its routes use goes.
    FakeHttpServer m_server;
};

} // namespace quorval::testing
