// The built-in MCP server as outside agents use it, through the real start-up
// of the area (the dispatcher, the in-memory shell with a "main" window, an
// in-memory credential store):
//
// 1. tools/list of a 60-tool catalogue and ping, each on one httplib::Client
//    kept alive, in requests per second, against a bare cpp-httplib server
//    in the same run whose handler answers the same status, content type and
//    body (and keeps connections alive as ours does). The difference is our
//    Host, Origin and bearer checks, the router and the JSON-RPC handling:
//    the parse of the request and, for tools/list, the build and write of
//    the catalogue's listing.
// 2. tools/call round trips: the client posts a call, the server hands it to
//    the "main" window as the event "mcp:tool-call", a responder thread (the
//    window's stand-in) answers it with mcp_deliver_result through the
//    dispatcher, and the client gets the tool result. Median and 90th
//    percentile of the whole round trip.
//
// Both rates are taken as a warm-up pair, then 5 pairs in alternating order,
// so a busy moment of the machine does not fall on one side only; each
// figure is the median, the ratio the median and range of the per-pair ones.
//
//   mcp_server_bench [calls=2000] [round_ms=1500]
#include "app_context.h"
#include "app_services.h"
#include "areas/area_setup.h"
#include "base/runtime.h"
#include "bench_timing.h"
#include "command_areas.h"
#include "commands/mcp/mcp_server.h"
#include "dispatch/dispatcher.h"
#include "mcp/mcp_server_protocol.h"
#include "pairs.h"
#include "platform/credential_store.h"
#include "server/http_router.h"
#include "server/local_server.h"
#include "services/app_services.h"
#include "shell/ipc.h"
#include "shell/memory_shell.h"
#include "shell/shell_config.h"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace quorval;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

[[noreturn]] void mcp_bench_fail(std::string const& what)
{
    std::fprintf(stderr, "mcp_server_bench: %s\n", what.c_str());
    std::exit(1);
}

// A catalogue the size of the window's: tools over papers, notes, tags and
// the graph, each with a description of a sentence or two and an object
// schema of a few typed properties, about a third of them write tools.
Json mcp_bench_catalog(int count)
{
    static constexpr char const* kVerbs[]
        = { "search", "get", "list", "add", "remove", "update", "rename", "find", "link", "export", "import", "open" };
    static constexpr char const* kObjects[] = { "papers", "notes", "tags", "folders", "citations" };
    Json catalog = Json::array();
    for (int i = 0; i < count; ++i) {
        std::string const verb = kVerbs[i % std::size(kVerbs)];
        std::string const object = kObjects[(i / std::size(kVerbs)) % std::size(kObjects)];
        bool const write = verb == "add" || verb == "remove" || verb == "update" || verb == "rename";
        Json properties = Json::object();
        properties["query"] = { { "type", "string" }, { "description", "Words to look for in titles, authors and abstracts." } };
        properties["limit"] = { { "type", "integer" }, { "minimum", 1 }, { "maximum", 200 }, { "default", 20 } };
        properties["paperIds"]
            = { { "type", "array" }, { "items", { { "type", "string" } } }, { "description", "Paper ids of the library." } };
        if (write)
            properties["confirm"] = { { "type", "boolean" }, { "description", "Whether the user asked for this change." } };
        Json tool = Json::object();
        tool["name"] = verb + "_" + object + (i < 60 ? "" : "_" + std::to_string(i));
        tool["description"] = "Acts on the " + object + " of the open research universe: " + verb
            + "s them as the user would in the library view. Returns a short JSON summary of what it found or changed.";
        tool["inputSchema"] = { { "type", "object" }, { "properties", std::move(properties) },
            { "required", Json::array({ "query" }) }, { "additionalProperties", false } };
        tool["write"] = write;
        catalog.push_back(std::move(tool));
    }
    return catalog;
}

// Calls a command as the page of "main" does and waits for its answer.
Json mcp_bench_call(shell::MemoryShell& app, std::string const& command, Json args)
{
    auto result = app.invoke("main", command, std::move(args));
    if (!result.wait_for(20s))
        mcp_bench_fail(command + " did not answer");
    if (!result.ok())
        mcp_bench_fail(command + " failed: " + result.value().dump());
    return result.value();
}

struct McpBenchReply {
    int status = 0;
    std::string content_type;
    std::string body;
};

// One client kept alive; counts the connections it had to open.
class McpBenchClient {
public:
    McpBenchClient(int port, std::string const& token)
        : m_client("127.0.0.1", port)
    {
        m_client.set_keep_alive(true);
        m_client.set_tcp_nodelay(true);
        m_client.set_socket_options([this](socket_t) { ++m_connections; });
        m_headers = { { "Authorization", "Bearer " + token } };
    }
    std::optional<McpBenchReply> post(std::string const& body)
    {
        auto result = m_client.Post("/mcp", m_headers, body, "application/json");
        if (!result)
            return std::nullopt;
        return McpBenchReply { result->status, result->get_header_value("Content-Type"), std::move(result->body) };
    }
    long connections() const { return m_connections; }

private:
    httplib::Client m_client;
    httplib::Headers m_headers;
    long m_connections = 0;
};

