// The standard-streams side of the MCP client: cutting the child's output
// into lines, what the reader makes of each line, the child's environment,
// and whole exchanges with a small fake server written in Python.
#include "mcp/mcp_stdio_transport.h"

#include "support/temp_folder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace quorval::mcp {
namespace {

using namespace std::chrono_literals;

// A line that is too long or not valid UTF-8 is counted and thrown away, and reading goes on after
// its newline. The reader keeps its state between feeds, so pieces may end anywhere, even between
// "\r" and "\n" or inside a character.
TEST(McpStdioLineReader, SkipsBadLinesAndGoesOn)
{
    struct Case {
        char const* name;
        std::vector<std::string> pieces;
        std::vector<std::string> lines;
        std::size_t dropped;
    };
    // In the case across pieces, 8 bytes are still within the limit of 10 and the next 8 make 16.
    // From there the reader has to skip to the newline, "ghij" included, and count a single
    // dropped line before it takes "after". Text without a newline is neither returned nor
    // counted, while empty lines are returned as they are.
    Case const cases[] = {
        { "crlf and split", { "{\"a\":1}\r", "\n{\"b\"", ":2}\n" }, { "{\"a\":1}", "{\"b\":2}" }, 0 },
        { "not utf-8", { "\xFF\xFE{}\nok\n" }, { "ok" }, 1 },
        { "split character", { "\xC3", "\xA9\n" }, { "\xC3\xA9" }, 0 },
        { "too long in one piece", { "0123456789abcdef\nshort\n" }, { "short" }, 1 },
        { "too long across pieces", { "01234567", "89abcdef", "ghij\nafter\n" }, { "after" }, 1 },
        { "no newline yet", { "partial" }, {}, 0 },
        { "empty lines", { "\n\r\n" }, { "", "" }, 0 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The limit is 10 bytes for a line. The longest good one here, {"a":1} with its "\r",
        // takes 8.
        McpStdioLineReader reader(10);
        // One vector for all the feeds: each call adds the lines it completed, so the order over
        // the whole stream is checked.
        std::vector<std::string> lines;
        for (auto const& piece : c.pieces)
            reader.feed(piece, lines);
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(reader.dropped(), c.dropped);
    }
}

// A line with both an id and a method is a request from the server and must be answered: ping with
// an empty result, anything else with "Not supported". A line with an id and no method is a reply,
// provided the id is a non-negative integer. The rest, log text included, is ignored without an
// error.
TEST(McpStdioClassifyLine, AnswersServerRequestsAndFindsReplies)
{
    struct Case {
        char const* line;
        char const* answer;         // Null: none.
        // The id the reply belongs to, which is how a waiting request is found. Empty for a line
        // that is no usable reply.
        std::optional<std::uint64_t> reply;
    };
    Case const cases[] = {
        { R"({"jsonrpc":"2.0","id":"p-1","method":"ping"})", R"({"id":"p-1","jsonrpc":"2.0","result":{}})", {} },
        { R"({"jsonrpc":"2.0","id":4,"method":"roots/list"})",
            R"({"error":{"code":-32601,"message":"Not supported"},"id":4,"jsonrpc":"2.0"})", {} },
        { R"({"jsonrpc":"2.0","id":12,"result":{}})", nullptr, 12 },
        { R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})", nullptr, {} },
        { R"({"jsonrpc":"2.0","id":-1,"result":{}})", nullptr, {} },
        { R"({"jsonrpc":"2.0","id":"12","result":{}})", nullptr, {} },
        { "Server started on stdio", nullptr, {} },
        { "[1,2]", nullptr, {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.line);
        auto const action = mcp_stdio_classify_line(c.line);
        // Both sides turn a missing answer into "none", because a null pointer can't be compared
        // as a string. No real answer can look like that, as answers are JSON objects.
        EXPECT_EQ(action.answer ? action.answer->dump() : std::string("none"), c.answer ? c.answer : "none");
        EXPECT_EQ(action.reply_id, c.reply);
    }
}

// The child gets a short list of inherited names, plus those that start with "LC_", and then the
// configured entries in name order. Keys, agent sockets and LCX, which merely resembles the
// prefix, stay behind.
TEST(McpStdioEnvironment, IsSmallAndTheConfiguredEntriesWin)
{
    std::vector<std::string> const inherited { "HOME=/home/u", "USER=u", "LOGNAME=u", "SHELL=/bin/sh", "TERM=xterm",
        "LANG=C.UTF-8", "LC_ALL=C", "PATH=/usr/bin", "OPENAI_API_KEY=sk-secret", "SSH_AUTH_SOCK=/tmp/a", "LCX=1" };
    struct Case {
        char const* name;
        std::map<std::string, std::string> configured;
        std::vector<std::string> want;
    };
    // PATH comes from the search path argument, not from the inherited list, unless the
    // configuration sets its own. A configured HOME removes the inherited one instead of following
    // it, so no name occurs twice. An empty name, or one containing "=", can't be written as
    // NAME=value and is dropped.
    Case const cases[] = {
        { "search path", {},
            { "HOME=/home/u", "USER=u", "LOGNAME=u", "SHELL=/bin/sh", "TERM=xterm", "LANG=C.UTF-8", "LC_ALL=C",
                "PATH=/agents:/usr/bin" } },
        { "configured PATH and HOME", { { "PATH", "/mine" }, { "HOME", "/elsewhere" }, { "X", "1" } },
            { "USER=u", "LOGNAME=u", "SHELL=/bin/sh", "TERM=xterm", "LANG=C.UTF-8", "LC_ALL=C", "HOME=/elsewhere",
                "PATH=/mine", "X=1" } },
        { "unusable names", { { "", "x" }, { "A=B", "x" } },
            { "HOME=/home/u", "USER=u", "LOGNAME=u", "SHELL=/bin/sh", "TERM=xterm", "LANG=C.UTF-8", "LC_ALL=C",
                "PATH=/agents:/usr/bin" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mcp_stdio_environment(inherited, "/agents:/usr/bin", c.configured), c.want);
    }
}

// A fake MCP server on standard streams. Each tools/call names what it does.
constexpr char const* kFakeServer = R"PY(
import json, os, sys, time
out = sys.stdout.buffer
def send(message):
    out.write(json.dumps(message).encode() + b"\n"); out.flush()
for raw in sys.stdin.buffer:
    message = json.loads(raw)
    if "id" not in message or "method" not in message:
        continue
    rid, name = message["id"], message.get("params", {}).get("name")
    if name == "server-requests":
        send({"jsonrpc": "2.0", "id": "srv-1", "method": "ping"})
        send({"jsonrpc": "2.0", "id": 41, "method": "sampling/createMessage", "params": {}})
        answers = [json.loads(sys.stdin.buffer.readline()) for _ in range(2)]
        send({"jsonrpc": "2.0", "id": rid, "result": {"answers": answers}})
    elif name == "noise":
        out.write(b"log: starting up\n")
        out.write(b"\xff\xfe" + json.dumps({"id": rid, "result": "bad bytes"}).encode() + b"\n")
        send({"jsonrpc": "2.0", "method": "notifications/message", "params": {}})
        send({"jsonrpc": "2.0", "id": rid + 1000, "result": "someone else's"})
        send({"jsonrpc": "2.0", "id": rid, "result": "mine"})
    elif name == "flood":
        time.sleep(0.3)
        send({"jsonrpc": "2.0", "id": "srv-f", "method": "ping"})
        for i in range(4000):
            out.write(b'{"jsonrpc":"2.0","method":"notifications/message","params":{"data":"' + b"x" * 500 + b'"}}\n')
        out.flush()
        send({"jsonrpc": "2.0", "id": rid, "result": "flooded"})
    elif name == "late":
        pass
    elif name == "die":
        sys.exit(3)
    elif name == "env":
        send({"jsonrpc": "2.0", "id": rid, "result": dict(os.environ)})
    else:
        send({"jsonrpc": "2.0", "id": rid, "result": {"echo": message["params"]}})
)PY";

// A server that ignores SIGTERM and leaves a helper in its group.
constexpr char const* kStubbornServer = R"SH(
trap '' TERM
sleep 600 &
echo $! > "$1"
while true; do sleep 1; done
)SH";

// Starts real child processes from scripts in a temporary folder. Transports made by spawn()
// measure their limits on the manual clock, so a limit of 30s runs out only if a test advances
// that clock, however slow the machine is.
class McpStdioExchange : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The temporary stream is closed at the end of the statement, so the script is complete on
        // disk before a child reads it.
        std::ofstream(folder.path() / "server.py") << kFakeServer;
        std::ofstream(folder.path() / "stubborn.sh") << kStubbornServer;
        // getenv returns null for an unset variable, and a string must not be built from null.
        char const* path = std::getenv("PATH");
        search_path = path != nullptr ? path : "/usr/bin:/bin";
    }

    std::shared_ptr<McpStdioTransport> spawn(std::map<std::string, std::string> env = {})
    {
        // The blanks around the name are deliberate: the command is trimmed before it is looked
        // up. The script is a separate argument, as no shell splits the line.
        auto transport = mcp_stdio_spawn(" python3 ", std::vector<std::string> { (folder.path() / "server.py").string() },
            std::move(env), search_path, McpStdioOptions { .clock = clock });
        EXPECT_TRUE(transport.has_value()) << transport.error();
        // Null tells the test that the start failed; each test asserts on it before using the
        // transport.
        return transport ? *transport : nullptr;
    }

    // Builds the parameters of tools/call. The name picks a branch of the fake server, and a name
    // without a branch, such as "echo", gets its parameters back.
    static Json call(std::string_view name)
    {
        return Json { { "name", name }, { "arguments", Json::object() } };
    }

    test::TempFolder folder { "mcp-stdio" };
    std::string search_path;
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
};

