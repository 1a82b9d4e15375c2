/*
 * Checks how a server answers MCP message bodies, with no transport or running tools involved.
 * Most tests pass a body, a tool catalogue and a version to answer_mcp_rpc_body and look at the
 * kind of answer first, because it decides which fields matter. A Reply holds finished JSON, a
 * Notification needs no answer, and a ToolCall or ToolList hands the id and the remaining work to
 * the caller. The catalogue has to pass read_mcp_catalog first, which takes all of it or nothing.
 * Replies are compared as compact text, so the order of their members is checked too.
 */
#include "mcp/mcp_server_protocol.h"

#include "base/json_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorval::mcp {
namespace {

// A catalogue with awkward but valid entries: two tools share a name, the schemas are an object,
// true and null, and one entry has an unknown member. Reading accepts all of it, so the tests that
// use it also show what becomes of these oddities.
std::vector<McpToolInfo> protocol_test_catalog()
{
    auto catalog = read_mcp_catalog(Json::parse(R"([
        {"name":"search","description":"first","inputSchema":{"type":"object"},"write":false,"extra":1},
        {"name":"tag","description":"writes","inputSchema":true,"write":true},
        {"name":"search","description":"second","inputSchema":null,"write":true}])"));
    EXPECT_TRUE(catalog.has_value()) << catalog.error();
    // An empty catalogue after a failed read lets the calling test go on and fail at its own
    // comparisons, instead of reading a value that isn't there.
    return catalog.value_or(std::vector<McpToolInfo> {});
}

// The cases follow the order of the decisions: unreadable text, then a batch, then whether there
// is an id, then the method, then the tool's name. The first two are answered with a null id. A
// message without an id gets no answer, and a bare 42 or "ping" is treated the same way.
TEST(McpServerProtocol, AnswersEachMessageShape)
{
    struct Case {
        char const* body;
        McpRpcAnswer::Kind kind;
        char const* reply; // Compact JSON; empty for the other kinds.
    };
    // A null id still counts as an id, so that ping is answered. Ids come back unchanged whatever
    // their type, even {"k":[1]}. Method and tool names are matched by case, so "PING" and
    // "Search" are unknown, and a method that is a number is simply not found. A tool name that is
    // absent, empty or not a string gives one and the same error.
    Case const cases[] = {
        { "", McpRpcAnswer::Kind::Reply, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})" },
        { R"({"id":1} x)", McpRpcAnswer::Kind::Reply, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})" },
        { "[]", McpRpcAnswer::Kind::Reply, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Batch requests are not supported"}})" },
        { R"([{"id":1,"method":"ping"}])", McpRpcAnswer::Kind::Reply, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Batch requests are not supported"}})" },
        { R"({"jsonrpc":"2.0","method":"notifications/initialized"})", McpRpcAnswer::Kind::Notification, "" },
        { "42", McpRpcAnswer::Kind::Notification, "" },
        { R"("ping")", McpRpcAnswer::Kind::Notification, "" },
        { " {\"id\":null,\"method\":\"ping\"}\n", McpRpcAnswer::Kind::Reply, R"({"jsonrpc":"2.0","id":null,"result":{}})" },
        { R"({"id":"a","method":"PING"})", McpRpcAnswer::Kind::Reply, R"({"jsonrpc":"2.0","id":"a","error":{"code":-32601,"message":"Method not found"}})" },
        { R"({"id":{"k":[1]},"method":7})", McpRpcAnswer::Kind::Reply, R"({"jsonrpc":"2.0","id":{"k":[1]},"error":{"code":-32601,"message":"Method not found"}})" },
        { R"({"id":2,"method":"tools/call"})", McpRpcAnswer::Kind::Reply, R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"Missing tool name"}})" },
        { R"({"id":2,"method":"tools/call","params":[]})", McpRpcAnswer::Kind::Reply, R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"Missing tool name"}})" },
        { R"({"id":2,"method":"tools/call","params":{"name":""}})", McpRpcAnswer::Kind::Reply, R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"Missing tool name"}})" },
        { R"({"id":2,"method":"tools/call","params":{"name":5}})", McpRpcAnswer::Kind::Reply, R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"Missing tool name"}})" },
        { R"({"id":3,"method":"tools/call","params":{"name":"Search"}})", McpRpcAnswer::Kind::Reply, R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"Unknown tool: Search"}})" },
        { R"({"id":4,"method":"tools/call","params":{"name":"tag"}})", McpRpcAnswer::Kind::ToolCall, "" },
    };
    auto const catalog = protocol_test_catalog();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body);
        auto const answer = answer_mcp_rpc_body(c.body, catalog, "1.1.117");
        EXPECT_EQ(answer.kind, c.kind);
        // The other kinds carry no finished reply to compare.
        if (c.kind == McpRpcAnswer::Kind::Reply) {
            EXPECT_EQ(answer.reply.dump(), c.reply);
        }
    }
}

