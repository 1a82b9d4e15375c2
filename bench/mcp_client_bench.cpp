// tools/call round trips per second of the MCP client against the reference
// server "everything" and its echo tool, beside the official SDK client
// making the same calls in the same run:
//
//   stdio  the server as a child on standard streams (mcp_client_open with a
//          stdio configuration; the SDK's StdioClientTransport);
//   http   the server behind the SDK's streamable-HTTP server transport on
//          127.0.0.1, answering with event streams (mcp_client_open with an
//          http configuration; the SDK's StreamableHTTPClientTransport).
//
// Each round makes N calls one after the other on one connection opened
// before it and warmed up with 100 untimed calls (the SDK client opens and
// warms a fresh one for each of its rounds, outside the timing). The two
// clients' rounds run as pairs in alternating order; each figure is the
// median of its rounds' calls per second, and the ratios are the median and
// range of the per-pair ratios.
// The SDK side runs under node from the pinned test packages; without them
// the bench says so and exits.
//
//   mcp_client_bench [calls=500] [rounds=7]
#include "mcp/mcp_client.h"

#include "pairs.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace quorval;
namespace fs = std::filesystem;

namespace {

constexpr char const* kSdkClientScript = R"JS(
import path from "node:path";
import { pathToFileURL } from "node:url";
const [modules, mode, target, calls, rounds] = process.argv.slice(2);
const load = (file) => import(pathToFileURL(path.join(modules, "@modelcontextprotocol/sdk/dist/esm", file)).href);
const { Client } = await load("client/index.js");
const client = new Client({ name: "bench", version: "1.0.0" });
let transport;
if (mode === "stdio") {
    const { StdioClientTransport } = await load("client/stdio.js");
    transport = new StdioClientTransport({ command: "node", args: [target, "stdio"], stderr: "ignore" });
} else {
    const { StreamableHTTPClientTransport } = await load("client/streamableHttp.js");
    transport = new StreamableHTTPClientTransport(new URL(target));
}
await client.connect(transport);
await client.listTools();
// Warm-up, untimed, so the round does not measure the JIT's first passes.
for (let i = 0; i < 100; ++i)
    await client.callTool({ name: "echo", arguments: { message: "w" + i } });
const perSecond = [];
for (let r = 0; r < Number(rounds); ++r) {
    const start = process.hrtime.bigint();
    for (let i = 0; i < Number(calls); ++i)
        await client.callTool({ name: "echo", arguments: { message: "m" + i } });
    const seconds = Number(process.hrtime.bigint() - start) / 1e9;
    perSecond.push(Number(calls) / seconds);
}
console.log(JSON.stringify(perSecond));
await client.close();
process.exit(0);
)JS";

std::vector<double> sdk(fs::path const& script, std::string const& mode, std::string const& target, int calls, int rounds);
void report(char const* transport, quorval::bench::SamplePairs<double> const& rates);

std::shared_ptr<mcp::McpClientConnection> open(mcp::McpClientConfig const& config)
{
    auto opened = mcp::mcp_client_open(config, mcp::McpClientOpenOptions { .app_version = "bench",
        .search_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin" });
    if (!opened) {
        std::fprintf(stderr, "connect failed: %s\n", opened.error().c_str());
        return nullptr;
    }
    return opened->connection;
}

// One round on an open connection: calls per second, 0 on a failure.
double ours(mcp::McpClientConnection& connection, int calls)
{
    auto const start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) {
        Json params = { { "arguments", { { "message", "m" + std::to_string(i) } } }, { "name", "echo" } };
        auto result = mcp::mcp_client_request(connection, "tools/call", params, mcp::kMcpCallLimit);
        if (!result) {
            std::fprintf(stderr, "call failed: %s\n", result.error().c_str());
            return 0;
        }
    }
    std::chrono::duration<double> const took = std::chrono::steady_clock::now() - start;
    return calls / took.count();
}

// Rounds of both clients taken in turns, so that a change in the machine's
// load falls on both alike.
void compare(char const* transport, mcp::McpClientConfig const& config, fs::path const& script, std::string const& mode,
    std::string const& target, int calls, int rounds)
{
    auto connection = open(config);
    if (!connection)
        return;
    ours(*connection, 100); // Warm-up, as the SDK client does.
    auto const rates = quorval::bench::run_sample_pairs(0, rounds, [&] { return ours(*connection, calls); },
        [&] {
            auto const sdk_round = sdk(script, mode, target, calls, 1);
            return sdk_round.empty() ? 0.0 : sdk_round.front();
        });
    report(transport, rates);
}

std::vector<double> sdk(fs::path const& script, std::string const& mode, std::string const& target, int calls, int rounds)
{
    std::string const command = "node '" + script.string() + "' '" + std::string(QV_TEST_NODE_MODULES) + "' " + mode
        + " '" + target + "' " + std::to_string(calls) + " " + std::to_string(rounds) + " 2>/dev/null";
    FILE* out = ::popen(command.c_str(), "r");
    if (out == nullptr)
        return {};
    std::string text;
    char buffer[4096];
    while (auto got = std::fread(buffer, 1, sizeof buffer, out))
        text.append(buffer, got);
    ::pclose(out);
    auto const parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_array())
        return {};
    return parsed.get<std::vector<double>>();
}

