// alphaxiv_feed and alphaxiv_search through quorval-cli, against the loopback
// fake of alphaXiv with arXiv's query API (a real Atom sample) and the paper
// pages on the same port: not connected (the sentence, nothing sent,
// unreadable arguments refused first); with a pasted key the lists as feed
// records completed from arXiv and the pages, the cache and force, the
// Following date sort, the folder that is gone, and the search.
#include "alphaxiv/feeds.h"
#include "alphaxiv/tool_calls.h"
#include "support/alphaxiv_fake.h"
#include "support/shared_fixtures.h"
#include "support/temp_home.h"
#include "support/text_files.h"
#include "tests/support/cli_session.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace quorval {
namespace {

using AxFeedCliJson = nlohmann::json;
using AxFakeJson = testing::AlphaxivFake::Json;

// The arXiv route reads this sample when a request reaches it, not when the fake is set up, so
// only the list test, which asks for an arXiv id, depends on the file. The other tests use ids
// such as x.a, which are completed from the paper pages.
constexpr char kAxFeedCliAtom[] = "fixtures/arxiv/api/id_1707.08567.atom.xml";

// All three services get the same base address, so one server records everything the program
// sends. That is what lets a single empty request list prove that neither alphaXiv, nor its paper
// pages, nor arXiv was asked. The JSON stands in single quotes because its own double quotes must
// reach the program unchanged.
std::string ax_feed_cli_env(testing::AlphaxivFake const& fake)
{
    auto const base = fake.base_url();
    return "QUORVAL_SECRETS=memory QUORVAL_SERVICE_URLS='"
        + AxFeedCliJson { { "alphaxiv", base }, { "alphaxiv_site", base }, { "arxiv_export", base } }.dump() + "'";
}

// Keeps the ids in the order given and keeps repeats, so a test can check what the program itself
// does with both. For x.a and x.b the answer is
// {"papers":[{"universal_paper_id":"x.a"},{"universal_paper_id":"x.b"}]}.
AxFakeJson ax_feed_cli_papers(std::vector<std::string> const& ids)
{
    // Starting from an explicit array keeps papers an array even when ids is empty; a default JSON
    // value would be null.
    auto papers = AxFakeJson::array();
    for (auto const& id : ids)
        papers.push_back({ { "universal_paper_id", id } });
    return { { "papers", papers } };
}

// The fake with paper pages for every alphaXiv-only id ("Page <id>") and
// arXiv's answer for the one arXiv id the tests use.
struct AxFeedCliFake {
    // Tests script their tools on this member directly, on top of the routes and the library that
    // the constructor sets.
    testing::AlphaxivFake fake;

