// What a chat turn run by an agent program holds while the program may call
// the chat's tools: its session on the program's loopback tool endpoint. The
// endpoint itself is a server of the application; turns reach it through
// `ChatEnvironment::start_cli_tools`, tests through a fake.
#pragma once

#include "ai/chat_types.h"
#include "base/channel.h"

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quorval::ai {

/// One call the agent program made, waiting for the window's answer.
struct CliToolCall {
    std::string id; // "cli_" and 32 lowercase hexadecimal digits.
    std::string name;
    Json arguments;
};

/// A chat turn's session on the endpoint. Dropping it ends the session: the
/// token stops working, the call queue closes and calls still waiting for
/// the window end with a tool error.
class CliToolsHandle {
public:
    CliToolsHandle(std::string token, rt::Channel<CliToolCall> calls, std::shared_ptr<std::atomic<bool>> connected,
        std::uint16_t port, std::function<void()> end_session);
    ~CliToolsHandle();
    CliToolsHandle(CliToolsHandle const&) = delete;
    CliToolsHandle& operator=(CliToolsHandle const&) = delete;

    /// 32 lowercase hexadecimal digits: the bearer the program must send.
    std::string const& token() const { return m_token; }
    /// The calls the program makes, in the order it made them.
    rt::Channel<CliToolCall>& calls() { return m_calls; }
    /// True once the program sent "initialize" or "tools/list".
    bool connected() const { return m_connected->load(std::memory_order_acquire); }
    std::uint16_t port() const { return m_port; }
    /// "http://127.0.0.1:<port>/mcp"
    std::string url() const;

private:
    std::string m_token;
    rt::Channel<CliToolCall> m_calls;
    std::shared_ptr<std::atomic<bool>> m_connected;
    std::uint16_t m_port;
    std::function<void()> m_end_session;
};

/// Opens a session for a chat's tools, the listener too on first use; the
/// failure is a sentence.
using StartCliToolsEndpoint
    = std::function<std::expected<std::unique_ptr<CliToolsHandle>, std::string>(std::vector<ChatTool> const& tools)>;

} // namespace quorval::ai
