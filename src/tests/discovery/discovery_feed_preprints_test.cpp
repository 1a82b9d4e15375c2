// feed_europepmc and feed_arxiv_new through the dispatcher: the Europe PMC
// REST search (HTML in titles and abstracts, errMsg) and the arXiv query API
// (a genuine answer), their exact requests, whole answers, empty searches
// that ask nobody, the cache, failures and arXiv's five-second pace.
#include "tests/discovery/discovery_feed_fixture.h"

#include "base/json_record.h"
#include "discovery/arxiv_atom.h"
#include "discovery/feed_sources.h"
#include "support/shared_fixtures.h"
#include "support/text_files.h"

#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace quorval {
namespace {

using namespace std::chrono_literals;

constexpr char const* kEuropePmcTestPath = "/europepmc/webservices/rest/search";

class EuropePmcFeedTest : public test::FeedCommandFixture {
protected:
    // A later call replaces the earlier answer, which lets one test change what Europe PMC says
    // between two commands.
    void serve(std::string body, int status = 200) { server.serve(kEuropePmcTestPath, std::move(body), "application/json", status); }
};

TEST_F(EuropePmcFeedTest, SearchesRecentPreprintsAndAnswersTheCleanedResults)
{
    // The first author's `fullName` is taken as it is, the second is joined from trimmed parts,
    // and a lone last name gives no author. The string `pubYear` gives 2023, while the last
    // result's number is passed over for the year of its date, 2024. A title of dots alone gives
    // no item, and a count of -1 becomes null. The DOI keeps its case in `value` and is lowercased
    // in `canonicalId`.
    serve(R"({"version": "6.9", "hitCount": 3, "resultList": {"result": [
        {"id": "PPR123456", "doi": " 10.1101/2024.01.01.ABC ", "title": "<i>A</i> study   of things...",
         "abstractText": "<h4>Background</h4>One<br/>two &amp; three",
         "authorList": {"author": [{"firstName": "Zuz", "lastName": "", "fullName": "Zuz Rorirori"},
                                   {"firstName": " Ada ", "lastName": "Lovelace"}, {"lastName": "Solo"}]},
         "pubYear": "2023", "firstPublicationDate": "2024-01-02",
         "bookOrReportDetails": {"publisher": " bio\nRxiv "}, "citedByCount": 7},
        {"id": "PPR1", "title": "..."},
        "not an object",
        {"id": "PPR654321", "title": "No DOI", "pubYear": 2023, "firstPublicationDate": "2024-01-05", "citedByCount": -1}
    ]}})");
    // The second keyword differs from the first just in case, spacing and punctuation, so it
    // counts as a repeat and the query below names two phrases.
    auto const result = ok("feed_europepmc", R"({"keywords": ["graph neural", "Graph  Neural!", "protein"]})");
    EXPECT_EQ(result.dump(),
        R"({"items":[{"hit":{"canonicalId":"doi:10.1101/2024.01.01.abc","kind":"doi","value":"10.1101/2024.01.01.ABC",)"
        R"("title":"A study of things","authors":["Zuz Rorirori","Ada Lovelace"],"abstract_":"Background One two & three",)"
        R"("year":2023,"doi":"10.1101/2024.01.01.ABC","source":"europepmc","url":"https://doi.org/10.1101/2024.01.01.ABC"},)"
        R"("published":"2024-01-02","categories":[],"venue":"bio Rxiv","tldr":null,"upvotes":null,"points":null,)"
        R"("comments":null,"citations":7,"githubStars":null,"discussionUrl":null,"githubUrl":null,"projectUrl":null,)"
        R"("imageUrl":null,"via":null},)"
        R"({"hit":{"canonicalId":"","kind":"","value":"","title":"No DOI","authors":[],"year":2024,"source":"europepmc",)"
        R"("url":"https://europepmc.org/article/PPR/PPR654321"},"published":"2024-01-05","categories":[],"venue":null,)"
        R"("tldr":null,"upvotes":null,"points":null,"comments":null,"citations":null,"githubStars":null,)"
        R"("discussionUrl":null,"githubUrl":null,"projectUrl":null,"imageUrl":null,"via":null}],)"
        R"("period":null,"fellBack":false,"fetchedAt":1705485600})");
    // With neither days nor limit given, the search reaches back 30 days, from 2024-01-17 to
    // 2023-12-18, and asks for 30 results.
    EXPECT_EQ(take_targets(),
        (std::vector<std::string> { std::string(kEuropePmcTestPath)
            + "?query=%28%22graph+neural%22+OR+%22protein%22%29+AND+SRC%3APPR+AND+FIRST_PDATE%3A%5B2023-12-18+TO+"
              "2024-01-17%5D&sort=FIRST_PDATE_D+desc&resultType=core&format=json&pageSize=30" }));
}

