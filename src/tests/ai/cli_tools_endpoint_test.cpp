// The agent programs' tool endpoint over real loopback HTTP: its checks, its
// JSON-RPC replies, and tool calls that wait for the window's answer, which
// the tests give as the window would, through complete_cli_tool_call or the
// command `ai_chat_tool_result`.
#include "commands/ai/cli_tools_endpoint.h"

#include "base/clock.h"
#include "server/local_server.h"
#include "tests/support/client_crowd.h"
#include "tests/support/command_fixture.h"
#include "tests/support/loopback_http.h"
#include "tests/support/test_services.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace quorval {
namespace {

using CliEndpointJson = nlohmann::ordered_json;

// The tests play both sides of a tool call: the agent program that posts it over HTTP, and the
// window that answers it. A posted `tools/call` blocks its sender, appears on the session handle's
// `calls()` queue and returns once `complete_cli_tool_call` is given its id. The post therefore
// runs in `std::async` while the test thread takes the call and answers it. The call must be
// received first, since that is how a test learns its id. Call deadlines follow a manual clock,
// while the waits in the tests themselves use real time.
std::vector<ai::ChatTool> cli_endpoint_tools()
{
    return {
        ai::ChatTool { .name = "search", .description = "Finds papers", .input_schema = CliEndpointJson::parse(R"({"type":"object"})"), .read_only = true },
        ai::ChatTool { .name = "tag", .description = "Tags a paper", .input_schema = CliEndpointJson::object(), .read_only = false },
    };
}

// Posts as the session that owns `handle`: its token goes in after the caller's headers, so a test
// that needs a missing or foreign token has to call `http_post_json` itself.
test::HttpReply cli_endpoint_post(ai::CliToolsHandle const& handle, std::string const& body,
    std::vector<std::string> headers = {})
{
    headers.push_back("Authorization: Bearer " + handle.token());
    return test::http_post_json(handle.url(), body, std::move(headers));
}

// Splices `name` and `arguments` into the text without escaping, so `arguments` must already be
// JSON and `name` must need no escapes. With "tag" and nullptr the params are `{"name":"tag"}`;
// with "[1,2]" they gain `"arguments":[1,2]`. The id is fixed at 9, which
// `cli_endpoint_tool_reply` expects back.
std::string cli_endpoint_call_body(std::string const& name, char const* arguments = nullptr)
{
    std::string body = R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":")" + name + "\"";
    if (arguments != nullptr)
        body += std::string(R"(,"arguments":)") + arguments;
    return body + "}}";
}

// Replies are compared as text, so member order counts; `ordered_json` keeps the order written
// here, where plain `nlohmann::json` would sort the keys.
std::string cli_endpoint_tool_reply(bool is_error, std::string const& text)
{
    CliEndpointJson const reply = { { "jsonrpc", "2.0" }, { "id", 9 },
        { "result", { { "content", CliEndpointJson::array({ { { "type", "text" }, { "text", text } } }) }, { "isError", is_error } } } };
    return reply.dump();
}

// The next call the program made, as the chat turn takes it.
ai::CliToolCall cli_endpoint_next_call(ai::CliToolsHandle& handle)
{
    // The ten seconds are real time. On the tests' manual clock this limit would not pass unless
    // someone advanced it, and a missing call would hang the test instead of failing it.
    auto call = handle.calls().recv_for(std::chrono::seconds(10), *rt::system_clock());
    EXPECT_TRUE(call.has_value()) << "no call reached the chat turn";
    // The expectation above does not end the function, so an empty call is returned rather than
    // reading an optional that holds nothing.
    return call ? std::move(*call) : ai::CliToolCall {};
}

class CliToolsEndpointTest : public ::testing::Test {
protected:
    // Returns nullptr when the endpoint cannot start, after recording the failure, so callers
    // assert on the handle before using it. The error is read only when the expectation fails,
    // since gtest evaluates the streamed message only then.
    std::unique_ptr<ai::CliToolsHandle> start()
    {
        auto handle = start_cli_tools_endpoint(endpoint, cli_endpoint_tools());
        EXPECT_TRUE(handle.has_value()) << handle.error();
        return handle ? std::move(*handle) : nullptr;
    }

