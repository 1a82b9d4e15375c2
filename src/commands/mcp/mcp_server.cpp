/*
 * Runs an HTTP server on the loopback interface that answers MCP requests at /mcp and passes tool
 * calls to the app's main window. A request goes through the guard to mcp_server_rpc; a tool call
 * is filed under a fresh id in the pending map, sent to the window as an event, and waits until
 * mcp_deliver_result brings the answer for that id. Commands and serving threads share one
 * McpServer, with separate mutexes for token, pending calls, catalog and running state. Stop
 * functions join the serving thread, so they run after the state's lock is released.
 */
#include "commands/mcp/mcp_server.h"

#include "areas/area_setup.h"
#include "base/cancel.h"
#include "base/clock.h"
#include "base/json_record.h"
#include "base/json_write.h"
#include "base/log.h"
#include "base/oneshot.h"
#include "base/read_file.h"
#include "base/text.h"
#include "base/thread_name.h"
#include "base/uuid.h"
#include "dispatch/dispatcher.h"
#include "mcp/json_rpc.h"
#include "mcp/mcp_server_protocol.h"
#include "mcp/tool_info.h"
#include "platform/credential_store.h"
#include "server/http_router.h"
#include "server/local_server.h"
#include "server/loopback_guard.h"
#include "services/app_services.h"
#include "settings/app_settings.h"
#include "shell/shell.h"
#include "shell/shell_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

namespace quorval {

namespace {

constexpr std::string_view kMcpServerLogTarget = "orvantis_lib::commands::mcp_server";
// Five minutes, since a write tool may be waiting for the user's approval in the window.
constexpr auto kMcpToolCallWait = std::chrono::seconds(300);
// 16 shifted left by 20 is 16,777,216 bytes, or 16 MiB.
constexpr std::size_t kMcpServerMaxBody = 16u << 20;

constexpr std::string_view kMcpBridgeUnavailable = "The app's MCP bridge is unavailable.";
constexpr std::string_view kMcpRequestCancelled = "The MCP request was cancelled.";
constexpr std::string_view kMcpToolCallTimedOut
    = "Timed out waiting for the app (a write tool's approval may not have been granted).";
constexpr std::string_view kMcpNoCredentialStore
    = "The MCP server keeps its token in the system's credential store, and none is available.";

/// What the listener's routes share; it lives as long as the listener.
struct McpServerContext {
    std::shared_ptr<McpServer> server;
    // Not owned: the shell must outlive the listener, because tool calls use this pointer from
    // request handlers.
    shell::Shell* app = nullptr;
    std::shared_ptr<rt::Clock> clock;
    std::string version;
    // A copy of the listener's token, through which McpListener::shut_down reaches the calls that
    // are waiting.
    rt::CancellationToken stopping;
};

// Owned by the closure in McpServer::stop. The serving thread holds only the LocalServer, so it
// does not keep this object alive and normally isn't the one to destroy it.
struct McpListener {
    std::shared_ptr<http::LocalServer> server;
    std::thread thread;
    rt::CancellationToken stopping;

