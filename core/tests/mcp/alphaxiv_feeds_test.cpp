// alphaXiv's lists and its paper search against the loopback fake of the MCP
// endpoint, with the arXiv query API and the paper pages on the same fake:
// the readers of the arguments, the effective count, the cache keys and
// lifetimes on a manual clock, force, de-duplication, the Following list's
// date sort and its arguments, the folder that is gone, failures that store
// nothing, and the search's query handling.
#include "alphaxiv/feeds.h"

#include "alphaxiv/credentials.h"
#include "alphaxiv/enrichment.h"
#include "alphaxiv/tool_calls.h"
#include "base/json_record.h"
#include "fetch/arxiv_limiter.h"
#include "mcp/alphaxiv_test_bed.h"
#include "support/shared_fixtures.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quorval::alphaxiv {
namespace {

using namespace std::chrono_literals;
using AxFeedJson = nlohmann::ordered_json;
using testing::AlphaxivFake;

constexpr char const* kAxFeedAtomSample = "fixtures/arxiv/api/id_1707.08567.atom.xml";

// Gives the barest list answer, papers with nothing but an id, so any title or date in a result
// must have come from arXiv or from a paper page.
AxFeedJson ax_feed_papers(std::vector<std::string> const& ids)
{
    // Made an array from the start, because a default JSON value is null and would stay so for an
    // empty list of ids.
    AxFeedJson papers = AxFeedJson::array();
    for (auto const& id : ids)
        papers.push_back({ { "universal_paper_id", id } });
    return { { "papers", papers } };
}

TEST(AlphaxivFeedArgs, ReadObjectsAndArraysWithTheirDefaults)
{
    struct Case {
        char const* args;
        AlphaxivListKind kind;
        char const* folder;
        std::uint32_t limit;
        bool force;
    };
    // The limit is handed on as given, 0 and 500 included; bringing it into range is left to
    // alphaxiv_effective_count. An id counts for a folder alone, so the one sent with ForYou is
    // dropped. Arrays go by position: in [["Folder","f"],7,true] the list comes first, then the
    // limit, then force, and the list is itself an array of kind and id.
    Case const cases[] = {
        { R"({"list":{"kind":"Hot"}})", AlphaxivListKind::Hot, "", 30, false },
        { R"({"list":{"kind":"ForYou","id":"ignored"},"limit":0,"force":true,"other":1})", AlphaxivListKind::ForYou, "",
            0, true },
        { R"({"list":["Following"],"limit":500})", AlphaxivListKind::Following, "", 500, false },
        { R"({"list":{"kind":"Folder","id":"F 1"}})", AlphaxivListKind::Folder, "F 1", 30, false },
        { R"([{"kind":"Folder","id":"f"},7])", AlphaxivListKind::Folder, "f", 7, false },
        { R"([["Folder","f"],7,true])", AlphaxivListKind::Folder, "f", 7, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args);
        auto const args = decode_alphaxiv_feed_args(AxFeedJson::parse(c.args));
        ASSERT_TRUE(args.has_value()) << args.error();
        EXPECT_EQ(args->list.kind, c.kind);
        EXPECT_EQ(args->list.folder_id, c.folder);
        EXPECT_EQ(args->limit, c.limit);
        EXPECT_EQ(args->force, c.force);
    }
    // The search takes the array form too, but its default limit is 25 where a feed's is 30.
    auto const search = decode_alphaxiv_search_args(AxFeedJson::parse(R"(["graph nets"])"));
    ASSERT_TRUE(search.has_value());
    EXPECT_EQ(search->query, "graph nets");
    EXPECT_EQ(search->limit, 25u);
}

TEST(AlphaxivFeedArgs, RefuseWhatDoesNotRead)
{
    struct Case {
        char const* args;
        char const* message;
    };
    // The messages are compared whole, so a change of wording breaks this test. A bare "Hot" is
    // refused as a list, although an array holding just the name, as in ["Following"], is
    // accepted.
    Case const cases[] = {
        { R"({"limit":3})", "missing field `list`" },
        { R"({"list":{"kind":"Cold"}})",
            "unknown variant `Cold`, expected one of `Hot`, `ForYou`, `Following`, `Folder`" },
        { R"({"list":{"kind":"Folder"}})", "missing field `id`" },
        { R"({"list":{"kind":"Hot"},"limit":-1})", "invalid value: integer `-1`, expected u32" },
        { R"({"list":{"kind":"Hot"},"force":"yes"})", "invalid type: string \"yes\", expected a boolean" },
        { R"({"list":{"kind":"Hot"},"limit":1,"limit":2})", "duplicate field `limit`" },
        { R"({"list":"Hot"})", "invalid type: string \"Hot\", expected internally tagged enum AlphaxivList" },
    };
    for (auto const& c : cases) {
        // The program's reader keeps a key given twice, as a command payload does.
        auto const args = decode_alphaxiv_feed_args(*json::parse(c.args));
        // Must hold before the error is read, since a result that has a value has no error to
        // give.
        ASSERT_FALSE(args.has_value()) << c.args;
        EXPECT_EQ(args.error(), c.message) << c.args;
    }
    EXPECT_EQ(decode_alphaxiv_search_args(AxFeedJson::parse(R"({"limit":3})")).error(), "missing field `query`");
}

TEST(AlphaxivFeedKeys, CountsKeysAndLifetimes)
{
    // Counts are brought into 1 to 50: 0 becomes 1, while 51 and the largest 32-bit value both
    // become 50.
    EXPECT_EQ(alphaxiv_effective_count(0), 1u);
    EXPECT_EQ(alphaxiv_effective_count(1), 1u);
    EXPECT_EQ(alphaxiv_effective_count(50), 50u);
    EXPECT_EQ(alphaxiv_effective_count(51), 50u);
    EXPECT_EQ(alphaxiv_effective_count(4'294'967'295u), 50u);

    struct Case {
        AlphaxivList list;
        char const* key;
        std::chrono::seconds lifetime;
    };
    // The count ends the key, so one list asked for with two counts takes two entries. A folder's
    // id goes in unchanged, case and colon kept: Ab:c with 7 gives alphaxiv:folder:Ab:c:7. The
    // lifetime depends on the kind alone.
    Case const cases[] = {
        { { AlphaxivListKind::Hot, "" }, "alphaxiv:hot:7", 1800s },
        { { AlphaxivListKind::ForYou, "" }, "alphaxiv:forYou:7", 1800s },
        { { AlphaxivListKind::Following, "" }, "alphaxiv:following:7", 10800s },
        { { AlphaxivListKind::Folder, "Ab:c" }, "alphaxiv:folder:Ab:c:7", 120s },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(alphaxiv_feed_key(c.list, 7), c.key);
        EXPECT_EQ(alphaxiv_feed_lifetime(c.list.kind), c.lifetime) << c.key;
    }
}

AlphaxivEntry ax_feed_entry(std::string id, std::optional<std::string> published = std::nullopt)
{
    AlphaxivEntry entry;
    entry.id = std::move(id);
    entry.published = std::move(published);
    return entry;
}

TEST(AlphaxivFeedEntries, DedupeByLowerCaseIdAndSortNewestFirstUndatedLast)
{
    // The escapes are one accented letter in upper and lower case, so the first and third ids
    // match only if lowering covers more than ASCII. The first of equal ids wins with its own
    // spelling and date: the undated b stays and the dated B is dropped.
    auto const kept = dedupe_alphaxiv_entries({ ax_feed_entry("x1.\u00c9t\u00e9", "2024-01-01"),
        ax_feed_entry("b"), ax_feed_entry("X1.\u00e9T\u00c9"), ax_feed_entry("B", "2024-02-02"), ax_feed_entry("c") });
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0].published, "2024-01-01");
    EXPECT_EQ(kept[1].id, "b");
    EXPECT_EQ(kept[2].id, "c");

    // More than twenty entries, many dates equal: order among equals stays.
    std::vector<AlphaxivEntry> entries;
    // Multiples of three get no date; of the rest, odd numbers get May and even ones June, which
    // makes three groups of ten. An unstable sort can leave equal entries in order on a short list
    // and still mix them on a longer one.
    for (int i = 0; i < 30; ++i) {
        auto date = i % 3 == 0 ? std::optional<std::string>() : std::optional<std::string>(i % 2 ? "2024-05-01" : "2024-06-01");
        entries.push_back(ax_feed_entry(std::to_string(i), date));
    }
    sort_entries_by_published(entries);
    std::vector<std::string> order;
    for (auto const& entry : entries)
        order.push_back(entry.id);
    // June comes first, then May, then the undated, each group still in rising order as it went
    // in.
    EXPECT_EQ(order,
        (std::vector<std::string> { "2", "4", "8", "10", "14", "16", "20", "22", "26", "28", "1", "5", "7", "11", "13",
            "17", "19", "23", "25", "29", "0", "3", "6", "9", "12", "15", "18", "21", "24", "27" }));
}

TEST(AlphaxivFeedEntries, FollowingLooksSixtyUtcDaysBack)
{
    using std::chrono::sys_days;
    auto const at = [](int y, unsigned m, unsigned d, std::chrono::hours h) {
        return sys_days(std::chrono::year(y) / m / d) + h;
    };
    // Sixty days before 1 March 2024 are the 29 days of that February and the 31 of January, which
    // gives 1 January. The hour plays no part, so 23:00 gives the same day as midnight. The last
    // case crosses a year's end.
    EXPECT_EQ(alphaxiv_following_since(at(2024, 3, 1, 0h)), "2024-01-01");
    EXPECT_EQ(alphaxiv_following_since(at(2024, 3, 1, 23h)), "2024-01-01");
    EXPECT_EQ(alphaxiv_following_since(at(2025, 1, 5, 12h)), "2024-11-06");
}

// A connected context, an arXiv pace of its own on the bed's manual clock,
// and paper pages for the alphaXiv-only ids (a title from the id's text).
class AlphaxivFeeds : public ::testing::Test {
protected:
    AlphaxivFeeds()
    {
        // Connected by an API key, which never falls due, so no token request can mix with the
        // calls these tests count.
        context->store_alphaxiv_credentials(ApiKeyCredentials { "ak_1" });
        bed.fake.server().route_prefix("GET", "/abs/", [](httplib::Request const& request, httplib::Response& response) {
            // The five characters cut off are "/abs/", so a request for /abs/p.1 is answered with
            // the title "Page p.1".
            auto const id = request.path.substr(5);
            response.set_content("<html><head><meta name=\"citation_title\" content=\"Page " + id
                    + "\"><meta name=\"citation_publication_date\" content=\"2024/03/04\"></head></html>",
                "text/html");
        });
    }

