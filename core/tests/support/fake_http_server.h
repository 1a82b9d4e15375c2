// A loopback stand-in for an outside service: an HTTP server on 127.0.0.1 and
// a free port, answering from routes a test registers (often a fixture file
// from testdata/http in the service's own format) and recording every request
// it saw. Point a client at it by setting its service in a net::ServiceUrls to base_url().
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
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
        std::string target; // Path and query as sent.
        std::chrono::steady_clock::time_point arrived;

        std::string header(std::string const& name) const
        {
            auto const it = headers.find(name);
            return it == headers.end() ? std::string() : it->second;
        }
    };
    using Handler = std::function<void(httplib::Request const&, httplib::Response&)>;
    /// Sees every request before the routes do; true when it has answered.
    /// Headers it sets on a request it lets through stay on the answer.
    using Gate = std::function<bool(httplib::Request const&, httplib::Response&)>;

    /// How long the constructor waits for the listener to take connections.
    static constexpr std::chrono::seconds kStartLimit { 5 };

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
        // open (the process-wide default client and git do) would otherwise
        // hold up stop() until the server's keep-alive wait runs out.
        m_server.set_keep_alive_max_count(1);
        m_port = m_server.bind_to_any_port("127.0.0.1");
        if (m_port <= 0)
            throw std::runtime_error("the fake HTTP server could not bind a loopback port");
        m_thread = std::thread([this] {
            m_server.listen_after_bind();
            {
                std::lock_guard lock(m_listener_mutex);
                m_listener_ended = true;
            }
            m_listener_changed.notify_all();
        });
        if (!wait_for_listener()) {
            shut_down();
            throw std::runtime_error("the fake HTTP server on port " + std::to_string(m_port)
                + " did not start listening within " + std::to_string(kStartLimit.count()) + " s");
        }
    }
    FakeHttpServer(FakeHttpServer const&) = delete;
    FakeHttpServer& operator=(FakeHttpServer const&) = delete;
    ~FakeHttpServer() { shut_down(); }

    int port() const { return m_port; }
    /// "http://127.0.0.1:<port>", without a trailing slash.
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    std::string url(std::string const& path) const { return base_url() + path; }

    /// Answers `method` requests for exactly `path` (query ignored). A HEAD
    /// request is answered by the GET route. Exact routes come before
    /// prefix routes; unrouted requests go to the fallback (404 unless set).
    void route(std::string method, std::string path, Handler handler)
    {
        std::lock_guard lock(m_mutex);
        m_routes[{ std::move(method), std::move(path) }] = std::move(handler);
    }

    /// Drops the exact route for `method` and `path`.
    void unroute(std::string const& method, std::string const& path)
    {
        std::lock_guard lock(m_mutex);
        m_routes.erase({ method, path });
    }

    /// Answers `method` requests whose path begins with `prefix` and that no
    /// exact route takes; the longest matching prefix wins.
    void route_prefix(std::string method, std::string prefix, Handler handler)
    {
        std::lock_guard lock(m_mutex);
        m_prefix_routes[{ std::move(method), std::move(prefix) }] = std::move(handler);
    }

    /// Answers the requests no route takes.
    void fallback(Handler handler)
    {
        std::lock_guard lock(m_mutex);
        m_fallback = std::move(handler);
    }

    void set_gate(Gate gate)
    {
        std::lock_guard lock(m_mutex);
        m_gate = std::move(gate);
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

    void clear_requests()
    {
        std::lock_guard lock(m_mutex);
        m_requests.clear();
    }

private:
    // Polled rather than signalled: httplib says only through is_running()
    // that its accept loop has begun, and only then does stop() reach it.
    bool wait_for_listener()
    {
        auto const deadline = std::chrono::steady_clock::now() + kStartLimit;
        std::unique_lock lock(m_listener_mutex);
        while (!m_server.is_running()) {
            if (m_listener_ended || std::chrono::steady_clock::now() >= deadline)
                return false;
            m_listener_changed.wait_for(lock, std::chrono::milliseconds(1));
        }
        return true;
    }

    // stop() does nothing until the accept loop has begun, so on a start that
    // ran late it is repeated until the loop has come and gone.
    void shut_down()
    {
        std::unique_lock lock(m_listener_mutex);
        while (!m_listener_ended) {
            m_server.stop();
            m_listener_changed.wait_for(lock, std::chrono::milliseconds(10));
        }
        lock.unlock();
        m_thread.join();
    }

    Handler find_handler(std::string const& method, std::string const& path) const
    {
        if (auto it = m_routes.find({ method, path }); it != m_routes.end())
            return it->second;
        Handler found;
        std::size_t found_length = 0;
        for (auto const& [key, handler] : m_prefix_routes) {
            auto const& [route_method, prefix] = key;
            if (route_method == method && path.starts_with(prefix) && (!found || prefix.size() > found_length)) {
                found = handler;
                found_length = prefix.size();
            }
        }
        return found ? found : m_fallback;
    }

    void handle(httplib::Request const& request, httplib::Response& response)
    {
        Gate gate;
        {
            std::lock_guard lock(m_mutex);
            auto const question = request.target.find('?');
            m_requests.push_back({ request.method, request.path,
                question == std::string::npos ? std::string() : request.target.substr(question + 1),
                { request.params.begin(), request.params.end() }, request.headers, request.body, request.target,
                std::chrono::steady_clock::now() });
            gate = m_gate;
        }
        if (gate && gate(request, response))
            return;
        Handler handler;
        {
            std::lock_guard lock(m_mutex);
            handler = find_handler(request.method == "HEAD" ? std::string("GET") : request.method, request.path);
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
    std::mutex m_listener_mutex;
    std::condition_variable m_listener_changed;
    bool m_listener_ended = false;
    mutable std::mutex m_mutex;
    std::map<std::pair<std::string, std::string>, Handler> m_routes;
    std::map<std::pair<std::string, std::string>, Handler> m_prefix_routes;
    Handler m_fallback;
    Gate m_gate;
    std::vector<Request> m_requests;
};

} // namespace quorval::testing
