// The Word add-in's routes under "/word/v1/": pairing, status, search,
// citation data, opening papers, styles and rendering, with the layers that
// screen every request (origin, set-up, bearer token).
#pragma once

namespace quorval {

struct AppServices;
namespace http {
class Router;
}
namespace shell {
class Shell;
}

/// Every "/word/v1/" route and the add-in's fallback, wrapped in its layers,
/// over the managed WordAddin state.
[[nodiscard]] http::Router word_addin_router(shell::Shell& app, AppServices const& services);

} // namespace quorval
