// The pushes to Zotero and the connector's ping called the way a page calls
// them, against loopback fakes of the Zotero Web API and of the connector:
// the answers' records, the links a Web API push leaves, the argument
// reader's refusals and the scope of the universe path.
#include "net/service_urls.h"
#include "support/temp_folder.h"
#include "support/text_files.h"
#include "tests/support/command_fixture.h"
#include "zotero/fake_zotero_connector.h"
#include "zotero/fake_zotero_web.h"
#include "zotero/link.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

using namespace quorval;
namespace fs = std::filesystem;

namespace {

// Calls the Zotero push and ping commands and checks each answer against what two loopback fakes
// received and what was written to disk. The fixture points both service URLs at the fakes, opens
// a temporary folder as the universe and seeds it with two papers; the tests alter copies of one
// shared request. Two kinds of failure are kept apart: a refused call comes back not ok with a
// text, while a push that the service turned down comes back ok with a record whose counts tell
// what went wrong. Links join the two halves, since a paper linked by one push is left out of the
// next.
class ZoteroPushCommands : public test::CommandFixture {
protected:
    ZoteroPushCommands()
    {
        // Members are built before this body runs, so both fakes can already give a base URL. The
        // shared URL object is kept in urls so that a test can redirect a service after bind.
        auto services = test::make_test_services(runtime);
        services.service_urls->set(net::Service::Zotero, web.base_url());
        services.service_urls->set(net::Service::ZoteroConnector, connector.base_url());
        urls = services.service_urls;
        bind(services);
        // Makes the root count as an open universe; a push naming a folder that was not opened is
        // refused before it sends anything.
        hold_open(root.path());
        for (auto const* id : { "paper-a", "paper-b" })
            test::write_text(root.path() / id / "metadata.yaml", std::string("title: \"") + id + "\"\n");
    }

    // Items and paper ids pair up by position: items[0] belongs to paper-a and items[1] to
    // paper-b. The note on the first item makes one web push write three records. Each call builds
    // a fresh value, so a test may erase or overwrite fields freely.
    Json push_args() const
    {
        return { { "userId", web.user_id() }, { "apiKey", web.api_key() },
            { "items",
                Json::array({ { { "itemType", "book" }, { "title", "A" }, { "notes", Json::array({ "note of A" }) } },
                    { { "itemType", "book" }, { "title", "B" } } }) },
            { "rootPath", root.path().string() }, { "paperIds", Json::array({ "paper-a", "paper-b" }) } };
    }

    // A paper without a link gives an empty string, so comparing two results proves something only
    // when one is known to be non-empty.
    std::string read_zotero_link_key(std::string const& paper_id) const
    {
        auto const link = zotero::read_zotero_link(root.path() / paper_id);
        return link ? link->key : std::string();
    }

    // Every zotero.json under the universe, sorted.
    std::vector<fs::path> zotero_link_files() const
    {
        std::vector<fs::path> found;
        for (auto const& entry : fs::recursive_directory_iterator(root.path()))
            if (entry.path().filename() == "zotero.json")
                found.push_back(entry.path());
        // Directory iteration has no fixed order; unsorted, two snapshots of the same files could
        // compare unequal.
        std::sort(found.begin(), found.end());
        return found;
    }

