// The built-in MCP server's state: the window's tool catalogue, the bearer
// token in force, the running listener and the tool calls waiting for the
// window. Each part has its own mutex; none is held across a wait.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval {

namespace mcp {
struct McpToolInfo;
}

/// The window's answer to one tool call the server is waiting for.
struct ToolCallReply {
    bool ok = false;
    std::string payload;
};

/// The port outside agents are configured with.
inline constexpr int kMcpServerPort = 53118;

struct McpServer {
    static constexpr std::string_view kStateName = "McpServer";

    /// The tools served, replaced whole by the window; requests copy the
    /// pointer, so a listing in progress keeps the list it started with.
    std::mutex catalog_mutex;
    std::shared_ptr<std::vector<mcp::McpToolInfo> const> catalog;
    /// The tools/list result of `catalog`, written when it was set: agents
    /// list far more often than the window replaces the catalogue.
    std::shared_ptr<std::string const> catalog_listing;

    /// The token requests must carry; none until first needed.
    std::mutex token_mutex;
    std::optional<std::string> token;
    /// Held while the token is read from the store, made or replaced, and put
    /// in force, so commands running at once never make two different tokens
    /// (the last write winning over one already handed out). Taken before
    /// `token_mutex`, never while it is held.
    std::mutex token_change_mutex;

    /// Empty while no server runs; calling it shuts the running server down
    /// and waits for its thread.
    std::mutex stop_mutex;
    std::function<void()> stop;
    /// Which listener `stop` belongs to, so a listener that ends by itself
    /// clears only its own state.
    std::uint64_t run = 0;
    /// The port the running listener is bound to.
    int running_port = 0;
    /// The stops of listeners that ended by themselves: they join the
    /// listeners' threads at the next start or at exit.
    std::vector<std::function<void()>> ended;

    /// Tool calls waiting for the window, by call id. Dropping an entry closes
    /// its slot, so the waiting request ends.
    std::mutex pending_mutex;
    std::map<std::string, std::function<void(ToolCallReply)>> pending;

    /// Tool calls waiting at most at once; a call beyond them is answered
    /// with a tool error at once, so calls the window never answers cannot
    /// take every worker.
    std::size_t max_waiting_calls = 64;
    std::atomic<std::size_t> waiting_calls { 0 };

    /// The port to bind, for tests that run servers side by side; unset:
    /// QUORVAL_MCP_SERVER_PORT, else kMcpServerPort.
    std::optional<int> port;
};

/// QUORVAL_MCP_SERVER_PORT when it is a port from 0 to 65535 (0: any free
/// port), else kMcpServerPort.
[[nodiscard]] int mcp_server_port();

class AreaSetup;

/// The server's commands (start, stop, the catalogue, the token and the
/// window's answers); the area stops a running server at exit.
void register_mcp_server_commands(AreaSetup& setup);

} // namespace quorval
