// The loopback import server: one listener on 127.0.0.1 that the program's
// browser extension asks about the program and hands paper pages to, and
// that carries the Word add-in's routes. Every request first passes the
// loopback Host check, so a web page whose host name resolves to 127.0.0.1
// cannot reach it through the browser.
#pragma once

#include "server/loopback_guard.h"

#include "base/error.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

namespace quorval {

struct AppServices;
namespace http {
class LocalServer;
class Router;
struct Request;
struct Response;
}
namespace shell {
class Shell;
}

/// The port the extension and the add-in expect.
inline constexpr int kImportServerPort = 53117;

/// GET /status, POST /import and POST /extension/setup, with the Word
/// add-in's routes and fallback merged in. The Host check is not part of it:
/// bind_import_server puts it in front, before any body is read.
[[nodiscard]] http::Router import_server_router(shell::Shell& app, AppServices const& services);

/// The import router behind the Host check, bound to 127.0.0.1:`port`
/// (0: any free port). Fails with "bind 127.0.0.1:<port>: <reason>".
[[nodiscard]] Result<std::unique_ptr<http::LocalServer>> bind_import_server(shell::Shell& app,
    AppServices const& services, int port);

/// kImportServerPort, or QUORVAL_IMPORT_SERVER_PORT when it holds a decimal
/// port from 0 to 65535 (tests run on 0, any free port). Another value is
/// logged and ignored.
[[nodiscard]] int import_server_port();

/// Whether QUORVAL_IMPORT_SERVER_PORT is set, valid or not: what asks a
/// start-up that opens fixed ports only when asked (FixedPorts::WhenAsked)
/// for the bridge.
[[nodiscard]] bool import_server_port_asked();

/// The thread "import-bridge", which binds the server and serves until
/// stop(). A failure to bind or serve is logged ("import bridge failed: …")
/// and the program runs on without the server.
class ImportBridge {
public:
    /// Starts the thread; returns at once.
    [[nodiscard]] static std::shared_ptr<ImportBridge> spawn(shell::Shell& app, AppServices const& services);
    ~ImportBridge();
    ImportBridge(ImportBridge const&) = delete;
    ImportBridge& operator=(ImportBridge const&) = delete;

    /// Stops serving (requests in flight finish first) and joins the thread;
    /// a server not yet bound never starts. Idempotent.
    void stop();

private:
    ImportBridge() = default;

    std::mutex m_mutex;
    bool m_stopped = false;
    std::shared_ptr<http::LocalServer> m_server;
    std::thread m_thread;
};

} // namespace quorval