    // Both addresses are the fake's, so the arXiv query and the paper pages stay on it. Pacing
    // follows the bed's manual clock, not real time.
    AlphaxivEnrichmentContext enrichment()
    {
        return { bed.runtime, { limiter, *bed.clock }, *bed.http, bed.fake.base_url(), bed.fake.base_url() };
    }
    Result<discovery::FeedResult> feed(char const* args)
    {
        auto const decoded = decode_alphaxiv_feed_args(AxFeedJson::parse(args));
        // An EXPECT, because GoogleTest's ASSERT macros return without a value and so cannot stand
        // in a function that gives a Result.
        EXPECT_TRUE(decoded.has_value()) << args;
        return alphaxiv_feed(*context, enrichment(), *decoded);
    }
    // The number of calls that reached the fake is how these tests tell an answer from the cache,
    // which leaves it unchanged, from a new fetch.
    std::size_t calls_of(std::string const& tool) const { return bed.fake.tool_arguments(tool).size(); }

    // The order of these members matters. They are built from top to bottom and context is made by
    // bed.fresh_context(), so bed must come first; on the way out context is destroyed before the
    // bed it came from.
    AlphaxivTestBed bed;
    fetch::ArxivRateLimiter limiter;
    std::unique_ptr<AlphaxivContext> context = bed.fresh_context();
};

TEST_F(AlphaxivFeeds, HotAsksForTheEffectiveCountAndAnswersAtMostThatMany)
{
    // The script takes no notice of the limit it is asked for and sends 61 ids each time, so any
    // cut seen in the result was made on the caller's side.
    bed.fake.script_tool("get_hot_feed", [](AxFeedJson const&) {
        std::vector<std::string> ids;
        for (int i = 0; i < 60; ++i)
            ids.push_back("p." + std::to_string(i));
        ids.insert(ids.begin() + 1, "P.0"); // the first id again, in other letters
        // The tool's JSON travels as text inside a content item, so the reader has to parse that
        // text a second time to reach the papers.
        return AlphaxivFake::ToolAnswer { .status = 200,
            .result = { { "content", AxFeedJson::array({ { { "type", "text" },
                                         { "text", ax_feed_papers(ids).dump() } } }) } },
            .error = std::nullopt };
    });
    struct Case {
        char const* args;
        int asked;
        std::size_t items;
    };
    // A limit of 2 must still give two items, which shows that repeats go before the cut: cutting
    // p.0, P.0, p.1 to two first would leave only one paper after the repeat is dropped.
    Case const cases[] = {
        { R"({"list":{"kind":"Hot"},"limit":0})", 1, 1 },
        { R"({"list":{"kind":"Hot"},"limit":2})", 2, 2 },
        { R"({"list":{"kind":"Hot"},"limit":500})", 50, 50 },
        { R"({"list":{"kind":"Hot"}})", 30, 30 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args);
        auto const result = feed(c.args);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(bed.fake.tool_arguments("get_hot_feed").back(), AxFeedJson({ { "limit", c.asked } }));
        ASSERT_EQ(result->items.size(), c.items);
        // "P.0" is dropped as a repeat of "p.0"; "p.1" follows.
        if (c.items >= 2)
            EXPECT_EQ(result->items[1].hit.title, "Page p.1");
        EXPECT_EQ(result->period, std::nullopt);
        EXPECT_FALSE(result->fell_back);
    }
    // The effective counts 1, 2, 50 and 30 make four keys, so no case is answered from another's
    // entry.
    EXPECT_EQ(calls_of("get_hot_feed"), 4u);
}

TEST_F(AlphaxivFeeds, EachKeyIsCachedForItsLifetimeAndForceReplacesIt)
{
    bed.fake.tool_json("get_hot_feed", ax_feed_papers({ "p.a" }));
    bed.fake.tool_json("get_for_you_feed", ax_feed_papers({ "p.b" }));

    auto const ten = feed(R"({"list":{"kind":"Hot"},"limit":10})");
    auto const twenty = feed(R"({"list":{"kind":"Hot"},"limit":20})");
    ASSERT_TRUE(ten && twenty);
    EXPECT_EQ(calls_of("get_hot_feed"), 2u);
    EXPECT_EQ(bed.feeds->size(), 2u);

    // One second short of the 1800 s lifetime, so the entry still serves.
    bed.clock->advance(1799s);
    auto const cached = feed(R"({"list":{"kind":"Hot"},"limit":10})");
    EXPECT_EQ(cached, ten);
    EXPECT_EQ(calls_of("get_hot_feed"), 2u);

    // Force skips the look into the cache but still stores its answer, as the plain call after it
    // shows: it gives the forced result with no further fetch.
    auto const forced = feed(R"({"list":{"kind":"Hot"},"limit":10,"force":true})");
    ASSERT_TRUE(forced.has_value());
    EXPECT_EQ(calls_of("get_hot_feed"), 3u);
    // The time of the fetch is in whole seconds, so the 1799 s by which the clock moved appear
    // here one for one.
    EXPECT_EQ(forced->fetched_at, ten->fetched_at + 1799);
    EXPECT_EQ(feed(R"({"list":{"kind":"Hot"},"limit":10})"), forced);
    EXPECT_EQ(calls_of("get_hot_feed"), 3u);

    // The other key was stored 1800 s ago: stale.
    bed.clock->advance(1s);
    // An age equal to the lifetime already counts as stale. The entry for 10 would be as old, had
    // the forced fetch not replaced it a second ago.
    ASSERT_TRUE(feed(R"({"list":{"kind":"Hot"},"limit":20})").has_value());
    EXPECT_EQ(calls_of("get_hot_feed"), 4u);
    ASSERT_TRUE(feed(R"({"list":{"kind":"ForYou"}})").has_value());
    EXPECT_EQ(bed.fake.tool_arguments("get_for_you_feed"), std::vector<AxFeedJson>({ { { "limit", 30 } } }));
}

TEST_F(AlphaxivFeeds, AFolderIsServedForTwoMinutesAndAMissingOneIsGone)
{
    // The papers come inside the library answer, so a folder takes one call and no further one for
    // its contents.
    bed.fake.tool_json("list_library",
        { { "folders",
            AxFeedJson::array({ { { "folder_id", "Reading" }, { "name", "Reading" },
                { "papers",
                    AxFeedJson::array({ { { "universal_paper_id", "p.a" }, { "title", " A   paper " } },
                        { { "universal_paper_id", "p.b" } } }) } } }) } });

    auto const first = feed(R"({"list":{"kind":"Folder","id":"Reading"},"limit":1})");
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_EQ(first->items.size(), 1u);
    // The limit of 1 is not sent to this tool. The folder arrives with both papers and is cut
    // afterwards.
    EXPECT_EQ(bed.fake.tool_arguments("list_library").back(), AxFeedJson({ { "include_papers", true } }));
    bed.clock->advance(119s);
    EXPECT_EQ(feed(R"({"list":{"kind":"Folder","id":"Reading"},"limit":1})"), first);
    EXPECT_EQ(calls_of("list_library"), 1u);
    bed.clock->advance(1s);
    ASSERT_TRUE(feed(R"({"list":{"kind":"Folder","id":"Reading"},"limit":1})").has_value());
    EXPECT_EQ(calls_of("list_library"), 2u);

    auto const size = bed.feeds->size();
    // Folder ids are compared by case, so "reading" does not find "Reading". It is answered like a
    // folder that does not exist, with the message that it is gone and not with an empty list.
    for (auto const* args : { R"({"list":{"kind":"Folder","id":"reading"}})", R"({"list":{"kind":"Folder","id":"Gone"}})" })
        EXPECT_EQ(feed(args), Result<discovery::FeedResult>(std::unexpected(std::string(kAlphaxivFolderGoneMessage))));
    // The failed lookups add no entry, so a folder that appears later is found on the next call.
    EXPECT_EQ(bed.feeds->size(), size);
}

TEST_F(AlphaxivFeeds, FollowingNobodyIsOneCallAndAnEmptyListKeptThreeHours)
{
    bed.fake.tool_json("list_followed_researchers", { { "researchers", AxFeedJson::array() } });
    auto const first = feed(R"({"list":{"kind":"Following"}})");
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_TRUE(first->items.empty());
    // With no one to ask about, the call for papers is left out altogether.
    EXPECT_EQ(bed.fake.tools_called(), std::vector<std::string> { "list_followed_researchers" });
    EXPECT_EQ(bed.fake.tool_arguments("list_followed_researchers").front(), AxFeedJson::object());
    // An empty result is an entry like any other. If emptiness were taken for a miss, each look
    // would call the tool again.
    bed.clock->advance(10799s);
    EXPECT_EQ(feed(R"({"list":{"kind":"Following"}})"), first);
    EXPECT_EQ(calls_of("list_followed_researchers"), 1u);
    bed.clock->advance(1s);
    ASSERT_TRUE(feed(R"({"list":{"kind":"Following"}})").has_value());
    EXPECT_EQ(calls_of("list_followed_researchers"), 2u);
}

TEST_F(AlphaxivFeeds, FollowingSortsByDateAndKeepsAPaperOnce)
{
    AxFeedJson researchers = AxFeedJson::array();
    std::vector<std::string> slugs;
    for (int i = 0; i < 30; ++i) {
        slugs.push_back("r" + std::to_string(i));
        researchers.push_back({ { "slug", slugs.back() } });
    }
    // The entry without a slug is put first on purpose of the count below: it must be skipped
    // without using up one of the 25 places, so the slugs sent are r0 to r24.
    researchers.insert(researchers.begin(), AxFeedJson { { "name", "no slug" } });
    bed.fake.tool_json("list_followed_researchers", { { "researchers", researchers } });
    // This tool answers in Markdown, not JSON: a heading for each researcher and a line for each
    // paper, with the date in brackets if there is one. One paper is listed under both
    // researchers, in different letters and with different dates.
    bed.fake.tool_text("get_researcher_papers",
        "## Ada [SLUG=r0]\n"
        "- [ID=p.undated] **Undated**\n"
        "- [ID=p.shared] **Shared, older listing** (2024-01-10)\n"
        "## Grace [SLUG=r1]\n"
        "- [ID=p.new] **Newest** (2024-03-01)\n"
        "- [ID=P.SHARED] **Shared, newer listing** (2024-02-01)\n");

    auto const result = feed(R"({"list":{"kind":"Following"},"limit":10})");
    ASSERT_TRUE(result.has_value()) << result.error();
    std::vector<std::string> order;
    for (auto const& item : result->items)
        order.push_back(item.hit.url.value_or(""));
    auto const base = bed.fake.base_url();
    // Sorting comes before the removal of repeats. P.SHARED of 1 February then stands ahead of
    // p.shared of 10 January and is the one kept; the other way round the older listing would win.
    // The undated paper ends last although it was listed first.
    EXPECT_EQ(order, (std::vector<std::string> { base + "/abs/p.new", base + "/abs/P.SHARED", base + "/abs/p.undated" }));

    auto const sent = bed.fake.tool_arguments("get_researcher_papers");
    // One call covers all the researchers, rather than one for each.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["researchers"], AxFeedJson(std::vector<std::string>(slugs.begin(), slugs.begin() + 25)));
    EXPECT_EQ(sent[0]["sort"], "recent");
    EXPECT_EQ(sent[0]["limit_per_researcher"], 5);
    EXPECT_EQ(sent[0]["published_after"], alphaxiv_following_since(bed.clock->system_now()));
}

TEST_F(AlphaxivFeeds, AFailedFetchStoresNothingAndUsesNoStaleEntry)
{
    bed.fake.tool_json("get_hot_feed", ax_feed_papers({ "p.a" }));
    auto const first = feed(R"({"list":{"kind":"Hot"}})");
    ASSERT_TRUE(first.has_value());
    // The entry is now just stale but still held, so a fallback to it would be possible; the cases
    // below must give their error instead.
    bed.clock->advance(1800s);

    struct Case {
        char const* what;
        std::function<void()> arrange;
        std::string sentence;
    };
    // Three ways to fail: an HTTP status, an answer flagged as an error by the tool, and text that
    // is not JSON. The first two are passed on after the service's name, while the last names the
    // tool and does not quote the text.
    Case const cases[] = {
        { "500", [&] { bed.fake.tool_status("get_hot_feed", 500); }, "alphaXiv: The server answered with HTTP 500." },
        { "isError", [&] { bed.fake.tool_text("get_hot_feed", "rate limited", true); }, "alphaXiv: rate limited" },
        { "not JSON", [&] { bed.fake.tool_text("get_hot_feed", "Hot papers: none"); },
            "alphaXiv sent an unexpected reply to get_hot_feed." },
    };
    for (auto const& c : cases) {
        c.arrange();
        EXPECT_EQ(feed(R"({"list":{"kind":"Hot"}})"), Result<discovery::FeedResult>(std::unexpected(c.sentence)))
            << c.what;
    }
    // The stale answer is still the one held; an answer of another shape is
    // an empty list, stored like any other.
    EXPECT_FALSE(bed.feeds->get("alphaxiv:hot:30", 3600s, bed.clock->now())->items.empty());
    // The object has no papers member, which reads as an empty list and not as a failure. It
    // replaces the stale entry, and the 1 s lifetime in the lookup below accepts only an entry
    // that fresh.
    bed.fake.tool_json("get_hot_feed", { { "items", AxFeedJson::array() } });
    auto const empty = feed(R"({"list":{"kind":"Hot"}})");
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->items.empty());
    EXPECT_TRUE(bed.feeds->get("alphaxiv:hot:30", 1s, bed.clock->now())->items.empty());