// Arguments that are left out become an empty object, but an explicit null stays null, and an
// array is passed on without complaint. Whether they suit the tool is not judged at this stage.
TEST(McpServerProtocol, ToolCallsCarryTheirArgumentsAsSent)
{
    struct Case {
        char const* params;
        char const* arguments;
    };
    Case const cases[] = {
        { R"({"name":"search"})", "{}" },
        { R"({"name":"search","arguments":null})", "null" },
        { R"({"name":"search","arguments":[1,"two"]})", R"([1,"two"])" },
        { R"({"name":"search","arguments":{"z":1,"a":{"q":"x"}}})", R"({"z":1,"a":{"q":"x"}})" },
    };
    auto const catalog = protocol_test_catalog();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.params);
        // Put together as text so that the parameters reach the parser exactly as written. Member
        // order then counts: z is sent before a and must come out that way.
        auto const body = std::string(R"({"jsonrpc":"2.0","id":"c1","method":"tools/call","params":)") + c.params + "}";
        auto const answer = answer_mcp_rpc_body(body, catalog, "1.1.117");
        ASSERT_EQ(answer.kind, McpRpcAnswer::Kind::ToolCall);
        EXPECT_EQ(answer.call.id, Json("c1"));
        EXPECT_EQ(answer.call.name, "search");
        EXPECT_EQ(answer.call.arguments.dump(), c.arguments);
    }
}

// The hint is the opposite of the entry's write flag: false gives readOnlyHint true. Both "search"
// entries are listed, each schema is passed on as it was, null included, and the unknown "extra"
// member is left out.
TEST(McpServerProtocol, ListsEveryEntryInOrderWithItsReadOnlyHint)
{
    auto const answer = answer_mcp_rpc_body(R"({"id":1,"method":"tools/list"})", protocol_test_catalog(), "1.1.117");
    EXPECT_EQ(answer.reply.dump(),
        R"({"jsonrpc":"2.0","id":1,"result":{"tools":[)"
        R"({"name":"search","description":"first","inputSchema":{"type":"object"},"annotations":{"readOnlyHint":true}},)"
        R"({"name":"tag","description":"writes","inputSchema":true,"annotations":{"readOnlyHint":false}},)"
        R"({"name":"search","description":"second","inputSchema":null,"annotations":{"readOnlyHint":false}}]}})");
    // With no tools the list is an empty array, neither missing nor null.
    EXPECT_EQ(answer_mcp_rpc_body(R"({"id":1,"method":"tools/list"})", {}, "1").reply["result"].dump(), R"({"tools":[]})");
}

