// Opening a connection to an MCP server: the configuration's checks, the
// handshake, the paged tool listing and the tool records it gives.
#include "mcp/mcp_client.h"

#include "base/json_record.h"
#include "support/fake_http_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <string>
#include <vector>

namespace quorval::mcp {
namespace {

using quorval::testing::FakeHttpServer;

// Parsing is lenient about everything but the name: an entry without a text name gives no tool,
// while other missing or mistyped members are replaced.
TEST(ParseMcpTool, FillsWhatAnEntryLeavesOut)
{
    struct Case {
        char const* entry;
        char const* tool; // The record as the window's tool list holds it; null: skipped.
    };
    // An absent inputSchema becomes an object schema with no properties, but an explicit null is
    // kept as null. The hint counts only as a boolean inside annotations: the text yes gives
    // false, and so does a true placed at the top level of the entry.
    Case const cases[] = {
        { R"({"name":"echo","description":"Echoes","inputSchema":{"type":"object"},"annotations":{"readOnlyHint":true}})",
            R"({"name":"echo","description":"Echoes","inputSchema":{"type":"object"},"readOnlyHint":true})" },
        { R"({"name":"bare"})",
            R"({"name":"bare","description":"","inputSchema":{"type":"object","properties":{}},"readOnlyHint":false})" },
        { R"({"name":"odd","description":7,"inputSchema":null,"annotations":{"readOnlyHint":"yes"}})",
            R"({"name":"odd","description":"","inputSchema":null,"readOnlyHint":false})" },
        { R"({"name":"flat","readOnlyHint":true,"annotations":[]})",
            R"({"name":"flat","description":"","inputSchema":{"type":"object","properties":{}},"readOnlyHint":false})" },
        { R"({"name":3})", nullptr },
        { R"({"description":"no name"})", nullptr },
        { R"("echo")", nullptr },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.entry);
        auto const tool = parse_mcp_tool(Json::parse(c.entry));
        // Stops the whole test on a mismatch, so the comparison below never sees a tool where none
        // was expected and c.tool is not null there.
        ASSERT_EQ(tool.has_value(), c.tool != nullptr);
        if (tool)
            EXPECT_EQ(json::encode(*tool).dump(), c.tool);
    }
}

TEST(McpClientInitializeParams, NameTheClientAndItsRevision)
{
    EXPECT_EQ(mcp_client_initialize_params("1.1.117").dump(),
        R"({"capabilities":{},"clientInfo":{"name":"Quorval","version":"1.1.117"},"protocolVersion":"2025-03-26"})");
    EXPECT_EQ(json::encode(McpToolCallAnswer { Json { { "isError", true } } }).dump(), R"({"result":{"isError":true}})");
}

// Every row must fail with a message for the user rather than an exception, and none needs a
// server to be running.
TEST(McpClientOpen, RefusesWhatItCannotConnectTo)
{
    struct Case {
        char const* transport;
        std::optional<std::string> url;
        char const* error; // Prefix of the message.
    };
    Case const cases[] = {
        { "http", std::nullopt, "Enter the server's full http:// or https:// address." },
        { "http", std::string("HTTP://127.0.0.1/mcp"), "Enter the server's full http:// or https:// address." },
        { "http", std::string("ftp://127.0.0.1/mcp"), "Enter the server's full http:// or https:// address." },
        { "http", std::string("http://"), "Couldn't reach the server: " },
        { "HTTP", std::string("http://127.0.0.1/mcp"), "Unknown connection type \"HTTP\"." },
        { " stdio", std::nullopt, "Unknown connection type \" stdio\"." },
        { "stdio", std::nullopt, "This server has no command to run." },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.transport + std::string(" ") + c.url.value_or("(none)"));
        McpClientConfig config;
        config.id = "s";
        config.transport = c.transport;
        config.url = c.url;
        auto const opened = mcp_client_open(config, McpClientOpenOptions { .app_version = "1.1.117" });
        ASSERT_FALSE(opened.has_value());
        // Comparing the start alone leaves open whatever reason follows the colon in the
        // unreachable-server message.
        EXPECT_TRUE(opened.error().starts_with(c.error)) << opened.error();
    }
}

// An MCP server over HTTP whose tools/list pages the test describes.
class McpClientListing : public ::testing::Test {
protected:
    // Answers by the shape of the message: no id means a notification and gets a bare 202,
    // initialize hands out the session id, and any other request counts as a request for the next
    // page.
    void SetUp() override
    {
        server.route("POST", "/mcp", [this](httplib::Request const& request, httplib::Response& response) {
            auto const message = Json::parse(request.body);
            if (!message.contains("id")) {
                response.status = 202;
                return;
            }
            Json reply = { { "jsonrpc", "2.0" }, { "id", message["id"] } };
            if (message["method"] == "initialize") {
                reply["result"] = Json { { "protocolVersion", "2025-03-26" } };
                response.set_header("Mcp-Session-Id", "sess");
            } else {
                // The counter is raised before the call, so the first page is number 1. What page
                // returns is merged into the reply, which lets a test supply either a result or an
                // error member.
                reply.update(page(message["params"], ++pages));
            }
            response.set_content(reply.dump(), "application/json");
        });
    }

    McpClientConfig config() const
    {
        McpClientConfig config;
        config.id = "s";
        config.transport = "http";
        // The blanks around the address are deliberate input: the tests that open a connection
        // through this fixture succeed only if the client trims them.
        config.url = " " + server.url("/mcp") + "\n";
        return config;
    }

