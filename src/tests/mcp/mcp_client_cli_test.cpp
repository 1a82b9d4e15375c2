// The MCP client as the window drives it through quorval-cli, against the
// reference MCP server "everything": as a child over standard streams, and
// over HTTP behind the SDK's streamable-HTTP transport (event-stream replies
// with a session id, or plain JSON replies). Skipped when node or the pinned
// packages are missing.
#include "tests/support/cli_runner.h"
#include "tests/support/cli_session.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quorval {
namespace {

using McpClientJson = nlohmann::json;
namespace mcp_client_fs = std::filesystem;
using namespace std::chrono_literals;

mcp_client_fs::path mcp_client_modules()
{
    return QV_TEST_NODE_MODULES;
}

// Returns the reason to skip, or nothing when the tests can run. A shell that cannot find node
// also exits with a nonzero code, so one comparison covers both a missing and a failing node.
std::optional<std::string> mcp_client_missing()
{
    if (std::system("node --version >/dev/null 2>&1") != 0)
        return "node is not installed";
    // A package counts as installed when its package.json is there; its version is not looked at.
    for (auto const* package : { "@modelcontextprotocol/sdk", "@modelcontextprotocol/server-everything" }) {
        if (!mcp_client_fs::exists(mcp_client_modules() / package / "package.json"))
            return std::string(package) + " is not installed in " + mcp_client_modules().string()
                + " (run scripts/install-test-node-deps)";
    }
    return std::nullopt;
}

std::string mcp_client_everything_script()
{
    return (mcp_client_modules() / "@modelcontextprotocol" / "server-everything" / "dist" / "index.js").string();
}

// The processes of this user whose environment holds `entry`.
std::vector<pid_t> mcp_client_processes_with(std::string const& entry)
{
    // Reads /proc/<pid>/environ of each process and compares whole entries. A prefix match would
    // not do, since "QV_MCP_CLIENT_MARK=a" also begins "QV_MCP_CLIENT_MARK=at-exit".
    std::vector<pid_t> found;
    std::error_code error;
    for (auto const& dir : mcp_client_fs::directory_iterator("/proc", error)) {
        auto const name = dir.path().filename().string();
        // Process folders have names made of digits; entries such as "self" or "meminfo" are
        // passed over.
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // If the file cannot be opened, because the process belongs to another user or has just
        // ended, the text stays empty and the loop below does not run.
        std::ifstream in(dir.path() / "environ", std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        auto const text = bytes.str();
        std::size_t at = 0;
        // Entries are separated by NUL bytes. For "A=1\0B=2\0" the first pass compares "A=1" at 0
        // and finds the end at 3, and the next starts at 4.
        while (at < text.size()) {
            auto const end = text.find('\0', at);
            if (text.compare(at, (end == std::string::npos ? text.size() : end) - at, entry) == 0) {
                // A zombie has no environment left; this one still runs.
                found.push_back(static_cast<pid_t>(std::stoi(name)));
                // One match is enough, so a process is listed once.
                break;
            }
            if (end == std::string::npos)
                break;
            at = end + 1;
        }
    }
    return found;
}

// Stopping a child takes a moment, so this polls every 20 ms until no process carries the entry.
// It looks at least once, even with a limit of zero, and gives up with false at the deadline.
bool mcp_client_gone(std::string const& entry, std::chrono::milliseconds limit = 5s)
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (!mcp_client_processes_with(entry).empty()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The mark is put into the child's environment, which is how mcp_client_processes_with() later
// finds this child among the running processes.
McpClientJson mcp_client_stdio_config(std::string const& id, std::string const& mark)
{
    return { { "id", id }, { "transport", "stdio" }, { "command", "node" },
        { "args", { mcp_client_everything_script(), "stdio" } }, { "env", { { "QV_MCP_CLIENT_MARK", mark } } } };
}

class McpClientCli : public ::testing::Test {
protected:
    // A skip in SetUp keeps the test body from running. `cli` is a member, so its session has
    // already been built by then.
    void SetUp() override
    {
        if (auto const missing = mcp_client_missing())
            GTEST_SKIP() << *missing;
    }

    // Builds the parameters of "mcp_client_call" in their object form. `args` may be null for a
    // call without arguments.
    static McpClientJson call(std::string const& server, std::string const& tool, McpClientJson args)
    {
        return { { "call", { { "serverId", server }, { "tool", tool }, { "args", std::move(args) } } } };
    }

    // The program's own environment carries a variable the servers must not see.
    std::optional<test::CliSession> cli { std::in_place,
        "QUORVAL_SECRETS=memory QUORVAL_MCP_SERVER_PORT=0 QUORVAL_IMPORT_SERVER_PORT=0 QV_MCP_CLIENT_SECRET=hidden" };
};

TEST_F(McpClientCli, StandardStreamsConnectCallAndDisconnect)
{
    auto const connected = cli->request("mcp_client_connect", { { "config", mcp_client_stdio_config("every", "a") } });
    ASSERT_TRUE(connected.contains("ok")) << connected.dump();
    auto const& tools = connected["ok"];
    ASSERT_TRUE(tools.is_array());
    // The number of tools comes from the installed server package, so it may have to change when
    // that package is updated.
    EXPECT_EQ(tools.size(), 13u);
    for (auto const& tool : tools) {
        std::vector<std::string> keys;
        for (auto const& [key, value] : tool.items())
            keys.push_back(key);
        // This JSON type keeps its keys sorted, so the comparison checks which keys a tool has,
        // not the order they were sent in.
        EXPECT_EQ(keys, (std::vector<std::string> { "description", "inputSchema", "name", "readOnlyHint" }));
    }
    auto const echo = std::ranges::find_if(tools, [](auto const& t) { return t["name"] == "echo"; });
    ASSERT_NE(echo, tools.end());
    EXPECT_EQ((*echo)["readOnlyHint"], true);
    EXPECT_EQ((*echo)["inputSchema"]["required"], McpClientJson::array({ "message" }));

    auto const echoed = cli->request("mcp_client_call", call("every", "echo", { { "message", "h\xC3\xA9llo" } }));
    EXPECT_EQ(echoed["ok"], McpClientJson::parse(R"({"result":{"content":[{"type":"text","text":"Echo: h\u00e9llo"}]}})"));

    auto const env_reply = cli->request("mcp_client_call", call("every", "get-env", McpClientJson::object()));
    ASSERT_TRUE(env_reply.contains("ok")) << env_reply.dump();
    // The tool answers with its environment as JSON inside a text field, so that text needs a
    // second parse.
    auto const env = McpClientJson::parse(env_reply["ok"]["result"]["content"][0]["text"].get<std::string>());
    // The child gets the configured entry and an ordinary PATH, but not the variables set for the
    // program alone.
    EXPECT_EQ(env["QV_MCP_CLIENT_MARK"], "a");
    EXPECT_TRUE(env.contains("PATH"));
    EXPECT_FALSE(env.contains("QV_MCP_CLIENT_SECRET"));
    EXPECT_FALSE(env.contains("QUORVAL_SECRETS"));

    // A failed call leaves the connection usable.
    auto const unknown = cli->request("mcp_client_call", call("every", "no-such-tool", nullptr));
    // An unknown tool may come back as an error or as a result marked `isError`. The test for
    // "error" must stand first, because a const JSON object may not be indexed with a key it
    // lacks.
    EXPECT_TRUE(unknown.contains("error") || unknown["ok"]["result"]["isError"] == true) << unknown.dump();
    EXPECT_TRUE(cli->request("mcp_client_call", call("every", "echo", { { "message", "again" } })).contains("ok"));

    // Finding exactly one process here proves that the search works, which gives the later check
    // that none is left its meaning.
    ASSERT_EQ(mcp_client_processes_with("QV_MCP_CLIENT_MARK=a").size(), 1u);
    EXPECT_EQ(cli->request("mcp_client_disconnect", { { "serverId", "every" } })["ok"], nullptr);
    EXPECT_TRUE(mcp_client_gone("QV_MCP_CLIENT_MARK=a"));
    EXPECT_EQ(cli->request("mcp_client_call", call("every", "echo", { { "message", "x" } }))["error"],
        "This server isn't connected.");
    EXPECT_EQ(cli->request("mcp_client_disconnect", { { "serverId", "never" } })["ok"], nullptr);
}

TEST_F(McpClientCli, AReconnectStopsTheOldChildAndAFailedOneLeavesNothing)
{
    ASSERT_TRUE(cli->request("mcp_client_connect", { { "config", mcp_client_stdio_config("s", "old") } }).contains("ok"));
    // The array form, seven values in order.
    auto config = mcp_client_stdio_config("s", "new");
    // The object's fields by position: id, transport, command, args and env, with null for the two
    // that a stdio server does not use.
    McpClientJson const as_array = { config["id"], config["transport"], config["command"], config["args"],
        config["env"], nullptr, nullptr };
    ASSERT_TRUE(cli->request("mcp_client_connect", { { "config", as_array } }).contains("ok"));
    // The second connect used the same id, "s", so it replaces the first connection and its child.
    EXPECT_TRUE(mcp_client_gone("QV_MCP_CLIENT_MARK=old"));
    EXPECT_EQ(mcp_client_processes_with("QV_MCP_CLIENT_MARK=new").size(), 1u);

    auto failed = mcp_client_stdio_config("s", "failed");
    // The command is taken as the name of one program and is not split at spaces, so no such file
    // is found.
    failed["command"] = "node --no-such-shell-word";
    auto const refused = cli->request("mcp_client_connect", { { "config", failed } });
    EXPECT_EQ(refused["error"], "Couldn't start \"node --no-such-shell-word\": No such file or directory (os error 2)");
    // The failed connect still ends the connection it was to replace: the "new" child stops, and a
    // call to "s" finds nothing connected.
    EXPECT_TRUE(mcp_client_gone("QV_MCP_CLIENT_MARK=new"));
    // A call has an array form too: server id, tool and arguments, in that order.
    McpClientJson const array_call = { { "call", { "s", "echo", { { "message", "x" } } } } };
    EXPECT_EQ(cli->request("mcp_client_call", array_call)["error"], "This server isn't connected.");

    auto const malformed = cli->request("mcp_client_connect", { { "config", { { "id", "m" } } } });
    ASSERT_TRUE(malformed.contains("error"));
    // For a missing field it is enough that the message names it; an unknown value, checked next,
    // has a fixed sentence.
    EXPECT_NE(malformed["error"].get<std::string>().find("transport"), std::string::npos) << malformed.dump();
    auto const unknown = cli->request("mcp_client_connect", { { "config", { { "id", "m" }, { "transport", "sse" } } } });
    EXPECT_EQ(unknown["error"], "Unknown connection type \"sse\".");

    // The program's end stops a connected child too.
    ASSERT_TRUE(cli->request("mcp_client_connect", { { "config", mcp_client_stdio_config("t", "at-exit") } }).contains("ok"));
    // Destroying the session ends the program. `cli` is empty from here on, so nothing after this
    // may send a request.
    cli.reset();
    EXPECT_TRUE(mcp_client_gone("QV_MCP_CLIENT_MARK=at-exit"));
}

TEST_F(McpClientCli, ARunningCallFinishesAfterDisconnectAndThenTheChildStops)
{
    ASSERT_TRUE(cli->request("mcp_client_connect", { { "config", mcp_client_stdio_config("r", "running") } }).contains("ok"));
    // send() returns without waiting for the reply, which leaves the session free for the
    // disconnect while the tool runs. The value it returns is used later to fetch that answer.
    auto const running = cli->send("mcp_client_call", call("r", "trigger-long-running-operation", { { "duration", 1 }, { "steps", 2 } }));
    ASSERT_FALSE(running.empty());
    std::this_thread::sleep_for(200ms); // The call is on its way.
    EXPECT_EQ(cli->request("mcp_client_disconnect", { { "serverId", "r" } })["ok"], nullptr);
    // The disconnect has been answered, but the child has to stay alive for as long as the call
    // needs it.
    EXPECT_EQ(mcp_client_processes_with("QV_MCP_CLIENT_MARK=running").size(), 1u);
    auto const finished = cli->answer(running, 30s);
    ASSERT_TRUE(finished.contains("ok")) << finished.dump();
    EXPECT_NE(finished["ok"]["result"]["content"][0]["text"].get<std::string>().find("Long running operation completed"),
        std::string::npos);
    // Once the answer is out, nothing holds the child any longer and it has to go.
    EXPECT_TRUE(mcp_client_gone("QV_MCP_CLIENT_MARK=running"));
}

// The reference server behind the SDK's streamable-HTTP transport on
// 127.0.0.1, as the wrapper beside this test runs it.
class McpEverythingHttp {
public:
    // The `exec` makes the shell replace itself with node, so the signal and the waits in the
    // destructor reach node and not a shell around it.
    explicit McpEverythingHttp(bool json_replies)
        : m_child(test::start_piped("exec node '" + std::string(QV_MCP_EVERYTHING_HTTP_SCRIPT) + "' '"
              + mcp_client_modules().string() + "'" + (json_replies ? " --json" : "") + " 2>/dev/null"))
    {
        std::string line;
        pollfd watched { m_child.output, POLLIN, 0 };
        char c = 0;
        // Reads byte by byte up to the first newline, waiting at most 20 seconds for each byte. A
        // timeout, a read error or the end of the output ends the loop with whatever has arrived.
        while (line.find('\n') == std::string::npos && ::poll(&watched, 1, 20000) > 0 && ::read(m_child.output, &c, 1) == 1)
            line.push_back(c);
        // The server reports its port on its first line: "port 4567" gives 4567, and the newline
        // after the digits is ignored. With another line the port stays 0, which the test checks
        // before it connects.
        if (line.starts_with("port "))
            m_port = std::stoi(line.substr(5));
    }
    ~McpEverythingHttp()
    {
        // A negative pid means no child was started, so there is nothing to close or wait for.
        if (m_child.pid < 0)
            return;
        ::close(m_child.input);
        ::close(m_child.output);
        // With its pipes closed, the server gets up to 500 waits of 10 ms, five seconds, to end by
        // itself. waitpid returns 0 while it still runs.
        int status = 0;
        for (int i = 0; i < 500 && ::waitpid(m_child.pid, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(10ms);
        // If the loop has already collected the child, this call returns -1 and no signal is sent
        // to a pid that may since belong to another process.
        if (::waitpid(m_child.pid, &status, WNOHANG) == 0) {
            ::kill(m_child.pid, SIGKILL);
            ::waitpid(m_child.pid, &status, 0);
        }
    }
    // The object owns the process and its two descriptors; a copy would close and wait for them a
    // second time.
    McpEverythingHttp(McpEverythingHttp const&) = delete;
    McpEverythingHttp& operator=(McpEverythingHttp const&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/mcp"; }
    int port() const { return m_port; }

private:
    test::PipedProcess m_child;
    int m_port = 0;
};

TEST_F(McpClientCli, StreamableHttpWithEventStreamsAndWithJsonReplies)
{
    for (bool const json_replies : { false, true }) {
        SCOPED_TRACE(json_replies ? "json replies" : "event streams");
        // The server lives for one pass of the loop, so the second kind of reply gets a new
        // process and port while the connection id "h" is used again.
        McpEverythingHttp server(json_replies);
        ASSERT_GT(server.port(), 0);
        // The array form, with the address in sixth place. The spaces before it and the newline
        // after it have to be trimmed for the connection to succeed.
        McpClientJson const config = { "h", "http", nullptr, nullptr, nullptr, "  " + server.url() + "\n", nullptr };
        auto const connected = cli->request("mcp_client_connect", { { "config", config } });
        ASSERT_TRUE(connected.contains("ok")) << connected.dump();
        EXPECT_EQ(connected["ok"].size(), 13u);
        // The transport refuses a second session's request without its id,
        // so these calls show that the session id went along.
        for (int i = 0; i < 3; ++i) {
            auto const echoed = cli->request("mcp_client_call", call("h", "echo", { { "message", "n" + std::to_string(i) } }));
            ASSERT_TRUE(echoed.contains("ok")) << echoed.dump();
            // Each message has its own number, so a reply that belongs to an earlier call would be
            // noticed.
            EXPECT_EQ(echoed["ok"]["result"]["content"][0]["text"], "Echo: n" + std::to_string(i));
        }
        EXPECT_EQ(cli->request("mcp_client_disconnect", { { "serverId", "h" } })["ok"], nullptr);
    }
}

TEST_F(McpClientCli, HttpAddressesAndTokensAreChecked)
{
    struct Case {
        // A null `error` means that the full sentence is not fixed and just its beginning is
        // compared.
        McpClientJson config;
        char const* error;
    };
    // An address with another scheme and a missing address get the same sentence. The last case
    // has a valid address where no server is expected to listen, so it passes the checks and fails
    // at the connection.
    Case const cases[] = {
        { { { "id", "x" }, { "transport", "http" }, { "url", "ftp://127.0.0.1/mcp" } },
            "Enter the server's full http:// or https:// address." },
        { { { "id", "x" }, { "transport", "http" } }, "Enter the server's full http:// or https:// address." },
        // A token never goes in the clear to an address elsewhere, and the
        // refusal does not repeat it.
        { { { "id", "x" }, { "transport", "http" }, { "url", "http://mcp.example.com/mcp" }, { "bearerToken", "sk-1" } },
            "The access token is only sent over https, or over plain http to this computer or a server on your local "
            "network; change the server's address to one of those." },
        { { { "id", "x" }, { "transport", "http" }, { "url", "http://127.0.0.1:1/mcp" } }, nullptr },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.config.dump());
        auto const answer = cli->request("mcp_client_connect", { { "config", c.config } });
        ASSERT_TRUE(answer.contains("error")) << answer.dump();
        // The end of the unreachable message depends on the cause of the failure, so that case
        // compares the fixed prefix alone.
        if (c.error != nullptr)
            EXPECT_EQ(answer["error"], c.error);
        else
            EXPECT_TRUE(answer["error"].get<std::string>().starts_with("Couldn't reach the server: ")) << answer.dump();
    }
}

} // namespace
} // namespace quorval
