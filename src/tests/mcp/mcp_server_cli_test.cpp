// The loopback MCP server as the window drives it: through quorval-cli (the
// real start-up, the event to "main" on standard output, the answer coming
// back as mcp_deliver_result) and, where time or the services must be
// faked, through the dispatcher with a manual clock.
#include "commands/mcp/mcp_server.h"

#include "base/clock.h"
#include "tests/support/cli_session.h"
#include "tests/support/client_crowd.h"
#include "tests/support/command_fixture.h"
#include "tests/support/loopback_http.h"
#include "mcp/mcp_server_protocol.h"
#include "platform/credential_store.h"
#include "server/http_router.h"
#include "server/local_server.h"
#include "settings/app_settings.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorval {
namespace {

using McpJson = nlohmann::json;
namespace mcp_fs = std::filesystem;

// The port is the one mcp_start answered. The tests ask for port 0, which lets the system pick a
// free one, so the address is not known before the server runs.
std::string mcp_test_url(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/mcp"; }

// Puts the right bearer after whatever headers the caller gave. Cases that need a wrong or absent
// Authorization header have to go through test::http_request instead.
test::HttpReply mcp_test_post(int port, std::string const& token, std::string const& body,
    std::vector<std::string> headers = {})
{
    headers.push_back("Authorization: Bearer " + token);
    return test::http_post_json(mcp_test_url(port), body, std::move(headers));
}

// Sends one JSON-RPC request and gives back the parsed reply. A null `params` leaves the member
// out of the message rather than sending null. It blocks until the server answers, so a tools/call
// that waits for the window must run on a thread of its own.
McpJson mcp_test_rpc(int port, std::string const& token, std::string const& method, McpJson params = nullptr,
    McpJson id = 1)
{
    McpJson message { { "jsonrpc", "2.0" }, { "id", id }, { "method", method } };
    if (!params.is_null())
        message["params"] = std::move(params);
    auto const reply = mcp_test_post(port, token, message.dump());
    EXPECT_EQ(reply.status, 200) << reply.error << reply.body;
    // With exceptions off, a body that isn't JSON gives a discarded value here instead of a throw,
    // and the status check above has already printed the body if the request failed.
    return McpJson::parse(reply.body, nullptr, false);
}

// A file that can't be opened reads as an empty string, so this can be streamed into failure
// messages without a check for the file first.
std::string mcp_test_read(mcp_fs::path const& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The tests index this list: 0 is the reading tool and 1 the writing one. The server publishes the
// reverse of `write` as readOnlyHint, so add_tag with write true must be listed with readOnlyHint
// false.
McpJson const kMcpTestCatalog = McpJson::parse(R"([
    {"name":"search_library","description":"Finds papers.","inputSchema":{"type":"object"},"write":false},
    {"name":"add_tag","description":"Tags a paper.","inputSchema":{"type":"object"},"write":true}])");

// Each test gets its own home directory and its own quorval-cli session. `home` is declared before
// `cli` because the session's log path is made from it, and so it also outlives the session when
// the members are destroyed.
class McpServerCli : public ::testing::Test {
protected:
    // Secrets stay in memory and both servers ask for port 0, so a run depends neither on the
    // machine's keyring nor on a fixed port being free.
    McpServerCli()
        : cli("QUORVAL_SECRETS=memory QUORVAL_MCP_SERVER_PORT=0 QUORVAL_IMPORT_SERVER_PORT=0",
            (home.root() / "cli.log").string())
    {
    }
    // Returns 0 when the start failed. A fatal assertion can't be used in a function that returns
    // a value, so callers that go on to use the port check it themselves with ASSERT_GT.
    int start()
    {
        auto const started = cli.request("mcp_start", McpJson::object());
        EXPECT_TRUE(started.contains("ok")) << started.dump();
        return started.value("ok", 0);
    }
    // Asks for the token in force. A failed request records a failure and gives an empty string,
    // which no case here expects to be accepted.
    std::string token()
    {
        auto const got = cli.request("mcp_get_token", McpJson::object());
        EXPECT_TRUE(got.contains("ok")) << got.dump();
        return got.value("ok", std::string());
    }

    test::TempHome home;
    test::CliSession cli;
};

TEST_F(McpServerCli, ServesTheCatalogueAndHandsToolCallsToTheMainWindow)
{
    // One session goes through the whole life of the server: stopped, running, twenty calls in
    // flight, stopped with a call waiting, and started again. The steps build on each other, so
    // their order matters.
    EXPECT_EQ(cli.request("mcp_is_running", McpJson::object())["ok"], false);
    ASSERT_EQ(cli.request("mcp_set_catalog", { { "catalog", kMcpTestCatalog } })["ok"], nullptr);
    int const port = start();
    ASSERT_GT(port, 0);
    EXPECT_EQ(cli.request("mcp_start", McpJson::object())["ok"], port); // Running: nothing new starts.
    EXPECT_EQ(cli.request("mcp_is_running", McpJson::object())["ok"], true);
    auto const key = token();
    // The token is 32 lower-case hexadecimal digits; an upper-case digit would fail the check
    // below.
    ASSERT_EQ(key.size(), 32u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);

    auto const listed = mcp_test_rpc(port, key, "tools/list");
    ASSERT_EQ(listed["result"]["tools"].size(), 2u);
    // Entry 1 is add_tag, whose `write` is true, hence the false hint.
    EXPECT_EQ(listed["result"]["tools"][1]["annotations"]["readOnlyHint"], false);
    EXPECT_EQ(mcp_test_rpc(port, key, "ping", nullptr, "p")["result"], McpJson::object());

    // Twenty calls wait for the window; a ping still gets through, and each
    // call gets exactly its own answer.
    std::vector<std::future<McpJson>> calls;
    for (int n = 0; n < 20; ++n) {
        // Each request blocks until its answer is delivered, so every call has a thread. `n` is
        // captured by value because the loop goes on changing it; it serves both as the argument
        // that marks the call and as its JSON-RPC id.
        calls.push_back(std::async(std::launch::async, [port, key, n] {
            return mcp_test_rpc(port, key, "tools/call", { { "name", "search_library" }, { "arguments", { { "n", n } } } }, n);
        }));
    }
    std::vector<McpJson> events;
    for (int n = 0; n < 20; ++n) {
        // The threads may reach the server in any order, so the event is picked by its argument
        // and not by its arrival. That makes events[n] belong to calls[n], which the later loops
        // rely on.
        auto const event = cli.wait_for_event("mcp:tool-call", [n](McpJson const& payload) {
            return payload["arguments"]["n"] == n;
        });
        ASSERT_FALSE(event.is_null()) << "no event for call " << n;
        events.push_back(event);
    }
    // None of the twenty has been answered yet at this point, so the ping shows that waiting calls
    // don't use up what serves new requests.
    EXPECT_EQ(mcp_test_rpc(port, key, "ping")["result"], McpJson::object());
    for (int n = 0; n < 20; ++n) {
        EXPECT_EQ(events[n]["id"].get<std::string>().size(), 32u);
        EXPECT_EQ(events[n]["name"], "search_library");
        // Even calls are answered as successes and odd ones as failures. For n = 3 the window
        // sends ok false with "answer 3", and the client must get that text with isError true.
        bool const ok = n % 2 == 0;
        ASSERT_EQ(cli.request("mcp_deliver_result",
                      { { "id", events[n]["id"] }, { "ok", ok }, { "payload", "answer " + std::to_string(n) } })["ok"],
            nullptr);
    }
    for (int n = 0; n < 20; ++n) {
        auto const reply = calls[n].get();
        // Two ids are in play: the 32-character one in the event names the waiting call to
        // mcp_deliver_result, while the client gets back the number it sent itself.
        EXPECT_EQ(reply["id"], n);
        // nlohmann::json sorts object keys, so both dumps have the same order and this compares
        // content and types. The order on the wire is checked by
        // WithoutAMainWindowACallIsAnsweredAtOnce.
        EXPECT_EQ(reply["result"].dump(),
            McpJson({ { "content", { { { "type", "text" }, { "text", "answer " + std::to_string(n) } } } },
                { "isError", n % 2 != 0 } })
                .dump());
    }
    // A second answer for the same id changes nothing.
    EXPECT_EQ(cli.request("mcp_deliver_result", { { "id", events[0]["id"] }, { "ok", true }, { "payload", "x" } })["ok"],
        nullptr);

    // Stopping answers a waiting call at once as cancelled.
    auto waiting = std::async(std::launch::async, [port, key] {
        return mcp_test_rpc(port, key, "tools/call", { { "name", "add_tag" } }, "w");
    });
    // The stop must come after this event. Before it, the call might not have reached the server
    // yet, and the test would meet a refused connection instead of a cancelled call.
    ASSERT_FALSE(cli.wait_for_event("mcp:tool-call", [](McpJson const& p) { return p["name"] == "add_tag"; }).is_null());
    EXPECT_EQ(cli.request("mcp_stop", McpJson::object())["ok"], nullptr);
    // A cancelled call still gets a proper tool result with a text in it, so the client's request
    // ends with HTTP 200 rather than a broken connection.
    EXPECT_EQ(waiting.get()["result"]["content"][0]["text"], "The MCP request was cancelled.");
    EXPECT_EQ(cli.request("mcp_is_running", McpJson::object())["ok"], false);
    // Status 0 means that no HTTP answer came at all: after the stop nothing listens on the port.
    EXPECT_EQ(test::http_request("GET", mcp_test_url(port)).status, 0);

    // The catalogue and the token survive a restart.
    int const again = start();
    // The restarted server may have another port, since port 0 is asked for again. The old key is
    // used on purpose, and the catalogue is not sent a second time.
    EXPECT_EQ(mcp_test_rpc(again, key, "tools/list")["result"]["tools"].size(), 2u);
    EXPECT_EQ(cli.request("mcp_stop", McpJson::object())["ok"], nullptr);
}

TEST_F(McpServerCli, RefusesForeignHostsOriginsAndWrongBearers)
{
    // No catalogue is set here: ping and the guards in front of it don't need one.
    int const port = start();
    auto const key = token();
    std::string const ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    struct Case {
        std::vector<std::string> headers;
        long status;
    };
    Case const cases[] = {
        { { "Authorization: Bearer " + key }, 200 },
        { { "Authorization: bearer " + key }, 200 },
        { { "Authorization: BEARER " + key }, 401 },
        { { "Authorization: Bearer  " + key }, 401 },
        { { "Authorization: Bearer " + key.substr(1) }, 401 },
        { { "Authorization: Basic " + key }, 401 },
        { {}, 401 },
        { { "Host: localhost", "Authorization: Bearer " + key }, 200 },
        { { "Host: [::1]:53118", "Authorization: Bearer " + key }, 200 },
        { { "Host: LOCALHOST", "Authorization: Bearer " + key }, 403 },
        { { "Host: evil.example", "Authorization: Bearer " + key }, 403 },
        { { "Host: evil.example" }, 403 }, // The Host guard comes before the bearer.
        { { "Origin: https://evil.example", "Authorization: Bearer " + key }, 403 },
        { { "Origin: http://127.0.0.1:3000", "Authorization: Bearer " + key }, 200 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.headers));
        auto headers = c.headers;
        headers.push_back("Content-Type: application/json");
        // The request is sent without mcp_test_post because that would add a valid bearer to every
        // row.
        auto const reply = test::http_request("POST", mcp_test_url(port), headers, &ping);
        EXPECT_EQ(reply.status, c.status) << reply.error;
        // A refusal has an empty body, whether it is a 401 or a 403, so the caller isn't told
        // which rule it broke beyond the status.
        if (c.status != 200) {
            EXPECT_EQ(reply.body, "");
        }
    }
    auto const authorized = std::vector<std::string> { "Authorization: Bearer " + key };
    // The bearer is valid in these two requests, so the status comes from the method and the path:
    // 405 for a GET on the right path, 404 for a POST to another one.
    EXPECT_EQ(test::http_request("GET", mcp_test_url(port), authorized).status, 405);
    EXPECT_EQ(test::http_post_json("http://127.0.0.1:" + std::to_string(port) + "/other", ping, authorized).status, 404);
    // A message without an id is a notification, which has no JSON-RPC reply. The server takes it
    // with 202 and an empty body, and gives out no session id for the client to carry.
    auto const notified = mcp_test_post(port, key, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    EXPECT_EQ(notified.status, 202);
    EXPECT_EQ(notified.body, "");
    EXPECT_FALSE(notified.has_header("mcp-session-id"));

    // A new token takes effect at once; the old one is refused.
    auto const renewed = cli.request("mcp_regenerate_token", McpJson::object())["ok"].get<std::string>();
    ASSERT_EQ(renewed.size(), 32u);
    EXPECT_NE(renewed, key);
    // The server was not restarted between the two commands, so a renewed token has to replace the
    // old one in the running server as well as in the store.
    EXPECT_EQ(mcp_test_post(port, key, ping).status, 401);
    EXPECT_EQ(mcp_test_post(port, renewed, ping).status, 200);
    EXPECT_EQ(token(), renewed);
    EXPECT_EQ(cli.request("mcp_stop", McpJson::object())["ok"], nullptr);
}

TEST_F(McpServerCli, ACrowdOfSlowClientsLeavesToolsListAnsweredAtOnce)
{
    ASSERT_EQ(cli.request("mcp_set_catalog", { { "catalog", kMcpTestCatalog } })["ok"], nullptr);
    int const port = start();
    ASSERT_GT(port, 0);
    auto const key = token();
    // Builds the head of a request that promises 5000 bytes of body but holds just the first few,
    // so the server has to go on waiting for the rest. The authorization text brings its own line
    // end; an empty one leaves the header out.
    auto const body_head = [&](std::string const& authorization) {
        return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + authorization
            + "Content-Type: application/json\r\nContent-Length: 5000\r\n\r\n{\"jsonrpc\":\"2.0\",";
    };
    // The read timeout is taken from the server's default options, so the bound follows a change
    // to it. The three kinds of client are one that sends nothing, one that drips a body with the
    // bearer and one that drips it without.
    test::expect_answered_before_a_silent_client_is_dropped(port, http::LocalServer::Options {}.read_timeout,
        { { "connected, nothing sent", "" },
            { "a body a byte at a time, with the bearer", body_head("Authorization: Bearer " + key + "\r\n"),
                test::Pace::Drip },
            { "a body a byte at a time, without it", body_head(""), test::Pace::Drip } },
        [&] {
            // The probe is a complete tools/list while the crowd is connected. The two tools show
            // that a real answer came back and not just a status.
            auto const listed = mcp_test_rpc(port, key, "tools/list");
            EXPECT_EQ(listed["result"]["tools"].size(), 2u) << listed.dump();
        });
}

TEST(McpServerCliToken, MovesTheSettingsTokenIntoTheStoreAndNeverLogsOrWritesIt)
{
    // This test has its own home instead of the fixture's, because the settings file must be in
    // place before the session starts.
    test::TempHome home;
    std::string const old_token = "0123456789abcdef0123456789abcdef";
    mcp_fs::create_directories(home.config() / "orvantis");
    auto const settings_file = home.config() / "orvantis" / "settings.json";
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // on disk before the session below opens it. lastRoot stands beside the token to show that the
    // rest of the settings is kept.
    std::ofstream(settings_file) << McpJson { { "lastRoot", "/nowhere" }, { "mcpToken", old_token } }.dump();
    auto const log_file = home.root() / "cli.log";
    std::string renewed;
    {
        // The inner block ends the session before the files are read, so the searches below look
        // at what it left behind.
        test::CliSession cli("QUORVAL_SECRETS=memory QUORVAL_MCP_SERVER_PORT=0 QUORVAL_IMPORT_SERVER_PORT=0",
            log_file.string());
        auto const started = cli.request("mcp_start", McpJson::object());
        ASSERT_TRUE(started.contains("ok")) << started.dump();
        // The token found in the settings stays in force: clients set up with it keep working
        // after the move.
        EXPECT_EQ(cli.request("mcp_get_token", McpJson::object())["ok"], old_token);
        int const port = started["ok"];
        // The HTTP status is the point here: 200 instead of 401 means that the running server took
        // the moved token as its bearer.
        EXPECT_EQ(mcp_test_post(port, old_token, R"({"id":1,"method":"ping"})").status, 200);
        renewed = cli.request("mcp_regenerate_token", McpJson::object())["ok"].get<std::string>();
        EXPECT_EQ(cli.request("mcp_stop", McpJson::object())["ok"], nullptr);
    }
    auto const settings_text = mcp_test_read(settings_file);
    // The move takes the token's key out of the file altogether, and the next check makes sure
    // that it did not drop the other settings with it.
    EXPECT_EQ(settings_text.find("mcpToken"), std::string::npos) << settings_text;
    EXPECT_NE(settings_text.find("lastRoot"), std::string::npos);
    auto const log = mcp_test_read(log_file);
    // Finding this line first shows that the log was written. Without it, an empty or missing log
    // would pass the two searches for the tokens.
    EXPECT_NE(log.find("MCP server listening on http://127.0.0.1:"), std::string::npos) << log;
    EXPECT_EQ(log.find(old_token), std::string::npos);
    EXPECT_EQ(log.find(renewed), std::string::npos);
    // The secrets are kept in memory, so the renewed token has no reason to be in any file under
    // the home. The search takes in the log, the settings and whatever else the session wrote
    // there; directories are passed over because they can't be read as text.
    for (auto const& entry : mcp_fs::recursive_directory_iterator(home.root())) {
        if (!entry.is_regular_file())
            continue;
        auto const text = mcp_test_read(entry.path());
        EXPECT_EQ(text.find(renewed), std::string::npos) << entry.path();
    }
}

TEST(McpServerCliBind, ATakenPortIsASentenceAndLeavesTheServerStopped)
{
    // The test takes a port itself: sin_port is left at 0 so that the system picks a free one, and
    // getsockname reads back which. The socket has to stay open until the session is done, or the
    // port would be free again.
    int const listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    // The port comes back in network byte order and must be turned round before it is written into
    // the environment and the expected sentence.
    int const taken = ntohs(address.sin_port);
    test::TempHome home;
    {
        test::CliSession cli("QUORVAL_SECRETS=memory QUORVAL_IMPORT_SERVER_PORT=0 QUORVAL_MCP_SERVER_PORT="
            + std::to_string(taken));
        auto const started = cli.request("mcp_start", McpJson::object());
        // The sentence names the address and ends with the system's own reason, so the user can
        // see which port is in the way.
        EXPECT_EQ(started["error"], "Couldn't bind the MCP server to 127.0.0.1:" + std::to_string(taken)
                + ": Address already in use");
        // The failed bind must not leave a half-started server that reports itself as running.
        EXPECT_EQ(cli.request("mcp_is_running", McpJson::object())["ok"], false);
    }
    ::close(listener);
}

// The MCP SDK's own client against the running server, under node from the
// pinned test packages; skipped when node or the package is absent.
std::string mcp_oracle_quoted(std::string_view text)
{
    // Between single quotes the shell takes every character as it is, except the quote itself.
    // That one closes the string, adds an escaped quote and opens the string again, so it's
    // becomes 'it'\''s'. An empty text becomes '', which still counts as an argument.
    std::string quoted = "'";
    for (char const c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// Returns the reason to skip, or nothing when the client can run. The package is looked for by its
// package.json, so no node process has to load it for this check.
std::optional<std::string> mcp_oracle_missing()
{
    if (std::system("node --version >/dev/null 2>&1") != 0)
        return "node is not installed";
    mcp_fs::path const modules = QV_TEST_NODE_MODULES;
    if (!mcp_fs::exists(modules / "@modelcontextprotocol" / "sdk" / "package.json"))
        return "@modelcontextprotocol/sdk is not installed in " + modules.string()
            + " (run scripts/install-test-node-deps)";
    return std::nullopt;
}

TEST_F(McpServerCli, TheSdkClientConnectsListsCallsAToolAndPings)
{
    // The check comes before the server is started, so a skipped run leaves nothing to stop.
    if (auto const missing = mcp_oracle_missing())
        GTEST_SKIP() << *missing;
    ASSERT_EQ(cli.request("mcp_set_catalog", { { "catalog", kMcpTestCatalog } })["ok"], nullptr);
    int const port = start();
    ASSERT_GT(port, 0);
    auto const key = token();
    auto const case_file = home.root() / "case.json";
    auto const answer_file = home.root() / "answer.json";
    auto const error_file = home.root() / "answer.err";
    // The address, the token and the call reach the script through this file, not as arguments. As
    // above, the temporary stream closes with the statement, before node is started.
    std::ofstream(case_file) << McpJson { { "url", mcp_test_url(port) }, { "token", key }, { "tool", "add_tag" },
        { "arguments", { { "paper", "p1" }, { "tag", "read" } } } }
                                    .dump();
    // An empty environment but PATH: no proxy, profile or node option of the
    // machine reaches the client. The time limit bounds a client that waits.
    char const* path = std::getenv("PATH");
    // Every path is quoted because it passes through a shell. Standard output becomes the answer
    // and standard error goes to a file for the failure messages. A client still running after 60
    // seconds is ended by `timeout` with a non-zero status, which fails the check on client.get().
    std::string const command = "timeout 60 env -i PATH=" + mcp_oracle_quoted(path ? path : "/usr/bin:/bin")
        + " HOME=" + mcp_oracle_quoted(home.root().string()) + " node " + mcp_oracle_quoted(QV_MCP_SDK_ORACLE_SCRIPT)
        + " " + mcp_oracle_quoted(QV_TEST_NODE_MODULES) + " " + mcp_oracle_quoted(case_file.string()) + " > "
        + mcp_oracle_quoted(answer_file.string()) + " 2> " + mcp_oracle_quoted(error_file.string());
    // The client has to run on another thread: it blocks in its tool call until this thread
    // delivers the result.
    auto client = std::async(std::launch::async, [command] { return std::system(command.c_str()); });

    // The window answers the call the client makes.
    auto const event = cli.wait_for_event("mcp:tool-call", [](McpJson const& p) { return p["name"] == "add_tag"; });
    ASSERT_FALSE(event.is_null()) << mcp_test_read(error_file) << mcp_test_read(answer_file);
    EXPECT_EQ(event["arguments"], McpJson({ { "paper", "p1" }, { "tag", "read" } }));
    ASSERT_EQ(cli.request("mcp_deliver_result", { { "id", event["id"] }, { "ok", true }, { "payload", "Tagged." } })["ok"],
        nullptr);
    // Waits for the client to exit. The answer file is read after this, when the script has
    // finished writing it.
    ASSERT_EQ(client.get(), 0) << mcp_test_read(error_file);

    auto const answer = McpJson::parse(mcp_test_read(answer_file), nullptr, false);
    ASSERT_FALSE(answer.is_discarded()) << mcp_test_read(answer_file) << mcp_test_read(error_file);
    EXPECT_FALSE(answer.contains("error")) << answer.dump();
    EXPECT_FALSE(answer.contains("elsewhere")) << answer.dump();
    // The steps are compared as an ordered list, so a step that is left out, repeated or out of
    // turn fails.
    EXPECT_EQ(answer["steps"], McpJson({ "connect", "listTools", "callTool", "ping", "close" }));
    EXPECT_EQ(answer["serverVersion"]["name"], "quorval");
    EXPECT_EQ(answer["capabilities"]["tools"]["listChanged"], true);
    EXPECT_EQ(answer["protocolVersion"], "2025-06-18");
    // The client ends up without a session id, which agrees with the missing mcp-session-id header
    // checked above.
    EXPECT_EQ(answer["sessionId"], nullptr);
    ASSERT_EQ(answer["tools"].size(), 2u);
    EXPECT_EQ(answer["tools"][0]["name"], "search_library");
    EXPECT_EQ(answer["tools"][0]["annotations"]["readOnlyHint"], true);
    EXPECT_EQ(answer["tools"][1]["annotations"]["readOnlyHint"], false);
    // The payload given to mcp_deliver_result arrives as one text entry, and ok true has become
    // isError false.
    EXPECT_EQ(answer["call"], McpJson({ { "content", { { { "type", "text" }, { "text", "Tagged." } } } }, { "isError", false } }));
    EXPECT_EQ(answer["ping"], McpJson::object());
    EXPECT_EQ(cli.request("mcp_stop", McpJson::object())["ok"], nullptr);
}

// In process, where the clock and the services are the test's.
class McpServerCommands : public test::CommandFixture {
protected:
    // Must come first in each test. The clock is replaced before the services are bound, and the
    // shell state is installed before McpServer is looked up in it. A null store stands for a
    // system without a credential store.
    void bind_with(std::shared_ptr<platform::CredentialStore> store, std::size_t max_waiting = 64)
    {
        auto services = test::make_test_services(runtime, std::move(store));
        services.clock = clock;
        bind(services);
        // As start-up does: the commands find the areas' state on the shell.
        areas->install_shell_state(app);
        // The port and the cap are set on the state before any test starts the server. Port 0
        // again lets the system choose.
        auto& server = app.state<McpServer>();
        server.port = 0;
        server.max_waiting_calls = max_waiting;
    }
    // Returns the port, or 0 when the start failed. The catalogue goes over as text, because the
    // test's nlohmann::json and the app's Json are converted by dumping and parsing.
    int start_with_catalog()
    {
        EXPECT_TRUE(call("mcp_set_catalog", Json { { "catalog", Json::parse(kMcpTestCatalog.dump()) } }).first);
        auto const [ok, port] = call("mcp_start", Json::object());
        EXPECT_TRUE(ok) << port.dump();
        return ok ? port.get<int>() : 0;
    }
    // Goes through the command like a page would, so it also makes a token if the store has none
    // yet.
    std::string key() { return call("mcp_get_token", Json::object()).second.get<std::string>(); }
    // Tool calls are handed to the window labelled "main". A test that wants a call to wait has to
    // open it first; without it the call is answered at once.
    void open_main()
    {
        WindowConfig config;
        config.label = "main";
        ASSERT_TRUE(app.build_window(config, {}).has_value());
    }
    // Counts the events addressed to "main" since the test began, so the number never goes down
    // and a test waits for a total.
    std::size_t tool_call_events() const
    {
        std::size_t count = 0;
        for (auto const& event : app.events())
            count += event.event == "mcp:tool-call" && event.target == std::optional<std::string>("main") ? 1 : 0;
        return count;
    }
    // Polls in real time, up to 2000 waits of 5 ms, which is about ten seconds. The manual clock
    // is no use here, since the wait is for other threads. The final check is for equality, so an
    // event too many fails as well.
    void wait_for_events(std::size_t count)
    {
        for (int n = 0; n < 2000 && tool_call_events() < count; ++n)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(tool_call_events(), count);
    }
    // The body of the destructor runs before the members are destroyed, so the server is stopped
    // while its clock and shell still exist. The answer is ignored because some tests have stopped
    // the server already or never started it.
    ~McpServerCommands() override { (void)call("mcp_stop", Json::object()); }

    test::TempHome home; // The settings file the token commands read is the test's.
    // Time stands still until a test calls advance, which is how five minutes pass without waiting
    // for them.
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
};

// A store whose first write of the MCP token waits (a little, bounded) for
// `writers` writers in all, so commands that look for the token at once all
// find none and each make one, unless something keeps them apart.
class McpGatedStore final : public platform::CredentialStore {
public:
    // `writers` is the number of writers that opens the gate before its time limit.
    explicit McpGatedStore(int writers)
        : m_wanted(writers)
    {
    }
    platform::StoreResult<std::optional<std::string>> get(std::string_view service, std::string_view name) override
    {
        return m_store.get(service, name);
    }
    platform::StoreResult<void> set(std::string_view service, std::string_view name, std::string_view value) override
    {
        // Writes of other entries pass straight through and are not counted.
        if (name == settings::kMcpTokenEntry) {
            std::unique_lock lock(m_mutex);
            ++m_writers;
            m_changed.notify_all();
            // The wait gives up the mutex, so further writers can come in and be counted. With
            // four wanted and the commands not kept apart, the fourth write wakes the others and
            // several different tokens are written. With one writer alone the wait ends after 300
            // ms and the write goes on.
            if (!m_opened)
                m_changed.wait_for(lock, std::chrono::milliseconds(300), [this] { return m_writers >= m_wanted; });
            // Once opened, the gate stays open, so a later renewal isn't held up.
            m_opened = true;
        }
        // The lock has been released by now, so the real write doesn't hold up writers still
        // arriving at the gate.
        return m_store.set(service, name, value);
    }
    platform::StoreResult<void> remove(std::string_view service, std::string_view name) override
    {
        return m_store.remove(service, name);
    }
    // Looks at the stored entry directly, without the commands, so the test can compare their
    // answers with what was really kept.
    std::optional<std::string> token() const { return m_store.peek(platform::kAppService, settings::kMcpTokenEntry); }

private:
    platform::MemoryCredentialStore m_store;
    // Guards m_writers and m_opened; the store below it is used outside this lock.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int const m_wanted;
    int m_writers = 0;
    bool m_opened = false;
};

TEST_F(McpServerCommands, CommandsAtOnceMakeOneToken)
{
    // mcp_start stands at index 1, which the port is read from below. It is in the list because
    // starting the server needs a token too.
    std::vector<std::string> const commands = { "mcp_get_token", "mcp_start", "mcp_get_token", "mcp_get_token" };
    auto store = std::make_shared<McpGatedStore>(static_cast<int>(commands.size()));
    bind_with(store);
    // All four commands are invoked before the first is waited for, so they can overlap.
    std::vector<shell::CallResult> results;
    for (auto const& command : commands)
        results.push_back(app.invoke("main", command, Json::object()));
    for (auto& result : results)
        ASSERT_TRUE(result.wait_for(std::chrono::seconds(20)));
    auto const stored = store->token();
    ASSERT_TRUE(stored.has_value());
    for (std::size_t n = 0; n < commands.size(); ++n) {
        SCOPED_TRACE(commands[n]);
        ASSERT_TRUE(results[n].ok()) << results[n].value().dump();
        // mcp_start answers with a port and not a token, so its token is checked afterwards by a
        // ping. If two commands had each made one, at least one answer would differ from the
        // stored token.
        if (commands[n] == "mcp_get_token") {
            EXPECT_EQ(results[n].value(), Json(*stored));
        }
    }
    // The token in force is the stored one.
    int const port = results[1].value().get<int>();
    EXPECT_EQ(mcp_test_post(port, *stored, R"({"jsonrpc":"2.0","id":1,"method":"ping"})").status, 200);
}

TEST_F(McpServerCommands, WithoutAMainWindowACallIsAnsweredAtOnce)
{
    // open_main is left out on purpose, so there is no window to hand the call to.
    bind_with(std::make_shared<platform::MemoryCredentialStore>());
    int const port = start_with_catalog();
    auto const reply = mcp_test_post(port, key(), R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"search_library"}})");
    EXPECT_EQ(reply.status, 200) << reply.error;
    // The result is written in its fields' order.
    EXPECT_NE(reply.body.find(
                  R"("result":{"content":[{"type":"text","text":"The app's MCP bridge is unavailable."}],"isError":true})"),
        std::string::npos)
        << reply.body;
    // The call must not be sent out as an event nobody will answer; the client gets its error
    // without waiting for the time limit.
    EXPECT_EQ(tool_call_events(), 0u);
}

TEST_F(McpServerCommands, AnUnansweredCallTimesOutAfterFiveMinutesOfTheClock)
{
    bind_with(std::make_shared<platform::MemoryCredentialStore>());
    open_main();
    int const port = start_with_catalog();
    auto const token = key();
    auto waiting = std::async(std::launch::async, [port, token] {
        return mcp_test_rpc(port, token, "tools/call", { { "name", "add_tag" } });
    });
    // The clock may move only once the call is waiting. A call that came in after the first step
    // would count from 299 seconds and still be waiting at 300.
    wait_for_events(1);
    // One second before the limit the call must still be open, which the short real wait below
    // shows. The next second makes 300, which is five minutes.
    clock->advance(std::chrono::seconds(299));
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    clock->advance(std::chrono::seconds(1));
    EXPECT_EQ(waiting.get()["result"]["content"][0]["text"],
        "Timed out waiting for the app (a write tool's approval may not have been granted).");
    // The late answer finds nothing waiting.
    auto const id = app.events().back().payload["id"];
    // The late delivery is answered with null like any other, so the window needs no special case
    // for a call that has run out.
    EXPECT_EQ(call("mcp_deliver_result", Json { { "id", id }, { "ok", true }, { "payload", "late" } }).second, Json(nullptr));
}

TEST_F(McpServerCommands, CallsBeyondTheCapAreRefusedWhileOthersWait)
{
    // The cap is lowered from 64 to 2, so two waiting calls fill it.
    bind_with(std::make_shared<platform::MemoryCredentialStore>(), 2);
    open_main();
    int const port = start_with_catalog();
    auto const token = key();
    std::vector<std::future<McpJson>> waiting;
    for (int n = 0; n < 2; ++n) {
        waiting.push_back(std::async(std::launch::async, [port, token] {
            return mcp_test_rpc(port, token, "tools/call", { { "name", "search_library" } });
        }));
    }
    // Both places must be taken before the third call is made; otherwise the third could get one
    // of them and block this thread.
    wait_for_events(2);
    // This call can be made on the test's own thread because a refusal comes back at once.
    auto const refused = mcp_test_rpc(port, token, "tools/call", { { "name", "search_library" } });
    EXPECT_EQ(refused["result"]["isError"], true);
    EXPECT_EQ(refused["result"]["content"][0]["text"],
        "The app already has 2 MCP tool calls waiting for it; try again once one of them has finished.");
    // The count is still two: the refused call never reached the window.
    EXPECT_EQ(tool_call_events(), 2u);
    // The stop is what ends the two waiting requests; without it the get() calls below would
    // block, as the manual clock never reaches the time limit.
    EXPECT_EQ(call("mcp_stop", Json::object()).second, Json(nullptr));
    for (auto& call : waiting)
        EXPECT_EQ(call.get()["result"]["content"][0]["text"], "The MCP request was cancelled.");
}

// The server keeps the listing written; what it sends must be, byte for
// byte, the reply built from the catalogue in force, also once the window
// has replaced it.
TEST_F(McpServerCommands, TheKeptListingIsTheCatalogueInForce)
{
    bind_with(std::make_shared<platform::MemoryCredentialStore>());
    auto const port = start_with_catalog();
    auto const token = key();
    // The escaped quotes and the characters beyond ASCII would show a difference in escaping
    // between the kept listing and a freshly built one.
    McpJson const replaced = McpJson::parse(R"([
        {"name":"rename \"folder\"","description":"Renames — «x».","inputSchema":{"z":1,"a":[true,null]},"write":true}])");
    // The server runs through all three rounds. The first sets the same catalogue again, the
    // second replaces it and the third empties it, so a listing kept from the round before would
    // show.
    for (auto const& catalog : { kMcpTestCatalog, replaced, McpJson::array() }) {
        ASSERT_TRUE(call("mcp_set_catalog", Json { { "catalog", Json::parse(catalog.dump()) } }).first);
        // The expected tools are read from the same text independently of the server's state, so
        // the comparison doesn't rest on what the server has kept.
        auto const tools = mcp::read_mcp_catalog(Json::parse(catalog.dump()));
        ASSERT_TRUE(tools.has_value());
        // These are raw JSON texts put into the body as they stand: a number, a string with an
        // escaped quote, null and a nested object. The id is the part of the reply that changes
        // while the listing stays the same.
        for (auto const* id : { "1", R"("a\"b")", "null", R"({"k":[1,{"z":2,"a":3}]})" }) {
            auto const body = std::string(R"({"jsonrpc":"2.0","id":)") + id + R"(,"method":"tools/list"})";
            SCOPED_TRACE(body + " with " + catalog.dump());
            auto const built = http::json_response(200, mcp::answer_mcp_rpc_body(body, *tools, "1").reply);
            auto const reply = mcp_test_post(port, token, body);
            EXPECT_EQ(reply.status, 200) << reply.error;
            EXPECT_EQ(reply.body, built.body);
        }
    }
}

TEST_F(McpServerCommands, NoServerAndNoTokenWithoutACredentialStore)
{
    bind_with(nullptr);
    // Each command that needs the token fails with the same sentence, while mcp_is_running below
    // still answers, because it doesn't need the store.
    for (auto const* command : { "mcp_start", "mcp_get_token", "mcp_regenerate_token" }) {
        SCOPED_TRACE(command);
        EXPECT_EQ(call(command, Json::object()),
            failure("The MCP server keeps its token in the system's credential store, and none is available."));
    }
    EXPECT_EQ(call("mcp_is_running", Json::object()).second, Json(false));
}

TEST_F(McpServerCommands, AStoreThatRefusesTheTokenStartsNothing)
{
    auto store = std::make_shared<platform::MemoryCredentialStore>();
    // The store exists here but refuses, unlike the null store above, and its own reason has to
    // reach the user behind the "keychain unavailable" prefix.
    store->fail_with(platform::StoreError { platform::StoreError::Kind::Unavailable, "no keyring" });
    bind_with(store);
    EXPECT_EQ(call("mcp_start", Json::object()), failure("keychain unavailable: no keyring"));
    // A server without its token must not listen, so a refused token means that nothing was
    // started.
    EXPECT_EQ(call("mcp_is_running", Json::object()).second, Json(false));
    // A catalogue whose tool name is a number is refused as a whole.
    EXPECT_FALSE(call("mcp_set_catalog", Json { { "catalog", Json::parse(R"([{"name":1}])") } }).first);
}

} // namespace
} // namespace quorval
