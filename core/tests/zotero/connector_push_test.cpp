/*
 * Checks zotero_push_local and zotero_local_connector_ping against a fake connector that keeps the
 * requests and items it receives. connector_at points the client at the fake's address,
 * connector_items makes the items, and the tests compare the returned counts with what arrived.
 * Items travel in batches of at most fifty, and a batch is pushed or fails as a whole, so 120
 * items make three requests and 60 make two. Papers that already have a live link in their folder
 * are taken out before sending.
 */
#include "zotero/connector_push.h"

#include "base/json_write.h"
#include "net/service_urls.h"
#include "support/temp_folder.h"
#include "support/text_files.h"
#include "zotero/fake_zotero_connector.h"
#include "zotero/fake_zotero_web.h"
#include "zotero/field_views.h"
#include "zotero/link.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

using namespace quorval;
using namespace quorval::zotero;
namespace fs = std::filesystem;

namespace {

// Replaces just the connector's address and leaves the other service addresses at their defaults.
// The server behind base_url has to stay alive for as long as the returned connector is used.
ZoteroConnector connector_at(std::string base_url)
{
    net::ServiceUrls urls;
    urls.set(net::Service::ZoteroConnector, base_url);
    return make_zotero_connector(urls, net::HttpClient());
}

// Titles carry the index, from "Paper 0" upwards, so a test can tell which items got through. The
// notes hold a string with outer spaces and an object, two forms that the push must pass on
// unchanged.
std::vector<Json> connector_items(std::size_t count)
{
    std::vector<Json> items;
    for (std::size_t i = 0; i < count; ++i) {
        items.push_back({ { "itemType", "journalArticle" }, { "title", "Paper " + std::to_string(i) },
            { "notes", Json::array({ "  keep my spaces  ", { { "note", "<p>n</p>" } } }) } });
    }
    return items;
}

bool is_lowercase_uuid(std::string const& text)
{
    // Checked first, because the fixed positions read below, up to index 35, need the full length.
    if (text.size() != 36)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool const dash = i == 8 || i == 13 || i == 18 || i == 23;
        char const c = text[i];
        // One comparison covers both errors: a dash missing from one of the four positions, and a
        // dash anywhere else.
        if (dash != (c == '-'))
            return false;
        if (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    // The third group starts at index 14 with the version digit, and 4 marks a random UUID.
    return text[14] == '4';
}

TEST(ZoteroPushLocal, PostsBatchesOfFiftyWithTheConnectorsHeadersAndANewSessionEach)
{
    quorval::testing::FakeZoteroConnector connector;
    // With no root path and no paper ids there are no links to look up, which is why alreadyLinked
    // stays 0 below.
    ZoteroPushArgs args { .user_id = {}, .api_key = {}, .items = connector_items(120), .root_path = {}, .paper_ids = {} };
    auto const result = zotero_push_local(connector_at(connector.base_url()), args);
    EXPECT_EQ(json::to_compact(zotero_push_result_json(result)),
        R"({"ok":true,"pushed":120,"failed":0,"errors":[],"alreadyLinked":0})");

    auto const requests = connector.requests();
    // Three requests are required before the loop, so that a push that sent nothing cannot pass by
    // skipping the checks inside it.
    ASSERT_EQ(requests.size(), 3u);
    std::vector<std::size_t> sizes;
    std::set<std::string> sessions;
    for (auto const& request : requests) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.path, "/connector/saveItems");
        EXPECT_EQ(request.header("Content-Type"), "application/json");
        EXPECT_EQ(request.header("X-Zotero-Connector-API-Version"), "2");
        EXPECT_EQ(request.header("Origin"), "http://127.0.0.1:23119");
        auto const body = Json::parse(request.body);
        std::vector<std::string> keys;
        for (auto const& [key, value] : body.items())
            keys.push_back(key);
        // This order is not alphabetical, so the check also relies on Json keeping keys in the
        // order in which they stand in the body.
        EXPECT_EQ(keys, (std::vector<std::string> { "items", "uri", "sessionID" }));
        EXPECT_EQ(body["uri"], "https://orvantis.local/export");
        auto const session = body["sessionID"].get<std::string>();
        EXPECT_TRUE(is_lowercase_uuid(session)) << session;
        // The set drops repeats, so its size reaches the number of batches only if no session id
        // was used twice.
        sessions.insert(session);
        sizes.push_back(body["items"].size());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t> { 50, 50, 20 }));
    EXPECT_EQ(sessions.size(), 3u) << "every batch has its own session";
    // The items go as they came, notes and their spaces included.
    auto const saved = connector.saved_items();
    ASSERT_EQ(saved.size(), 120u);
    // The last item of the last, partly filled batch is compared whole, which would show a shift
    // at a batch boundary as well as a changed field.
    EXPECT_EQ(saved[119], args.items[119]);
}

TEST(ZoteroPushLocal, CountsEveryBatchAsFailedWhenNothingListens)
{
    ZoteroPushArgs args { .user_id = {}, .api_key = {}, .items = connector_items(120), .root_path = {}, .paper_ids = {} };
    auto const result = zotero_push_local(connector_at(quorval::testing::FakeZoteroConnector::silent_base_url()), args);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.pushed, 0u);
    EXPECT_EQ(result.failed, 120u);
    // Errors are counted per batch and items per item: 120 failed items give three messages.
    ASSERT_EQ(result.errors.size(), 3u);
    for (auto const& error : result.errors) {
        EXPECT_TRUE(error.starts_with("connect: ")) << error;
        // The reason after the prefix depends on the system, so the test asks only that there is
        // one.
        EXPECT_GT(error.size(), std::string_view("connect: ").size());
    }
}

