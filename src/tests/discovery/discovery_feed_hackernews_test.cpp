// feed_hackernews through the dispatcher: the search of the Hacker News API
// for stories linking arXiv, one arXiv request for their records (a genuine
// answer that knows one of the two papers), the items, the clamps in the
// key, a lookup that fails silently, search failures, and the arXiv pace
// the lookup shares with the other arXiv requests.
#include "tests/discovery/discovery_feed_fixture.h"

#include "base/json_record.h"
#include "discovery/arxiv_atom.h"
#include "discovery/feed.h"
#include "support/shared_fixtures.h"
#include "support/text_files.h"

#include <chrono>
#include <string>
#include <vector>

namespace quorval {
namespace {

using namespace std::chrono_literals;

// Two stories on arXiv papers (the second linking the same paper's PDF with
// fewer points) and one elsewhere.
constexpr char const* kHnTestSearchAnswer = R"({"hits": [
    {"url": "https://arxiv.org/abs/1605.08386v1", "objectID": "100", "title": "Heat  kernels", "points": 40, "num_comments": 12},
    {"url": "https://www.arxiv.org/pdf/1605.08386", "objectID": "101", "title": "Again", "points": 8, "num_comments": 1},
    {"url": "https://arxiv.org/abs/2402.00002", "objectID": "200", "title": "Second\tstory", "points": 12, "num_comments": 3},
    {"url": "https://example.org/abs/2402.00003", "objectID": "300", "points": 99}
], "nbHits": 4, "page": 0})";

// Adds the two upstream answers to the feed fixture. A test that needs another answer serves the
// same path again, which replaces the one set here.
class HackerNewsFeedTest : public test::FeedCommandFixture {
protected:
    HackerNewsFeedTest()
        : fixture(test::shared_fixture("fixtures/arxiv/api/id_1605.08386.atom.xml"))
    {
    }
    // The arXiv route returns the same file whatever ids are asked for, so 2402.00002 is never
    // found in it.
    void SetUp() override
    {
        QV_NEED_SHARED_FIXTURE(fixture);
        atom = test::read_text(fixture);
        server.serve("/api/v1/search", kHnTestSearchAnswer);
        server.serve("/api/query", atom, "application/atom+xml");
    }

    // The search's query for `days` back from the clock's now.
    std::string search_query(std::int64_t days) const
    {
        // Read from the manual clock, so call this before advancing past the request it describes.
        // At the fixture's start, 7 days back is 1705485600 - 604800 = 1704880800.
        auto const now = std::chrono::floor<std::chrono::seconds>(clock->system_now()).time_since_epoch().count();
        return "/api/v1/search?query=arxiv.org&restrictSearchableAttributes=url&tags=story&numericFilters=created_at_i%3E"
            + std::to_string(now - days * 86400) + "%2Cpoints%3E5&hitsPerPage=300";
    }

    std::filesystem::path fixture;
    std::string atom;
};

TEST_F(HackerNewsFeedTest, StoriesBecomeArxivItemsWithTheirPointsAndDiscussion)
{
    auto const result = ok("feed_hackernews", "{}");
    // The two links to 1605.08386 become one id, without its version, and the example.org story is
    // not looked up although its path resembles an arXiv one.
    EXPECT_EQ(take_targets(), (std::vector<std::string> { search_query(7),
                                  "/api/query?id_list=1605.08386,2402.00002&max_results=2" }));

    auto const entries = discovery::parse_arxiv_atom(atom);
    ASSERT_EQ(entries.size(), 1u);
    // The expected item is the parsed arXiv record with the story's values laid over it. Points,
    // comments and discussion come from story 100 with 40 points; story 101, with 8, neither
    // replaces them nor adds to them.
    discovery::FeedItem known;
    known.hit = entries[0].hit;
    known.hit.source = "hackernews";
    known.categories = entries[0].categories;
    known.published = discovery::iso_date_prefix(entries[0].published.value_or(""));
    known.points = 40;
    known.comments = 12;
    known.discussion_url = "https://news.ycombinator.com/item?id=100";
    // Without a date on this side, an item that had also lost its date would compare equal.
    ASSERT_TRUE(known.published);

    ASSERT_EQ(result["items"].size(), 2u);
    // Compared as text, so the order of the fields counts as well as their values.
    EXPECT_EQ(result["items"][0].dump(), json::encode(known).dump());
    // arXiv's answer lacks this paper, so the item is built from the story alone: the tab in the
    // title becomes a space, 2024 comes from the id's leading 24, and authors and date stay empty.
    EXPECT_EQ(result["items"][1].dump(),
        R"({"hit":{"canonicalId":"arxiv:2402.00002","kind":"arxiv","value":"2402.00002","title":"Second story",)"
        R"("authors":[],"year":2024,"arxivId":"2402.00002","source":"hackernews","url":"https://arxiv.org/abs/2402.00002"},)"
        R"("published":null,"categories":[],"venue":null,"tldr":null,"upvotes":null,"points":12,"comments":3,)"
        R"("citations":null,"githubStars":null,"discussionUrl":"https://news.ycombinator.com/item?id=200",)"
        R"("githubUrl":null,"projectUrl":null,"imageUrl":null,"via":null})");
    EXPECT_EQ(result["period"], nullptr);
    EXPECT_EQ(result["fellBack"], false);
    EXPECT_EQ(result["fetchedAt"], test::kFeedTestNow);
    // With no arguments the key shows the defaults, 7 days and 30 items.
    EXPECT_TRUE(services.feed_cache->get("hn:7:30", 1800s, clock->now()));
}

