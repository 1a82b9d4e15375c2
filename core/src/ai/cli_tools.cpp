/*
 * Ties the end of a tool session to the handle's lifetime and builds the endpoint address from the
 * stored port.
 */
#include "ai/cli_tools.h"

#include <utility>

namespace quorval::ai {

CliToolsHandle::CliToolsHandle(std::string token, rt::Channel<CliToolCall> calls,
    std::shared_ptr<std::atomic<bool>> connected, std::uint16_t port, std::function<void()> end_session)
    : m_token(std::move(token))
    , m_calls(std::move(calls))
    , m_connected(std::move(connected))
    , m_port(port)
    , m_end_session(std::move(end_session))
{
}

CliToolsHandle::~CliToolsHandle()
{
    m_calls.close();
    // Calling an empty std::function throws std::bad_function_call, so a handle built without a
    // callback skips this step.
    if (m_end_session)
        m_end_session();
}

std::string CliToolsHandle::url() const
{
    return "http://127.0.0.1:" + std::to_string(m_port) + "/mcp";
}

} // namespace quorval::ai
