// The socket options every loopback HTTP server of the program listens with.
#pragma once

namespace httplib {
class Server;
}

namespace quorval {

/// No SO_REUSEPORT (the library's default would let a second program listen
/// on the same port and take half the requests), no descriptor leaking into
/// child processes, and no Nagle delay: an answer leaves in more than one
/// write, and the last would wait some 40 ms for the client's delayed ACK.
void use_loopback_socket_options(httplib::Server& server);

} // namespace quorval
