// The loopback MCP endpoint through which agent programs (Claude Code,
// Codex, opencode) reach the tools of the chat that runs them. One listener
// serves every chat: it opens at the first session and stays until the AI
// area stops it at exit. Each chat turn holds a session (a bearer token, the
// chat's tools and the queue its calls arrive on); a call waits until the
// window answers it through `ai_chat_tool_result`, for at most 600 s.
#pragma once

#include "ai/cli_tools.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval {

namespace rt {
class Clock;
}

/// Where the endpoint's records go.
inline constexpr std::string_view kCliToolsLogTarget = "orvantis_lib::commands::cli_mcp";

class CliToolsEndpoint {
public:
    struct Options {
        /// Times the wait for the window's answer.
        std::shared_ptr<rt::Clock> clock;
        /// The initialize result's serverInfo version.
        std::string app_version;
        /// How long a call waits for the window.
        std::chrono::steady_clock::duration call_limit = std::chrono::seconds(600);
        /// Calls that may wait for the window at once, over every session;
        /// each holds a worker of the listener. A call beyond it gets a tool
        /// error at once, so pings and listings are still served.
        std::size_t max_waiting_calls = 64;
    };

    explicit CliToolsEndpoint(Options options);
    /// Stops the listener.
    ~CliToolsEndpoint();
    CliToolsEndpoint(CliToolsEndpoint const&) = delete;
    CliToolsEndpoint& operator=(CliToolsEndpoint const&) = delete;

    /// Ends every waiting call with a tool error, then stops the listener
    /// and joins its thread. Sessions started afterwards fail. Idempotent.
    void stop();

    /// The listener's port once it is open.
    [[nodiscard]] std::optional<std::uint16_t> port() const;

    struct Impl;

private:
    friend std::expected<std::unique_ptr<ai::CliToolsHandle>, std::string> start_cli_tools_endpoint(
        CliToolsEndpoint& endpoint, std::vector<ai::ChatTool> const& tools);
    friend void complete_cli_tool_call(CliToolsEndpoint& endpoint, std::string_view id, bool ok, std::string payload);

    std::shared_ptr<Impl> m_impl;
};

/// Opens a session for a chat's tools, and the listener on first use (a
/// failed opening leaves it closed, so the next start tries again). The
/// failure is "Couldn't open a loopback port for the CLI's tools: " and the
/// system's reason.
[[nodiscard]] std::expected<std::unique_ptr<ai::CliToolsHandle>, std::string> start_cli_tools_endpoint(
    CliToolsEndpoint& endpoint, std::vector<ai::ChatTool> const& tools);

/// Hands the window's answer to the call `id` that waits for it; an id that
/// nothing waits for (unknown, answered, timed out, its chat ended) is
/// ignored. Never blocks.
void complete_cli_tool_call(CliToolsEndpoint& endpoint, std::string_view id, bool ok, std::string payload);

} // namespace quorval