    // Declared before `endpoint`, whose initializer copies it; members are built in declaration
    // order, so swapping the two would hand over a clock not yet constructed.
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    CliToolsEndpoint endpoint { { .clock = clock, .app_version = "1.1.117" } };
};

// Rows that break two rules at once show which check wins: a foreign Host or Origin without a
// bearer gets 403, not 401. GET and HEAD get 405 with no bearer at all, whereas a POST to the same
// path without one gets 401.
TEST_F(CliToolsEndpointTest, ChecksHostThenOriginThenTheBearerBeforeTheRoutes)
{
    auto const handle = start();
    ASSERT_TRUE(handle);
    EXPECT_TRUE(std::regex_match(handle->token(), std::regex("[0-9a-f]{32}")));
    EXPECT_EQ(handle->url(), "http://127.0.0.1:" + std::to_string(*endpoint.port()) + "/mcp");
    std::string const base = "http://127.0.0.1:" + std::to_string(handle->port());
    std::string const bearer = "Authorization: Bearer " + handle->token();
    std::string const ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    struct Case {
        char const* name;
        std::string method;
        std::string path;
        std::vector<std::string> headers;
        long status;
    };
    // The scheme is accepted as `Bearer` or `bearer`, but not in capitals, and exactly one space
    // must follow it. The token must match in full: the prefix row sends 31 of its 32 characters.
    // The port in Host need not be the listener's own, as `localhost:1` passes.
    Case const cases[] = {
        { "ping with the token", "POST", "/mcp", { bearer }, 200 },
        { "lower-case scheme", "POST", "/mcp", { "Authorization: bearer " + handle->token() }, 200 },
        { "loopback Host with its port", "POST", "/mcp", { bearer, "Host: localhost:1" }, 200 },
        { "loopback Origin", "POST", "/mcp", { bearer, "Origin: http://127.0.0.1:5173" }, 200 },
        { "no Authorization", "POST", "/mcp", {}, 401 },
        { "scheme in capitals", "POST", "/mcp", { "Authorization: BEARER " + handle->token() }, 401 },
        { "two spaces", "POST", "/mcp", { "Authorization: Bearer  " + handle->token() }, 401 },
        { "another scheme", "POST", "/mcp", { "Authorization: Basic " + handle->token() }, 401 },
        { "a token's prefix", "POST", "/mcp", { "Authorization: Bearer " + handle->token().substr(0, 31) }, 401 },
        { "a token nobody holds", "POST", "/mcp", { "Authorization: Bearer " + std::string(32, '0') }, 401 },
        { "foreign Host, before the bearer", "POST", "/mcp", { "Host: evil.example" }, 403 },
        { "Host in capitals", "POST", "/mcp", { bearer, "Host: LOCALHOST" }, 403 },
        { "foreign Origin, before the bearer", "POST", "/mcp", { "Origin: https://evil.example" }, 403 },
        { "foreign Origin with the token", "POST", "/mcp", { bearer, "Origin: https://evil.example" }, 403 },
        { "GET offers no stream", "GET", "/mcp", {}, 405 },
        { "HEAD neither", "HEAD", "/mcp", {}, 405 },
        { "DELETE", "DELETE", "/mcp", { bearer }, 405 },
        { "another path", "POST", "/other", { bearer }, 404 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto headers = c.headers;
        headers.push_back("Content-Type: application/json");
        auto const reply = test::http_request(c.method, base + c.path, headers, &ping);
        // Rules out a transport failure first, so that the status below is known to be the
        // endpoint's own reply.
        ASSERT_EQ(reply.error, "");
        EXPECT_EQ(reply.status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(reply.body, R"({"jsonrpc":"2.0","id":1,"result":{}})");
            EXPECT_EQ(reply.header("content-type"), "application/json");
        } else {
            // A refusal gives its status and nothing else; no JSON-RPC error body explains it.
            EXPECT_EQ(reply.body, "");
        }
    }
}

TEST_F(CliToolsEndpointTest, ACrowdOfSlowClientsLeavesToolsListAnsweredAtOnce)
{
    auto const handle = start();
    ASSERT_TRUE(handle);
    auto const port = handle->port();
    auto const bearer = "Authorization: Bearer " + handle->token();
    // Announces 5000 bytes of body but supplies only the first 17, so the request stays unfinished
    // however the rest trickles in. `authorization` is either empty or a whole header line with
    // its own CRLF; without that ending it would run into Content-Type.
    auto const body_head = [&](std::string const& authorization) {
        return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + authorization
            + "Content-Type: application/json\r\nContent-Length: 5000\r\n\r\n{\"jsonrpc\":\"2.0\",";
    };
    test::expect_answered_before_a_silent_client_is_dropped(port, http::LocalServer::Options {}.read_timeout,
        { { "connected, nothing sent", "" },
            { "a body a byte at a time, with the bearer", body_head(bearer + "\r\n"), test::Pace::Drip },
            { "a body a byte at a time, without it", body_head(""), test::Pace::Drip } },
        [&] {
            // Runs as the well-behaved client among the slow ones. It builds the URL and header
            // from values copied earlier and checks for a real tool list, not just for an open
            // connection.
            auto const listed = test::http_post_json("http://127.0.0.1:" + std::to_string(port) + "/mcp",
                R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", { bearer });
            EXPECT_EQ(listed.status, 200) << listed.error;
            EXPECT_NE(listed.body.find("\"tools\""), std::string::npos) << listed.body;
        });
}

TEST_F(CliToolsEndpointTest, OnlyInitializeAndToolsListMarkTheProgramConnected)
{
    struct Case {
        std::vector<std::string> bodies;
        bool connected;
    };
    // The first row sends three messages, among them a call to a tool that does not exist, and the
    // session must still count as not connected. The other rows send one message each, enough to
    // set the flag.
    Case const cases[] = {
        { { R"({"id":1,"method":"ping"})", R"({"method":"notifications/initialized"})", cli_endpoint_call_body("nope") }, false },
        { { R"({"id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})" }, true },
        { { R"({"id":1,"method":"tools/list"})" }, true },
    };
    for (auto const& c : cases) {
        // Each row gets a session of its own, so a flag set by an earlier row cannot account for
        // the result.
        auto const handle = start();
        ASSERT_TRUE(handle);
        for (auto const& body : c.bodies)
            EXPECT_NE(cli_endpoint_post(*handle, body).status, 0) << body;
        EXPECT_EQ(handle->connected(), c.connected) << c.bodies.front();
    }

    auto const handle = start();
    ASSERT_TRUE(handle);
    // The client asks for a version the endpoint does not speak and is offered 2025-06-18 instead
    // of an error. The string id comes back as a string, the missing `jsonrpc` member is
    // tolerated, and the server version is the `app_version` given to the endpoint.
    auto const init = cli_endpoint_post(*handle, R"({"id":"i","method":"initialize","params":{"protocolVersion":"1999-01-01"}})");
    EXPECT_EQ(init.body, R"({"jsonrpc":"2.0","id":"i","result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},)"
                         R"("serverInfo":{"name":"quorval","version":"1.1.117"}}})");
    auto const listed = cli_endpoint_post(*handle, R"({"id":2,"method":"tools/list"})");
    // Tools are listed in the order they were handed over. `read_only` turns into `readOnlyHint`,
    // and an empty schema stays `{}` rather than being left out.
    EXPECT_EQ(listed.body, R"({"jsonrpc":"2.0","id":2,"result":{"tools":[)"
                           R"({"name":"search","description":"Finds papers","inputSchema":{"type":"object"},"annotations":{"readOnlyHint":true}},)"
                           R"({"name":"tag","description":"Tags a paper","inputSchema":{},"annotations":{"readOnlyHint":false}}]}})");
    // A bare number is valid JSON but has no id to reply to, so it is accepted like a
    // notification, with 202 and no body.
    auto const notification = cli_endpoint_post(*handle, "5");
    EXPECT_EQ(notification.status, 202);
    EXPECT_EQ(notification.body, "");
    // Any array counts as a batch here, even an empty one; with no single request to point at, the
    // error carries a null id.
    EXPECT_EQ(cli_endpoint_post(*handle, "[]").body,
        R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Batch requests are not supported"}})");
}

