#include "server/local_server.h"

#include "server/loopback_socket.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fmt/format.h>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <thread>
#include <vector>

namespace quorval::http {

namespace {

// The library listens with a backlog of 5 and keeps its socket to itself; a
// burst of connections past that has its handshakes dropped, and each client
// retries only a second later.
class Listener final : public httplib::Server {
public:
    void widen_backlog() { ::listen(svr_sock_, SOMAXCONN); }
};

} // namespace

struct LocalServer::Impl {
    Options options;
    Router router;
    StreamHandler stream_handler;
    Listener server;
    int port = 0;
    std::atomic<bool> stopping { false };
    // Set from serve()'s start until it returns; stop() waits for the
    // library to be listening while it is set (see stop()).
    std::atomic<bool> serving { false };
    rt::CancellationToken stop_token;
    // The clients (address, port) whose request a handler has taken and
    // whose answer is not written yet. The stop's sweep leaves their reading
    // side open: the library takes a socket whose reading side has ended for
    // a client that went away, and would drop the answer.
    std::mutex answering_mutex;
    std::multiset<std::pair<std::string, int>> answering;

    void answering_begins(httplib::Request const& request)
    {
        std::lock_guard lock(answering_mutex);
        answering.emplace(request.remote_addr, request.remote_port);
    }
    void answering_ends(httplib::Request const& request)
    {
        std::lock_guard lock(answering_mutex);
        if (auto const it = answering.find({ request.remote_addr, request.remote_port }); it != answering.end())
            answering.erase(it);
    }

    void stream(httplib::Request const& from, httplib::Response& to, httplib::ContentReader const* reader);
};

namespace {

// Each connection holds a worker for as long as it stays open, even while
// its client sends nothing, so a fixed pool is used up by a handful of quiet
// clients. This one adds a worker whenever every worker is busy, up to a cap
// far above what the program's own clients open, and lets a worker go after a
// spell without work. Past the cap, connections wait for the next free worker.
class GrowingPool final : public httplib::TaskQueue {
public:
    GrowingPool(std::size_t max_workers, std::chrono::milliseconds idle_exit)
        : m_max_workers(max_workers)
        , m_idle_exit(idle_exit)
    {
    }
    GrowingPool(GrowingPool const&) = delete;
    GrowingPool& operator=(GrowingPool const&) = delete;
    ~GrowingPool() override { shutdown(); }

    void enqueue(std::function<void()> job) override
    {
        std::vector<std::thread> retired;
        {
            std::lock_guard lock(m_mutex);
            m_jobs.push_back(std::move(job));
            retired.swap(m_retired);
            if (m_idle < m_jobs.size() && m_workers.size() < m_max_workers)
                add_worker();
        }
        m_wake.notify_one();
        for (auto& worker : retired)
            worker.join();
    }

    // Runs every job already queued (each closes its connection), then joins every worker.
    void shutdown() override
    {
        std::unique_lock lock(m_mutex);
        m_shutdown = true;
        m_wake.notify_all();
        m_all_gone.wait(lock, [&] { return m_workers.empty(); });
        auto retired = std::move(m_retired);
        m_retired.clear();
        // Left behind only when no worker could be started.
        auto orphans = std::move(m_jobs);
        m_jobs.clear();
        lock.unlock();
        for (auto& worker : retired)
            worker.join();
        for (auto& job : orphans)
            job();
    }

private:
    // Called with m_mutex held; the new worker waits for it before it looks at the queue.
    void add_worker()
    {
        auto const slot = m_workers.emplace(m_workers.end());
        try {
            *slot = std::thread([this, slot] { run(slot); });
        } catch (std::system_error const&) {
            // Out of threads: the workers there are take the job later.
            m_workers.erase(slot);
        }
    }

    void run(std::list<std::thread>::iterator self)
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            ++m_idle;
            bool const woken = m_wake.wait_for(lock, m_idle_exit, [&] { return !m_jobs.empty() || m_shutdown; });
            --m_idle;
            if (!m_jobs.empty()) {
                auto job = std::move(m_jobs.front());
                m_jobs.pop_front();
                lock.unlock();
                job();
                job = nullptr;
                lock.lock();
                continue;
            }
            if (m_shutdown || !woken)
                break;
        }
        // A thread cannot join itself: the next enqueue() or shutdown() joins it.
        m_retired.push_back(std::move(*self));
        m_workers.erase(self);
        if (m_workers.empty())
            m_all_gone.notify_all();
    }

