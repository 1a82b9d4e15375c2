#include "commands/ai/cli_tools_endpoint.h"

#include "base/channel.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/oneshot.h"
#include "base/text.h"
#include "base/thread_name.h"
#include "base/uuid.h"
#include "mcp/cli_tools_protocol.h"
#include "server/http_router.h"
#include "server/local_server.h"
#include "server/loopback_guard.h"

#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <functional>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorval {

namespace {

constexpr std::string_view kCliToolsPortFailure = "Couldn't open a loopback port for the CLI's tools: ";
constexpr std::string_view kCliToolsCallEnded = "The chat this call belonged to has ended.";
constexpr std::string_view kCliToolsCallTimedOut = "Timed out waiting for the app to run this tool.";
constexpr std::string_view kCliToolsTooManyWaiting
    = "Too many tool calls are already waiting for the app; try this one again once some of them have finished.";
constexpr std::string_view kCliToolsNoCallId = "Couldn't make an id for this tool call: the system's random source failed.";
constexpr std::size_t kCliToolsMaxBody = 16u << 20;

struct CliToolAnswer {
    bool ok = false;
    std::string payload;
};

struct CliToolsSession {
    /// Built once per session; every request of it reads the same list.
    std::shared_ptr<std::vector<mcp::McpToolDefinition> const> tools;
    rt::Channel<ai::CliToolCall> calls;
    std::shared_ptr<std::atomic<bool>> connected;
};

struct PendingCliToolCall {
    std::string token; ///< The session the call belongs to.
    rt::OneShotSender<CliToolAnswer> reply;
};

// A map from text to `Value` split into shards, each behind a read-write
// lock of its own, so that token checks of concurrent requests only read
// and a session's start or end locks one shard at a time.
template <class Value>
class CliToolsShardedMap {
public:
    void insert(std::string key, Value value)
    {
        auto& shard = shard_of(key);
        std::unique_lock lock(shard.mutex);
        shard.entries.insert_or_assign(std::move(key), std::move(value));
    }

    std::optional<Value> take(std::string_view key)
    {
        auto& shard = shard_of(key);
        std::unique_lock lock(shard.mutex);
        auto const found = shard.entries.find(std::string(key));
        if (found == shard.entries.end())
            return std::nullopt;
        std::optional<Value> value(std::move(found->second));
        shard.entries.erase(found);
        return value;
    }

    /// Removes every entry `pick` chooses; the values are handed back, so
    /// that whatever their release sets off happens outside the locks.
    template <class Pick>
    std::vector<Value> take_if(Pick const& pick)
    {
        std::vector<Value> taken;
        for (auto& shard : m_shards) {
            std::unique_lock lock(shard.mutex);
            for (auto it = shard.entries.begin(); it != shard.entries.end();) {
                if (pick(it->first, it->second)) {
                    taken.push_back(std::move(it->second));
                    it = shard.entries.erase(it);
                } else {
                    ++it;
                }
            }
        }
        return taken;
    }

    /// A copy of the first entry `match` accepts, walking the shards one at
    /// a time under their read locks.
    template <class Match>
    std::optional<std::pair<std::string, Value>> find_first(Match const& match) const
    {
        for (auto const& shard : m_shards) {
            std::shared_lock lock(shard.mutex);
            for (auto const& [key, value] : shard.entries) {
                if (match(key))
                    return std::pair<std::string, Value>(key, value);
            }
        }
        return std::nullopt;
    }

private:
    static constexpr std::size_t kShardCount = 8;
    struct Shard {
        mutable std::shared_mutex mutex;
        std::unordered_map<std::string, Value> entries;
    };
    Shard& shard_of(std::string_view key) { return m_shards[std::hash<std::string_view> {}(key) % kShardCount]; }

    std::array<Shard, kShardCount> m_shards;
};

// 32 lowercase hexadecimal digits of a fresh version-4 UUID.
std::optional<std::string> cli_tools_simple_uuid()
{
    auto uuid = random_uuid_v4();
    if (!uuid)
        return std::nullopt;
    std::erase(*uuid, '-');
    return uuid;
}

// The token after "Bearer " or "bearer ", untrimmed; nothing for a missing
// header, one with bytes outside tab and printable ASCII, or another scheme.
std::optional<std::string_view> cli_tools_presented_token(http::Request const& request)
{
    auto const value = request.header("authorization");
    if (!value)
        return std::nullopt;
    for (unsigned char const c : *value) {
        if (c != '\t' && (c < 0x20 || c > 0x7E))
            return std::nullopt;
    }
    if (value->size() < 7)
        return std::nullopt;
    auto const scheme = value->substr(0, 7);
    if (scheme != "Bearer " && scheme != "bearer ")
        return std::nullopt;
    return value->substr(7);
}

// "bind 127.0.0.1:0: <reason>" as the server words it: the reason alone.
std::string cli_tools_bind_reason(std::string const& error)
{
    if (!error.starts_with("bind "))
        return error;
    auto const separator = error.find(": ");
    return separator == std::string::npos ? error : error.substr(separator + 2);
}

} // namespace