    void shut_down()
    {
        // Waiting tool calls end first, so the server's stop does not wait
        // for calls the window may never answer.
        stopping.cancel();
        server->stop();
        // A thread can't join itself, so a shutdown that runs on the serving thread skips the
        // join.
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id())
            thread.join();
    }
    // Destroying a joinable std::thread ends the program. This only waits and does not stop the
    // server, so serving must already have ended or been told to end.
    ~McpListener()
    {
        if (thread.joinable())
            thread.join();
    }
};

/// A version 4 UUID in the simple form: 32 lowercase hex digits.
Result<std::string> mcp_server_new_id()
{
    auto uuid = random_uuid_v4();
    if (!uuid)
        return std::unexpected(std::string("The system's random source cannot be read."));
    // The usual form has 36 characters; without its four hyphens 32 remain.
    std::erase(*uuid, '-');
    return std::move(*uuid);
}

// A token still in the settings file (an earlier release kept it there) is
// dropped from it once the credential store holds the token.
Result<void> mcp_server_forget_file_token(platform::CredentialStore& store, rt::KeyedLocks& settings_files)
{
    auto const path = settings::app_settings_path();
    // Having nothing to drop counts as success: with no path, no readable file, settings that
    // don't parse or no token in them, the function returns before any write.
    if (!path)
        return {};
    auto const text = files::read_file(*path);
    if (!text.has_value() || !text->has_value())
        return {};
    auto const parsed = settings::parse_app_settings(**text);
    if (!parsed || !parsed->mcpToken)
        return {};
    // The file is written without the token; the store keeps its own.
    return settings::update_app_settings(store, settings_files, [](settings::AppSettings&) { });
}

Result<std::string> mcp_server_store_token(platform::CredentialStore& store, rt::KeyedLocks& settings_files,
    std::string token)
{
    // The credential store is written first. If that fails, the settings file is left untouched
    // and a token kept there is not lost.
    QV_TRY(platform::app_keychain_set(store, settings::kMcpTokenEntry, token));
    QV_TRY(mcp_server_forget_file_token(store, settings_files));
    return token;
}

// Looks in the credential store, then in the loaded settings, and makes a new token last. A token
// found in the settings is moved to the store on the way, so the next call finds it at the first
// step. An empty token counts as none.
Result<std::string> mcp_server_token(platform::CredentialStore& store, rt::KeyedLocks& settings_files)
{
    if (auto stored = platform::app_keychain_get(store, settings::kMcpTokenEntry); stored && !stored->empty())
        return std::move(*stored);
    auto const loaded = settings::load_app_settings(store, settings_files);
    if (loaded.mcpToken && !loaded.mcpToken->empty())
        return mcp_server_store_token(store, settings_files, *loaded.mcpToken);
    auto fresh = mcp_server_new_id();
    if (!fresh)
        return std::unexpected("Couldn't make an MCP token: " + fresh.error());
    return mcp_server_store_token(store, settings_files, std::move(*fresh));
}

// token_mutex is held only for this assignment. The slow work on the credential store runs under
// token_change_mutex, so requests being checked do not wait for it. Where both are needed,
// token_change_mutex is taken first.
void mcp_server_put_in_force(McpServer& server, std::string const& token)
{
    std::lock_guard lock(server.token_mutex);
    server.token = token;
}

// The stored token, made and stored first when there is none, and put in
// force. One change at a time: two callers that both found no token would
// otherwise each make one, and the one handed out first would stop working.
Result<std::string> mcp_server_token_in_force(McpServer& server, platform::CredentialStore& store,
    rt::KeyedLocks& settings_files)
{
    std::lock_guard lock(server.token_change_mutex);
    auto token = QV_TRY(mcp_server_token(store, settings_files));
    mcp_server_put_in_force(server, token);
    return token;
}

// A fresh token, stored and put in force; a failed write leaves the old one
// in force on both sides.
Result<std::string> mcp_server_renew_token(McpServer& server, platform::CredentialStore& store,
    rt::KeyedLocks& settings_files)
{
    auto fresh = mcp_server_new_id();
    if (!fresh)
        return std::unexpected("Couldn't make an MCP token: " + fresh.error());
    std::lock_guard lock(server.token_change_mutex);
    auto token = QV_TRY(mcp_server_store_token(store, settings_files, std::move(*fresh)));
    // Reached only after the token was stored. From here on requests with the old token are
    // refused, as each request reads server.token anew.
    mcp_server_put_in_force(server, token);
    return token;
}

// Returns nothing when the request may pass and a 401 otherwise. With no token in force, or an
// empty one, every request is refused, so an empty bearer value can't match an empty token.
std::optional<http::Response> mcp_server_bearer_refusal(McpServer& server, http::Request const& request)
{
    std::optional<std::string> token;
    {
        std::lock_guard lock(server.token_mutex);
        token = server.token;
    }
    auto const refused = http::empty_response(401);
    if (!token || token->empty())
        return refused;
    auto const header = request.header("Authorization");
    // "Bearer " with its space is 7 characters; a shorter header can't hold it, and the check
    // keeps the substr calls below in range.
    if (!header || header->size() < 7)
        return refused;
    // Tab and the printable ASCII range 32 to 126 are allowed; any other byte refuses the header
    // before it is compared. The unsigned type keeps bytes above 127 from turning negative.
    for (unsigned char const c : *header) {
        if (c != '\t' && (c < 32 || c > 126))
            return refused;
    }
    auto const prefix = header->substr(0, 7);
    // Only these two spellings pass, so "BEARER " is refused. For "Bearer abc" the part compared
    // with the token is "abc".
    if (prefix != "Bearer " && prefix != "bearer ")
        return refused;
    if (!text::constant_time_equal(header->substr(7), *token))
        return refused;
    return std::nullopt;
}

// The first check that objects gives the response: host, then origin, then token. An empty result
// lets the request through to the router.
std::optional<http::Response> mcp_server_guard(McpServer& server, http::Request const& request)
{
    if (auto refused = loopback_host_guard(request))
        return refused;
    if (auto refused = refuse_foreign_origin(request))
        return refused;
    return mcp_server_bearer_refusal(server, request);
}

// Harmless for an id that is no longer filed, so a timeout, a stop and a delivery may meet on the
// same call: whichever takes the entry out first settles it.
void mcp_server_forget_call(McpServer& server, std::string const& id)
{
    std::function<void(ToolCallReply)> dropped;
    {
        std::lock_guard lock(server.pending_mutex);
        auto const it = server.pending.find(id);
        if (it == server.pending.end())
            return;
        dropped = std::move(it->second);
        server.pending.erase(it);
    }
    // Dropped outside the lock: closing the slot wakes the waiting request.
}

// Blocks the request's thread until the window answers, the server stops or the wait runs out.
// Every failure comes back as a tool result marked as an error, so the client gets a readable text
// and not a broken request.
mcp::McpToolResult mcp_server_run_tool_call(McpServerContext& context, mcp::McpToolCallRequest const& call)
{
    auto& server = *context.server;
    struct WaitingSlot {
        std::atomic<std::size_t>& count;
        ~WaitingSlot() { count.fetch_sub(1); }
    };
    // fetch_add returns the count before this call. With a limit of 4, the fifth call reads 4,
    // takes its own count back and is refused.
    if (server.waiting_calls.fetch_add(1) >= server.max_waiting_calls) {
        server.waiting_calls.fetch_sub(1);
        return mcp::mcp_tool_text_result(fmt::format("The app already has {} MCP tool calls waiting for it; try again "
                                                     "once one of them has finished.",
                                             server.max_waiting_calls),
            true);
    }
    // Made only after the call was admitted. Its destructor gives the place back on every return
    // below, while the refusal above has already done so itself.
    WaitingSlot const slot { server.waiting_calls };

    auto id = mcp_server_new_id();
    if (!id)
        return mcp::mcp_tool_text_result("Couldn't start the MCP tool call: " + id.error(), true);
    auto [sender, receiver] = rt::oneshot<ToolCallReply>();
    // std::function needs a callable that can be copied, so the sender sits behind a shared
    // pointer.
    auto shared_sender = std::make_shared<rt::OneShotSender<ToolCallReply>>(std::move(sender));
    {
        // Filed before the event goes out: the window may answer at once, and mcp_deliver_result
        // drops an answer whose id it can't find.
        std::lock_guard lock(server.pending_mutex);
        server.pending[*id] = [shared_sender](ToolCallReply reply) { (void)shared_sender->send(std::move(reply)); };
    }
    // Leaves the closure in the pending map as the sender's only owner. If this reference stayed,
    // removing the entry would not close the slot and a stopped call would wait out its full time.
    shared_sender.reset();
    // A stop, also one that came before the call was filed, closes its slot.
    auto const on_stop = context.stopping.on_cancel([&server, call_id = *id] { mcp_server_forget_call(server, call_id); });

    // With no window nobody could answer, so the call is taken back at once and does not wait for
    // the timeout. A failed emit is handled the same way.
    if (context.app->window("main") == nullptr) {
        mcp_server_forget_call(server, *id);
        return mcp::mcp_tool_text_result(kMcpBridgeUnavailable, true);
    }
    auto const event = json::encode(mcp::McpToolCallEvent { *id, call.name, call.arguments });
    if (auto emitted = context.app->emit_to("main", "mcp:tool-call", event); !emitted.has_value()) {
        mcp_server_forget_call(server, *id);
        return mcp::mcp_tool_text_result(kMcpBridgeUnavailable, true);
    }
    auto answer = receiver.wait_for(kMcpToolCallWait, *context.clock);
    // The window's ok flag is turned round, because the result's flag says whether it is an error.
    if (answer.has_value())
        return mcp::mcp_tool_text_result(answer->payload, !answer->ok);
    // Closed means the sender was dropped without an answer, as when a stop or the exit step
    // removes the entry.
    if (answer.error() == rt::RecvError::Closed)
        return mcp::mcp_tool_text_result(kMcpRequestCancelled, true);
    // Without this the entry would stay in the map. An answer that comes later finds no id and is
    // ignored.
    mcp_server_forget_call(server, *id);
    return mcp::mcp_tool_text_result(kMcpToolCallTimedOut, true);
}

// Keeps the keys in declared order. The text is made once per catalog and then reused for each
// listing request.
std::string mcp_server_write_listing(std::vector<mcp::McpToolInfo> const& catalog)
{
    return json::to_compact(json::encode(mcp::mcp_tool_list_result(catalog)), json::KeyOrder::Declared);
}

// The result reply as json_response would write it, with the listing's text
// put in as written: a compact object is its members' texts joined.
http::Response mcp_server_listing_reply(Json const& id, std::string const& listing)
{
    http::Response response;
    response.status = 200;
    response.content_type = "application/json";
    auto const id_text = json::to_compact(id, json::KeyOrder::Declared);
    response.body.reserve(listing.size() + id_text.size() + 32);
    response.body += R"({"jsonrpc":"2.0","id":)";
    response.body += id_text;
    response.body += R"(,"result":)";
    response.body += listing;
    response.body += '}';
    return response;
}

http::Response mcp_server_rpc(McpServerContext& context, http::Request const& request)
{
    std::shared_ptr<std::vector<mcp::McpToolInfo> const> catalog;
    std::shared_ptr<std::string const> listing;
    {
        // Both pointers are copied under one lock, so the catalog and its listing belong together.
        // The copies keep them alive if mcp_set_catalog replaces them while this request is
        // running.
        std::lock_guard lock(context.server->catalog_mutex);
        catalog = context.server->catalog;
        listing = context.server->catalog_listing;
    }
    // Stand in until a catalog has been set: clients then get an empty tool list. kNoTools must
    // come first, as kNoListing is written from it.
    static std::vector<mcp::McpToolInfo> const kNoTools;
    static std::string const kNoListing = mcp_server_write_listing(kNoTools);
    // ListingBy::Caller leaves writing the tool list to this function, which has the finished text
    // at hand.
    auto const answer = mcp::answer_mcp_rpc_body(
        request.body, catalog ? *catalog : kNoTools, context.version, mcp::ListingBy::Caller);
    switch (answer.kind) {
    case mcp::McpRpcAnswer::Kind::Reply:
        return http::json_response(200, answer.reply);
    case mcp::McpRpcAnswer::Kind::ToolList:
        return mcp_server_listing_reply(answer.call.id, listing ? *listing : kNoListing);
    case mcp::McpRpcAnswer::Kind::Notification:
        return http::empty_response(202);
    // The HTTP status is 200 even when the tool fails; the failure is marked inside the result.
    case mcp::McpRpcAnswer::Kind::ToolCall:
        return http::json_response(
            200, mcp::mcp_rpc_result(answer.call.id, json::encode(mcp_server_run_tool_call(context, answer.call))));
    }
    // Each kind above returns. A new kind needs its own case, since reaching this point is
    // undefined behaviour.
    std::unreachable();
}

http::Router mcp_server_router(std::shared_ptr<McpServerContext> context)
{
    http::Router router;
    router.post("/mcp", [context](http::Request const& request) { return mcp_server_rpc(*context, request); });
    // Replies are plain JSON only: there is no event stream to open.
    router.get("/mcp", [](http::Request const&) { return http::empty_response(405); });
    return router;
}

// The serving thread of a listener that broke clears the running state, so
// the next mcp_start binds again.
void mcp_server_serve(std::shared_ptr<McpServer> state, std::shared_ptr<http::LocalServer> listener, std::uint64_t run)
{
    set_current_thread_name("mcp-server");
    // Blocks for as long as the listener serves. A value means it ended without an error, and then
    // the running state is left to whoever stopped it.
    auto const served = listener->serve();
    if (served.has_value())
        return;
    log::warn(kMcpServerLogTarget, "MCP server stopped with error: " + served.error());
    std::lock_guard lock(state->stop_mutex);
    // The run number keeps an old thread from clearing a newer listener: if run 1 fails after run
    // 2 has started, state->run is 2 and nothing is touched. The stop function is moved to ended
    // and not dropped here, because dropping it could destroy the McpListener, whose destructor
    // would join this very thread.
    if (state->run == run && state->stop)
        state->ended.push_back(std::exchange(state->stop, {}));
}

// Call it without stop_mutex held. The stop functions join threads that may still need that mutex
// to finish mcp_server_serve, so the list is swapped out under the lock and run after it.
void mcp_server_join_ended(McpServer& server)
{
    std::vector<std::function<void()>> ended;
    {
        std::lock_guard lock(server.stop_mutex);
        ended.swap(server.ended);
    }
    for (auto& stop : ended)
        stop();
}

// Starting a running server is no error and returns the port in use. The order matters: clear up
// ended listeners, put a token in force, bind, and only then start the thread, so that no request
// is served before there is a token to check it against.
Result<int> mcp_server_start(std::shared_ptr<McpServer> const& state, shell::Shell& app, AppServices const& services)
{
    auto& server = *state;
    {
        // The lock is not kept during the token and bind steps, which may be slow; the state is
        // therefore looked at again before the thread starts.
        std::lock_guard lock(server.stop_mutex);
        if (server.stop)
            return server.running_port;
    }
    mcp_server_join_ended(server);
    if (!services.credentials)
        return std::unexpected(std::string(kMcpNoCredentialStore));
    QV_TRY(mcp_server_token_in_force(server, *services.credentials, *services.settings_files));

    auto listener = std::make_shared<McpListener>();
    auto context = std::make_shared<McpServerContext>();
    context->server = state;
    context->app = &app;
    context->clock = services.clock ? services.clock : rt::system_clock();
    context->version = app.context().version;
    context->stopping = listener->stopping;

    // A port set in the state goes before the environment variable and the default.
    int const port = server.port.value_or(mcp_server_port());
    http::LocalServer::Options options;
    options.port = port;
    options.max_body = kMcpServerMaxBody;
    // The guard holds the state by shared pointer, so it stays valid for as long as the listener
    // may call it.
    options.guard = [state](http::Request const& request) { return mcp_server_guard(*state, request); };
    auto bound = http::LocalServer::bind(std::move(options), mcp_server_router(context));
    if (!bound.has_value()) {
        // The listener's own text is "bind <address>: <reason>".
        std::string reason = bound.error();
        auto const address = fmt::format("127.0.0.1:{}", port);
        // The prefix is cut so that the address isn't named twice: "bind A: in use" ends as
        // "Couldn't bind the MCP server to A: in use".
        if (auto const prefix = "bind " + address + ": "; reason.starts_with(prefix))
            reason.erase(0, prefix.size());
        return std::unexpected(fmt::format("Couldn't bind the MCP server to {}: {}", address, reason));
    }
    listener->server = std::move(*bound);
    // Read back from the listener, because port 0 asks the system to choose a free one.
    int const bound_port = listener->server->port();

    std::uint64_t run = 0;
    {
        std::lock_guard lock(server.stop_mutex);
        if (server.stop) {
            // Another start won meanwhile; it keeps serving.
            listener->server->stop();
            return server.running_port;
        }
        run = ++server.run;
        try {
            // Started with stop_mutex held. A thread that fails at once has to wait in
            // mcp_server_serve until stop is set below; otherwise it would find no stop function,
            // and the dead listener would count as running.
            listener->thread = std::thread(mcp_server_serve, state, listener->server, run);
        } catch (std::system_error const& error) {
            // stop is still empty here, so the server counts as not running and a later start can
            // try again.
            return std::unexpected(std::string("Couldn't start the MCP server: ") + error.what());
        }
        server.running_port = bound_port;
        server.stop = [listener] { listener->shut_down(); };
    }
    log::info(kMcpServerLogTarget, fmt::format("MCP server listening on http://127.0.0.1:{}/mcp", bound_port));
    return bound_port;
}

Reply mcp_server_token_reply(Result<std::string> token)
{
    if (!token.has_value())
        return std::unexpected(Json(std::move(token).error()));
    return Json(std::move(*token));
}

Reply mcp_server_reply(Result<Json> result)
{
    if (!result.has_value())
        return std::unexpected(Json(std::move(result).error()));
    return std::move(*result);
}

} // namespace