// The fake server sends two requests of its own and then reads two lines before it replies. If the
// client didn't answer while its own request was waiting, both sides would wait for each other for
// good.
TEST_F(McpStdioExchange, AnswersTheServersRequestsWhileARequestWaits)
{
    auto transport = spawn();
    ASSERT_TRUE(transport);
    auto const result = mcp_stdio_request(*transport, "tools/call", call("server-requests"), 30s);
    ASSERT_TRUE(result.has_value()) << result.error();
    // The order shows that the answers went out in the order of the requests, each with its own
    // id: the text "srv-1" and the number 41.
    EXPECT_EQ((*result)["answers"].dump(),
        R"([{"id":"srv-1","jsonrpc":"2.0","result":{}},{"error":{"code":-32601,"message":"Not supported"},"id":41,"jsonrpc":"2.0"}])");
}

// Before the real reply come a log line, a line with the right id but invalid bytes, a
// notification, and a reply whose id is 1000 too high. Taking any of these as the reply would give
// something other than "mine".
TEST_F(McpStdioExchange, SkipsLogLinesBadBytesAndOtherReplies)
{
    auto transport = spawn();
    ASSERT_TRUE(transport);
    // The second round shows that what was skipped in the first leaves nothing behind to confuse a
    // later request.
    for (int round = 0; round < 2; ++round) {
        auto const result = mcp_stdio_request(*transport, "tools/call", call("noise"), 30s);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result->dump(), "\"mine\"");
    }
    auto const echoed = mcp_stdio_request(*transport, "tools/call", call("echo"), 30s);
    ASSERT_TRUE(echoed.has_value()) << echoed.error();
    EXPECT_EQ((*echoed)["echo"]["name"], "echo");
}

