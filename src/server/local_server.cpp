#include "server/local_server.h"

#include "server/loopback_socket.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
#include <string>
#include <utility>
#include <thread>
#include <vector>

namespace quorval::http {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Where a connection is in its current request; it decides what a stop, a
// full table and the request deadline may do to it.
enum class Phase {
    Idle, ///< Waiting for a request to begin: closed first when the table is full.
    Reading, ///< Its request's head (and a body read whole) is arriving, against the deadline.
    Streaming, ///< A stream handler reads the body at its own pace.
    Answering, ///< A handler runs or its answer is being written: left alone.
};

struct Connection {
    int fd = -1;
    Phase phase = Phase::Idle;
    SteadyClock::time_point since; ///< When the phase began.
    SteadyClock::time_point deadline; ///< With Reading: when the request must be in.
    bool dropped = false; ///< Shut down to make room; its worker is on its way out.
    bool close_after_answer = false; ///< A refusal ends the connection.
    /// The socket while the connection is served, -1 after: what a request's
    /// `client_gone` probes, so a probe kept past its request sees a
    /// closed connection rather than whatever reuses the number.
    std::shared_ptr<std::atomic<int>> probe_fd;
};

// The connection the calling worker serves, for the library's callbacks
// (the guard, the routes, the error handler), which run on that worker.
thread_local Connection* t_connection = nullptr;

// The library listens with a backlog of 5 and keeps its socket to itself; a
// burst of connections past that has its handshakes dropped, and each client
// retries only a second later. Each accepted connection is served here
// rather than by the library's own loop, so that the server sees every
// connection: which ones to close when too many are open, and when a
// request has been arriving for too long.
class Listener final : public httplib::Server {
public:
    explicit Listener(LocalServer::Impl& owner)
        : m_owner(owner)
    {
    }
    void widen_backlog() { ::listen(svr_sock_, SOMAXCONN); }

private:
    bool process_and_close_socket(socket_t sock) override;
    LocalServer::Impl& m_owner;
};

} // namespace

struct LocalServer::Impl {
    Options options;
    Router router;
    StreamHandler stream_handler;
    Listener server { *this };
    int port = 0;
    std::atomic<bool> stopping { false };
    // Set from serve()'s start until it returns; stop() waits for the
    // library to be listening while it is set (see stop()).
    std::atomic<bool> serving { false };
    rt::CancellationToken stop_token;

    // Every connection a worker serves, and how many were accepted but wait
    // for a worker; `live` counts the served ones not dropped.
    std::mutex connections_mutex;
    std::list<Connection> connections;
    std::size_t waiting_for_worker = 0;
    std::size_t live = 0;

    void accepted();
    std::list<Connection>::iterator enter(int fd);
    void drop_excess(std::list<Connection>::const_iterator spared);
    void leave(std::list<Connection>::iterator connection);
    void enter_phase(Connection& connection, Phase phase);
    bool was_dropped(Connection const& connection);
    void end_reading_on_connections();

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
    // `accepted` runs on the accepting thread for each connection, before
    // its job is queued.
    GrowingPool(std::size_t max_workers, std::chrono::milliseconds idle_exit, std::function<void()> accepted)
        : m_max_workers(max_workers)
        , m_idle_exit(idle_exit)
        , m_accepted(std::move(accepted))
    {
    }
    GrowingPool(GrowingPool const&) = delete;
    GrowingPool& operator=(GrowingPool const&) = delete;
    ~GrowingPool() override { shutdown(); }

    void enqueue(std::function<void()> job) override
    {
        m_accepted();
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
    std::function<void()> const m_accepted;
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
// Open connections past this close an idle one (or the slowest request) to
// make room, so clients that connect and wait never lock the others out.
// Below the worker cap, so every connection kept has a worker to serve it.
constexpr std::size_t kMaxConnections = 128;
// A client on this computer sends its next request at once or not at all;
// this bounds how long a quiet one keeps its connection between requests.
constexpr auto kKeepAlive = std::chrono::seconds(2);
// After a refusal the rest of the request is read and thrown away for a
// moment, so the client reads the refusal instead of a reset connection.
constexpr auto kLingerAfterRefusal = std::chrono::milliseconds(500);
constexpr std::size_t kLingerBytes = 1u << 20;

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

int milliseconds_until(SteadyClock::time_point deadline)
{
    auto const left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 24 * 3600 * 1000));
}

// Waits for `events` on `fd` until `deadline`; false once it has passed.
bool wait_for(int fd, short events, SteadyClock::time_point deadline)
{
    for (;;) {
        pollfd probe { fd, events, 0 };
        int const ready = ::poll(&probe, 1, milliseconds_until(deadline));
        if (ready > 0)
            return true;
        if (ready == 0 || errno != EINTR)
            return false;
    }
}

// A connection's socket as the library reads and writes it. Each wait for
// the client is bounded by the read limit, and while the request is still
// arriving also by the request's deadline, which counts the head and a
// body read whole together: a client that sends a byte now and then cannot
// stretch a request without end.
class ConnectionStream final : public httplib::Stream {
public:
    ConnectionStream(Connection& connection, std::chrono::microseconds read_limit, std::chrono::microseconds write_limit)
        : m_connection(connection)
        , m_read_limit(read_limit)
        , m_write_limit(write_limit)
    {
    }