    std::size_t const m_max_workers;
    std::chrono::milliseconds const m_idle_exit;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_all_gone;
    std::deque<std::function<void()>> m_jobs;
    std::list<std::thread> m_workers;
    std::vector<std::thread> m_retired;
    std::size_t m_idle = 0;
    bool m_shutdown = false;
};

// Far more than the extension, the add-in and the front end keep open at once;
// the cap only bounds what a misbehaving local program can make us start.
constexpr std::size_t kMaxWorkers = 256;
constexpr auto kWorkerIdleExit = std::chrono::seconds(10);
// A client on this computer sends its next request at once or not at all,
// and never pauses mid-request; these bound how long a quiet one holds its worker.
constexpr time_t kKeepAliveSeconds = 2;
constexpr time_t kReadTimeoutSeconds = 2;

// The text of an address as getpeername() reports it, for IPv4 and IPv6.
std::string address_text(sockaddr_storage const& address)
{
    char buffer[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        auto const* v4 = reinterpret_cast<sockaddr_in const*>(&address);
        ::inet_ntop(AF_INET, &v4->sin_addr, buffer, sizeof buffer);
    } else if (address.ss_family == AF_INET6) {
        auto const* v6 = reinterpret_cast<sockaddr_in6 const*>(&address);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, buffer, sizeof buffer);
    }
    return buffer;
}

int port_of(sockaddr_storage const& address)
{
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<sockaddr_in const*>(&address)->sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6 const*>(&address)->sin6_port);
    return -1;
}

// The process's socket descriptors with both ends known, each handed to
// `visit` as a duplicate (so a descriptor closed and reused meanwhile is
// never the one acted on) with its local and peer address, until `visit`
// answers true. The library keeps its connections' sockets to itself, so
// they are found this way. Answers the descriptor `visit` stopped at, or -1.
template <typename Visit>
int find_socket(Visit const& visit)
{
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr)
        return -1;
    int const listing = ::dirfd(folder);
    int found = -1;
    while (auto const* entry = ::readdir(folder)) {
        char* end = nullptr;
        long const fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd < 0 || fd == listing)
            continue;
        int const held = ::fcntl(static_cast<int>(fd), F_DUPFD_CLOEXEC, 0);
        if (held < 0)
            continue;
        sockaddr_storage local {};
        socklen_t local_size = sizeof local;
        sockaddr_storage peer {};
        socklen_t peer_size = sizeof peer;
        bool const stop = ::getsockname(held, reinterpret_cast<sockaddr*>(&local), &local_size) == 0
            && ::getpeername(held, reinterpret_cast<sockaddr*>(&peer), &peer_size) == 0 && visit(held, local, peer);
        ::close(held);
        if (stop) {
            found = static_cast<int>(fd);
            break;
        }
    }
    ::closedir(folder);
    return found;
}

// A handler that waits finds its connection's socket by the connection's two
// ends. The socket stays open (the library closes it only after the handler
// returns), so the descriptor found is this connection's.
int find_connection_socket(std::string const& remote_addr, int remote_port, int local_port)
{
    return find_socket([&](int, sockaddr_storage const& local, sockaddr_storage const& peer) {
        return port_of(peer) == remote_port && port_of(local) == local_port && address_text(peer) == remote_addr;
    });
}

// Ends the reading side of every connection the listener on `host`:`port`
// accepted but for those being answered, so workers waiting for a request
// or for the rest of one stop waiting at once, while an answer being
// written still goes out.
void end_reading_on_connections(LocalServer::Impl& impl)
{
    std::lock_guard lock(impl.answering_mutex);
    (void)find_socket([&](int held, sockaddr_storage const& local, sockaddr_storage const& peer) {
        if (port_of(local) == impl.port && address_text(local) == impl.options.host
            && !impl.answering.contains({ address_text(peer), port_of(peer) }))
            ::shutdown(held, SHUT_RD);
        return false;
    });
}

