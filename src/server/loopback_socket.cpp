#include "server/loopback_socket.h"

#include <httplib.h>

#include <fcntl.h>
#include <sys/socket.h>

namespace quorval {

void use_loopback_socket_options(httplib::Server& server)
{
    server.set_socket_options([](socket_t socket) {
        int yes = 1;
        ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        ::fcntl(socket, F_SETFD, FD_CLOEXEC);
    });
    server.set_tcp_nodelay(true);
}

} // namespace quorval