struct McpBenchRate {
    double per_second = 0;
    long connections = 0;
};

McpBenchRate mcp_bench_rate(int port, std::string const& token, std::string const& body, std::string const& expected,
    std::chrono::milliseconds span)
{
    McpBenchClient client(port, token);
    long done = 0;
    bench::Stopwatch const watch;
    while (watch.ms() < static_cast<double>(span.count())) {
        auto const reply = client.post(body);
        if (!reply || reply->status != 200 || reply->body != expected)
            mcp_bench_fail("a request on port " + std::to_string(port) + " was not answered as expected");
        ++done;
    }
    return { static_cast<double>(done) / (watch.ms() / 1000.0), client.connections() };
}

// The window's stand-in: takes each "mcp:tool-call" event as the shell hands
// it over and answers it through the dispatcher, as the page's
// mcp_deliver_result would arrive.
class McpBenchWindow {
public:
    McpBenchWindow(shell::MemoryShell& app, Dispatcher& dispatcher)
        : m_app(app)
        , m_dispatcher(dispatcher)
        , m_thread([this] { answer_calls(); })
    {
    }
    ~McpBenchWindow()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_one();
        m_thread.join();
    }
    void take(shell::EmittedEvent const& event)
    {
        if (event.event != "mcp:tool-call")
            return;
        {
            std::lock_guard lock(m_mutex);
            m_calls.push_back(event.payload["id"].get<std::string>());
        }
        m_wake.notify_one();
    }

private:
    void answer_calls()
    {
        for (;;) {
            std::string id;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [&] { return m_stopping || !m_calls.empty(); });
                if (m_calls.empty())
                    return;
                id = std::move(m_calls.front());
                m_calls.pop_front();
            }
            shell::IpcRequest request;
            request.webview_label = "main";
            request.window_label = "main";
            request.command = "mcp_deliver_result";
            request.payload = Json { { "id", id }, { "ok", true }, { "payload", "{\"found\":3}" } };
            request.responder = shell::Responder([](bool, Json) { });
            (void)m_dispatcher.invoke(m_app, std::move(request));
        }
    }

    shell::MemoryShell& m_app;
    Dispatcher& m_dispatcher;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::string> m_calls;
    bool m_stopping = false;
    std::thread m_thread;
};

int mcp_bench_argument(int argc, char** argv, int index, int fallback)
{
    return argc > index ? std::max(1, std::atoi(argv[index])) : fallback;
}

} // namespace