    quorval::testing::FakeZoteroWeb web { "475425", "cli-push-key" };
    quorval::testing::FakeZoteroConnector connector;
    test::TempFolder root { "zotero-push-cli" };
    std::shared_ptr<net::ServiceUrls> urls;
};

TEST_F(ZoteroPushCommands, AWebPushAnswersItsCountsAndLinksThePapers)
{
    auto const [ok, answer] = call("zotero_push_web", Json { { "args", push_args() } });
    ASSERT_TRUE(ok) << answer;
    // Comparing the dumped text checks the order of the fields and the absence of further ones
    // along with the values.
    EXPECT_EQ(answer.dump(), R"({"ok":true,"pushed":2,"failed":0,"errors":[],"alreadyLinked":0})");
    auto const keys = web.written_keys();
    ASSERT_EQ(keys.size(), 3u); // Two items and the note of the first.
    // The item keys come first, in the order of the request, and the note's key last, so keys[2]
    // is the child of keys[0].
    EXPECT_EQ(read_zotero_link_key("paper-a"), keys[0]);
    EXPECT_EQ(read_zotero_link_key("paper-b"), keys[1]);
    EXPECT_EQ(web.child_keys(keys[0]), (std::vector<std::string> { keys[2] }));

    // The same record in its array form, sent again: both papers are linked now.
    auto const args = push_args();
    // The array form has no names, so the order is the contract: user id, API key, items, root,
    // paper ids.
    Json const positional = Json::array({ args["userId"], args["apiKey"], args["items"], args["rootPath"], args["paperIds"] });
    auto const [again_ok, again] = call("zotero_push_web", Json { { "args", positional } });
    ASSERT_TRUE(again_ok) << again;
    EXPECT_EQ(again.dump(), R"({"ok":true,"pushed":0,"failed":0,"errors":[],"alreadyLinked":2})");
}

TEST_F(ZoteroPushCommands, AWebPushFailsOnItsArgumentsAndCredentialsAlone)
{
    auto without_items = push_args();
    without_items.erase("items");
    auto const [missing_ok, missing] = call("zotero_push_web", Json { { "args", without_items } });
    EXPECT_FALSE(missing_ok);
    EXPECT_NE(missing.get<std::string>().find("missing field `items`"), std::string::npos) << missing;

    // Two spaces count as empty. The user id is put back before the key is blanked, because the
    // user id is complained of first and would hide the second message.
    auto blank = push_args();
    blank["userId"] = "  ";
    EXPECT_EQ(call("zotero_push_web", Json { { "args", blank } }), failure("user id is empty"));
    blank["userId"] = "475425";
    blank["apiKey"] = "";
    EXPECT_EQ(call("zotero_push_web", Json { { "args", blank } }), failure("API key is empty"));

    // Refused answers are counted, and the key is not in what the page sees.
    web.script(web.user_path("/items"), { .status = 403, .headers = {}, .body = "Invalid key cli-push-key", .library_answer = false });
    auto const [refused_ok, refused] = call("zotero_push_web", Json { { "args", push_args() } });
    ASSERT_TRUE(refused_ok) << refused;
    // One refusal covers both items: failed is 2 but errors has a single entry. The fake's body
    // repeats the key, which has to appear as [API key] in the answer.
    EXPECT_EQ(refused.dump(), R"({"ok":false,"pushed":0,"failed":2,"errors":["HTTP 403: Invalid key [API key]"],"alreadyLinked":0})");
    // A link left by a refused push would make the next one count the paper as already linked and
    // skip it.
    EXPECT_FALSE(fs::exists(root.path() / "paper-a" / "zotero.json"));
}

TEST_F(ZoteroPushCommands, APushWritesOnlyIntoAnOpenUniverse)
{
    // The folder exists and holds a paper of the same id, so the refusal can only come from its
    // not being open.
    test::TempFolder elsewhere("zotero-push-closed");
    test::write_text(elsewhere.path() / "paper-a" / "metadata.yaml", "title: \"closed\"\n");
    for (auto const* command : { "zotero_push_web", "zotero_push_local" }) {
        SCOPED_TRACE(command);
        auto args = push_args();
        args["rootPath"] = elsewhere.path().string();
        auto const [ok, answer] = call(command, Json { { "args", args } });
        EXPECT_FALSE(ok);
        EXPECT_NE(answer.get<std::string>().find("is not an open universe"), std::string::npos) << answer;
    }
    // The scope check has to come before any traffic: neither fake may have seen a request.
    EXPECT_TRUE(web.requests().empty());
    EXPECT_TRUE(connector.requests().empty());
}

TEST_F(ZoteroPushCommands, AnEmptyRootPushesEverythingAndLinksNothing)
{
    // Linked once with the root, so a push that looked at the links would
    // leave both papers out.
    auto const [linked_ok, linked] = call("zotero_push_web", Json { { "args", push_args() } });
    ASSERT_TRUE(linked_ok) << linked;
    auto const key_a = read_zotero_link_key("paper-a");
    auto const key_b = read_zotero_link_key("paper-b");
    // Without this check, two missing links would compare equal at the end and the test would pass
    // on nothing.
    ASSERT_FALSE(key_a.empty());
    auto const links_before = zotero_link_files();

    auto args = push_args();
    args["rootPath"] = "";
    // The array form is checked where the body reads it, not by its key.
    Json const positional = Json::array({ args["userId"], args["apiKey"], args["items"], args["rootPath"], args["paperIds"] });
    for (auto const* command : { "zotero_push_web", "zotero_push_local" }) {
        for (auto const& form : { args, positional }) {
            SCOPED_TRACE(std::string(command) + " " + form.dump());
            auto const [ok, answer] = call(command, Json { { "args", form } });
            ASSERT_TRUE(ok) << answer;
            EXPECT_EQ(answer.dump(), R"({"ok":true,"pushed":2,"failed":0,"errors":[],"alreadyLinked":0})");
        }
    }
    // Two local runs, one for each argument form, of two items each.
    EXPECT_EQ(connector.saved_items().size(), 4u);
    EXPECT_EQ(web.written_keys().size(), 9u); // Two items and a note, three times.
    EXPECT_EQ(zotero_link_files(), links_before);
    EXPECT_EQ(read_zotero_link_key("paper-a"), key_a);
    EXPECT_EQ(read_zotero_link_key("paper-b"), key_b);
    // An empty root joined with a paper id would name a folder of the working directory.
    EXPECT_FALSE(fs::exists(fs::path("paper-a") / "zotero.json"));
}

TEST_F(ZoteroPushCommands, ALocalPushAndThePingReachTheConnector)
{
    EXPECT_EQ(call("zotero_local_connector_ping", Json::object()), answer(Json(true)));
    // Named result because a local called answer would hide the fixture's answer(), which is used
    // again below.
    auto const [ok, result] = call("zotero_push_local", Json { { "args", push_args() } });
    ASSERT_TRUE(ok) << result;
    EXPECT_EQ(result.dump(), R"({"ok":true,"pushed":2,"failed":0,"errors":[],"alreadyLinked":0})");
    ASSERT_EQ(connector.saved_items().size(), 2u);
    // The connector receives the item as the page sent it, with its notes still inside.
    EXPECT_EQ(connector.saved_items()[0], push_args()["items"][0]);
    // A local push writes no link, even though the request names a root and paper ids.
    EXPECT_FALSE(fs::exists(root.path() / "paper-a" / "zotero.json"));

    // Changed after the commands were bound, so they have to look the address up at each call.
    urls->set(net::Service::ZoteroConnector, quorval::testing::FakeZoteroConnector::silent_base_url());
    // An unreachable connector is a normal answer of false, not a failed call.
    EXPECT_EQ(call("zotero_local_connector_ping", Json::object()), answer(Json(false)));
    auto const [silent_ok, silent] = call("zotero_push_local", Json { { "args", push_args() } });
    ASSERT_TRUE(silent_ok) << silent;
    EXPECT_EQ(silent["failed"], 2);
    // Both items fail for the same reason, which is listed once.
    ASSERT_EQ(silent["errors"].size(), 1u);
    EXPECT_TRUE(silent["errors"][0].get<std::string>().starts_with("connect: ")) << silent;
}

} // namespace
