// A router on a real listener: plain HTTP/1.1 on a loopback address, each
// connection served on a worker thread of its own pool, so a handler may
// block (read files, wait for the user) without holding up other requests.
// Any program on the computer may connect, so no client can hold the server
// up for the others: a request must arrive whole within a deadline, a
// refused request ends its connection, and when too many connections are
// open a new one closes the one that has been idle longest (or, failing
// that, the one whose request has been arriving longest).
//
//     auto server = QV_TRY(http::LocalServer::bind({ .port = 53117 }, std::move(router)));
//     std::thread serving([&] { (void)server->serve(); });
//     ...
//     server->stop();
//     serving.join();
//
// A server that passes large bodies on (the git push relay) binds a
// StreamHandler instead of a router: it reads the request body as it arrives
// and may write its answer piece by piece, so neither is ever held whole.
#pragma once

#include "base/cancel.h"
#include "base/error.h"
#include "server/http_router.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorval::http {

/// Takes the request body piece by piece; false stops the reading.
using BodySink = std::function<bool(std::string_view piece)>;

/// A request handed to a StreamHandler before its body is read.
struct StreamedRequest {
    /// Method, target and headers as sent; `body` stays empty. The request's
    /// Content-Encoding and Accept-Encoding are seen here but acted on by
    /// nobody: the body arrives as sent, and the answer goes out as given.
    Request request;
    /// Hands the body to the sink as it arrives, one piece at a time. True
    /// once the whole body was read; false when reading stopped first (the
    /// sink said so, the client stopped sending, or the server is stopping).
    /// Call it at most once. Empty for GET and OPTIONS, whose bodies are not
    /// passed on.
    std::function<bool(BodySink const& sink)> read_body;
    /// Cancelled when the server stops: whatever the handler waits on besides
    /// the client (a request of its own) ends its wait then.
    rt::CancellationToken stopping;
};

/// One step of a body written as it is made.
struct BodyPiece {
    enum class Kind { Data, End, Abort };
    Kind kind = Kind::End;
    std::string bytes; ///< With Data; an empty piece writes nothing.
};

/// An answer whose body may be written piece by piece.
struct StreamedResponse {
    /// Status, headers and content type; its body is the answer's unless
    /// `next_piece` is set.
    Response head;
    /// When set, asked for the next piece until it answers End; the body goes
    /// out chunked. Abort drops the connection, so a client never takes a
    /// body cut off on the way for a whole one. Called on the worker after
    /// the handler returned; it (and what it holds) is released on that
    /// worker once the answer is written or given up, also when it is never
    /// called.
    std::function<BodyPiece()> next_piece;
};

/// Serves every request (the guard still runs first).
using StreamHandler = std::function<StreamedResponse(StreamedRequest& request)>;

class LocalServer {
public:
    struct Options {
        std::string host = "127.0.0.1";
        int port = 0; ///< 0: any free port (see port()).
        /// Bodies above this are refused before any handler runs (413).
        std::size_t max_body = 16u << 20;
        /// Runs before the body is read and before routing; an answer ends
        /// the request there. The request it sees has no body.
        std::function<std::optional<Response>(Request const&)> guard;
        /// How long a client may be silent while its request (or the rest of
        /// its body) is due.
        std::chrono::seconds read_timeout { 2 };
        /// How long a request's head, and a body read whole, may take to
        /// arrive, counted from its first byte; past it the connection is
        /// closed. A body a StreamHandler reads is paced by the handler and
        /// `read_timeout` only.
        std::chrono::milliseconds request_deadline { 10000 };
        /// Requests served on one connection before it is closed.
        std::size_t requests_per_connection = 5;
    };

    /// Binds the listener. Fails with "bind <host>:<port>: <system error>".
    /// The port is never shared with another socket (no SO_REUSEPORT).
    [[nodiscard]] static Result<std::unique_ptr<LocalServer>> bind(Options options, Router router);
    /// The same, serving every request through `handler`.
    [[nodiscard]] static Result<std::unique_ptr<LocalServer>> bind(Options options, StreamHandler handler);
    ~LocalServer();
    LocalServer(LocalServer const&) = delete;
    LocalServer& operator=(LocalServer const&) = delete;

    /// The bound port.
    [[nodiscard]] int port() const;
    /// Serves until stop(). Fails with "serve: <reason>" when the listener breaks.
    [[nodiscard]] Result<void> serve();
    /// Ends serve(); requests in flight finish first, connections waiting for
    /// a request (or for the rest of one) are closed at once, streamed
    /// requests see `stopping` cancelled, and every worker is joined before
    /// serve() returns. Safe from any thread, also before serve() runs (it
    /// then returns at once).
    void stop();

    struct Impl;

private:
    explicit LocalServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

} // namespace quorval::http