TEST_F(McpStdioExchange, AStuckSenderDoesNotStopTheReader)
{
    // While a large request waits for the server to read, the server asks
    // for a ping and floods its output before reading on: the reader must
    // keep draining the output instead of waiting to write its answer.
    auto transport = spawn();
    ASSERT_TRUE(transport);
    // Sent from another thread, so that a second request can go out while this one is still
    // waiting.
    auto flood = std::async(std::launch::async, [&] { return mcp_stdio_request(*transport, "tools/call", call("flood"), 20s); });
    // Long enough for the flood request to be sent first, yet well within the 0.3 seconds the
    // server sleeps before it writes. The large request thus meets a server that is not reading.
    std::this_thread::sleep_for(50ms);
    Json big = call("echo");
    // One MiB is more than a pipe usually holds, so the sender blocks partway. The server's 4000
    // lines of over 500 bytes, some 2 MB, don't fit in its output pipe either, so it gets back to
    // reading only if the client keeps draining.
    big["arguments"]["text"] = std::string(std::size_t { 1 } << 20, 'y');
    auto const started = std::chrono::steady_clock::now();
    auto const echoed = mcp_stdio_request(*transport, "tools/call", big, 20s);
    ASSERT_TRUE(echoed.has_value()) << echoed.error();
    ASSERT_EQ(flood.wait_for(10s), std::future_status::ready);
    auto const flooded = flood.get();
    ASSERT_TRUE(flooded.has_value()) << flooded.error();
    EXPECT_EQ(flooded->dump(), "\"flooded\"");
    // Real time, because the 20s limits above run on the manual clock, which this test leaves
    // alone.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// The fake server sends nothing for "late", so the clock alone can end the request. The transport
// has to stay usable afterwards.
TEST_F(McpStdioExchange, TheLimitRunsOnTheClockAndALateReplyIsDropped)
{
    auto transport = spawn();
    ASSERT_TRUE(transport);
    auto pending = std::async(std::launch::async, [&] { return mcp_stdio_request(*transport, "tools/call", call("late"), 300s); });
    auto const armed = std::chrono::steady_clock::now() + 5s;
    // A pending wakeup shows that the request has set its deadline. Advancing earlier would start
    // the 300 seconds from a later time, and the steps of 299 and 1 would no longer reach it.
    while (clock->pending_wakeups() == 0 && std::chrono::steady_clock::now() < armed)
        std::this_thread::sleep_for(1ms);
    clock->advance(299s);
    EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
    clock->advance(1s);
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    auto const outcome = pending.get();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), "The server didn't answer tools/call in time.");
    // The connection goes on with the next id.
    auto const echoed = mcp_stdio_request(*transport, "tools/call", call("echo"), 30s);
    ASSERT_TRUE(echoed.has_value()) << echoed.error();
}