// The wrapper of the tests, which prints "port <n>" once it listens and
// ends with its standard input.
struct HttpServer {
    pid_t pid = -1;
    int input = -1;
    int port = 0;
};

HttpServer start_http_server()
{
    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0)
        return {};
    pid_t const pid = ::fork();
    if (pid == 0) {
        ::dup2(to_child[0], STDIN_FILENO);
        ::dup2(from_child[1], STDOUT_FILENO);
        ::execlp("node", "node", QV_MCP_EVERYTHING_HTTP_SCRIPT, QV_TEST_NODE_MODULES, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    std::string line;
    pollfd watched { from_child[0], POLLIN, 0 };
    char c = 0;
    while (line.find('\n') == std::string::npos && ::poll(&watched, 1, 20000) > 0 && ::read(from_child[0], &c, 1) == 1)
        line.push_back(c);
    ::close(from_child[0]);
    HttpServer server { pid, to_child[1], 0 };
    if (line.starts_with("port "))
        server.port = std::stoi(line.substr(5));
    return server;
}

void stop_http_server(HttpServer const& server)
{
    if (server.pid < 0)
        return;
    ::close(server.input);
    ::kill(server.pid, SIGTERM);
    int status = 0;
    ::waitpid(server.pid, &status, 0);
}

void report(char const* transport, quorval::bench::SamplePairs<double> const& rates)
{
    std::printf("%-6s quorval %8.0f calls/s   sdk %8.0f calls/s\n", transport, quorval::bench::median(rates.a),
        quorval::bench::median(rates.b));
    quorval::bench::print_ratios((std::string(transport) + " quorval / sdk, calls/s").c_str(),
        rates.ratios([](double rate) { return rate; }));
}

} // namespace

int main(int argc, char** argv)
{
    int const calls = argc > 1 ? std::atoi(argv[1]) : 500;
    int const rounds = argc > 2 ? std::atoi(argv[2]) : 7;
    quorval::bench::print_load_average("mcp_client_bench");
    fs::path const modules = QV_TEST_NODE_MODULES;
    auto const everything = modules / "@modelcontextprotocol" / "server-everything" / "dist" / "index.js";
    if (std::system("node --version >/dev/null 2>&1") != 0 || !fs::exists(everything)
        || !fs::exists(modules / "@modelcontextprotocol" / "sdk" / "package.json")) {
        std::printf("node or the pinned MCP packages are missing (run scripts/install-test-node-deps)\n");
        return 0;
    }
    auto const script = fs::temp_directory_path() / ("mcp_client_bench_" + std::to_string(::getpid()) + ".mjs");
    std::ofstream(script) << kSdkClientScript;

    mcp::McpClientConfig stdio;
    stdio.id = "bench";
    stdio.transport = "stdio";
    stdio.command = "node";
    stdio.args = std::vector<std::string> { everything.string(), "stdio" };
    compare("stdio", stdio, script, "stdio", everything.string(), calls, rounds);

    auto const server = start_http_server();
    if (server.port > 0) {
        auto const url = "http://127.0.0.1:" + std::to_string(server.port) + "/mcp";
        mcp::McpClientConfig http;
        http.id = "bench";
        http.transport = "http";
        http.url = url;
        compare("http", http, script, "http", url, calls, rounds);
    } else {
        std::printf("http   the wrapper server did not start\n");
    }
    stop_http_server(server);
    std::error_code ignored;
    fs::remove(script, ignored);
    return 0;
}
