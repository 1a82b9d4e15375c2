// The client side of MCP over standard streams: the server is a child
// program, each message one line of JSON on its standard input, and one
// reader thread of the transport takes the lines of its standard output,
// answers the server's own requests and hands each reply to the request
// that waits for it.
#pragma once

#include "base/clock.h"
#include "base/json.h"

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::mcp {

/// Cuts a child's output bytes into lines at "\n" (a "\r" before it
/// removed). A line that is not UTF-8, or is longer than the limit, is
/// dropped and the lines after it still come.
class McpStdioLineReader {
public:
    explicit McpStdioLineReader(std::size_t max_line_bytes);
    /// Appends the lines `bytes` completes to `lines`.
    void feed(std::string_view bytes, std::vector<std::string>& lines);
    /// How many lines were dropped so far.
    [[nodiscard]] std::size_t dropped() const { return m_dropped; }

private:
    std::size_t m_max_line_bytes;
    std::string m_partial;
    bool m_skipping = false; // Inside a line already past the limit.
    std::size_t m_dropped = 0;
};

/// What the reader does with one line of the server: the answer it writes
/// back for a request of the server ("ping" gets an empty result, any other
/// method error -32601 "Not supported"), or the id of a reply; nothing for
/// anything else.
struct McpStdioLineAction {
    std::optional<nlohmann::json> answer;
    std::optional<std::uint64_t> reply_id;
    Json message; ///< The parsed line, when it is a reply.
};
[[nodiscard]] McpStdioLineAction mcp_stdio_classify_line(std::string_view line);

struct McpStdioOptions {
    /// The clock the requests' time limits run on; null: the real one.
    std::shared_ptr<rt::Clock> clock;
    /// A line of the server longer than this is dropped.
    std::size_t max_line_bytes = std::size_t { 16 } << 20;
};

/// One standard-streams connection. Destroying it stops the child's process
/// group (SIGTERM, then SIGKILL after kStopGrace), reaps the child and joins
/// the reader thread.
class McpStdioTransport {
public:
    static constexpr std::chrono::seconds kStopGrace { 2 };

    ~McpStdioTransport();
    McpStdioTransport(McpStdioTransport const&) = delete;
    McpStdioTransport& operator=(McpStdioTransport const&) = delete;

    [[nodiscard]] std::uint64_t take_request_id();
    [[nodiscard]] pid_t pid() const;
    [[nodiscard]] rt::Clock& clock() const;

    /// Stops the child and the reader now, even while requests still hold the
    /// transport: each waiting one ends as "stopped before answering".
    /// Idempotent; the destructor calls it.
    void stop();

    struct State;
    explicit McpStdioTransport(std::shared_ptr<State> state);
    [[nodiscard]] State& state() const { return *m_state; }
    [[nodiscard]] std::shared_ptr<State> shared_state() const { return m_state; }

private:
    std::shared_ptr<State> m_state;
};

/// The environment a server child gets: HOME, USER, LOGNAME, SHELL, TERM,
/// LANG and LC_* from `inherited` ("NAME=value" entries), PATH set to
/// `search_path`, then `configured` (a configured PATH wins). Nothing else of
/// this program's environment reaches the child.
[[nodiscard]] std::vector<std::string> mcp_stdio_environment(std::vector<std::string> const& inherited,
    std::string const& search_path, std::map<std::string, std::string> const& configured);

/// Starts the server: `command` (trimmed) is one program, looked up on the
/// child's PATH unless it names a path, with `args` as its arguments, no
/// shell in between. Standard error goes to the null device. The error is
/// the sentence for the user.
[[nodiscard]] std::expected<std::shared_ptr<McpStdioTransport>, std::string> mcp_stdio_spawn(
    std::optional<std::string> const& command, std::optional<std::vector<std::string>> const& args,
    std::optional<std::map<std::string, std::string>> const& env, std::string const& search_path,
    McpStdioOptions options = {});

/// Writes `message` as one compact line. Senders take turns, so lines never
/// interleave. A child that takes nothing for `limit` fails the write.
[[nodiscard]] std::expected<void, std::string> mcp_stdio_send(McpStdioTransport& transport,
    nlohmann::json const& message, std::chrono::milliseconds limit = std::chrono::seconds(30));

/// Sends {jsonrpc, id, method, params} and waits at most `limit` on the
/// transport's clock, counted from the end of the write, for the reply's
/// `result`. The error is the sentence for the user.
[[nodiscard]] std::expected<Json, std::string> mcp_stdio_request(
    McpStdioTransport& transport, std::string_view method, Json const& params, std::chrono::milliseconds limit);

} // namespace quorval::mcp
