// alphaXiv's tools against the loopback fake of its MCP endpoint: one
// connection per bearer kept and reused with its session, the refusal
// handling with its one forced refresh, the sentences of failures, a
// result's text and JSON, the paged and cached tool list, and the feeds a
// successful edit drops.
#include "alphaxiv/tool_calls.h"

#include "alphaxiv/credentials.h"
#include "mcp/alphaxiv_test_bed.h"
#include "mcp/mcp_http_transport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace quorval::alphaxiv {
namespace {

using AxJson = nlohmann::ordered_json;
using testing::AlphaxivFake;

// The fixture holds only the bed, and each test makes its contexts with the credential it needs.
// All contexts of one test share the fake, so its messages and counts add up across them.
class AlphaxivToolCalls : public ::testing::Test {
protected:
    // The context points to the bed's runtime, so a test must not keep it longer than the fixture
    // lives.
    std::unique_ptr<AlphaxivContext> connected(Credentials credentials)
    {
        auto context = bed.fresh_context();
        context->store_alphaxiv_credentials(std::move(credentials));
        return context;
    }
    // The refresh token is set every time, so a refresh is possible in each test that uses this.
    // Without an expiry the token does not count as due, and only a refusal can then lead to a
    // refresh.
    static OauthCredentials oauth(std::string access, std::optional<std::int64_t> expires_at_ms = std::nullopt)
    {
        return OauthCredentials { .client_id = "client-1", .access_token = std::move(access), .refresh_token = "r0",
            .expires_at_ms = expires_at_ms, .name = std::nullopt, .email = std::nullopt };
    }
    // Notifications carry no id in JSON-RPC and are skipped, so the result lists only the messages
    // that expect an answer.
    std::vector<std::uint64_t> request_ids() const
    {
        std::vector<std::uint64_t> ids;
        for (auto const& message : bed.fake.mcp_messages()) {
            if (message.message.contains("id"))
                ids.push_back(message.message["id"].get<std::uint64_t>());
        }
        return ids;
    }

    AlphaxivTestBed bed;
};

TEST_F(AlphaxivToolCalls, WithoutACredentialNothingIsSent)
{
    auto context = bed.fresh_context();
    EXPECT_EQ(call_alphaxiv_tool(*context, "list_library", AxJson::object()).error(), kNotConnectedMessage);
    EXPECT_EQ(call_alphaxiv_tool_json(*context, "list_library", AxJson::object()).error(), kNotConnectedMessage);
    EXPECT_EQ(alphaxiv_tool_list(*context).error(), kNotConnectedMessage);
    // The server's whole request list is checked here, not just the MCP messages, so a token
    // request would be noticed as well.
    EXPECT_TRUE(bed.fake.server().requests().empty());
}

// The parameter chooses whether the fake answers as an event stream or as plain JSON. Every
// expectation must hold for both, because a caller should not be able to tell them apart.
class AlphaxivReplyForms : public AlphaxivToolCalls, public ::testing::WithParamInterface<bool> { };

TEST_P(AlphaxivReplyForms, CallsReuseOneConnectionAndItsSession)
{
    bed.fake.set_event_stream(GetParam());
    bed.fake.tool_text("list_library", R"({"folders":[]})");
    auto context = connected(ApiKeyCredentials { "ak_1" });

    auto const first = call_alphaxiv_tool(*context, "list_library", AxJson::object());
    // The first call returns the raw result with its content items; this one returns the JSON
    // parsed from the text inside. Both go through the same connection.
    auto const second = call_alphaxiv_tool_json(*context, "list_library", AxJson { { "include_papers", true } });

    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(first->dump(), R"({"content":[{"type":"text","text":"{\"folders\":[]}"}]})");
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(second->dump(), R"({"folders":[]})");
    // The handshake of two messages happens once and is followed by both calls. A connection per
    // call would show initialize twice.
    EXPECT_EQ(bed.fake.mcp_methods(),
        (std::vector<std::string> { "initialize", "notifications/initialized", "tools/call", "tools/call" }));
    // Initialize takes 1 and the two calls take 2 and 3; the notification in between uses no
    // number.
    EXPECT_EQ(request_ids(), (std::vector<std::uint64_t> { 1, 2, 3 }));
    auto const messages = bed.fake.mcp_messages();
    // The session id is handed out in the answer to initialize, so that first message cannot carry
    // one yet and the loop below starts at 1.
    EXPECT_EQ(messages[0].session_id, "");
    for (std::size_t i = 1; i < messages.size(); ++i) {
        EXPECT_EQ(messages[i].session_id, "session-1");
        EXPECT_EQ(messages[i].authorization, "Bearer ak_1");
        EXPECT_EQ(messages[i].accept, "application/json, text/event-stream");
        EXPECT_EQ(messages[i].protocol_version, "2025-03-26");
    }
    EXPECT_EQ(messages[0].message["params"]["clientInfo"].dump(), R"({"name":"Quorval","version":"1.1.117"})");
    EXPECT_EQ(messages[3].message["params"].dump(), R"({"arguments":{"include_papers":true},"name":"list_library"})");
    auto record = context->alphaxiv_credentials_cache();
    ASSERT_TRUE(record->mcp_connection.has_value());
    // The reply limit belongs to the connection, so it is read from the one that the calls left in
    // the record.
    EXPECT_EQ(record->mcp_connection->connection->max_message_bytes(), kAlphaxivMaxReplyBytes);
}