// Takes one to five decimal digits up to 65535, so "8080" gives 8080 and "0" is accepted. An empty
// text, "-1", "80a" and "70000" are logged and replaced by the default.
int mcp_server_port()
{
    char const* const given = std::getenv("QUORVAL_MCP_SERVER_PORT");
    if (given == nullptr)
        return kMcpServerPort;
    std::string_view const text = given;
    int port = -1;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    bool const decimal = !text.empty() && text.size() <= 5 && text.find_first_not_of("0123456789") == std::string_view::npos;
    // The digit test also rejects a minus sign, which from_chars would accept.
    if (!decimal || error != std::errc() || end != text.data() + text.size() || port > 65535) {
        log::warn(kMcpServerLogTarget, "QUORVAL_MCP_SERVER_PORT is not a port from 0 to 65535; ignored", { { "value", text } });
        return kMcpServerPort;
    }
    return port;
}

// Takes the stop function out under the lock and runs it after, since it joins a thread that may
// itself want stop_mutex. With no server running it still answers null.
static Reply mcp_stop(CommandCall& call)
{
    auto& server = call.state<McpServer>();
    std::function<void()> stop;
    {
        std::lock_guard lock(server.stop_mutex);
        stop = std::exchange(server.stop, {});
    }
    if (stop) {
        stop();
        log::info("orvantis_lib::commands::mcp_server", "MCP server stopped");
    }
    std::map<std::string, std::function<void(ToolCallReply)>> abandoned;
    {
        std::lock_guard lock(server.pending_mutex);
        // Swapped out under the lock but destroyed at the end of the function, so the waiting
        // calls wake when the mutex is free again.
        abandoned.swap(server.pending);
    }
    return Json(nullptr);
}