// Whether the peer has closed its side: a hang-up, or a readable socket
// with nothing left to read.
bool peer_closed(int fd)
{
    pollfd probe { fd, POLLIN | POLLRDHUP, 0 };
    if (::poll(&probe, 1, 0) <= 0)
        return false;
    if ((probe.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0)
        return true;
    char byte = 0;
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

Request to_request(httplib::Request const& from, bool with_body)
{
    Request request;
    request.method = from.method;
    std::string_view const target = from.target;
    auto const question = target.find('?');
    request.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos)
        request.query = std::string(target.substr(question + 1));
    request.headers.reserve(from.headers.size());
    for (auto const& [name, value] : from.headers)
        request.headers.emplace_back(name, value);
    if (with_body)
        request.body = from.body;
    struct Probe {
        std::once_flag found;
        int fd = -1;
    };
    request.client_gone = [probe = std::make_shared<Probe>(), remote = from.remote_addr,
                              remote_port = from.remote_port, local_port = from.local_port] {
        std::call_once(probe->found, [&] { probe->fd = find_connection_socket(remote, remote_port, local_port); });
        return probe->fd >= 0 && peer_closed(probe->fd);
    };
    return request;
}

void fill_response(Response const& from, httplib::Response& to)
{
    to.status = from.status;
    for (auto const& [name, value] : from.headers)
        to.set_header(name, value);
    if (!from.content_type.empty() || !from.body.empty())
        to.set_content(from.body, from.content_type.empty() ? "application/octet-stream" : from.content_type);
}

// The library would inflate a gzip request body before the handler reads it
// and compress an answer for a client that accepts gzip; a streamed request
// passes both on as the two ends chose them, so the library must no longer
// see them named. The handler's copy of the headers keeps them.
void hide_encodings_from_the_library(httplib::Request const& request)
{
    auto& headers = const_cast<httplib::Request&>(request).headers;
    headers.erase("Content-Encoding");
    headers.erase("Accept-Encoding");
}

void write_streamed_body(std::function<BodyPiece()> next_piece, std::string const& content_type, httplib::Response& to)
{
    to.set_chunked_content_provider(content_type,
        [next_piece = std::move(next_piece)](std::size_t, httplib::DataSink& sink) {
            auto piece = next_piece();
            switch (piece.kind) {
            case BodyPiece::Kind::Data:
                // An empty chunk would end the body early.
                return piece.bytes.empty() || sink.write(piece.bytes.data(), piece.bytes.size());
            case BodyPiece::Kind::End:
                sink.done();
                return true;
            case BodyPiece::Kind::Abort:
                return false;
            }
            std::unreachable();
        });
    if (content_type.empty())
        to.headers.erase("Content-Type");
}

} // namespace

void LocalServer::Impl::stream(
    httplib::Request const& from, httplib::Response& to, httplib::ContentReader const* reader)
{
    StreamedRequest streamed;
    streamed.request = to_request(from, false);
    streamed.stopping = stop_token;
    hide_encodings_from_the_library(from);
    if (reader != nullptr) {
        streamed.read_body = [this, reader](BodySink const& sink) {
            return (*reader)([&](char const* data, std::size_t size) {
                return !stopping.load() && sink(std::string_view(data, size));
            });
        };
    }
    auto answer = stream_handler(streamed);
    answering_begins(from);
    if (!answer.next_piece) {
        fill_response(answer.head, to);
        return;
    }
    to.status = answer.head.status;
    // Every value as given: a header may come more than once.
    for (auto& [name, value] : answer.head.headers)
        to.headers.emplace(std::move(name), std::move(value));
    write_streamed_body(std::move(answer.next_piece), answer.head.content_type, to);
}

LocalServer::LocalServer(std::unique_ptr<Impl> impl)
    : m_impl(std::move(impl))
{
}

LocalServer::~LocalServer()
{
    stop();
}