TEST_F(CliToolsEndpointTest, AToolCallReachesTheChatTurnAndReturnsTheWindowsAnswer)
{
    struct Case {
        char const* arguments; // nullptr: no "arguments" member.
        bool ok;
        std::string payload;
        std::string want_arguments;
        std::string want_reply;
    };
    // Absent arguments reach the turn as `{}`, while an array is passed on as it came. `ok` is
    // inverted into `isError`, so false gives true. A payload holding `_contentBlocks` is unpacked
    // into separate content entries, with `dataBase64` renamed `data` and `mediaType` renamed
    // `mimeType`; other payloads become one text entry.
    Case const cases[] = {
        { R"({"q":"graphs"})", true, "done", R"({"q":"graphs"})", cli_endpoint_tool_reply(false, "done") },
        { nullptr, false, "the user declined", "{}", cli_endpoint_tool_reply(true, "the user declined") },
        { "[1,2]", true,
            R"({"_contentBlocks":[{"type":"text","text":"see"},{"type":"image","dataBase64":"AA==","mediaType":"image/png"}]})",
            "[1,2]",
            R"({"jsonrpc":"2.0","id":9,"result":{"content":[{"type":"text","text":"see"},)"
            R"({"type":"image","data":"AA==","mimeType":"image/png"}],"isError":false}})" },
    };
    auto const handle = start();
    ASSERT_TRUE(handle);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.payload);
        // The lambda borrows `handle` and `c`. A future from `std::async` waits for its thread
        // when destroyed, and both outlive this one, so the references hold even if an expectation
        // fails.
        auto reply = std::async(std::launch::async, [&] { return cli_endpoint_post(*handle, cli_endpoint_call_body("search", c.arguments)); });
        auto const call = cli_endpoint_next_call(*handle);
        EXPECT_TRUE(std::regex_match(call.id, std::regex("cli_[0-9a-f]{32}"))) << call.id;
        EXPECT_EQ(call.name, "search");
        EXPECT_EQ(call.arguments.dump(), c.want_arguments);
        complete_cli_tool_call(endpoint, call.id, c.ok, c.payload);
        EXPECT_EQ(reply.get().body, c.want_reply);
        // The call is answered: a second answer for it finds nothing.
        complete_cli_tool_call(endpoint, call.id, true, "again");
    }
    // Nothing is left over: each request put one call on the queue, and the repeated answers added
    // none.
    EXPECT_EQ(handle->calls().size(), 0u);
}