TEST_F(HackerNewsFeedTest, ClampsCutsAndCachesUnderTheClampedKey)
{
    // `args` is what the caller sends; the other fields are what must follow once the values are
    // clamped.
    struct Case {
        char const* args;
        char const* key;
        std::int64_t days;
        std::size_t items;
        char const* lookup;
    };
    // Days are held to 1 through 365 and the limit to 1 through 50. The limit cuts before the
    // lookup, so with a limit of 1 only the first paper is asked for. The last case gives days,
    // limit and force by position.
    Case const cases[] = {
        { R"({"days": 0, "limit": 0})", "hn:1:1", 1, 1, "/api/query?id_list=1605.08386&max_results=1" },
        { R"({"days": 1000, "limit": 51})", "hn:365:50", 365, 2,
            "/api/query?id_list=1605.08386,2402.00002&max_results=2" },
        { R"([2, 2, false])", "hn:2:2", 2, 2, "/api/query?id_list=1605.08386,2402.00002&max_results=2" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args);
        auto const result = ok("feed_hackernews", c.args);
        EXPECT_EQ(result["items"].size(), c.items);
        EXPECT_EQ(take_targets(), (std::vector<std::string> { search_query(c.days), c.lookup }));
        EXPECT_TRUE(services.feed_cache->get(c.key, 1800s, clock->now()));
        // The next case's lookup may go at once.
        clock->advance(5s);
    }

    // Within half an hour the same clamped arguments ask nobody; after it, again.
    auto const cached = ok("feed_hackernews", R"({"days": 0, "limit": 1})");
    // A limit of 1 finds what a limit of 0 stored, since both end at the key hn:1:1.
    EXPECT_TRUE(take_targets().empty());
    EXPECT_EQ(cached["fetchedAt"], test::kFeedTestNow);
    // The three cases moved the clock 15 s, so this lands exactly 1800 s after the first answer
    // was stored. An entry of exactly that age is already stale.
    clock->advance(1800s - 15s);
    EXPECT_EQ(ok("feed_hackernews", R"({"days": 0, "limit": 1})")["fetchedAt"], test::kFeedTestNow + 1800);
    EXPECT_EQ(take_targets().size(), 2u) << "stale at 1800 s";
}

TEST_F(HackerNewsFeedTest, ALookupThatFailsLeavesTheStoriesAsTheSearchSaidThem)
{
    // Replaces the good arXiv answer from the setup; the search keeps working.
    server.serve("/api/query", "down", "text/plain", 503);
    auto const result = ok("feed_hackernews", R"({"force": true})");
    ASSERT_EQ(result["items"].size(), 2u);
    auto const& first = result["items"][0];
    // Everything here comes from the search answer and the id: the double space is collapsed, 2016
    // is read from 1605, and the link loses its v1.
    EXPECT_EQ(first["hit"]["title"], "Heat kernels");
    EXPECT_EQ(first["hit"]["authors"], Json::array());
    EXPECT_EQ(first["hit"]["year"], 2016);
    EXPECT_EQ(first["hit"]["url"], "https://arxiv.org/abs/1605.08386");
    EXPECT_EQ(first["categories"], Json::array());
    EXPECT_EQ(first["published"], nullptr);
    EXPECT_EQ(first["points"], 40);
    EXPECT_EQ(first["discussionUrl"], "https://news.ycombinator.com/item?id=100");
    EXPECT_TRUE(services.feed_cache->get("hn:7:30", 1800s, clock->now())) << "still a normal answer";
    // One search and one lookup, so the failed lookup is not tried again.
    EXPECT_EQ(take_targets().size(), 2u);

    // No story on arXiv: no lookup, an empty answer, stored.
    server.serve("/api/v1/search", R"({"hits": [{"url": "https://arxiv.org/list/cs.LG/new", "objectID": "1"}]})");
    // Force is needed because the two stories from above are still fresh under the same key.
    EXPECT_TRUE(ok("feed_hackernews", R"({"force": true})")["items"].empty());
    EXPECT_EQ(take_targets(), (std::vector<std::string> { search_query(7) }));
    // Without force this reads the cache. Had the empty answer not been stored, the two earlier
    // stories would come back.
    EXPECT_TRUE(ok("feed_hackernews", "{}")["items"].empty());
}

TEST_F(HackerNewsFeedTest, SearchFailuresAreSentencesAndKeepTheCachedAnswer)
{
    auto const kept = ok("feed_hackernews", "{}");
    clock->advance(5s);
    struct Case {
        char const* body;
        int status;
        char const* sentence; // Null: the JSON reader's complaint.
    };
    // The last body arrives with status 200 but is not JSON. Only the start of its sentence is
    // checked, because the rest is the parser's wording.
    Case const cases[] = {
        { "{}", 500, "Hacker News HTTP 500" },
        { "Too many requests", 429, "Hacker News HTTP 429" },
        { "<html>", 200, nullptr },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body);
        server.serve("/api/v1/search", c.body, "application/json", c.status);
        auto const sentence = failure("feed_hackernews", R"({"force": true})");
        if (c.sentence)
            EXPECT_EQ(sentence, c.sentence);
        else
            EXPECT_TRUE(sentence.starts_with("Hacker News: unexpected response (")) << sentence;
        // The search is still failing at this point, so an answer equal to `kept` can only come
        // from the cache: a forced refresh that fails must not drop the entry.
        EXPECT_EQ(ok("feed_hackernews", "{}"), kept);
    }
    // A value of the wrong type or sign is refused, unlike a limit of 0, which is clamped.
    std::string const prefix = "invalid args `args` for command `feed_hackernews`: ";
    EXPECT_EQ(failure("feed_hackernews", R"({"days": -1})"), prefix + "invalid value: integer `-1`, expected u32");
    EXPECT_EQ(failure("feed_hackernews", R"({"limit": 1.5})"), prefix + "invalid type: floating point `1.5`, expected u32");
    EXPECT_EQ(failure("feed_hackernews", R"({"force": 1})"), prefix + "invalid type: integer `1`, expected a boolean");
}