// The end of the child must wake the waiting request by itself, since the clock never moves here.
// A request made afterwards fails too, with a different text: the first was cut off, the second
// found the connection already closed.
TEST_F(McpStdioExchange, AChildThatDiesEndsTheWaitingRequest)
{
    auto transport = spawn();
    ASSERT_TRUE(transport);
    auto const outcome = mcp_stdio_request(*transport, "tools/call", call("die"), 300s);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), "The server stopped before answering.");
    // Gives the transport a moment to take in the child's end, so that the next request meets a
    // closed connection.
    std::this_thread::sleep_for(50ms);
    auto const after = mcp_stdio_request(*transport, "tools/call", call("echo"), 300s);
    ASSERT_FALSE(after.has_value());
    EXPECT_TRUE(after.error().starts_with("The server closed its connection: ")) << after.error();
}

// The variable is set in this process only around the spawn, so a child that simply inherited the
// environment would show it.
TEST_F(McpStdioExchange, TheChildGetsTheSmallEnvironment)
{
    ::setenv("QV_MCP_TEST_SECRET", "do-not-pass", 1);
    // The configured entry is the counterpart: it must arrive even though no such variable is
    // inherited.
    auto transport = spawn({ { "EXTRA", "yes" } });
    ::unsetenv("QV_MCP_TEST_SECRET");
    ASSERT_TRUE(transport);
    auto const env = mcp_stdio_request(*transport, "tools/call", call("env"), 30s);
    ASSERT_TRUE(env.has_value()) << env.error();
    EXPECT_EQ((*env)["EXTRA"], "yes");
    // A Python launcher may put its own folders in front.
    EXPECT_TRUE((*env)["PATH"].get<std::string>().ends_with(search_path)) << (*env)["PATH"];
    EXPECT_FALSE(env->contains("QV_MCP_TEST_SECRET"));
}