TEST_F(CliToolsEndpointTest, TwoChatsShareThePortWithTokensOfTheirOwn)
{
    auto first = start();
    auto second = start_cli_tools_endpoint(endpoint, { ai::ChatTool { .name = "only", .description = "d" } });
    ASSERT_TRUE(first);
    ASSERT_TRUE(second.has_value());
    auto& other = **second;
    // Both sessions sit behind one listener, so the token alone decides which session a request
    // belongs to.
    EXPECT_EQ(first->port(), other.port());
    EXPECT_NE(first->token(), other.token());

    // Each session lists and calls its own tools only.
    EXPECT_NE(cli_endpoint_post(other, R"({"id":1,"method":"tools/list"})").body.find(R"("name":"only")"), std::string::npos);
    // `search` exists in the first session, so this error shows that names are looked up in the
    // caller's own tools. An unknown name is a JSON-RPC error, not a tool result with `isError`.
    EXPECT_EQ(cli_endpoint_post(other, cli_endpoint_call_body("search")).body,
        R"({"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":"Unknown tool: search"}})");
    auto reply = std::async(std::launch::async, [&] { return cli_endpoint_post(other, cli_endpoint_call_body("only")); });
    auto const call = cli_endpoint_next_call(other);
    EXPECT_EQ(first->calls().size(), 0u);
    complete_cli_tool_call(endpoint, call.id, true, "ok");
    EXPECT_EQ(reply.get().body, cli_endpoint_tool_reply(false, "ok"));

    // Copied out because the handle is gone after the reset, and the token is needed to show that
    // it stopped working while the other session carries on.
    auto const first_token = first->token();
    first.reset();
    auto const ping = std::string(R"({"id":1,"method":"ping"})");
    EXPECT_EQ(test::http_post_json(other.url(), ping, { "Authorization: Bearer " + first_token }).status, 401);
    EXPECT_EQ(cli_endpoint_post(other, ping).status, 200);
}