INSTANTIATE_TEST_SUITE_P(JsonAndEventStream, AlphaxivReplyForms, ::testing::Bool());

// An HTTP error and an unknown tool each fail with their own sentence, yet the third call succeeds
// on the same session. Only a refusal of the bearer costs the connection.
TEST_F(AlphaxivToolCalls, AFailureOtherThanARefusalKeepsTheConnection)
{
    bed.fake.tool_status("get_hot_feed", 500);
    bed.fake.tool_text("list_library", "ok");
    auto context = connected(ApiKeyCredentials { "ak_1" });

    EXPECT_EQ(call_alphaxiv_tool_text(*context, "get_hot_feed", AxJson::object()).error(),
        "alphaXiv: The server answered with HTTP 500.");
    EXPECT_EQ(call_alphaxiv_tool_text(*context, "no_such_tool", AxJson::object()).error(),
        "alphaXiv: Unknown tool: no_such_tool");
    EXPECT_EQ(call_alphaxiv_tool_text(*context, "list_library", AxJson::object()), "ok");
    EXPECT_EQ(bed.fake.sessions_opened(), 1);
    EXPECT_FALSE(context->alphaxiv_credentials_cache()->refused);
}

TEST_F(AlphaxivToolCalls, ARefusedKeyFailsAfterOneAttemptAndTheNextCallOpensAgain)
{
    for (int status : { 401, 403 }) {
        SCOPED_TRACE(status);
        // The accepted list no longer holds this context's key, so the very first message,
        // initialize, is refused.
        bed.fake.accept_bearers({ "someone-else" });
        bed.fake.set_refusal_status(status);
        auto context = connected(ApiKeyCredentials { "ak_1" });
        // The fake keeps the messages of the earlier pass. The 401 pass starts from 0 and sends
        // two, so the 403 pass starts from 2 and only the differences can be compared.
        auto const before = bed.fake.mcp_messages().size();

        EXPECT_EQ(call_alphaxiv_tool(*context, "list_library", AxJson::object()).error(), kRefusedMessage);
        EXPECT_EQ(bed.fake.mcp_messages().size() - before, 1u); // One initialize, no retry.
        // An API key has nothing to refresh, so the refusal is final after one attempt.
        EXPECT_EQ(bed.fake.token_requests(), 0u);
        {
            // The block ends the record's life before the next call is made on the same context.
            auto record = context->alphaxiv_credentials_cache();
            EXPECT_TRUE(record->refused);
            EXPECT_FALSE(record->mcp_connection.has_value());
        }
        (void)call_alphaxiv_tool(*context, "list_library", AxJson::object());
        // The refused mark does not block later calls: with the connection gone, the second call
        // sends a new initialize, which makes two messages in this pass.
        EXPECT_EQ(bed.fake.mcp_messages().size() - before, 2u);
    }
}