// Completes the tool call filed under id. An unknown id, for instance of a call that has timed
// out, is ignored and also answered with null.
static Reply mcp_deliver_result(CommandCall& call)
{
    auto id = QV_TRY(call.arg<std::string>("id"));
    auto ok = QV_TRY(call.arg<bool>("ok"));
    auto payload = QV_TRY(call.arg<std::string>("payload"));
    auto& server = call.state<McpServer>();
    std::function<void(ToolCallReply)> deliver;
    {
        std::lock_guard lock(server.pending_mutex);
        auto it = server.pending.find(id);
        if (it != server.pending.end()) {
            deliver = std::move(it->second);
            server.pending.erase(it);
        }
    }
    // Runs outside the lock. Since the entry was taken out first, a second delivery for the same
    // id finds nothing.
    if (deliver)
        deliver(ToolCallReply { ok, std::move(payload) });
    return Json(nullptr);
}

static Reply mcp_is_running(CommandCall& call)
{
    auto& server = call.state<McpServer>();
    std::lock_guard lock(server.stop_mutex);
    // Also false after a listener broke, because its thread moved the stop function to ended.
    return Json(static_cast<bool>(server.stop));
}

static Reply mcp_set_catalog(CommandCall& call)
{
    auto catalog = QV_TRY(call.arg_read_by("catalog", mcp::read_mcp_catalog));
    // Must come before the next line, which moves the catalog away. Both values are built before
    // the lock is taken, so requests wait only for two pointer assignments.
    auto listing = std::make_shared<std::string const>(mcp_server_write_listing(catalog));
    auto replacement = std::make_shared<std::vector<mcp::McpToolInfo> const>(std::move(catalog));
    auto& server = call.state<McpServer>();
    std::lock_guard lock(server.catalog_mutex);
    server.catalog = std::move(replacement);
    server.catalog_listing = std::move(listing);
    return Json(nullptr);
}

