// A listening TCP socket on 127.0.0.1 at a free port, for tests whose server
// must write bytes that cpp-httplib would not.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>

namespace quorval::test {

struct LoopbackListener {
    int socket = -1;
    int port = 0;
};

/// Aborts when the socket cannot be made: the test could not run at all.
inline LoopbackListener listen_on_loopback(int backlog)
{
    LoopbackListener listener;
    listener.socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener.socket < 0 || ::bind(listener.socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(listener.socket, backlog) != 0
        || ::getsockname(listener.socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        std::abort();
    listener.port = ntohs(address.sin_port);
    return listener;
}

} // namespace quorval::test
