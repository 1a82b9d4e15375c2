// A router on a real listener: plain HTTP/1.1 on a loopback address, each
// connection served on a worker thread of its own pool, so a handler may
// block (read files, wait for the user) without holding up other requests.
// The pool grows while every worker is busy, so clients that connect and then
// go quiet cannot keep others waiting.
//
//     auto server = QV_TRY(http::LocalServer::bind({ .port = 53117 }, std::move(router)));
//     std::thread serving([&] { (void)server->serve(); });
//     ...
//     server->stop();
//     serving.join();
#pragma once

#include "base/error.h"
#include "server/http_router.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorval::http {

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
    };

    /// Binds the listener. Fails with "bind <host>:<port>: <system error>".
    /// The port is never shared with another socket (no SO_REUSEPORT).
    [[nodiscard]] static Result<std::unique_ptr<LocalServer>> bind(Options options, Router router);
    ~LocalServer();
    LocalServer(LocalServer const&) = delete;
    LocalServer& operator=(LocalServer const&) = delete;

    /// The bound port.
    [[nodiscard]] int port() const;
    /// Serves until stop(). Fails with "serve: <reason>" when the listener breaks.
    [[nodiscard]] Result<void> serve();
    /// Ends serve(); requests in flight finish first, connections waiting for
    /// a request (or for the rest of one) are closed at once, and every worker
    /// is joined before serve() returns. Safe from any thread.
    void stop();

    struct Impl;

private:
    explicit LocalServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

} // namespace quorval::http