    // A new context would load the key the fixture stored, so it has to be signed out first. The
    // unchanged message count shows that the credential is tested before anything is sent.
    auto signed_out = bed.fresh_context();
    signed_out->store_alphaxiv_credentials(std::nullopt);
    auto const before = bed.fake.mcp_messages().size();
    EXPECT_EQ(alphaxiv_feed(*signed_out, enrichment(), { .list = { AlphaxivListKind::Hot, "" } }).error(),
        kNotConnectedMessage);
    EXPECT_EQ(bed.fake.mcp_messages().size(), before);
}

TEST_F(AlphaxivFeeds, ArxivIdsAreCompletedFromArxiv)
{
    QV_NEED_SHARED_FIXTURE(test::shared_fixture(kAxFeedAtomSample));
    // Opened as binary so that the bytes are served as they are in the file, without newline
    // conversion.
    std::ifstream in(test::shared_fixture(kAxFeedAtomSample), std::ios::binary);
    std::ostringstream atom;
    atom << in.rdbuf();
    bed.fake.server().route("GET", "/api/query", [text = atom.str()](httplib::Request const&, httplib::Response& response) {
        response.set_content(text, "application/atom+xml");
    });
    // One arXiv id and one that is not. The first takes its title from the Atom answer, the second
    // from its page, and the list keeps its order although the details come from two sources.
    bed.fake.tool_json("get_hot_feed", ax_feed_papers({ "1707.08567", "x.only" }));

    auto const result = feed(R"({"list":{"kind":"Hot"}})");
    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_EQ(result->items.size(), 2u);
    EXPECT_EQ(result->items[0].hit.canonical_id, "arxiv:1707.08567");
    EXPECT_EQ(result->items[0].hit.title,
        "Proceedings of Workshop AEW10: Concepts in Information Theory and Communications");
    EXPECT_EQ(result->items[1].hit.title, "Page x.only");
    // The page gives this date with slashes, 2024/03/04, and the item carries it with dashes.
    EXPECT_EQ(result->items[1].published, "2024-03-04");
}