    AxFeedCliFake()
    {
        // Dropping five characters removes "/abs/", so /abs/x.only is served with the title "Page
        // x.only". A title starting with "Page " in an answer therefore came from this page and
        // not from the tool's reply.
        fake.server().route_prefix("GET", "/abs/", [](httplib::Request const& request, httplib::Response& response) {
            response.set_content("<html><head><meta name=\"citation_title\" content=\"Page " + request.path.substr(5)
                    + "\"><meta name=\"citation_author\" content=\"Ada Lovelace\"></head><body></body></html>",
                "text/html");
        });
        // The query is ignored, so the same entry answers whatever is asked. This holds only while
        // 1707.08567 is the one arXiv id in use.
        fake.server().route("GET", "/api/query", [](httplib::Request const&, httplib::Response& response) {
            response.set_content(test::read_text(test::shared_fixture(kAxFeedCliAtom)), "application/atom+xml");
        });
        // The default library has one folder, F1, with one paper. The capital letter matters,
        // because a later test asks for f1 and must not find it.
        fake.tool_json("list_library",
            AxFakeJson { { "folders",
                AxFakeJson::array({ { { "folder_id", "F1" }, { "name", "Reading" },
                    { "papers", AxFakeJson::array({ { { "universal_paper_id", "x.folder" } } }) } } }) } });
    }
    // Counts the calls of one tool that reached the fake, which is how a test tells a cached
    // answer from a fresh one.
    std::size_t calls(std::string const& tool) const { return fake.tool_arguments(tool).size(); }
};

TEST(AlphaxivFeedsCli, NotConnectedAnswersTheSentenceAndUnreadableArgumentsAreRefusedFirst)
{
    test::TempHome home;
    AxFeedCliFake fakes;
    test::CliSession cli(ax_feed_cli_env(fakes.fake));

    std::string const not_connected(alphaxiv::kNotConnectedMessage);
    for (auto const* list : { "Hot", "ForYou", "Following" })
        EXPECT_EQ(cli.error("alphaxiv_feed", { { "args", { { "list", { { "kind", list } } } } } }), not_connected) << list;
    // A folder is the one kind that carries an id. The id is not looked up before the account
    // check, so the answer is the same sentence as for the other lists.
    EXPECT_EQ(cli.error("alphaxiv_feed", { { "args", { { "list", { { "kind", "Folder" }, { "id", "F1" } } } } } }),
        not_connected);
    EXPECT_EQ(cli.error("alphaxiv_search", { { "args", { { "query", "graph nets" } } } }), not_connected);
    // A blank search asks nobody, so it needs no account.
    EXPECT_EQ(cli.ok("alphaxiv_search", { { "args", { { "query", " \t " } } } }), AxFeedCliJson::array());

    struct Refused {
        char const* command;
        AxFeedCliJson args;
        char const* reason;
    };
    // No account exists while these run, so getting an argument error instead of the not-connected
    // sentence proves that the arguments are read first. The start of the message must name the
    // parameter and the command; the reason may stand anywhere after it, hence the search.
    for (auto const& refused : std::vector<Refused> {
             { "alphaxiv_feed", { { "limit", 3 } }, "missing field `list`" },
             { "alphaxiv_feed", { { "list", { { "kind", "Cold" } } } }, "unknown variant `Cold`" },
             { "alphaxiv_feed", { { "list", { { "kind", "Folder" } } } }, "missing field `id`" },
             { "alphaxiv_feed", { { "list", { { "kind", "Hot" } } }, { "limit", "ten" } }, "invalid type" },
             { "alphaxiv_search", { { "limit", 3 } }, "missing field `query`" },
             { "alphaxiv_search", { { "query", 3 } }, "invalid type" },
         }) {
        auto const error = cli.error(refused.command, { { "args", refused.args } });
        EXPECT_TRUE(error.starts_with(std::string("invalid args `args` for command `") + refused.command + "`"))
            << error;
        EXPECT_NE(error.find(refused.reason), std::string::npos) << error;
    }
    // Checked last, so it covers the refused lists, the blank search and the unreadable arguments
    // together.
    EXPECT_TRUE(fakes.fake.server().requests().empty());
}

TEST(AlphaxivFeedsCli, ListsAreFeedRecordsCompletedAndCachedUntilForced)
{
    QV_NEED_SHARED_FIXTURE(test::shared_fixture(kAxFeedCliAtom));
    test::TempHome home;
    AxFeedCliFake fakes;
    auto& fake = fakes.fake;
    // Three ids give two items: x.only and X.ONLY differ only in case and count as one paper,
    // which keeps the spelling that came first.
    fake.tool_json("get_hot_feed", ax_feed_cli_papers({ "1707.08567", "x.only", "X.ONLY" }));
    fake.tool_json("get_for_you_feed", ax_feed_cli_papers({ "x.a", "x.b" }));
    test::CliSession cli(ax_feed_cli_env(fake));
    // The key is stored in this session, so it must come before the first feed request; without it
    // the lists would answer the not-connected sentence.
    ASSERT_EQ(cli.ok("alphaxiv_use_api_key", { { "key", "ak_feeds" } })["method"], "apiKey");

    // The limit of 500 is cut to 50 before the tool is called, as the recorded arguments show.
    auto const hot = cli.ok("alphaxiv_feed", { { "args", { { "list", { { "kind", "Hot" } } }, { "limit", 500 } } } });
    EXPECT_EQ(fake.tool_arguments("get_hot_feed").back().dump(), R"({"limit":50})");
    ASSERT_EQ(hot["items"].size(), 2u) << hot.dump();
    EXPECT_EQ(hot["period"], nullptr);
    EXPECT_EQ(hot["fellBack"], false);
    EXPECT_TRUE(hot["fetchedAt"].is_number_integer());
    // The tool's order is kept, so the arXiv paper comes first. Its title is the one in the Atom
    // sample, since the tool's reply carried nothing but the id.
    auto const& arxiv = hot["items"][0];
    EXPECT_EQ(arxiv["hit"]["canonicalId"], "arxiv:1707.08567");
    EXPECT_EQ(arxiv["hit"]["title"], "Proceedings of Workshop AEW10: Concepts in Information Theory and Communications");
    EXPECT_EQ(arxiv["discussionUrl"], fake.base_url() + "/abs/1707.08567");
    auto const& page = hot["items"][1];
    EXPECT_EQ(page["hit"]["title"], "Page x.only");
    EXPECT_EQ(page["hit"]["authors"], AxFeedCliJson({ "Ada Lovelace" }));
    EXPECT_EQ(page["hit"]["source"], "alphaxiv");

    // The same key again is the cached answer; another limit is another key.
    EXPECT_EQ(cli.ok("alphaxiv_feed", { { "args", AxFeedCliJson::array({ { { "kind", "Hot" } }, 50 }) } }), hot);
    // Still one call, although this request gave 50 as a positional argument and the first gave
    // 500 by name. The limit is cut before it becomes part of the cache key, so both requests
    // share one entry.
    EXPECT_EQ(fakes.calls("get_hot_feed"), 1u);

    auto const for_you = cli.ok("alphaxiv_feed", { { "args", { { "list", { { "kind", "ForYou" } } } } } });
    // With no limit in the request the tool is asked for 30.
    EXPECT_EQ(fake.tool_arguments("get_for_you_feed").back().dump(), R"({"limit":30})");
    ASSERT_EQ(for_you["items"].size(), 2u);
    // The scripted answer shrinks from two papers to one after the first answer was cached. An
    // unforced request must still show two, and a forced one shows one.
    fake.tool_json("get_for_you_feed", ax_feed_cli_papers({ "x.c" }));
    EXPECT_EQ(cli.ok("alphaxiv_feed", { { "args", { { "list", { { "kind", "ForYou" } } } } } }), for_you);
    auto const forced
        = cli.ok("alphaxiv_feed", { { "args", { { "list", { { "kind", "ForYou" } } }, { "force", true } } } });
    ASSERT_EQ(forced["items"].size(), 1u);
    // The forced answer also replaces the cached one, so a plain request now gets the single paper
    // without another call.
    EXPECT_EQ(cli.ok("alphaxiv_feed", { { "args", { { "list", { { "kind", "ForYou" } } } } } }), forced);
    // Four requests made two calls: the first one and the forced one.
    EXPECT_EQ(fakes.calls("get_for_you_feed"), 2u);
}

TEST(AlphaxivFeedsCli, FollowingSortsNewestFirstAndAFolderMayBeGone)
{
    test::TempHome home;
    AxFeedCliFake fakes;
    auto& fake = fakes.fake;
    fake.tool_json("list_followed_researchers",
        AxFakeJson { { "researchers", AxFakeJson::array({ { { "slug", "ada" } }, { { "slug", "grace" } } }) } });
    // Two researchers list x.old under different case, and one paper has no date, so this reply
    // exercises merging, sorting and the undated case at once.
    fake.tool_text("get_researcher_papers",
        "## Ada [SLUG=ada]\n- [ID=x.old] **Old** (2023-12-01)\n- [ID=x.none] **Undated**\n"
        "## Grace [SLUG=grace]\n- [ID=x.new] **New** (2024-02-01)\n- [ID=X.OLD] **Old again** (2023-12-01)\n");
    test::CliSession cli(ax_feed_cli_env(fake));
    ASSERT_EQ(cli.ok("alphaxiv_use_api_key", { { "key", "ak_feeds" } })["method"], "apiKey");

    auto const following = cli.ok("alphaxiv_feed", { { "args", { { "list", { { "kind", "Following" } } } } } });
    std::vector<std::string> titles;
    for (auto const& item : following["items"])
        titles.push_back(item["hit"]["title"]);
    // The paper of 2024-02-01 comes before that of 2023-12-01, and the undated one goes last.
    // X.OLD is merged into x.old. The titles are those of the paper pages, not the bold text in
    // the tool's reply.
    EXPECT_EQ(titles, (std::vector<std::string> { "Page x.new", "Page x.old", "Page x.none" }));
    auto const sent = fake.tool_arguments("get_researcher_papers");
    // Both researchers go into one call instead of one call each. The assertion also guards the
    // indexing below.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["researchers"].dump(), R"(["ada","grace"])");
    EXPECT_EQ(sent[0]["limit_per_researcher"].dump(), "5");
    EXPECT_EQ(sent[0]["sort"].dump(), R"("recent")");
    // Only the length is checked here, ten characters as in 2024-02-01; the value itself is left
    // open.
    EXPECT_EQ(sent[0]["published_after"].get<std::string>().size(), 10u);

    auto const folder
        = cli.ok("alphaxiv_feed", { { "args", { { "list", { { "kind", "Folder" }, { "id", "F1" } } } } } });
    ASSERT_EQ(folder["items"].size(), 1u);
    EXPECT_EQ(folder["items"][0]["hit"]["title"], "Page x.folder");
    // Folder ids are compared with case, unlike paper ids, so f1 does not find F1 and the answer
    // is the sentence for a folder that is gone.
    EXPECT_EQ(cli.error("alphaxiv_feed", { { "args", { { "list", { { "kind", "Folder" }, { "id", "f1" } } } } } }),
        alphaxiv::kAlphaxivFolderGoneMessage);

    // A failing tool is its sentence; the cached folder stays as it was.
    fake.tool_status("list_library", 500);
    EXPECT_EQ(cli.ok("alphaxiv_feed", { { "args", { { "list", { { "kind", "Folder" }, { "id", "F1" } } } } } }), folder);
    // Force passes over the cached folder and reaches the failing tool, so the error shows here
    // while the plain request above still succeeded.
    EXPECT_EQ(cli.error("alphaxiv_feed",
                  { { "args", { { "list", { { "kind", "Folder" }, { "id", "F1" } } }, { "force", true } } } }),
        "alphaXiv: The server answered with HTTP 500.");
}

TEST(AlphaxivFeedsCli, TheSearchAnswersHitsAndKeepsRepeats)
{
    test::TempHome home;
    AxFeedCliFake fakes;
    auto& fake = fakes.fake;
    // The first two entries share an id, and only the first names an author, so the reply checks
    // that a repeat is kept and that the author part may be absent.
    fake.tool_text("discover_papers",
        "1. [ID=x.a] **A** (x). Published 2024-01-02 by Ada: one\n"
        "2. [ID=x.a] **A again** (x). Published 2024-01-02: one\n"
        "3. [ID=x.b] **B** (x). Published 2024-01-03: two\n");
    test::CliSession cli(ax_feed_cli_env(fake));
    ASSERT_EQ(cli.ok("alphaxiv_use_api_key", { { "key", "ak_search" } })["method"], "apiKey");

    // The blanks around the query are trimmed for the question, and each quoted phrase becomes a
    // keyword: "graph nets" and "gnn" are sent, while the bare word between them is not.
    auto const hits = cli.ok("alphaxiv_search", { { "args", { { "query", " \"graph nets\" and \"gnn\" " } } } });
    // Three entries give three hits, the repeated x.a included, whereas the feed lists merge
    // repeated papers.
    ASSERT_EQ(hits.size(), 3u) << hits.dump();
    EXPECT_EQ(hits[0]["url"], fake.base_url() + "/abs/x.a");
    EXPECT_EQ(hits[1]["url"], hits[0]["url"]);
    EXPECT_EQ(hits[2]["title"], "Page x.b");
    EXPECT_EQ(fake.tool_arguments("discover_papers").back().dump(),
        R"({"difficulty":3,"keywords":["graph nets","gnn"],"question":"\"graph nets\" and \"gnn\""})");
    // The positional form gives the query and then the limit, which cuts the three scripted
    // entries to two.
    EXPECT_EQ(cli.ok("alphaxiv_search", { { "args", AxFeedCliJson::array({ "graphs", 2 }) } }).size(), 2u);
}

} // namespace
} // namespace quorval