    bool is_readable() const override { return m_start < m_end || wait_readable(); }
    bool is_writable() const override
    {
        return wait_for(m_connection.fd, POLLOUT, SteadyClock::now() + m_write_limit);
    }

    ssize_t read(char* ptr, size_t size) override
    {
        if (m_start == m_end) {
            if (!wait_readable())
                return -1;
            ssize_t got = 0;
            do
                got = ::recv(m_connection.fd, m_buffer, sizeof m_buffer, 0);
            while (got < 0 && errno == EINTR);
            if (got <= 0)
                return got;
            m_start = 0;
            m_end = static_cast<std::size_t>(got);
        }
        auto const taken = std::min(size, m_end - m_start);
        std::memcpy(ptr, m_buffer + m_start, taken);
        m_start += taken;
        return static_cast<ssize_t>(taken);
    }

    ssize_t write(char const* ptr, size_t size) override
    {
        if (!is_writable())
            return -1;
        ssize_t sent = 0;
        do
            sent = ::send(m_connection.fd, ptr, size, MSG_NOSIGNAL);
        while (sent < 0 && errno == EINTR);
        return sent;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override
    {
        sockaddr_storage address {};
        socklen_t size = sizeof address;
        if (::getpeername(m_connection.fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
            ip = address_text(address);
            port = port_of(address);
        }
    }

    void get_local_ip_and_port(std::string& ip, int& port) const override
    {
        sockaddr_storage address {};
        socklen_t size = sizeof address;
        if (::getsockname(m_connection.fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
            ip = address_text(address);
            port = port_of(address);
        }
    }

    socket_t socket() const override { return m_connection.fd; }

    /// Whether bytes the client sent are read already and wait here.
    [[nodiscard]] bool has_buffered() const { return m_start < m_end; }

private:
    bool wait_readable() const
    {
        auto deadline = SteadyClock::now() + m_read_limit;
        if (m_connection.phase == Phase::Reading)
            deadline = std::min(deadline, m_connection.deadline);
        return wait_for(m_connection.fd, POLLIN, deadline);
    }

    Connection& m_connection;
    std::chrono::microseconds const m_read_limit;
    std::chrono::microseconds const m_write_limit;
    char m_buffer[4096];
    std::size_t m_start = 0;
    std::size_t m_end = 0;
};

// After a refusal: the answer is out, so the writing side ends, and what the
// client still sends is read and dropped for a moment. Closing a socket with
// unread bytes would reset the connection, and a client could lose the
// answer before reading it.
void drain_before_close(int fd)
{
    ::shutdown(fd, SHUT_WR);
    auto const until = SteadyClock::now() + kLingerAfterRefusal;
    std::size_t dropped = 0;
    char buffer[4096];
    while (dropped < kLingerBytes && wait_for(fd, POLLIN, until)) {
        auto const got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        dropped += static_cast<std::size_t>(got);
    }
}

// Whether the peer has closed its side: a hang-up, or a readable socket
// with nothing left to read.
bool peer_closed(int fd)
{
    if (fd < 0)
        return true;
    pollfd probe { fd, POLLIN | POLLRDHUP, 0 };
    if (::poll(&probe, 1, 0) <= 0)
        return false;
    if ((probe.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0)
        return true;
    char byte = 0;
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

bool Listener::process_and_close_socket(socket_t sock)
{
    (void)::fcntl(sock, F_SETFD, FD_CLOEXEC);
    int yes = 1;
    (void)::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    auto const entry = m_owner.enter(sock);
    auto& connection = *entry;
    t_connection = &connection;
    ConnectionStream stream(connection, std::chrono::seconds(read_timeout_sec_) + std::chrono::microseconds(read_timeout_usec_),
        std::chrono::seconds(write_timeout_sec_) + std::chrono::microseconds(write_timeout_usec_));
    bool served = false;
    for (auto left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
        m_owner.enter_phase(connection, Phase::Idle);
        if (!stream.has_buffered() && !wait_for(sock, POLLIN, SteadyClock::now() + kKeepAlive))
            break;
        m_owner.enter_phase(connection, Phase::Reading);
        bool closed_by_client = false;
        served = process_request(stream, left == 1, closed_by_client, nullptr);
        if (!served || closed_by_client || connection.close_after_answer || m_owner.was_dropped(connection))
            break;
    }
    if (connection.close_after_answer && !m_owner.was_dropped(connection)) {
        m_owner.enter_phase(connection, Phase::Idle);
        drain_before_close(sock);
    }
    t_connection = nullptr;
    m_owner.leave(entry);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return served;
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
    // The handler runs on the worker that serves the connection.
    auto probe_fd = t_connection != nullptr ? t_connection->probe_fd : nullptr;
    request.client_gone = [probe_fd = std::move(probe_fd)] { return !probe_fd || peer_closed(probe_fd->load()); };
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

// Past the cap, the connections that have waited longest for a request go
// first, then those whose request has been arriving longest, until the
// connections kept and those waiting for a worker fit again. Connections
// being answered stay; they end on their own. `spared` is never chosen.
void LocalServer::Impl::drop_excess(std::list<Connection>::const_iterator spared)
{
    auto oldest_in = [&](Phase phase) {
        auto found = connections.end();
        for (auto it = connections.begin(); it != connections.end(); ++it) {
            if (it != spared && it->phase == phase && !it->dropped
                && (found == connections.end() || it->since < found->since))
                found = it;
        }
        return found;
    };
    while (live + waiting_for_worker > kMaxConnections) {
        auto victim = oldest_in(Phase::Idle);
        if (victim == connections.end())
            victim = oldest_in(Phase::Reading);
        if (victim == connections.end())
            return;
        victim->dropped = true;
        --live;
        ::shutdown(victim->fd, SHUT_RDWR);
    }
}

// On the accepting thread, before the new connection waits for a worker.
void LocalServer::Impl::accepted()
{
    std::lock_guard lock(connections_mutex);
    ++waiting_for_worker;
    drop_excess(connections.end());
}

// A burst of connections can be accepted faster than workers start, so
// the room is made again once each one has its worker.
std::list<Connection>::iterator LocalServer::Impl::enter(int fd)
{
    std::lock_guard lock(connections_mutex);
    if (waiting_for_worker > 0)
        --waiting_for_worker;
    ++live;
    auto const now = SteadyClock::now();
    auto const entered = connections.insert(connections.end(),
        Connection { .fd = fd, .phase = Phase::Idle, .since = now, .deadline = now,
            .probe_fd = std::make_shared<std::atomic<int>>(fd) });
    drop_excess(entered);
    return entered;
}

void LocalServer::Impl::leave(std::list<Connection>::iterator connection)
{
    std::lock_guard lock(connections_mutex);
    connection->probe_fd->store(-1);
    if (!connection->dropped)
        --live;
    connections.erase(connection);
}

void LocalServer::Impl::enter_phase(Connection& connection, Phase phase)
{
    std::lock_guard lock(connections_mutex);
    connection.phase = phase;
    connection.since = SteadyClock::now();
    if (phase == Phase::Reading)
        connection.deadline = connection.since + options.request_deadline;
}

// Set by the accepting thread, so read under the lock.
bool LocalServer::Impl::was_dropped(Connection const& connection)
{
    std::lock_guard lock(connections_mutex);
    return connection.dropped;
}

// Ends the reading side of every connection but those being answered, so
// workers waiting for a request, or for the rest of one, stop waiting at
// once, while an answer being written still goes out.
void LocalServer::Impl::end_reading_on_connections()
{
    std::lock_guard lock(connections_mutex);
    for (auto const& connection : connections) {
        if (connection.phase != Phase::Answering)
            ::shutdown(connection.fd, SHUT_RD);
    }
}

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
    if (t_connection != nullptr)
        enter_phase(*t_connection, Phase::Streaming);
    auto answer = stream_handler(streamed);
    if (t_connection != nullptr)
        enter_phase(*t_connection, Phase::Answering);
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
        if (t_connection != nullptr)
            raw->enter_phase(*t_connection, Phase::Answering);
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
    auto* raw = impl.get();
    server.new_task_queue = [raw] { return new GrowingPool(kMaxWorkers, kWorkerIdleExit, [raw] { raw->accepted(); }); };
    // Named in each answer's Keep-Alive header; the wait itself is ours (see Listener).
    server.set_keep_alive_timeout(static_cast<time_t>(kKeepAlive.count()));
    server.set_keep_alive_max_count(impl->options.requests_per_connection);
    server.set_read_timeout(static_cast<time_t>(impl->options.read_timeout.count()), 0);
    server.set_payload_max_length(impl->options.max_body);
    server.set_pre_routing_handler([raw](httplib::Request const& request, httplib::Response& response) {
        if (!raw->options.guard)
            return httplib::Server::HandlerResponse::Unhandled;
        auto answer = raw->options.guard(to_request(request, false));
        if (!answer)
            return httplib::Server::HandlerResponse::Unhandled;
        if (t_connection != nullptr)
            raw->enter_phase(*t_connection, Phase::Answering);
        fill_response(*answer, response);
        return httplib::Server::HandlerResponse::Handled;
    });
    add_routes(*impl);
    // Runs for every answer of 400 and above before it is written. A refusal
    // ends its connection: what the client sends next (the rest of a body
    // the guard did not read, a flood) is not read as another request.
    server.set_error_handler(httplib::Server::HandlerWithResponse(
        [](httplib::Request const& request, httplib::Response& response) {
            if (t_connection != nullptr) {
                t_connection->close_after_answer = true;
                // The library names the close in the answer when the request asked for it.
                auto& headers = const_cast<httplib::Request&>(request).headers;
                headers.erase("Connection");
                headers.emplace("Connection", "close");
            }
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
            m_impl->end_reading_on_connections();
    }
}

} // namespace quorval::http