// The shell ignores SIGTERM, and the helper it starts inherits that, so neither goes away when
// asked politely. Stopping has to wait out the grace period and then kill the whole process group,
// not just the direct child.
TEST_F(McpStdioExchange, ReleasingStopsTheWholeGroupOfAStubbornChild)
{
    auto const helper_file = folder.path() / "helper.pid";
    // The script writes the helper's process id to the file given as its first argument. No
    // options are passed, so this transport does not use the fixture's manual clock.
    auto transport = mcp_stdio_spawn("sh", std::vector<std::string> { (folder.path() / "stubborn.sh").string(), helper_file.string() },
        std::nullopt, search_path);
    ASSERT_TRUE(transport.has_value()) << transport.error();
    // Noted now, because the transport is gone by the time the id is checked.
    pid_t const child = (*transport)->pid();
    pid_t helper = 0;
    auto const written = std::chrono::steady_clock::now() + 5s;
    // The file may not exist yet or may still be empty. The read then fails and leaves zero, which
    // means trying again.
    while (helper == 0 && std::chrono::steady_clock::now() < written) {
        std::ifstream(helper_file) >> helper;
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_GT(helper, 0);
    auto const started = std::chrono::steady_clock::now();
    // Resets the shared pointer held inside the result. It is the sole owner, so the transport's
    // destructor runs here and does the stopping before this line returns.
    transport->reset();
    // The grace period is expected to run out in full, and two more seconds are allowed for the
    // kill and the cleanup.
    EXPECT_LT(std::chrono::steady_clock::now() - started, McpStdioTransport::kStopGrace + 2s);
    EXPECT_NE(::kill(child, 0), 0); // Reaped, not a zombie.
    // The helper was killed; it is init's to reap, so it may linger briefly
    // as a zombie, which kill(0) no longer sees once reaped.
    auto const gone = std::chrono::steady_clock::now() + 5s;
    // Signal 0 sends nothing and merely tells whether the process id still exists.
    while (::kill(helper, 0) == 0 && std::chrono::steady_clock::now() < gone)
        std::this_thread::sleep_for(10ms);
    EXPECT_NE(::kill(helper, 0), 0);
}

// All four failures are reported by the spawn itself, so the caller never holds a transport to a
// program that didn't start. A missing command and a blank one give the same text.
TEST(McpStdioSpawn, SaysWhyAServerDidNotStart)
{
    struct Case {
        std::optional<std::string> command;
        char const* error;
    };
    Case const cases[] = {
        { std::nullopt, "This server has no command to run." },
        { std::string("  \t"), "This server has no command to run." },
        { std::string("no-such-program-anywhere"), "Couldn't start \"no-such-program-anywhere\": " },
        // No shell: a command line is one program's name.
        { std::string("python3 -c 'print(1)'"), "Couldn't start \"python3 -c 'print(1)'\": " },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.command.value_or("(none)"));
        auto const outcome = mcp_stdio_spawn(c.command, std::nullopt, std::nullopt, "/usr/bin:/bin");
        ASSERT_FALSE(outcome.has_value());
        // Only the start is compared, as the reason after the colon may differ between systems.
        EXPECT_TRUE(outcome.error().starts_with(c.error)) << outcome.error();
    }
}

} // namespace
} // namespace quorval::mcp
