// A loopback stand-in for an outside service: an HTTP server on 127.0.0.1 and
// a free port, answering from routes a test registers (often a fixture file
// from testdata/http in the service's own format) and recording every request
// it saw. Point a client at it by setting its service in a net::ServiceUrls to base_url().
#pragma once

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorval::testing {

/// The bytes of testdata/http/<name>.
inline std::string http_fixture(std::string const& name)
{
    auto const path = std::filesystem::path(QV_TESTDATA_DIR) / "http" / name;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("missing fixture " + path.string());
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

class FakeHttpServer {
public:
    struct Request {
        std::string method;
        std::string path;
        std::string query; // As sent, without "?".
        std::multimap<std::string, std::string> params;
        httplib::Headers headers; // Names compared without regard to case.
        std::string body;

        std::string header(std::string const& name) const
        {
            auto const it = headers.find(name);
            return it == headers.end() ? std::string() : it->second;
        }
    };
    using Handler = std::function<void(httplib::Request const&, httplib::Response&)>;

    FakeHttpServer()
    {
        auto dispatch = [this](httplib::Request const& request, httplib::Response& response) {
            handle(request, response);
        };
        m_server.Get(".*", dispatch);
        m_server.Post(".*", dispatch);
        m_server.Put(".*", dispatch);
        m_server.Patch(".*", dispatch);
        m_server.Delete(".*", dispatch);
        // One request per connection: a client that keeps an idle connection
        // open (the process-wide default client does) would otherwise hold
        // up stop() until the server's keep-alive wait runs out.
        m_server.set_keep_alive_max_count(1);
        m_port = m_server.bind_to_any_port("127.0.0.1");
        if (m_port <= 0)
            throw std::runtime_error("the fake HTTP server could not bind a loopback port");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FakeHttpServer(FakeHttpServer const&) = delete;
    FakeHttpServer& operator=(FakeHttpServer const&) = delete;
    ~FakeHttpServer()
    {
        m_server.stop();
        m_thread.join();
    }

    int port() const { return m_port; }
    /// "http://127.0.0.1:<port>", without a trailing slash.
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    std::string url(std::string const& path) const { return base_url() + path; }

    /// Answers `method` requests for exactly `path` (query ignored). A HEAD
    /// request is answered by the GET route. Unrouted requests get 404.
    void route(std::string method, std::string path, Handler handler)
    {
        std::lock_guard lock(m_mutex);
        m_routes[{ std::move(method), std::move(path) }] = std::move(handler);
    }

    /// Answers GET `path` with a fixed status, content type and body.
    void serve(std::string path, std::string body, std::string content_type = "application/json", int status = 200)
    {
        route("GET", std::move(path), [=](httplib::Request const&, httplib::Response& response) {
            response.status = status;
            response.set_content(body, content_type.c_str());
        });
    }

    /// Answers GET `path` with testdata/http/<fixture>.
    void serve_fixture(std::string path, std::string const& fixture, std::string content_type = "application/json")
    {
        serve(std::move(path), http_fixture(fixture), std::move(content_type));
    }

    /// Every request seen so far, in arrival order.
    std::vector<Request> requests() const
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    void handle(httplib::Request const& request, httplib::Response& response)
    {
        Handler handler;
        {
            std::lock_guard lock(m_mutex);
            auto query = request.target.find('?') == std::string::npos
                ? std::string()
                : request.target.substr(request.target.find('?') + 1);
            m_requests.push_back({ request.method, request.path, std::move(query),
                { request.params.begin(), request.params.end() }, request.headers, request.body });
            auto const method = request.method == "HEAD" ? std::string("GET") : request.method;
            if (auto it = m_routes.find({ method, request.path }); it != m_routes.end())
                handler = it->second;
        }
        if (!handler) {
            response.status = 404;
            response.set_content("not found", "text/plain");
            return;
        }
        handler(request, response);
    }

    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::map<std::pair<std::string, std::string>, Handler> m_routes;
    std::vector<Request> m_requests;
};

} // namespace quorval::testing
