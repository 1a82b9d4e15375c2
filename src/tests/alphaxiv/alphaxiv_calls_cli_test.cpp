// alphaxiv_call and alphaxiv_tools as the front end calls them, against a
// loopback fake of alphaXiv's MCP endpoint: through quorval-cli without an
// account (the sentence, nothing sent, unreadable arguments refused first),
// and through the dispatcher with a key already in the credential store
// (the program has no command of its own yet that stores one): one kept
// connection and session, a 500 that keeps it, a refusal that clears it and
// marks the account refused, and the tool list paged and kept.
#include "alphaxiv/credentials.h"
#include "alphaxiv/tool_calls.h"
#include "net/service_urls.h"
#include "platform/credential_store.h"
#include "support/alphaxiv_fake.h"
#include "support/temp_home.h"
#include "tests/support/cli_session.h"
#include "tests/support/command_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace quorval {
namespace {

using AxCliJson = nlohmann::json;

TEST(AlphaxivCallsCli, WithoutAnAccountBothCommandsSayWhatToDoAndSendNothing)
{
    test::TempHome home;
    testing::AlphaxivFake fake;
    test::CliSession cli(
        "QUORVAL_SECRETS=memory QUORVAL_SERVICE_URLS='" + AxCliJson { { "alphaxiv", fake.base_url() } }.dump() + "'");

    std::string const not_connected(alphaxiv::kNotConnectedMessage);
    EXPECT_EQ(cli.error("alphaxiv_call", { { "call", { { "tool", "list_library" }, { "args", AxCliJson::object() } } } }),
        not_connected);
    EXPECT_EQ(cli.error("alphaxiv_tools", AxCliJson::object()), not_connected);
    EXPECT_TRUE(cli.error("alphaxiv_call", { { "call", { { "tool", "list_library" } } } })
                    .starts_with("invalid args `call` for command `alphaxiv_call`"));
    EXPECT_TRUE(cli.error("alphaxiv_call", { { "call", { { "tool", 7 }, { "args", 1 } } } })
                    .starts_with("invalid args `call` for command `alphaxiv_call`"));
    EXPECT_TRUE(fake.server().requests().empty());
}

class AlphaxivCallCommands : public test::CommandFixture {
protected:
    AlphaxivCallCommands()
    {
        auto services = test::make_test_services(runtime, store);
        services.service_urls->set(net::Service::AlphaXiv, fake.base_url());
        EXPECT_TRUE(store->set(platform::kAppService, alphaxiv::kCredentialsEntry, R"({"kind":"apiKey","key":"ak_1"})")
                        .has_value());
        bind(services);
    }

    std::pair<bool, Json> call_tool(std::string const& tool)
    {
        return call("alphaxiv_call", Json { { "call", { { "tool", tool }, { "args", { { "limit", 5 } } } } } });
    }
    bool refused() { return areas->find<alphaxiv::AlphaxivContext>()->alphaxiv_credentials_cache()->refused; }
    std::vector<std::string> methods() const { return fake.mcp_methods(); }

    std::shared_ptr<platform::MemoryCredentialStore> store = std::make_shared<platform::MemoryCredentialStore>();
    testing::AlphaxivFake fake;
};

TEST_F(AlphaxivCallCommands, CallsReuseOneConnectionAndAFailureKeepsIt)
{
    fake.tool_text("get_hot_feed", "hot");
    fake.tool_status("get_for_you_feed", 500);

    EXPECT_EQ(call_tool("get_hot_feed"),
        answer(Json::parse(R"({"result":{"content":[{"type":"text","text":"hot"}]}})")));
    EXPECT_EQ(call_tool("get_for_you_feed"), failure("alphaXiv: The server answered with HTTP 500."));
    EXPECT_EQ(call_tool("get_hot_feed").first, true);

    EXPECT_EQ(methods(), (std::vector<std::string> { "initialize", "notifications/initialized", "tools/call",
                             "tools/call", "tools/call" }));
    auto const messages = fake.mcp_messages();
    EXPECT_EQ(messages.back().session_id, "session-1");
    EXPECT_EQ(messages.back().message["id"], 4);
    EXPECT_EQ(messages.back().message["params"].dump(), R"({"arguments":{"limit":5},"name":"get_hot_feed"})");
    EXPECT_FALSE(refused());
}

TEST_F(AlphaxivCallCommands, ARefusalClearsTheConnectionAndMarksTheAccount)
{
    fake.tool_text("get_hot_feed", "hot");
    ASSERT_TRUE(call_tool("get_hot_feed").first);
    fake.accept_bearers({ "someone-else" });

    EXPECT_EQ(call_tool("get_hot_feed"), failure(std::string(alphaxiv::kRefusedMessage)));
    EXPECT_TRUE(refused());
    EXPECT_EQ(fake.token_requests(), 0u);

    // The next call opens a new connection for the same key.
    fake.accept_bearers({});
    EXPECT_TRUE(call_tool("get_hot_feed").first);
    EXPECT_EQ(fake.sessions_opened(), 2);
}

TEST_F(AlphaxivCallCommands, TheToolsStopAtTwentyPagesAndAreKept)
{
    fake.script_pages([](int page, Json const&) {
        return Json { { "tools",
                          Json::array({ Json { { "name", "t" + std::to_string(page) }, { "description", "d" },
                              { "annotations", { { "readOnlyHint", true } } } } }) },
            { "nextCursor", "more" } };
    });
    auto const first = call("alphaxiv_tools", Json::object());
    ASSERT_TRUE(first.first) << first.second.dump();
    ASSERT_EQ(first.second.size(), 20u);
    EXPECT_EQ(first.second[0].dump(),
        R"({"name":"t1","description":"d","inputSchema":{"type":"object","properties":{}},"readOnlyHint":true})");
    EXPECT_EQ(call("alphaxiv_tools", Json::object()), first);

    std::size_t listed = 0;
    for (auto const& method : methods())
        listed += method == "tools/list" ? 1 : 0;
    EXPECT_EQ(listed, 20u);
}

} // namespace
} // namespace quorval