TEST_F(CliToolsEndpointTest, CallsEndWithTheirChat)
{
    std::string const ended = cli_endpoint_tool_reply(true, "The chat this call belonged to has ended.");
    // A turn that stopped taking calls: the call ends at once.
    auto handle = start();
    ASSERT_TRUE(handle);
    handle->calls().close();
    // Posted on the test thread with nobody to answer it: the reply has to come from the closed
    // queue alone, or this line would block.
    EXPECT_EQ(cli_endpoint_post(*handle, cli_endpoint_call_body("tag")).body, ended);

    // A turn that ends while calls wait: each is answered at once.
    handle = start();
    ASSERT_TRUE(handle);
    std::vector<std::future<test::HttpReply>> replies;
    for (int i = 0; i < 3; ++i)
        replies.push_back(std::async(std::launch::async, [&handle] { return cli_endpoint_post(*handle, cli_endpoint_call_body("tag")); }));
    std::vector<std::string> ids;
    // Receiving all three calls shows that every request has been sent, so no thread still needs
    // `handle` for the URL or the token. Resetting it any sooner would race with those reads.
    for (int i = 0; i < 3; ++i)
        ids.push_back(cli_endpoint_next_call(*handle).id);
    auto const token = handle->token();
    handle.reset();
    for (auto& reply : replies)
        EXPECT_EQ(reply.get().body, ended);
    // The ids outlived their session; answering them now must be harmless, just as a second answer
    // is.
    for (auto const& id : ids)
        complete_cli_tool_call(endpoint, id, true, "late");
    // The port still listens after the last session has ended, so the old token gets a 401 rather
    // than a refused connection.
    EXPECT_EQ(test::http_post_json("http://127.0.0.1:" + std::to_string(*endpoint.port()) + "/mcp",
                  R"({"id":1,"method":"ping"})", { "Authorization: Bearer " + token })
                  .status,
        401);
}