TEST_F(HackerNewsFeedTest, TheLookupWaitsForArxivsPace)
{
    // An arXiv request of the new-submissions feed first; the lookup right
    // after it must wait five seconds on the clock.
    EXPECT_EQ(ok("feed_arxiv_new", R"({"categories": ["math.CO"]})")["items"].size(), 1u);
    // Drops the request just made, so the later checks see only the Hacker News call.
    take_targets();
    // Started without waiting for its result: the call cannot finish until this thread moves the
    // clock, so `ok()` would block here.
    auto pending = app.invoke("main", "feed_hackernews", Json::parse(R"({"args": {}})"));
    // The clock may move only once the lookup is waiting on it. Advancing earlier would use up the
    // time before the wait began.
    ASSERT_TRUE(wait_for_clock_waiter());
    EXPECT_EQ(take_targets(), (std::vector<std::string> { search_query(7) })) << "the search is not paced";
    // One millisecond short of the five seconds, so the next step pins the exact boundary.
    clock->advance(4999ms);
    EXPECT_TRUE(server.requests().empty());
    clock->advance(1ms);
    // This limit is real time, since the released lookup still has to travel over loopback.
    ASSERT_TRUE(pending.wait_for(20s));
    EXPECT_TRUE(pending.ok()) << pending.value().dump();
    EXPECT_EQ(take_targets(), (std::vector<std::string> { "/api/query?id_list=1605.08386,2402.00002&max_results=2" }));
}

TEST_F(HackerNewsFeedTest, TheCacheKeepsTheSixtyFourNewestAnswers)
{
    // Stories that link no paper: each call is one search, no lookup.
    server.serve("/api/v1/search", R"({"hits": []})");
    // Fills the cache with the keys hn:1:30 to hn:64:30. The one-second steps give every entry its
    // own age, so there is a single oldest one.
    for (int days = 1; days <= 64; ++days) {
        ok("feed_hackernews", "{\"days\": " + std::to_string(days) + "}");
        clock->advance(1s);
    }
    ok("feed_hackernews", R"({"days": 64, "force": true})");
    EXPECT_EQ(services.feed_cache->size(), 64u);
    EXPECT_TRUE(services.feed_cache->get("hn:1:30", 1800s, clock->now())) << "a replaced key evicts nothing";

    // A 65th key forces one entry out. hn:1:30 goes although it was read just above, so age counts
    // from storing, not from reading.
    ok("feed_hackernews", R"({"days": 65})");
    EXPECT_EQ(services.feed_cache->size(), 64u);
    EXPECT_FALSE(services.feed_cache->get("hn:1:30", 1800s, clock->now())) << "the oldest entry made room";
    EXPECT_TRUE(services.feed_cache->get("hn:2:30", 1800s, clock->now()));
    EXPECT_TRUE(services.feed_cache->get("hn:65:30", 1800s, clock->now()));
    // 64 calls, one forced repeat and one new key make 66 searches; the direct cache reads send
    // nothing.
    EXPECT_EQ(take_targets().size(), 66u);
}

} // namespace
} // namespace quorval