TEST_F(AlphaxivToolCalls, ARevokedTokenIsRefreshedOnceAndTheCallGoesOnANewConnection)
{
    bed.fake.tool_text("list_library", "library");
    bed.fake.accept_bearers({ "stale" });
    auto context = connected(oauth("stale"));
    // This call must succeed first, so that the refusal below hits a session that is already open
    // and not the handshake.
    ASSERT_TRUE(call_alphaxiv_tool(*context, "list_library", AxJson::object()).has_value());

    bed.fake.accept_bearers({ "fresh" });
    bed.fake.queue_token_answer({ 200, R"({"access_token":"fresh","expires_in":3600})" });
    EXPECT_EQ(call_alphaxiv_tool_text(*context, "list_library", AxJson::object()), "library");

    EXPECT_EQ(bed.fake.token_requests(), 1u);
    // The fourth message is the call refused on the old session. After the refresh the handshake
    // runs again, and the same call is then repeated on the new connection.
    EXPECT_EQ(bed.fake.mcp_methods(), (std::vector<std::string> { "initialize", "notifications/initialized",
                                          "tools/call", "tools/call", "initialize", "notifications/initialized", "tools/call" }));
    // The numbering belongs to the connection: 1 for initialize, 2 for the first call and 3 for
    // the refused one, then 1 and 2 again on the new connection.
    EXPECT_EQ(request_ids(), (std::vector<std::uint64_t> { 1, 2, 3, 1, 2 }));
    auto const messages = bed.fake.mcp_messages();
    EXPECT_EQ(messages.back().authorization, "Bearer fresh");
    EXPECT_EQ(messages.back().session_id, "session-2");
    // The repeated call went through, so the earlier refusal leaves no mark.
    EXPECT_FALSE(context->alphaxiv_credentials_cache()->refused);
}

TEST_F(AlphaxivToolCalls, ARefusalThatOutlastsTheRefreshClearsTheConnection)
{
    bed.fake.tool_text("list_library", "library");
    bed.fake.accept_bearers({ "stale" });
    auto context = connected(oauth("stale"));
    ASSERT_TRUE(call_alphaxiv_tool(*context, "list_library", AxJson::object()).has_value());

    // Neither the old token nor the one the refresh brings is accepted, so the repeated call is
    // refused as well.
    bed.fake.accept_bearers({ "nobody" });
    bed.fake.queue_token_answer({ 200, R"({"access_token":"fresh"})" });
    EXPECT_EQ(call_alphaxiv_tool(*context, "list_library", AxJson::object()).error(), kRefusedMessage);

    // One token request shows that the second refusal does not start another refresh.
    EXPECT_EQ(bed.fake.token_requests(), 1u);
    auto record = context->alphaxiv_credentials_cache();
    EXPECT_TRUE(record->refused);
    EXPECT_FALSE(record->mcp_connection.has_value());
    ASSERT_TRUE(record->credentials.has_value());
    // The new token stays in place of "stale" even though it was refused; only the connection is
    // cleared.
    EXPECT_EQ(credentials_bearer(*record->credentials), "fresh");
}

TEST_F(AlphaxivToolCalls, ADueTokenIsRefreshedBeforeTheCall)
{
    bed.fake.tool_text("list_library", "library");
    struct Case {
        std::chrono::milliseconds ahead;
        char const* bearer;
    };
    // A token with 30 seconds left is refreshed ahead of the call, while one with 61 seconds left
    // is used as it is, so the margin lies between the two.
    Case const cases[] = { { std::chrono::seconds(30), "Bearer fresh" }, { std::chrono::seconds(61), "Bearer a0" } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.ahead.count());
        // The expiry is counted from the bed's clock, which stands still, so 30 seconds means
        // exactly 30000 ms ahead when the call checks it.
        auto context = connected(oauth("a0", bed.now_ms() + c.ahead.count()));
        bed.fake.queue_token_answer({ 200, R"({"access_token":"fresh","expires_in":3600})" });
        ASSERT_TRUE(call_alphaxiv_tool(*context, "list_library", AxJson::object()).has_value());
        EXPECT_EQ(bed.fake.mcp_messages().back().authorization, c.bearer);
    }
    // Both passes queue a token answer, but only the first uses it, which leaves the total at one.
    EXPECT_EQ(bed.fake.token_requests(), 1u);
}

TEST_F(AlphaxivToolCalls, AnAddressThatMayNotCarryTheKeyIsNeverAsked)
{
    bed.urls->set(net::Service::AlphaXiv, "http://example.org");
    auto context = connected(ApiKeyCredentials { "ak_1" });
    // The tool call puts its usual prefix before this message, while the tool list below returns
    // the same message bare.
    EXPECT_EQ(call_alphaxiv_tool(*context, "list_library", AxJson::object()).error(),
        "alphaXiv: " + std::string(kInsecureAddressMessage));
    EXPECT_EQ(alphaxiv_tool_list(*context).error(), kInsecureAddressMessage);
}