TEST_F(CliToolsEndpointTest, ACallGivesUpAfterSixHundredSecondsOnTheClock)
{
    auto const handle = start();
    ASSERT_TRUE(handle);
    auto reply = std::async(std::launch::async, [&] { return cli_endpoint_post(*handle, cli_endpoint_call_body("search")); });
    auto const call = cli_endpoint_next_call(*handle);
    // The wait arms its deadline just after handing the call on.
    for (int i = 0; i < 1000 && clock->pending_wakeups() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Polling above lasts up to about five seconds of real time. Advancing before the deadline is
    // armed would start the 600 seconds from the later time, and the 601 seconds added below would
    // not reach it.
    ASSERT_EQ(clock->pending_wakeups(), 1u);
    clock->advance(std::chrono::seconds(599));
    // The 200 milliseconds are real time, giving a call that woke too early the chance to show it.
    // At 599 seconds it must still wait; two more make 601, past the limit.
    EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    clock->advance(std::chrono::seconds(2));
    EXPECT_EQ(reply.get().body, cli_endpoint_tool_reply(true, "Timed out waiting for the app to run this tool."));
    // The late answer finds nothing and changes nothing.
    complete_cli_tool_call(endpoint, call.id, true, "late");
    EXPECT_EQ(cli_endpoint_post(*handle, R"({"id":1,"method":"ping"})").status, 200);
}

TEST_F(CliToolsEndpointTest, APingIsServedWhileTwentyCallsWait)
{
    // Held by twenty open requests, the endpoint must still have room to serve another one; a
    // design that tied up a small fixed set of threads per waiting call would stall the ping.
    auto const handle = start();
    ASSERT_TRUE(handle);
    std::vector<std::future<test::HttpReply>> replies;
    for (int i = 0; i < 20; ++i)
        replies.push_back(std::async(std::launch::async, [&handle] { return cli_endpoint_post(*handle, cli_endpoint_call_body("search")); }));
    std::vector<std::string> ids;
    for (int i = 0; i < 20; ++i)
        ids.push_back(cli_endpoint_next_call(*handle).id);

    auto const ping = test::http_post_json(handle->url(), R"({"id":1,"method":"ping"})",
        { "Authorization: Bearer " + handle->token() });
    EXPECT_EQ(ping.status, 200);
    // A zero wait only looks: all twenty calls are still open after the ping, so it was not served
    // by one of them ending.
    for (auto& reply : replies)
        EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    // Each answer reaches the call it names: the payload is the call's id.
    for (auto const& id : ids)
        complete_cli_tool_call(endpoint, id, true, id);
    std::vector<std::string> answered;
    for (auto& reply : replies) {
        auto const body = CliEndpointJson::parse(reply.get().body);
        answered.push_back(body["result"]["content"][0]["text"].get<std::string>());
    }
    // Calls reach the queue in no fixed order, so `ids` and `replies` need not line up. Sorting
    // both lets the comparison show that each id came back exactly once, with none lost or
    // doubled.
    std::sort(ids.begin(), ids.end());
    std::sort(answered.begin(), answered.end());
    EXPECT_EQ(answered, ids);
}

TEST(CliToolsEndpointLimits, CallsBeyondTheCapGetAToolErrorAtOnce)
{
    auto const clock = std::make_shared<rt::ManualClock>();
    // A cap of two keeps the test small: two calls fill it, and the third is the first to be
    // turned away.
    CliToolsEndpoint endpoint { { .clock = clock, .app_version = "1", .max_waiting_calls = 2 } };
    auto started = start_cli_tools_endpoint(endpoint, cli_endpoint_tools());
    ASSERT_TRUE(started.has_value()) << started.error();
    auto& handle = **started;
    // One at a time, so that each reply is known to belong to its call.
    std::vector<std::future<test::HttpReply>> replies;
    std::vector<std::string> ids;
    for (int i = 0; i < 2; ++i) {
        replies.push_back(std::async(std::launch::async, [&handle] { return cli_endpoint_post(handle, cli_endpoint_call_body("tag")); }));
        // Taking each call off the queue does not free its place; it counts as waiting until it is
        // answered, so both places are held when the loop ends.
        ids.push_back(cli_endpoint_next_call(handle).id);
    }

    // Turned away as a tool result with `isError`, not as an HTTP or JSON-RPC error. It is posted
    // on the test thread because it must return without any answer from the window.
    EXPECT_EQ(cli_endpoint_post(handle, cli_endpoint_call_body("tag")).body,
        cli_endpoint_tool_reply(true,
            "Too many tool calls are already waiting for the app; try this one again once some of them have finished."));
    // The refused call was not handed to the chat turn, which would otherwise run a tool whose
    // caller had already been told no.
    EXPECT_EQ(handle.calls().size(), 0u);

    complete_cli_tool_call(endpoint, ids[0], true, "one");
    // Waiting for the reply makes sure the first call is over before another is posted; otherwise
    // the new one could still meet a full house.
    EXPECT_EQ(replies[0].get().body, cli_endpoint_tool_reply(false, "one"));
    // A place is free again.
    auto again = std::async(std::launch::async, [&handle] { return cli_endpoint_post(handle, cli_endpoint_call_body("tag")); });
    auto const next = cli_endpoint_next_call(handle);
    // The newest call is answered before the older one, so a match by order of arrival instead of
    // by id would swap "two" and "three".
    complete_cli_tool_call(endpoint, next.id, true, "three");
    complete_cli_tool_call(endpoint, ids[1], true, "two");
    EXPECT_EQ(again.get().body, cli_endpoint_tool_reply(false, "three"));
    EXPECT_EQ(replies[1].get().body, cli_endpoint_tool_reply(false, "two"));
}

TEST(CliToolsEndpointLimits, StoppingEndsWaitingCallsAndRefusesNewSessions)
{
    CliToolsEndpoint endpoint { { .clock = std::make_shared<rt::ManualClock>(), .app_version = "1" } };
    auto started = start_cli_tools_endpoint(endpoint, cli_endpoint_tools());
    ASSERT_TRUE(started.has_value()) << started.error();
    auto& handle = **started;
    auto reply = std::async(std::launch::async, [&handle] { return cli_endpoint_post(handle, cli_endpoint_call_body("tag")); });
    (void)cli_endpoint_next_call(handle);
    // Measured on the steady clock because the endpoint's manual clock stands still in this test.
    // It also means that the call's deadline cannot be what ends it.
    auto const stopping_started = std::chrono::steady_clock::now();
    endpoint.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping_started, std::chrono::seconds(10));
    // The call woke at once, far within its 600 s. Its answer races the
    // listener's closing of connections, so the program may instead see the
    // connection dropped; either way it is not left waiting.
    ASSERT_EQ(reply.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto const ended = reply.get();
    if (ended.status != 0)
        EXPECT_EQ(ended.body, cli_endpoint_tool_reply(true, "The chat this call belonged to has ended."));
    else
        EXPECT_EQ(ended.error, "Server returned nothing (no headers, no data)");
    // Status 0 means that no HTTP reply came at all. The missing bearer does not matter, since a
    // running endpoint would have answered 401.
    EXPECT_EQ(test::http_post_json(handle.url(), R"({"id":1,"method":"ping"})").status, 0);
    // After `stop` a new session is refused with an error value, and the handle from before
    // remains usable for reading its URL.
    auto const refused = start_cli_tools_endpoint(endpoint, {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Couldn't open a loopback port for the CLI's tools: the app is closing.");
}

// The window answers through the command, as a page calls it.
class CliToolsResultCommand : public test::CommandFixture {
protected:
    // `endpoint` is already set when this body runs, because default member initializers come
    // first. The lambda hands the same shared object to the command's area, so the command and the
    // test work on one set of waiting calls.
    CliToolsResultCommand()
    {
        bind(test::make_test_services(runtime),
            [this](AreaSetup& setup) { setup.provide<CliToolsEndpoint>(endpoint); });
    }

    std::shared_ptr<CliToolsEndpoint> endpoint = std::make_shared<CliToolsEndpoint>(
        CliToolsEndpoint::Options { .clock = std::make_shared<rt::ManualClock>(), .app_version = "1" });
};

TEST_F(CliToolsResultCommand, AiChatToolResultAnswersTheWaitingCall)
{
    // Checks the wiring before anything waits on it: with a different endpoint behind the command,
    // the answer would miss the call and the reply would hang.
    ASSERT_EQ(areas->find<CliToolsEndpoint>(), endpoint);
    auto started = start_cli_tools_endpoint(*endpoint, cli_endpoint_tools());
    ASSERT_TRUE(started.has_value()) << started.error();
    auto& handle = **started;
    auto reply = std::async(std::launch::async, [&handle] { return cli_endpoint_post(handle, cli_endpoint_call_body("tag")); });
    auto const made = cli_endpoint_next_call(handle);

    // An id nobody holds gets the same null answer as a good one, so the page cannot tell them
    // apart; the check below shows that the waiting call was left alone.
    EXPECT_EQ(call("ai_chat_tool_result", { { "id", "cli_unknown" }, { "ok", true }, { "payload", "x" } }), answer(nullptr));
    EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    // With `ok` false the payload becomes the text of a tool result marked `isError`, the same
    // outcome as calling `complete_cli_tool_call` directly.
    EXPECT_EQ(call("ai_chat_tool_result", { { "id", made.id }, { "ok", false }, { "payload", "declined" } }), answer(nullptr));
    EXPECT_EQ(reply.get().body, cli_endpoint_tool_reply(true, "declined"));
}

} // namespace
} // namespace quorval