TEST_F(EuropePmcFeedTest, DaysAndLimitAreClampedIntoTheQueryAndTheKey)
{
    serve(R"({"resultList": {"result": []}})");
    struct Case {
        char const* args;
        char const* key;
        char const* start;
        char const* page_size;
    };
    // Days are clamped to 1..365 and the limit to 1..50, so 0 becomes 1 and 400 becomes 365. The
    // third case asks in array form for exactly what the second was cut down to, and depends on
    // running after it: a null `start` says that no request is expected.
    Case const cases[] = {
        { R"({"keywords": ["x"], "days": 0, "limit": 0})", "europepmc:(\"x\") AND SRC:PPR AND FIRST_PDATE:[2024-01-16 TO 2024-01-17]:1",
            "2024-01-16", "1" },
        { R"({"keywords": ["x"], "days": 400, "limit": 500})",
            "europepmc:(\"x\") AND SRC:PPR AND FIRST_PDATE:[2023-01-17 TO 2024-01-17]:50", "2023-01-17", "50" },
        { R"([["x"], 365, 50])", "europepmc:(\"x\") AND SRC:PPR AND FIRST_PDATE:[2023-01-17 TO 2024-01-17]:50",
            nullptr, nullptr },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args);
        EXPECT_TRUE(ok("feed_europepmc", c.args)["items"].empty());
        // An empty list is stored like a longer one. The key holds the query text after clamping,
        // so equal searches meet in one entry.
        EXPECT_TRUE(services.feed_cache->get(c.key, 10800s, clock->now()));
        auto const targets = take_targets();
        if (!c.start) {
            EXPECT_TRUE(targets.empty()) << "the same clamped search is answered from the cache";
            continue;
        }
        ASSERT_EQ(targets.size(), 1u);
        EXPECT_NE(targets[0].find(std::string("FIRST_PDATE%3A%5B") + c.start + "+TO+2024-01-17%5D"), std::string::npos)
            << targets[0];
        EXPECT_TRUE(targets[0].ends_with(std::string("&pageSize=") + c.page_size)) << targets[0];
    }
    // The clock has not moved in the loop, so the first entry is aged from zero: fresh at 10799 s
    // and stale at 10800 s.
    clock->advance(10799s);
    EXPECT_TRUE(services.feed_cache->get(cases[0].key, 10800s, clock->now()));
    clock->advance(1s);
    EXPECT_FALSE(services.feed_cache->get(cases[0].key, 10800s, clock->now()));
}

TEST_F(EuropePmcFeedTest, FailuresAreSentencesAndNeverStored)
{
    // Forced, so each call with these arguments reaches the fake; the unforced calls further down
    // read the stored entry instead.
    std::string const args = R"({"keywords": ["protein"], "force": true})";
    serve(R"({"resultList": {"result": [{"id": "PPR9", "title": "Kept"}]}})");
    auto const kept = ok("feed_europepmc", args);
    struct Case {
        char const* body;
        int status;
        char const* sentence;
    };
    // An `errMsg` in a 200 answer is passed on in the sentence, but under a 500 the status is
    // named and the message dropped. A null sentence means that just the opening is compared,
    // since the rest is the parser's own wording.
    Case const cases[] = {
        { R"({"errMsg": "Invalid query"})", 200, "Europe PMC: Invalid query" },
        { R"({"errMsg": "Bad"})", 500, "Europe PMC HTTP 500" },
        { "<html>", 200, nullptr },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body);
        serve(c.body, c.status);
        auto const sentence = failure("feed_europepmc", args);
        if (c.sentence)
            EXPECT_EQ(sentence, c.sentence);
        else
            EXPECT_TRUE(sentence.starts_with("Europe PMC: unexpected response (")) << sentence;
        EXPECT_EQ(ok("feed_europepmc", R"({"keywords": ["protein"]})"), kept) << "the old entry stays";
    }

    // An errMsg that is no text is no error; an answer without a result
    // list is an empty one, and is stored.
    serve(R"({"errMsg": 5, "hitCount": 0})");
    EXPECT_TRUE(ok("feed_europepmc", args)["items"].empty());
    // Without force this now gives the empty list and no longer the kept paper, so the empty
    // answer has replaced the old entry.
    EXPECT_TRUE(ok("feed_europepmc", R"({"keywords": ["protein"]})")["items"].empty());
}