int main(int argc, char** argv)
{
    int const calls = mcp_bench_argument(argc, argv, 1, 2000);
    auto const round_span = std::chrono::milliseconds(mcp_bench_argument(argc, argv, 2, 1500));
    constexpr int kTools = 60;

    // The token's settings file and the app folders are this run's own.
    auto const home = fs::temp_directory_path() / ("quorval-mcp-bench-" + std::to_string(::getpid()));
    fs::create_directories(home / "config");
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("QUORVAL_MCP_SERVER_PORT", "0", 1);

    shell::MemoryShell app;
    if (!app.build(make_app_context()).has_value())
        mcp_bench_fail("the shell did not build");
    WindowConfig main_window;
    main_window.label = "main";
    if (!app.build_window(main_window, {}).has_value())
        mcp_bench_fail("the main window did not build");
    rt::Runtime runtime(rt::Runtime::Options { .workers = 1 });
    auto dispatcher = std::make_shared<Dispatcher>(runtime);
    auto const areas = register_all_commands(
        *dispatcher, make_app_services(runtime, std::make_shared<platform::MemoryCredentialStore>()));
    areas->install_shell_state(app);
    shell::Handlers handlers;
    handlers.invoke = [dispatcher](shell::Shell& shell, shell::IpcRequest&& request) {
        return dispatcher->invoke(shell, std::move(request));
    };
    app.set_handlers(std::move(handlers));
    app.adopt_loop_thread();

    (void)mcp_bench_call(app, "mcp_set_catalog", Json { { "catalog", mcp_bench_catalog(kTools) } });
    int const port = mcp_bench_call(app, "mcp_start", Json::object()).get<int>();
    auto const token = mcp_bench_call(app, "mcp_get_token", Json::object()).get<std::string>();

    std::string const list_request = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
    std::string const ping_request = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
    McpBenchClient probe(port, token);
    auto const list_reply = probe.post(list_request);
    auto const ping_reply = probe.post(ping_request);
    if (!list_reply || !ping_reply || list_reply->status != 200 || ping_reply->status != 200)
        mcp_bench_fail("the server did not answer tools/list and ping");
    if (nlohmann::json::parse(list_reply->body)["result"]["tools"].size() != kTools)
        mcp_bench_fail("tools/list did not list the whole catalogue");

    // The same answers, from a handler that only writes them; connections
    // are kept as the program's loopback servers keep them.
    httplib::Server bare;
    bare.set_tcp_nodelay(true);
    bare.set_keep_alive_max_count(http::LocalServer::Options {}.requests_per_connection);
    bare.set_keep_alive_timeout(2);
    bare.Post("/mcp", [&](httplib::Request const& request, httplib::Response& response) {
        auto const& reply = request.body == list_request ? *list_reply : *ping_reply;
        response.status = reply.status;
        response.set_content(reply.body, reply.content_type.c_str());
    });
    int const bare_port = bare.bind_to_any_port("127.0.0.1");
    if (bare_port <= 0)
        mcp_bench_fail("the bare server did not bind");
    std::thread bare_serving([&] { bare.listen_after_bind(); });
    while (!bare.is_running())
        std::this_thread::sleep_for(1ms);

    bench::print_load_average("mcp_server_bench");
    std::printf("MCP server, %d tools (tools/list answer %zu bytes), one keep-alive client\n", kTools,
        list_reply->body.size());
    {
        // What the server saves by keeping the listing written: the build of
        // the tools/list reply from the catalogue, and the write of its body.
        auto const catalog = mcp::read_mcp_catalog(mcp_bench_catalog(kTools));
        if (!catalog)
            mcp_bench_fail(catalog.error());
        auto const version = app.context().version;
        auto const per_call_us = [](auto&& step) {
            constexpr int kRounds = 2000;
            bench::Stopwatch const watch;
            for (int i = 0; i < kRounds; ++i)
                step();
            return watch.us() / kRounds;
        };
        auto const answered = mcp::answer_mcp_rpc_body(list_request, *catalog, version);
        std::printf("  in process, were the listing not kept: reply built %.1f us, its body written %.1f us\n",
            per_call_us([&] { (void)mcp::answer_mcp_rpc_body(list_request, *catalog, version); }),
            per_call_us([&] { (void)http::json_response(200, answered.reply); }));
    }
    std::printf("  %-12s %12s %12s %14s\n", "request", "ours req/s", "bare req/s", "connections");
    for (auto const* request : { &list_request, &ping_request }) {
        auto const& expected = request == &list_request ? list_reply->body : ping_reply->body;
        auto const rates = bench::run_sample_pairs(1, 5,
            [&] { return mcp_bench_rate(port, token, *request, expected, round_span); },
            [&] { return mcp_bench_rate(bare_port, token, *request, expected, round_span); });
        auto const per_second = [](McpBenchRate const& rate) { return rate.per_second; };
        using Pairs = bench::SamplePairs<McpBenchRate>;
        char const* const name = request == &list_request ? "tools/list" : "ping";
        std::printf("  %-12s %12.0f %12.0f %7ld / %-6ld\n", name, bench::median(Pairs::figures(rates.a, per_second)),
            bench::median(Pairs::figures(rates.b, per_second)), rates.a.back().connections,
            rates.b.back().connections);
        bench::print_ratios((std::string("  ") + name + " ours / bare, req/s").c_str(), rates.ratios(per_second));
    }
    bare.stop();
    bare_serving.join();

    // Round trips through the event and mcp_deliver_result.
    {
        McpBenchWindow window(app, *dispatcher);
        app.set_observer({ .on_event = [&window](shell::EmittedEvent const& event) { window.take(event); },
            .on_channel_message = {} });
        McpBenchClient client(port, token);
        std::string const call_request
            = R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"search_papers","arguments":{"query":"gradient descent","limit":5}}})";
        std::string const expected
            = R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"{\"found\":3}"}],"isError":false}})";
        std::vector<double> round_trips;
        round_trips.reserve(static_cast<std::size_t>(calls));
        for (int i = 0; i < calls + 100; ++i) {
            bench::Stopwatch const watch;
            auto const reply = client.post(call_request);
            double const took = watch.us();
            if (!reply || reply->status != 200 || reply->body != expected)
                mcp_bench_fail("tools/call was answered with " + (reply ? reply->body : std::string("nothing")));
            if (i >= 100) // The first calls only warm the connection paths and the allocator.
                round_trips.push_back(took);
        }
        app.set_observer({});
        std::printf("tools/call round trip through mcp:tool-call and mcp_deliver_result, %d calls (%ld connections)\n",
            calls, client.connections());
        std::printf("  median %8.1f us   p90 %8.1f us   max %8.1f us\n", bench::median(round_trips),
            bench::percentile(round_trips, 0.9), bench::percentile(round_trips, 1.0));
    }

    (void)mcp_bench_call(app, "mcp_stop", Json::object());
    areas->stop_all();
    std::error_code ignored;
    fs::remove_all(home, ignored);
    return 0;
}