    // Gives the params of the tools/list requests in the order the server recorded them, leaving
    // out the handshake messages.
    std::vector<Json> list_params() const
    {
        std::vector<Json> params;
        for (auto const& request : server.requests()) {
            auto const message = Json::parse(request.body);
            if (message["method"] == "tools/list")
                params.push_back(message["params"]);
        }
        return params;
    }

    // Before the server, so that they outlast its handlers.
    std::atomic<int> pages { 0 };
    // A test whose client gets past the handshake must set this before opening; calling an empty
    // std::function throws inside the handler.
    std::function<Json(Json const& params, int page)> page;
    FakeHttpServer server;
};

// Each page names another cursor, so the listing would never end by itself and the page limit has
// to stop it.
TEST_F(McpClientListing, FollowsCursorsForTwentyPagesAtMost)
{
    page = [](Json const&, int number) {
        return Json { { "result",
            { { "tools", Json::array({ { { "name", "t" + std::to_string(number) } }, { { "name", 1 } } }) },
                { "nextCursor", "" } } } };
    };
    auto const opened = mcp_client_open(config(), McpClientOpenOptions { .app_version = "1.1.117" });
    ASSERT_TRUE(opened.has_value()) << opened.error();
    // Each page holds one valid tool and one with a numeric name, which is skipped: 20 pages give
    // 20 tools, not 40.
    ASSERT_EQ(opened->tools.size(), 20u);
    EXPECT_EQ(opened->tools.back().name, "t20");
    auto const params = list_params();
    ASSERT_EQ(params.size(), 20u);
    // The first request carries no cursor; from the second on, params hold the one the previous
    // page gave.
    EXPECT_EQ(params[0].dump(), "{}");
    EXPECT_EQ(params[1].dump(), R"({"cursor":""})");
    // The handshake's session id went with every later message.
    auto const requests = server.requests();
    EXPECT_EQ(requests[1].body, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    // Starts at 1 because request 0 is initialize, whose answer is what first brings the session
    // id.
    for (std::size_t i = 1; i < requests.size(); ++i)
        EXPECT_EQ(requests[i].header("Mcp-Session-Id"), "sess");
}

TEST_F(McpClientListing, EndsWhereNoTextCursorFollows)
{
    // Page 1 leads on with the text cursor c2. Page 2 has a number as its cursor, which ends the
    // listing, and a tools member that isn't a list, which adds nothing and raises no error. That
    // makes two requests and one tool.
    page = [](Json const&, int number) {
        Json result = { { "tools", number == 1 ? Json::array({ { { "name", "a" } } }) : Json("not a list") } };
        if (number == 1)
            result["nextCursor"] = "c2";
        else
            result["nextCursor"] = 3;
        return Json { { "result", result } };
    };
    auto const opened = mcp_client_open(config(), McpClientOpenOptions { .app_version = "1.1.117" });
    ASSERT_TRUE(opened.has_value()) << opened.error();
    ASSERT_EQ(opened->tools.size(), 1u);
    auto const params = list_params();
    ASSERT_EQ(params.size(), 2u);
    EXPECT_EQ(params[1].dump(), R"({"cursor":"c2"})");
}

// Page 1 delivers a tool and page 2 an error. The connection fails as a whole instead of opening
// with a partial list, and the server's own message is passed on unchanged.
TEST_F(McpClientListing, AFailedPageFailsTheConnect)
{
    page = [](Json const&, int number) {
        if (number == 1)
            return Json { { "result", { { "tools", Json::array({ { { "name", "a" } } }) }, { "nextCursor", "x" } } } };
        return Json { { "error", { { "code", -32603 }, { "message", "Listing broke" } } } };
    };
    auto const opened = mcp_client_open(config(), McpClientOpenOptions { .app_version = "1.1.117" });
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), "Listing broke");
}

TEST_F(McpClientListing, ARefusalAsksForTheToken)
{
    // Relies on a later route for the same method and path replacing the one from SetUp. Every
    // request now gets 401, so page is never called and can stay unset.
    server.route("POST", "/mcp", [](httplib::Request const&, httplib::Response& response) { response.status = 401; });
    auto with_token = config();
    with_token.bearer_token = "t";
    auto const opened = mcp_client_open(with_token, McpClientOpenOptions { .app_version = "1.1.117" });
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), "The server refused the connection. Check the access token.");
}

// The registry shares ownership: removing an entry makes it unfindable at once, but the connection
// lives until the last shared_ptr goes.
TEST(McpClientRegistry, ALetGoConnectionEndsWithItsLastHolder)
{
    auto client = build_mcp_http_client();
    ASSERT_TRUE(client.has_value());
    McpClientRegistry registry;
    auto first = std::make_shared<McpClientConnection>(
        std::make_shared<McpHttpTransport>("http://127.0.0.1:1/mcp", std::nullopt, *client));
    // Watches the connection without owning it, so expired tells exactly when the last owner has
    // let go.
    std::weak_ptr<McpClientConnection> watched = first;
    registry.insert("a", first);
    // From here there are three owners: first, the registry and held. The next two steps drop the
    // first two, leaving held alone.
    auto held = registry.find("a");
    first.reset();
    registry.remove("a");
    EXPECT_EQ(registry.find("a"), nullptr);
    EXPECT_FALSE(watched.expired()); // A running call still holds it.
    held.reset();
    EXPECT_TRUE(watched.expired());
    // Removing an unknown id must do nothing; the test would fail if it threw.
    registry.remove("never-there");
}

} // namespace
} // namespace quorval::mcp
