// A loopback stand-in for the connector of the running Zotero desktop
// application: an HTTP server on 127.0.0.1 and a free port that answers
//   GET or POST /connector/ping      200 with Zotero's text
//   POST /connector/saveItems        201 for a JSON object with an "items"
//                                    array and a "sessionID" text; 400 for
//                                    anything else, and 409 when the session
//                                    id was used before (as Zotero does for a
//                                    session that is already saving)
// and reads back every request it saw. Tests script other statuses for the
// save requests, and find a port where nothing listens.
#pragma once

#include "support/fake_http_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quorval::testing {

class FakeZoteroConnector {
public:
    struct Request {
        std::string method;
        std::string path;
        httplib::Headers headers;
        std::string body;

        std::string header(std::string const& name) const
        {
            auto const it = headers.find(name);
            return it == headers.end() ? std::string() : it->second;
        }
    };

    struct Reply {
        int status = 500;
        std::string body;
    };

    FakeZoteroConnector()
    {
        auto const ping = [](httplib::Request const&, httplib::Response& response) {
            response.status = 200;
            response.set_content("Zotero Connector Server is Available", "text/plain");
        };
        m_server.route("GET", "/connector/ping", ping);
        m_server.route("POST", "/connector/ping", ping);
        m_server.route("POST", "/connector/saveItems",
            [this](httplib::Request const& request, httplib::Response& response) { save_items(request, response); });
        m_server.fallback([](httplib::Request const&, httplib::Response& response) {
            response.status = 404;
            response.set_content("No endpoint found", "text/plain");
        });
    }
    FakeZoteroConnector(FakeZoteroConnector const&) = delete;
    FakeZoteroConnector& operator=(FakeZoteroConnector const&) = delete;

    /// "http://127.0.0.1:<port>": the "zotero_connector" service's base address.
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

    /// The next save requests get these answers, in order.
    void script_save(Reply reply)
    {
        std::lock_guard lock(m_mutex);
        m_scripts.push_back(std::move(reply));
    }

    /// Every request seen so far, in arrival order.
    std::vector<Request> requests() const
    {
        std::vector<Request> out;
        for (auto& seen : m_server.requests()) {
            out.push_back(
                { std::move(seen.method), std::move(seen.path), std::move(seen.headers), std::move(seen.body) });
        }
        return out;
    }

    /// The "items" of every accepted save request, in order.
    std::vector<nlohmann::ordered_json> saved_items() const
    {
        std::lock_guard lock(m_mutex);
        return m_saved;
    }

private:
    void save_items(httplib::Request const& raw, httplib::Response& response)
    {
        std::lock_guard lock(m_mutex);
        if (!m_scripts.empty()) {
            auto const reply = std::move(m_scripts.front());
            m_scripts.pop_front();
            response.status = reply.status;
            response.set_content(reply.body, "text/plain");
            return;
        }
        auto const body = nlohmann::ordered_json::parse(raw.body, nullptr, false);
        bool const valid = !body.is_discarded() && body.is_object() && body.contains("items") && body["items"].is_array()
            && body.contains("sessionID") && body["sessionID"].is_string();
        if (!valid || raw.get_header_value("Content-Type") != "application/json") {
            response.status = 400;
            response.set_content("Endpoint does not support content-type", "text/plain");
            return;
        }
        if (!m_sessions.insert(body["sessionID"].get<std::string>()).second) {
            response.status = 409;
            response.set_content("SESSION_EXISTS", "text/plain");
            return;
        }
        for (auto const& item : body["items"])
            m_saved.push_back(item);
        response.status = 201;
    }

    mutable std::mutex m_mutex;
    std::deque<Reply> m_scripts;
    std::set<std::string> m_sessions;
    std::vector<nlohmann::ordered_json> m_saved;
    // Last, so that it stops before the state its handlers use goes.
    FakeHttpServer m_server;
};

} // namespace quorval::testing