TEST(AlphaxivToolResultText, JoinsTheTextItemsAndWordsAnError)
{
    // Two blanks and 398 letters fill the first 400 characters, so the cut falls right after the
    // letters and the trim leaves 398 of them. A trim made only before the cut would leave two
    // blanks at the end.
    std::string const long_text = "  " + std::string(398, 'x') + "  tail beyond the first 400";
    struct Case {
        AxJson result;
        std::optional<std::string> text;
        std::optional<std::string> error;
    };
    // Each row sets either the text or the error. Items that are not text are passed over, a
    // missing or misshapen content gives an empty text, and only a boolean true in isError makes
    // an error: the string "true" still gives "no".
    Case const cases[] = {
        { AxJson::parse(R"({"content":[{"type":"text","text":"a"},{"type":"image","data":"x"},7,{"type":"text","text":"b"}]})"),
            "a\nb", std::nullopt },
        { AxJson::parse(R"({"structuredContent":{}})"), "", std::nullopt },
        { AxJson::parse(R"({"content":"a"})"), "", std::nullopt },
        { AxJson::parse(R"([1])"), "", std::nullopt },
        { AxJson::parse(R"({"content":[{"type":"text","text":"no"}],"isError":"true"})"), "no", std::nullopt },
        { AxJson { { "content", AxJson::array({ AxJson { { "type", "text" }, { "text", long_text } } }) },
              { "isError", true } },
            std::nullopt, "alphaXiv: " + std::string(398, 'x') },
        { AxJson::parse(R"({"isError":true})"), std::nullopt, "alphaXiv: " },
    };
    for (auto const& c : cases) {
        // The trace is cut to 80 characters because one row holds a text of more than 400.
        SCOPED_TRACE(c.result.dump().substr(0, 80));
        auto const text = tool_result_text(c.result);
        if (c.text)
            EXPECT_EQ(text, *c.text);
        else
            EXPECT_EQ(text.error(), *c.error);
    }
}

TEST_F(AlphaxivToolCalls, TheJsonFormRefusesTextThatIsNotJson)
{
    // A default-built answer stands for a tool that gives nothing to parse as JSON.
    bed.fake.script_tool("list_library", [](AxJson const&) { return AlphaxivFake::ToolAnswer {}; });
    bed.fake.tool_text("get_hot_feed", "# Hot papers");
    bed.fake.tool_text("get_paper_notes", "gone", true);
    auto context = connected(ApiKeyCredentials { "ak_1" });
    EXPECT_EQ(call_alphaxiv_tool_json(*context, "list_library", AxJson::object()).error(),
        "alphaXiv sent an unexpected reply to list_library.");
    EXPECT_EQ(call_alphaxiv_tool_json(*context, "get_hot_feed", AxJson::object()).error(),
        "alphaXiv sent an unexpected reply to get_hot_feed.");
    // "gone" is not JSON either, but the tool's own error is looked at before any parsing, so its
    // text is reported instead of the unexpected reply.
    EXPECT_EQ(call_alphaxiv_tool_json(*context, "get_paper_notes", AxJson::object()).error(), "alphaXiv: gone");
}

TEST_F(AlphaxivToolCalls, TheToolListStopsAtTwentyPagesAndIsKeptForAnHour)
{
    std::vector<AxJson> params;
    // Every page offers a further cursor, so the listing would not end by itself and only the page
    // limit stops it. Each page also holds a tool whose name is a number; it is skipped, which is
    // why 20 pages give 20 tools and not 40.
    bed.fake.script_pages([&params](int page, AxJson const& sent) {
        params.push_back(sent);
        return AxJson { { "tools", AxJson::array({ AxJson { { "name", "tool" + std::to_string(page) } }, AxJson { { "name", 7 } } }) },
            { "nextCursor", "c" + std::to_string(page) } };
    });
    auto context = connected(ApiKeyCredentials { "ak_1" });

    auto const tools = alphaxiv_tool_list(*context);
    ASSERT_TRUE(tools.has_value()) << tools.error();
    ASSERT_EQ(tools->size(), 20u);
    EXPECT_EQ(tools->front().name, "tool1");
    EXPECT_EQ(tools->back().name, "tool20");
    ASSERT_EQ(params.size(), 20u);
    // The first request has no cursor. Each later one sends the cursor of the page before it, so
    // the twentieth carries c19.
    EXPECT_EQ(params[0].dump(), "{}");
    EXPECT_EQ(params[19].dump(), R"({"cursor":"c19"})");

    // At 3599 seconds the kept list still answers and no page is asked for. One second more makes
    // it a full hour old, and all 20 pages are fetched again, giving 40 requests.
    bed.clock->advance(std::chrono::seconds(3599));
    EXPECT_EQ(alphaxiv_tool_list(*context)->size(), 20u);
    EXPECT_EQ(params.size(), 20u);
    bed.clock->advance(std::chrono::seconds(1));
    EXPECT_EQ(alphaxiv_tool_list(*context)->size(), 20u);
    EXPECT_EQ(params.size(), 40u);
}