TEST_F(EuropePmcFeedTest, NothingToSearchForAsksNobody)
{
    struct Case {
        char const* command;
        char const* args;
    };
    // The keywords here are blank or mere punctuation, and none of the categories passes: `CS.LG`
    // has capitals before the dot, `cs_LG` an underscore in its place. With nothing left to ask
    // for, the command answers an empty list.
    Case const cases[] = {
        { "feed_europepmc", R"({"keywords": ["!!!", " ", "&"]})" },
        { "feed_europepmc", R"({"keywords": []})" },
        { "feed_arxiv_new", R"({})" },
        { "feed_arxiv_new", R"({"categories": ["CS.LG", "cs_LG", ""], "keywords": ["??"]})" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(ok(c.command, c.args).dump(), R"({"items":[],"period":null,"fellBack":false,"fetchedAt":1705485600})");
    }
    EXPECT_TRUE(take_targets().empty());
    EXPECT_EQ(services.feed_cache->size(), 0u);

    std::string const prefix = "invalid args `args` for command `feed_europepmc`: ";
    EXPECT_EQ(failure("feed_europepmc", R"({"days": 3})"), prefix + "missing field `keywords`");
    EXPECT_EQ(failure("feed_europepmc", R"({"keywords": "protein"})"),
        prefix + "invalid type: string \"protein\", expected a sequence");
    // An explicit null is not the same as a field left out: `{}` above is accepted, a null limit
    // is refused.
    EXPECT_EQ(failure("feed_arxiv_new", R"({"limit": null})"),
        "invalid args `args` for command `feed_arxiv_new`: invalid type: null, expected u32");
    EXPECT_EQ(failure("feed_arxiv_new", R"({"categories": [1]})"),
        "invalid args `args` for command `feed_arxiv_new`: invalid type: integer `1`, expected a string");
    EXPECT_TRUE(take_targets().empty());
}

// Each query gets the same stored Atom document, whatever it asks, so what a command asked for can
// be seen in the targets but not in the entries.
class ArxivNewFeedTest : public test::FeedCommandFixture {
protected:
    ArxivNewFeedTest()
        : fixture(test::shared_fixture("fixtures/arxiv/api/q_testing.atom.xml"))
    {
    }
    void SetUp() override
    {
        QV_NEED_SHARED_FIXTURE(fixture);
        atom = test::read_text(fixture);
        server.serve("/api/query", atom, "application/atom+xml");
    }

    std::filesystem::path fixture;
    std::string atom;
};

TEST_F(ArxivNewFeedTest, AsksForTheNewestSubmissionsAndAnswersTheirEntries)
{
    auto const result = ok("feed_arxiv_new",
        R"({"categories": ["cs.LG", " cs.CL ", "BAD"], "keywords": ["diffusion models"], "limit": 500})");
    // The category ` cs.CL ` is trimmed, `BAD` is dropped, and the limit of 500 becomes 50.
    EXPECT_EQ(take_targets(),
        (std::vector<std::string> { "/api/query?search_query=%28cat%3Acs.LG+OR+cat%3Acs.CL%29+AND+all%3A%22diffusion+"
                                    "models%22&sortBy=submittedDate&sortOrder=descending&max_results=50" }));
    // The answer is the Atom reader's entries as items, in the answer's order.
    auto const expected = discovery::make_feed_result(
        discovery::arxiv_entries_to_feed_items(discovery::parse_arxiv_atom(atom)), std::nullopt, false, *clock);
    // The expected value is built with the program's own Atom reader, so this count keeps two
    // empty lists from passing as equal.
    ASSERT_EQ(expected.items.size(), 10u);
    EXPECT_EQ(result.dump(), json::encode(expected).dump());
    for (auto const& item : result["items"]) {
        EXPECT_EQ(item["hit"]["source"], "arxiv");
        EXPECT_FALSE(item["categories"].empty());
        EXPECT_TRUE(item["published"].is_string() && item["published"].get<std::string>().size() == 10);
    }
    EXPECT_TRUE(services.feed_cache->get(
        "arxiv:(cat:cs.LG OR cat:cs.CL) AND all:\"diffusion models\":50", 1800s, clock->now()));
}

TEST_F(ArxivNewFeedTest, CachedForHalfAnHourPacedFiveSecondsApartNeverStoringFailures)
{
    std::string const args = R"({"categories": ["cs.LG"], "limit": 0})";
    auto const first = ok("feed_arxiv_new", args);
    EXPECT_EQ(take_targets(), (std::vector<std::string> {
        "/api/query?search_query=cat%3Acs.LG&sortBy=submittedDate&sortOrder=descending&max_results=1" }));
    clock->advance(1799s);
    EXPECT_EQ(ok("feed_arxiv_new", args), first);
    EXPECT_TRUE(take_targets().empty());

    // A forced fetch right after another arXiv request waits for its turn on the clock.
    clock->advance(1s);
    auto const again = ok("feed_arxiv_new", args);
    EXPECT_EQ(take_targets().size(), 1u) << "stale at 1800 s";
    // Invoked without waiting for the answer: the command sleeps on the test clock, which this
    // thread has yet to move, so a blocking call would not return.
    auto pending = app.invoke("main", "feed_arxiv_new", Json::parse(R"({"args": {"categories": ["cs.LG"], "limit": 0, "force": true}})"));
    // Without this wait, the empty request list below could just mean that the command had not yet
    // got as far as its fetch.
    ASSERT_TRUE(wait_for_clock_waiter());
    EXPECT_TRUE(server.requests().empty()) << "no request before five seconds have passed";
    clock->advance(4s);
    EXPECT_TRUE(server.requests().empty());
    clock->advance(1s);
    ASSERT_TRUE(pending.wait_for(20s));
    EXPECT_TRUE(pending.ok());
    // The last request before it was the one for `again`, so the forced one goes out exactly 4 + 1
    // seconds later.
    EXPECT_EQ(pending.value()["fetchedAt"], again["fetchedAt"].get<std::int64_t>() + 5);
    EXPECT_EQ(take_targets().size(), 1u);

    // Failures: a status and a transport error, neither naming the address.
    clock->advance(5s);
    server.serve("/api/query", "Rate exceeded.", "text/plain", 503);
    EXPECT_EQ(failure("feed_arxiv_new", R"({"categories": ["cs.LG"], "limit": 0, "force": true})"), "arXiv HTTP 503");
    // The turn for the next request has to come before `failure` is called, as nothing moves the
    // clock while that call waits.
    clock->advance(5s);
    // A loopback port with no server of this test behind it, which gives a transport error instead
    // of an HTTP status.
    services.service_urls->set(net::Service::ArxivExport, "http://127.0.0.1:1");
    auto const sentence = failure("feed_arxiv_new", R"({"categories": ["cs.LG"], "limit": 0, "force": true})");
    EXPECT_TRUE(sentence.starts_with("arXiv: ")) << sentence;
    EXPECT_EQ(sentence.find("/api/query"), std::string::npos) << sentence;
    EXPECT_EQ(sentence.find("search_query"), std::string::npos) << sentence;
    // Ten seconds after the last good fetch the entry is well within its 1800 s, so this is
    // answered from the cache although the service is out of reach.
    EXPECT_EQ(ok("feed_arxiv_new", args), pending.value()) << "the last good answer stays";
}

} // namespace
} // namespace quorval
