// The built-in MCP server's state and the two commands the window answers it
// with while no server code runs inline.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace quorval {

/// The window's answer to one tool call the server is waiting for.
struct ToolCallReply {
    bool ok = false;
    std::string payload;
};

struct McpServer {
    static constexpr std::string_view kStateName = "McpServer";

    /// Empty while no server runs; calling it shuts the running server down.
    std::mutex stop_mutex;
    std::function<void()> stop;

    /// Tool calls waiting for the window, by call id. Dropping an entry closes
    /// its slot, so the waiting request ends.
    std::mutex pending_mutex;
    std::map<std::string, std::function<void(ToolCallReply)>> pending;
};

} // namespace quorval