struct CliToolsEndpoint::Impl {
    explicit Impl(Options given)
        : options(std::move(given))
    {
        if (!options.clock)
            options.clock = rt::system_clock();
    }

    Options options;

    // Serialises opening the listener, so concurrent first starts open one;
    // also guards `server`, `serving` and `stopped`.
    std::mutex start_mutex;
    /// The listener's port, 0 until it is open; set at most once.
    std::atomic<int> cli_tools_port { 0 };
    std::unique_ptr<http::LocalServer> server;
    std::thread serving;
    bool stopped = false;
    std::atomic<bool> stopping { false };

    CliToolsShardedMap<CliToolsSession> cli_tools_sessions;
    CliToolsShardedMap<PendingCliToolCall> pending_cli_tool_calls;
    std::atomic<std::size_t> waiting_calls { 0 };

    [[nodiscard]] Result<std::uint16_t> open_listener();
    [[nodiscard]] std::optional<std::pair<std::string, CliToolsSession>> authorize(http::Request const& request) const;
    [[nodiscard]] http::Response answer_post(http::Request const& request);
    [[nodiscard]] Json run_tool_call(std::string const& token, CliToolsSession& session, mcp::CliRpcToolCall call);
    void end_session(std::string const& token);
};

std::optional<std::pair<std::string, CliToolsSession>> CliToolsEndpoint::Impl::authorize(
    http::Request const& request) const
{
    auto const presented = cli_tools_presented_token(request);
    if (!presented)
        return std::nullopt;
    // Every live token is compared in full, so how long a refusal takes
    // tells nothing about how close a guess came.
    return cli_tools_sessions.find_first(
        [&](std::string const& token) { return text::constant_time_equal(token, *presented); });
}

http::Response CliToolsEndpoint::Impl::answer_post(http::Request const& request)
{
    // Checked again although the guard let the request in: its session may
    // have ended while the body arrived, and the request needs the session.
    auto authorized = authorize(request);
    if (!authorized)
        return http::empty_response(401);
    auto& [token, session] = *authorized;
    auto outcome = mcp::answer_cli_tools_request(request.body, *session.tools, options.app_version);
    if (std::holds_alternative<mcp::CliRpcNotification>(outcome))
        return http::empty_response(202);
    if (auto* reply = std::get_if<mcp::CliRpcReply>(&outcome)) {
        if (reply->connects)
            session.connected->store(true, std::memory_order_release);
        return http::json_response(200, reply->reply);
    }
    return http::json_response(200, run_tool_call(token, session, std::get<mcp::CliRpcToolCall>(std::move(outcome))));
}

Json CliToolsEndpoint::Impl::run_tool_call(
    std::string const& token, CliToolsSession& session, mcp::CliRpcToolCall call)
{
    auto const failed = [&](std::string_view text) { return mcp::cli_tool_call_result(call.id, true, text); };
    if (waiting_calls.fetch_add(1) >= options.max_waiting_calls) {
        waiting_calls.fetch_sub(1);
        log::warn(kCliToolsLogTarget, "agent program tool call refused: too many calls are waiting",
            { { "tool", call.name } });
        return failed(kCliToolsTooManyWaiting);
    }
    struct Release {
        std::atomic<std::size_t>& count;
        ~Release() { count.fetch_sub(1); }
    } const release { waiting_calls };

    auto const simple = cli_tools_simple_uuid();
    if (!simple)
        return failed(kCliToolsNoCallId);
    std::string const call_id = "cli_" + *simple;
    auto [reply, answer] = rt::oneshot<CliToolAnswer>();
    pending_cli_tool_calls.insert(call_id, PendingCliToolCall { .token = token, .reply = std::move(reply) });
    // After the insert: stop() raises the flag before it clears the map, so
    // a call either sees the flag here or is cleared there.
    if (stopping.load()) {
        (void)pending_cli_tool_calls.take(call_id);
        return failed(kCliToolsCallEnded);
    }
    log::info(kCliToolsLogTarget, "agent program called a tool", { { "tool", call.name }, { "id", call_id } });
    auto sent = session.calls.try_send(ai::CliToolCall { .id = call_id, .name = call.name, .arguments = std::move(call.arguments) });
    if (sent != rt::TrySend::Sent) {
        (void)pending_cli_tool_calls.take(call_id);
        return failed(kCliToolsCallEnded);
    }
    auto got = answer.wait_for(options.call_limit, *options.clock);
    if (got)
        return mcp::cli_tool_call_result(call.id, !got->ok, got->payload);
    if (got.error() == rt::RecvError::Closed)
        return failed(kCliToolsCallEnded);
    (void)pending_cli_tool_calls.take(call_id);
    log::warn(kCliToolsLogTarget, "agent program tool call timed out", { { "tool", call.name }, { "id", call_id } });
    return failed(kCliToolsCallTimedOut);
}

void CliToolsEndpoint::Impl::end_session(std::string const& token)
{
    (void)cli_tools_sessions.take(token);
    // The taken calls are released outside the shards' locks: each waiting
    // request wakes and answers that its chat has ended.
    (void)pending_cli_tool_calls.take_if(
        [&](std::string const&, PendingCliToolCall const& call) { return call.token == token; });
}

