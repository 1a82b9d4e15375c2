// Plain client sockets to a loopback port, for tests that must send bytes a
// well-behaved HTTP client would not (half a request, a body that never
// ends) or read exactly what a listener writes before it closes.
//
//     int const fd = test::connect_loopback(port);
//     auto const answer = test::read_until_closed(fd, std::chrono::seconds(10));
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace quorval::test {

/// A connected socket to 127.0.0.1:`port`; -1 when the connection is refused.
inline int connect_loopback(int port)
{
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

/// What the peer sends until it closes the connection, or `limit` passes.
struct ReadUntilClosed {
    std::string bytes;
    bool closed = false; ///< The peer ended the connection (an end or a reset).
};

inline ReadUntilClosed read_until_closed(int fd, std::chrono::milliseconds limit)
{
    ReadUntilClosed out;
    auto const deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto const left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd waiting { fd, POLLIN, 0 };
        if (left.count() <= 0 || ::poll(&waiting, 1, static_cast<int>(left.count())) <= 0)
            return out;
        char buffer[4096];
        auto const got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            out.closed = true;
            return out;
        }
        out.bytes.append(buffer, static_cast<std::size_t>(got));
    }
}

} // namespace quorval::test