namespace {

void route_to_router(LocalServer::Impl& impl)
{
    auto* raw = &impl;
    auto const dispatch = [raw](httplib::Request const& request, httplib::Response& response) {
        raw->answering_begins(request);
        fill_response(raw->router.handle(to_request(request, true)), response);
    };
    auto& server = impl.server;
    server.Get(".*", dispatch);
    server.Options(".*", dispatch);
    server.Post(".*", dispatch);
    server.Put(".*", dispatch);
    server.Patch(".*", dispatch);
    server.Delete(".*", dispatch);
}

void route_to_stream_handler(LocalServer::Impl& impl)
{
    auto* raw = &impl;
    auto const plain = [raw](httplib::Request const& request, httplib::Response& response) {
        raw->stream(request, response, nullptr);
    };
    auto const with_body = [raw](httplib::Request const& request, httplib::Response& response,
                               httplib::ContentReader const& reader) { raw->stream(request, response, &reader); };
    auto& server = impl.server;
    server.Get(".*", plain);
    server.Options(".*", plain);
    server.Post(".*", with_body);
    server.Put(".*", with_body);
    server.Patch(".*", with_body);
    server.Delete(".*", with_body);
}

Result<std::unique_ptr<LocalServer::Impl>> bind_impl(
    std::unique_ptr<LocalServer::Impl> impl, void (*add_routes)(LocalServer::Impl&))
{
    auto& server = impl->server;
    use_loopback_socket_options(server);
    server.new_task_queue = [] { return new GrowingPool(kMaxWorkers, kWorkerIdleExit); };
    server.set_keep_alive_timeout(kKeepAliveSeconds);
    server.set_keep_alive_max_count(impl->options.requests_per_connection);
    server.set_read_timeout(static_cast<time_t>(impl->options.read_timeout.count()), 0);
    server.set_payload_max_length(impl->options.max_body);
    auto* raw = impl.get();
    server.set_pre_routing_handler([raw](httplib::Request const& request, httplib::Response& response) {
        if (!raw->options.guard)
            return httplib::Server::HandlerResponse::Unhandled;
        auto answer = raw->options.guard(to_request(request, false));
        if (!answer)
            return httplib::Server::HandlerResponse::Unhandled;
        fill_response(*answer, response);
        return httplib::Server::HandlerResponse::Handled;
    });
    add_routes(*impl);
    // Called once an answer has been written, or given up.
    server.set_logger([raw](httplib::Request const& request, httplib::Response const&) { raw->answering_ends(request); });
    // The library answers an oversized body itself, with no text. A body
    // streamed from elsewhere is not in `body` and is left as it is.
    server.set_error_handler(httplib::Server::HandlerWithResponse(
        [](httplib::Request const&, httplib::Response& response) {
            if (response.status == 413 && response.body.empty() && !response.is_chunked_content_provider_) {
                response.set_content("Failed to buffer the request body: length limit exceeded",
                    "text/plain; charset=utf-8");
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        }));
    server.set_exception_handler([](httplib::Request const&, httplib::Response& response, std::exception_ptr) {
        response.status = 500;
        response.set_content("internal error", "text/plain; charset=utf-8");
    });

    auto const& host = impl->options.host;
    errno = 0;
    if (impl->options.port == 0) {
        impl->port = server.bind_to_any_port(host);
        if (impl->port < 0)
            return std::unexpected(fmt::format("bind {}:0: {}", host, std::strerror(errno == 0 ? EADDRNOTAVAIL : errno)));
    } else {
        if (!server.bind_to_port(host, impl->options.port))
            return std::unexpected(
                fmt::format("bind {}:{}: {}", host, impl->options.port, std::strerror(errno == 0 ? EADDRINUSE : errno)));
        impl->port = impl->options.port;
    }
    server.widen_backlog();
    return impl;
}

} // namespace

Result<std::unique_ptr<LocalServer>> LocalServer::bind(Options options, Router router)
{
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    impl->router = std::move(router);
    auto bound = bind_impl(std::move(impl), route_to_router);
    if (!bound)
        return std::unexpected(std::move(bound.error()));
    return std::unique_ptr<LocalServer>(new LocalServer(std::move(*bound)));
}

Result<std::unique_ptr<LocalServer>> LocalServer::bind(Options options, StreamHandler handler)
{
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    impl->stream_handler = std::move(handler);
    auto bound = bind_impl(std::move(impl), route_to_stream_handler);
    if (!bound)
        return std::unexpected(std::move(bound.error()));
    return std::unique_ptr<LocalServer>(new LocalServer(std::move(*bound)));
}

int LocalServer::port() const
{
    return m_impl->port;
}

Result<void> LocalServer::serve()
{
    m_impl->serving.store(true);
    if (m_impl->stopping.load()) {
        m_impl->serving.store(false);
        return {};
    }
    bool const ended_cleanly = m_impl->server.listen_after_bind();
    m_impl->serving.store(false);
    if (!ended_cleanly && !m_impl->stopping.load())
        return std::unexpected(std::string("serve: the listener stopped accepting connections"));
    return {};
}

void LocalServer::stop()
{
    if (m_impl) {
        bool const was_stopping = m_impl->stopping.exchange(true);
        // The library ignores a stop that comes before it listens; a serve()
        // that started gets there within moments, one that starts later sees
        // `stopping` and does not listen at all.
        while (m_impl->serving.load() && !m_impl->server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        m_impl->server.stop();
        m_impl->stop_token.cancel();
        // After the listener closed, so no connection comes in behind the sweep.
        if (!was_stopping)
            end_reading_on_connections(*m_impl);
    }
}

} // namespace quorval::http
