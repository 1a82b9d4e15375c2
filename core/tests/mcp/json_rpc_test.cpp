/*
 * Checks the two envelope builders, which must return the id with its JSON type unchanged, and the
 * choice of protocol revision during initialize. Each case stands alone and compares exact text.
 */
#include "mcp/json_rpc.h"

#include <gtest/gtest.h>

namespace quorval::mcp {
namespace {

TEST(McpRpc, RepliesCarryTheIdAsReceived)
{
    EXPECT_EQ(mcp_rpc_result(Json("a-1"), Json { { "ok", true } }).dump(),
        R"({"jsonrpc":"2.0","id":"a-1","result":{"ok":true}})");
    EXPECT_EQ(mcp_rpc_error(Json(nullptr), -32700, "Parse error").dump(),
        R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
    EXPECT_EQ(mcp_rpc_result(Json(7), Json::object()).dump(), R"({"jsonrpc":"2.0","id":7,"result":{}})");
}

TEST(McpRpc, OffersTheAskedRevisionOnlyWhenItIsSpoken)
{
    struct Case {
        char const* params;
        std::string_view offered;
    };
    // A revision on the list is echoed. An unlisted or non-text value, a missing member and null
    // params all give the newer of the two spoken revisions, not an error.
    Case const cases[] = {
        { R"({"protocolVersion":"2025-03-26"})", "2025-03-26" },
        { R"({"protocolVersion":"2025-06-18"})", "2025-06-18" },
        { R"({"protocolVersion":"2025-11-25"})", "2025-06-18" },
        { R"({"protocolVersion":3})", "2025-06-18" },
        { R"({})", "2025-06-18" },
        { R"(null)", "2025-06-18" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(mcp_offered_protocol_version(Json::parse(c.params)), c.offered) << c.params;
}

} // namespace
} // namespace quorval::mcp