TEST(ZoteroPushLocal, ReportsARefusedBatchAndGoesOn)
{
    quorval::testing::FakeZoteroConnector connector;
    // The scripted answer serves the first save only; the second batch of 10 gets the fake's
    // normal answer. The body is one character longer than the 300 that an error message keeps.
    connector.script_save({ .status = 500, .body = std::string(301, 'z') });
    ZoteroPushArgs args { .user_id = {}, .api_key = {}, .items = connector_items(60), .root_path = {}, .paper_ids = {} };
    auto const result = zotero_push_local(connector_at(connector.base_url()), args);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.failed, 50u);
    EXPECT_EQ(result.pushed, 10u);
    // The 301st character is cut off and the ellipsis shows the cut.
    EXPECT_EQ(result.errors, (std::vector<std::string> { "HTTP 500: " + std::string(300, 'z') + "\u2026" }));

    // An empty list is a success with zero counts, not an error. The request count below still
    // stands at the two from the first push.
    auto const none = zotero_push_local(connector_at(connector.base_url()),
        { .user_id = {}, .api_key = {}, .items = {}, .root_path = {}, .paper_ids = {} });
    EXPECT_EQ(none, (ZoteroPushResult { .ok = true, .pushed = 0, .failed = 0, .errors = {}, .already_linked = 0 }));
    EXPECT_EQ(connector.requests().size(), 2u) << "no items, no request";
}

TEST(ZoteroPushLocal, LeavesOutPapersLinkedToAnyLibrary)
{
    quorval::testing::FakeZoteroConnector connector;
    test::TempFolder root("zotero-connector");
    std::vector<std::pair<std::string, std::optional<ZoteroLink>>> papers;
    auto group = new_zotero_link("groups/9", "GROUPKEY");
    auto gone = new_zotero_link("users/1", "GONEKEY1");
    // A link whose remote item is marked as deleted no longer counts as linked, so this paper is
    // sent again.
    gone.deleted_remote = true;
    papers.emplace_back("mine", new_zotero_link("users/1", "MINEKEY1"));
    papers.emplace_back("group", group);
    papers.emplace_back("gone", gone);
    papers.emplace_back("plain", std::nullopt);
    ZoteroPushArgs args { .user_id = {}, .api_key = {}, .items = connector_items(4), .root_path = root.path().string(),
        .paper_ids = {} };
    // Papers and items belong together by position: paper_ids[0], "mine", stands for "Paper 0" and
    // paper_ids[2], "gone", for "Paper 2". A change to the order in `papers` changes the titles
    // expected below.
    for (auto const& [id, link] : papers) {
        test::write_text(root.path() / id / "metadata.yaml", "title: \"" + id + "\"\n");
        if (link) {
            ASSERT_TRUE(write_zotero_link(root.path() / id, *link).has_value());
        }
        args.paper_ids.push_back(id);
    }
    auto const result = zotero_push_local(connector_at(connector.base_url()), args);
    EXPECT_TRUE(result.ok);
    // "mine" and "group" are left out although their links name different libraries and the
    // arguments name no user. The other two make up the rest of the four.
    EXPECT_EQ(result.already_linked, 2u);
    EXPECT_EQ(result.pushed, 2u);
    auto const saved = connector.saved_items();
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0]["title"], "Paper 2");
    EXPECT_EQ(saved[1]["title"], "Paper 3");
    EXPECT_FALSE(fs::exists(root.path() / "plain" / "zotero.json")) << "the local push links nothing";
}

TEST(ZoteroPushLocal, ABatchWithoutASessionIdIsNotSent)
{
    quorval::testing::FakeZoteroConnector connector;
    auto with_broken_random = connector_at(connector.base_url());
    // Stands in for a random source that fails: the function returns no id. The whole batch then
    // counts as failed, with one message for its three items, and the connector receives nothing.
    with_broken_random.new_session_id = [] { return std::optional<std::string>(); };
    ZoteroPushArgs args { .user_id = {}, .api_key = {}, .items = connector_items(3), .root_path = {}, .paper_ids = {} };
    auto const result = zotero_push_local(with_broken_random, args);
    EXPECT_EQ(result.failed, 3u);
    ASSERT_EQ(result.errors.size(), 1u);
    EXPECT_TRUE(connector.requests().empty());
}

TEST(ZoteroLocalConnectorPing, AnswersWhetherTheConnectorReplies)
{
    quorval::testing::FakeZoteroConnector connector;
    EXPECT_TRUE(zotero_local_connector_ping(connector_at(connector.base_url())));
    auto const requests = connector.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/connector/ping");

    EXPECT_FALSE(zotero_local_connector_ping(connector_at(quorval::testing::FakeZoteroConnector::silent_base_url())));
    // Something else on the port, answering 400 to a request without its headers.
    quorval::testing::FakeZoteroWeb other;
    // An HTTP answer alone does not make a connector; the ping has to succeed.
    EXPECT_FALSE(zotero_local_connector_ping(connector_at(other.base_url())));
}

} // namespace