TEST_F(AlphaxivFeeds, TheSearchSendsTheCollapsedQueryAndKeepsRepeats)
{
    bed.fake.tool_text("discover_papers",
        "1. [ID=p.a] **First** (x). Published 2024-01-02: one\n"
        "2. [ID=p.a] **First again** (x). Published 2024-01-02: one\n"
        "3. [ID=p.b] **Second** (x). Published 2024-01-03: two\n");

    // U+3000 is the ideographic space, so blank means more than ASCII white space. A blank query
    // is an empty success, and no tool is called for it.
    for (auto const* blank : { "", "  \n\t\u3000 " }) {
        auto const none = alphaxiv_discover_papers(*context, enrichment(), blank, 5);
        ASSERT_TRUE(none.has_value());
        EXPECT_TRUE(none->empty());
    }
    EXPECT_TRUE(bed.fake.tools_called().empty());

    // A limit of 0 is raised to 1, so one hit comes back out of the three in the answer.
    auto const hits = alphaxiv_discover_papers(*context, enrichment(), "  \"graph  nets\" versus \"message passing\" ", 0);
    ASSERT_TRUE(hits.has_value()) << hits.error();
    EXPECT_EQ(hits->size(), 1u);
    // Runs of spaces shrink to one, inside quotation marks too, and the ends are trimmed. Each
    // quoted phrase becomes a keyword, while the unquoted "versus" stays in the question only.
    EXPECT_EQ(bed.fake.tool_arguments("discover_papers").back().dump(),
        R"({"difficulty":3,"keywords":["graph nets","message passing"],"question":"\"graph nets\" versus \"message passing\""})");

    auto const all = alphaxiv_discover_papers(*context, enrichment(), "graphs", 25);
    ASSERT_TRUE(all.has_value());
    // The paper p.a appears twice and stays twice: the search, unlike the feeds, does not drop
    // repeats.
    ASSERT_EQ(all->size(), 3u);
    EXPECT_EQ((*all)[0].url, (*all)[1].url);

    // The same query succeeded just before, so an error here also shows that search answers are
    // not kept and served again.
    bed.fake.tool_text("discover_papers", "down", true);
    EXPECT_EQ(alphaxiv_discover_papers(*context, enrichment(), "graphs", 25).error(), "alphaXiv: down");
}

} // namespace
} // namespace quorval::alphaxiv