TEST_F(AlphaxivToolCalls, TheToolListTakesOnlyListsAndIsRefusedWithoutARefresh)
{
    // The second page's tools is not a list. That ends the listing without an error, and the tool
    // from the first page is kept.
    bed.fake.script_pages([](int page, AxJson const&) {
        return page == 1 ? AxJson { { "tools", AxJson::array({ AxJson { { "name", "a" } } }) }, { "nextCursor", "n" } }
                         : AxJson { { "tools", "not a list" } };
    });
    auto context = connected(oauth("a0"));
    auto const tools = alphaxiv_tool_list(*context);
    ASSERT_TRUE(tools.has_value());
    EXPECT_EQ(tools->size(), 1u);

    // A second context is needed because the first one may answer from its kept list without
    // asking the server.
    auto refused = connected(oauth("a0"));
    bed.fake.accept_bearers({ "nobody" });
    EXPECT_EQ(alphaxiv_tool_list(*refused).error(), kRefusedMessage);
    // Unlike a tool call, the listing does not try a refresh, although a refresh token is held. It
    // also leaves the refused mark alone and only returns the message.
    EXPECT_EQ(bed.fake.token_requests(), 0u);
    EXPECT_FALSE(refused->alphaxiv_credentials_cache()->refused);
}

TEST_F(AlphaxivToolCalls, ASuccessfulEditDropsOnlyTheFeedsItMakesStale)
{
    bed.fake.tool_text("delete_folder", "deleted");
    // The tool reports an error in its result, but the request itself was answered. The row below
    // therefore counts it as a success, and the following feed is dropped all the same.
    bed.fake.tool_text("follow_researcher", "no such researcher", true);
    bed.fake.tool_status("rename_folder", 500);
    bed.fake.tool_text("get_hot_feed", "[]");
    auto context = connected(ApiKeyCredentials { "ak_1" });
    struct Case {
        char const* tool;
        bool ok;
        std::vector<std::string> left;
    };
    // One list serves for filling the cache and for reading it back, so the remaining keys come
    // out in this order and can be compared directly.
    std::vector<std::string> const all = { "alphaxiv:folder:f1", "alphaxiv:folder:f2", "alphaxiv:following:p",
        "alphaxiv:hot:20", "arxiv:cs.AI" };
    Case const cases[] = {
        { "rename_folder", false, all },
        { "get_hot_feed", true, all },
        { "delete_folder", true, { "alphaxiv:following:p", "alphaxiv:hot:20", "arxiv:cs.AI" } },
        { "follow_researcher", true, { "alphaxiv:folder:f1", "alphaxiv:folder:f2", "alphaxiv:hot:20", "arxiv:cs.AI" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.tool);
        // Every pass fills the cache again, because an earlier tool may have dropped some of the
        // entries.
        for (auto const& key : all)
            bed.feeds->put(key, discovery::FeedResult {}, bed.clock->now());
        // All the tools get folder f1, yet delete_folder must also drop the feed of f2: the choice
        // is made by the key's prefix and not by the folder named in the arguments.
        auto const answer = alphaxiv_call(*context, c.tool, AxJson { { "folder_id", "f1" } });
        ASSERT_EQ(answer.has_value(), c.ok);
        if (answer) {
            EXPECT_TRUE(answer->contains("result"));
        }
        std::vector<std::string> left;
        for (auto const& key : all) {
            // The clock does not move during the test, so a missing entry was dropped and has not
            // run out.
            if (bed.feeds->get(key, std::chrono::hours(1), bed.clock->now()))
                left.push_back(key);
        }
        EXPECT_EQ(left, c.left);
    }
}

} // namespace
} // namespace quorval::alphaxiv