// Passing ListingBy::Caller changes the outcome for one message shape: a single tools/list request
// with an id. Without an id it is still a notification, inside a batch it is still refused, and
// "Tools/list" is still an unknown method.
TEST(McpServerProtocol, LeavesOnlyTheListingToACallerThatKeepsIt)
{
    struct Case {
        char const* body;
        McpRpcAnswer::Kind kind;
        char const* id; // Of a ToolList answer; else the reply.
    };
    Case const cases[] = {
        { R"({"id":{"k":[1]},"method":"tools/list"})", McpRpcAnswer::Kind::ToolList, R"({"k":[1]})" },
        { R"({"id":null,"method":"tools/list","params":{"cursor":"x"}})", McpRpcAnswer::Kind::ToolList, "null" },
        { R"({"method":"tools/list"})", McpRpcAnswer::Kind::Notification, "" },
        { R"([{"id":1,"method":"tools/list"}])", McpRpcAnswer::Kind::Reply,
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Batch requests are not supported"}})" },
        { R"({"id":1,"method":"Tools/list"})", McpRpcAnswer::Kind::Reply,
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found"}})" },
        { R"({"id":1,"method":"ping"})", McpRpcAnswer::Kind::Reply, R"({"jsonrpc":"2.0","id":1,"result":{}})" },
    };
    auto const catalog = protocol_test_catalog();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body);
        auto const answer = answer_mcp_rpc_body(c.body, catalog, "1.1.117", ListingBy::Caller);
        // Fatal, because the kind decides which part of the answer is read next. For a
        // notification there is nothing more to compare.
        ASSERT_EQ(answer.kind, c.kind);
        if (c.kind == McpRpcAnswer::Kind::ToolList) {
            EXPECT_EQ(answer.call.id.dump(), c.id);
        }
        if (c.kind == McpRpcAnswer::Kind::Reply) {
            EXPECT_EQ(answer.reply.dump(), c.id);
        }
    }
}

// A known revision is echoed, so asking for 2025-03-26 gives 2025-03-26. For 2024-11-05, or when
// none is named, the answer offers 2025-06-18 and leaves it to the client to accept that.
TEST(McpServerProtocol, InitializeAnswersTheAskedRevisionItSpeaks)
{
    struct Case {
        char const* body;
        char const* version;
    };
    Case const cases[] = {
        { R"({"id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})", "2025-03-26" },
        { R"({"id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})", "2025-06-18" },
        { R"({"id":1,"method":"initialize"})", "2025-06-18" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body);
        // Copies the result out, as the answer it belongs to is a temporary that ends with this
        // statement.
        auto const result = answer_mcp_rpc_body(c.body, {}, "1.1.117").reply["result"];
        EXPECT_EQ(result["protocolVersion"], c.version);
        EXPECT_EQ(result["capabilities"].dump(), R"({"tools":{"listChanged":true}})");
        // The version is the text the caller passed in, not one the protocol code knows by itself.
        EXPECT_EQ(result["serverInfo"].dump(), R"({"name":"quorval","version":"1.1.117"})");
        EXPECT_EQ(result["instructions"],
            "These tools act on the user's currently open research universe in the running desktop app. Read tools "
            "run immediately; write tools prompt the user for approval in-app before running.");
    }
}

// Name, schema and write flag must be there, with a string name and a boolean flag; a schema may
// be null, as in the shared catalogue, but not absent. The last text has a good first entry, which
// must not survive the bad second one.
TEST(McpServerProtocol, OneMalformedEntryRefusesTheWholeCatalogue)
{
    char const* const refused[] = {
        R"({"name":"a","description":"d","inputSchema":{},"write":false})",
        R"([{"description":"d","inputSchema":{},"write":false}])",
        R"([{"name":"a","description":"d","write":false}])",
        R"([{"name":"a","description":"d","inputSchema":{},"write":"no"}])",
        R"([{"name":"a","description":"d","inputSchema":{},"write":false},{"name":1,"description":"d","inputSchema":{},"write":false}])",
    };
    for (auto const* text : refused) {
        SCOPED_TRACE(text);
        auto const read = read_mcp_catalog(Json::parse(text));
        ASSERT_FALSE(read.has_value());
        EXPECT_FALSE(read.error().empty());
    }
}

// The text becomes a single block of type "text", and the second argument becomes isError. Quotes
// in the text are escaped by the encoder, so callers pass it raw.
TEST(McpServerProtocol, ToolTextResultHoldsOneBlock)
{
    EXPECT_EQ(json::encode(mcp_tool_text_result("denied: \"x\"", true)).dump(),
        R"({"content":[{"type":"text","text":"denied: \"x\""}],"isError":true})");
}

} // namespace
} // namespace quorval::mcp