// Not a plain read: with no token yet, it makes one, stores it and puts it in force, whether or
// not the server runs.
static Reply mcp_get_token(AppServices const& services, CommandCall& call)
{
    if (!services.credentials)
        return std::unexpected(Json(std::string(kMcpNoCredentialStore)));
    return mcp_server_token_reply(
        mcp_server_token_in_force(call.state<McpServer>(), *services.credentials, *services.settings_files));
}

// Works without a restart, as the guard looks up the token for each request.
static Reply mcp_regenerate_token(AppServices const& services, CommandCall& call)
{
    if (!services.credentials)
        return std::unexpected(Json(std::string(kMcpNoCredentialStore)));
    return mcp_server_token_reply(
        mcp_server_renew_token(call.state<McpServer>(), *services.credentials, *services.settings_files));
}

void register_mcp_server_commands(AreaSetup& setup)
{
    auto state = setup.shell_state<McpServer>();
    auto& dispatcher = setup.dispatcher();
    // A copy of the services that the start and token handlers share, so they don't depend on
    // setup after this function returns.
    auto services = std::make_shared<AppServices const>(setup.services());
    dispatcher.set_handler(CommandId::mcp_stop, mcp_stop);
    dispatcher.set_handler(CommandId::mcp_deliver_result, mcp_deliver_result);
    dispatcher.set_handler(CommandId::mcp_is_running, mcp_is_running);
    dispatcher.set_handler(CommandId::mcp_set_catalog, mcp_set_catalog);
    // mcp_start holds the state itself because the listener, its guard and its thread each need a
    // share in its ownership.
    dispatcher.set_handler(CommandId::mcp_start, [state, services](CommandCall& call) -> Reply {
        auto port = mcp_server_start(state, call.app(), *services);
        return mcp_server_reply(port.has_value() ? Result<Json>(Json(*port)) : std::unexpected(port.error()));
    });
    dispatcher.set_handler(CommandId::mcp_get_token,
        [services](CommandCall& call) { return mcp_get_token(*services, call); });
    dispatcher.set_handler(CommandId::mcp_regenerate_token,
        [services](CommandCall& call) { return mcp_regenerate_token(*services, call); });
    // At exit the running listener, and any that ended by itself, are
    // stopped and their threads joined; waiting calls end as cancelled.
    setup.own("mcp server", [state] {
        std::function<void()> stop;
        {
            std::lock_guard lock(state->stop_mutex);
            stop = std::exchange(state->stop, {});
        }
        if (stop)
            stop();
        // Comes after the stop above, so a listener that failed just before the exit, and is
        // already in ended, is joined as well.
        mcp_server_join_ended(*state);
        // Declared before the lock on purpose: locals are destroyed in reverse order, so the mutex
        // is released first and the senders are dropped after.
        std::map<std::string, std::function<void(ToolCallReply)>> abandoned;
        std::lock_guard lock(state->pending_mutex);
        abandoned.swap(state->pending);
    });
}

} // namespace quorval