Result<std::uint16_t> CliToolsEndpoint::Impl::open_listener()
{
    http::Router router;
    router.post("/mcp", [this](http::Request const& request) { return answer_post(request); });
    // The endpoint offers no stream of its own messages.
    router.get("/mcp", [](http::Request const&) { return http::empty_response(405); });

    http::LocalServer::Options listen;
    listen.port = 0;
    listen.max_body = kCliToolsMaxBody;
    // Before any body is read: a page elsewhere (through DNS rebinding or its
    // own origin) and a request without a live token get no further.
    listen.guard = [this](http::Request const& request) -> std::optional<http::Response> {
        if (auto refused = loopback_host_guard(request))
            return refused;
        if (auto refused = refuse_foreign_origin(request))
            return refused;
        if (request.method == "POST" && request.path == "/mcp" && !authorize(request))
            return http::empty_response(401);
        return std::nullopt;
    };
    auto bound = http::LocalServer::bind(std::move(listen), std::move(router));
    if (!bound)
        return std::unexpected(std::string(kCliToolsPortFailure) + cli_tools_bind_reason(bound.error()));
    auto* const raw = bound->get();
    try {
        serving = std::thread([raw] {
            set_current_thread_name("cli-tools-mcp");
            if (auto served = raw->serve(); !served)
                log::warn(kCliToolsLogTarget, "CLI tools endpoint stopped: " + served.error());
        });
    } catch (std::system_error const& error) {
        return std::unexpected(std::string(kCliToolsPortFailure) + error.what());
    }
    server = std::move(*bound);
    auto const port = static_cast<std::uint16_t>(server->port());
    cli_tools_port.store(port);
    log::info(kCliToolsLogTarget, "CLI tools endpoint listening on http://127.0.0.1:" + std::to_string(port) + "/mcp");
    return port;
}

CliToolsEndpoint::CliToolsEndpoint(Options options)
    : m_impl(std::make_shared<Impl>(std::move(options)))
{
}

CliToolsEndpoint::~CliToolsEndpoint()
{
    stop();
}

void CliToolsEndpoint::stop()
{
    auto& impl = *m_impl;
    impl.stopping.store(true);
    // First, and released at once, so the listener's stop, which lets
    // requests in flight finish, does not wait out their 600 s.
    (void)impl.pending_cli_tool_calls.take_if([](std::string const&, PendingCliToolCall const&) { return true; });
    std::unique_ptr<http::LocalServer> server;
    std::thread serving;
    {
        std::lock_guard lock(impl.start_mutex);
        impl.stopped = true;
        server = std::move(impl.server);
        serving = std::move(impl.serving);
    }
    if (server)
        server->stop();
    if (serving.joinable())
        serving.join();
}

std::optional<std::uint16_t> CliToolsEndpoint::port() const
{
    auto const port = m_impl->cli_tools_port.load();
    if (port == 0)
        return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

std::expected<std::unique_ptr<ai::CliToolsHandle>, std::string> start_cli_tools_endpoint(
    CliToolsEndpoint& endpoint, std::vector<ai::ChatTool> const& tools)
{
    auto& impl = *endpoint.m_impl;
    int port = impl.cli_tools_port.load();
    if (port == 0) {
        std::lock_guard lock(impl.start_mutex);
        if (impl.stopped)
            return std::unexpected(std::string(kCliToolsPortFailure) + "the app is closing.");
        port = impl.cli_tools_port.load();
        if (port == 0)
            port = QV_TRY(impl.open_listener());
    }
    if (impl.stopping.load())
        return std::unexpected(std::string(kCliToolsPortFailure) + "the app is closing.");

    auto token = cli_tools_simple_uuid();
    if (!token)
        return std::unexpected(std::string("Couldn't make a token for the CLI's tools: the system's random source failed."));
    // Unbounded in effect: handing a call to the chat turn never waits, and
    // the cap on waiting calls bounds what the queue can hold.
    rt::Channel<ai::CliToolCall> calls(std::numeric_limits<std::size_t>::max());
    auto connected = std::make_shared<std::atomic<bool>>(false);
    impl.cli_tools_sessions.insert(*token,
        CliToolsSession {
            .tools = std::make_shared<std::vector<mcp::McpToolDefinition> const>(mcp::mcp_tool_definitions(tools)),
            .calls = calls,
            .connected = connected,
        });
    std::weak_ptr<CliToolsEndpoint::Impl> const owner = endpoint.m_impl;
    return std::make_unique<ai::CliToolsHandle>(*token, std::move(calls), std::move(connected),
        static_cast<std::uint16_t>(port), [owner, token = *token] {
            if (auto const live = owner.lock())
                live->end_session(token);
        });
}

void complete_cli_tool_call(CliToolsEndpoint& endpoint, std::string_view id, bool ok, std::string payload)
{
    if (auto entry = endpoint.m_impl->pending_cli_tool_calls.take(id))
        (void)entry->reply.send(CliToolAnswer { .ok = ok, .payload = std::move(payload) });
}

} // namespace quorval
