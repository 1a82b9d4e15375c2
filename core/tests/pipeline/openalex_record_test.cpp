/*
 * Tests how a matched OpenAlex work becomes an openalex.json record, mostly against a loopback
 * HTTP server. A test builds works as JSON, teaches the fake site the ones it may be asked for,
 * and hands a new record to openalex_finish_match, which resolves the cited works through the
 * cache and the site and writes the file. The run is then judged by the requests the site
 * recorded, the file on disk and the captured log lines. A work must be made known before the call
 * that asks for it, or the site leaves it out of its answer. The id parser, the record's text and
 * the cache's limit and locking are tested without a server.
 */
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/json_write.h"
#include "base/log_output.h"
#include "net/service_urls.h"
#include "pipeline/openalex_record.h"
#include "support/fake_http_server.h"
#include "support/temp_folder.h"
#include "support/text_files.h"
#include "universe/universe_settings.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace quorval;
using namespace quorval::pipeline;

namespace {

std::string openalex_record_work_url(int number)
{
    return "https://openalex.org/W" + std::to_string(number);
}

/// A small work in OpenAlex's format citing the given works.
Json openalex_record_work(int number, std::vector<int> const& cites = {})
{
    // Starting from an array keeps "referenced_works" an empty list, not null, when nothing is
    // cited.
    Json referenced = Json::array();
    for (int const cited : cites)
        referenced.push_back(openalex_record_work_url(cited));
    return { { "id", openalex_record_work_url(number) }, { "title", "Work " + std::to_string(number) },
        { "publication_year", 2020 }, { "referenced_works", referenced } };
}

/// A loopback OpenAlex that answers "/works?filter=openalex:W1|W2..." from
/// the works it knows, in the order asked, and records the ids of each request.
class OpenAlexRecordSite {
public:
    OpenAlexRecordSite()
    {
        urls.set(net::Service::OpenAlex, server.base_url());
        // The handler captures this and runs on the server's threads while the test thread calls
        // know, fail_next and requests, so the works, the request list and the status are touched
        // only under m_mutex.
        server.route("GET", "/works", [this](httplib::Request const& request, httplib::Response& response) {
            std::lock_guard const lock(m_mutex);
            // A failing request returns before its ids are noted, so requests() holds only the
            // requests that got a normal answer.
            if (m_status != 200) {
                response.status = m_status;
                response.set_content(R"({"error":"not_enough_credits"})", "application/json");
                m_status = 200; // Only the next request fails.
                return;
            }
            auto const filter = request.get_param_value("filter");
            std::vector<std::string> ids;
            Json results = Json::array();
            // Starts behind the 9-character prefix. For "openalex:W1|W2", 14 characters long, the
            // first pass finds the bar at 11 and takes W1, the second finds none, uses 14 as the
            // end and takes W2, and at becomes 15, which ends the loop. A request without a filter
            // has size 0 and skips the loop.
            for (std::size_t at = std::string("openalex:").size(); at <= filter.size();) {
                auto const bar = std::min(filter.find('|', at), filter.size());
                ids.push_back(filter.substr(at, bar - at));
                // An unknown id is left out of the results without an error, yet it stays in the
                // recorded ids.
                if (auto const known = m_works.find(ids.back()); known != m_works.end())
                    results.push_back(known->second);
                at = bar + 1;
            }
            m_requests.push_back({ ids, request.get_param_value("per-page") });
            Json answer = { { "meta", { { "count", results.size() } } }, { "results", results } };
            response.set_content(answer.dump(), "application/json");
        });
    }

    void know(Json const& work)
    {
        std::lock_guard const lock(m_mutex);
        // Keyed by the short form, such as W7, because that is what the filter lists. The id must
        // be one openalex_short_id accepts, as its result is used without a check.
        m_works[*openalex_short_id(work["id"].get<std::string>())] = work;
    }
    /// The next request gets this status.
    void fail_next(int status)
    {
        std::lock_guard const lock(m_mutex);
        m_status = status;
    }

    struct Asked {
        std::vector<std::string> ids;
        std::string per_page;
    };
    std::vector<Asked> requests() const
    {
        // Hands out a copy made under the lock, so a test can go through it without holding the
        // mutex.
        std::lock_guard const lock(m_mutex);
        return m_requests;
    }

    quorval::testing::FakeHttpServer server;
    net::ServiceUrls urls;
    universe::OpenAlexCreds creds { "", "lib@example.org" };
    // Built from creds, so creds has to stay declared above it: members are initialised in the
    // order of their declaration.
    net::HttpClient client = fetch::openalex_http_client(openalex_auth_of(creds));

private:
    mutable std::mutex m_mutex;
    std::map<std::string, Json> m_works;
    std::vector<Asked> m_requests;
    // 200 means answer normally; any other value is used for one request and then reset by the
    // handler.
    int m_status = 200;
};

Json openalex_read_record(std::filesystem::path const& folder)
{
    return Json::parse(quorval::test::read_text(folder / "openalex.json"));
}

// Keeps the order of the file, which lets tests tell works taken from the cache from works fetched
// afterwards.
std::vector<std::string> openalex_resolved_ids(Json const& record)
{
    std::vector<std::string> ids;
    for (auto const& work : record["referenced_works_resolved"])
        ids.push_back(*openalex_short_id(work["id"].get<std::string>()));
    return ids;
}

TEST(OpenAlexShortId, KeepsWorkIdsOnly)
{
    struct Case {
        char const* text;
        std::optional<std::string> want;
    };
    // The address in front is optional and surrounding whitespace is dropped, but a capital W
    // followed by digits is required. Ids starting with A or S, a lone W and a lowercase w all
    // give no id.
    Case const cases[] = {
        { "https://openalex.org/W2121398592", "W2121398592" },
        { "  W42\n", "W42" },
        { "https://openalex.org/", std::nullopt },
        { "W", std::nullopt },
        { "https://openalex.org/A5044224796", std::nullopt },
        { "https://openalex.org/S1336409049", std::nullopt },
        { "w123", std::nullopt },
        { "", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(openalex_short_id(c.text), c.want);
    }
    // Elements that are not strings or not work ids are skipped one by one and do not end the
    // list: two of these six remain, in their order.
    auto const elements = Json::parse(R"(["https://openalex.org/W1", 3, "https://openalex.org/A2", "W", null, " W9 "])");
    EXPECT_EQ(openalex_referenced_short_ids(elements), (std::vector<std::string> { "W1", "W9" }));
    // A value that is not an array counts as an empty list.
    EXPECT_TRUE(openalex_referenced_short_ids(Json::object()).empty());
}

TEST(OpenAlexRecordNew, StampsTheMatch)
{
    // A fixed clock makes fetched_at predictable down to the second.
    rt::ManualClock const clock(rt::SystemTime(std::chrono::seconds(1709802300))); // 2024-03-07T09:05:00Z
    auto const fuzzy = openalex_record_new(openalex_record_work(7), "fuzzy-title-author-year", 0.93456, clock);
    EXPECT_EQ(fuzzy.version, 1u);
    EXPECT_EQ(fuzzy.fetched_at, "2024-03-07T09:05:00Z");
    EXPECT_EQ(fuzzy.matched_id, "https://openalex.org/W7");
    // The confidence is rounded to four decimals: 0.93456 becomes 0.9346.
    EXPECT_EQ(fuzzy.match_confidence, 0.9346);
    EXPECT_TRUE(fuzzy.referenced_works_resolved.empty());

    // A half in the last kept place goes up, so 0.00005 gives 0.0001 and not 0. The numeric id
    // also shows that an id of the wrong type does not stop the record from being made.
    EXPECT_EQ(openalex_record_new(Json { { "id", 7 } }, "doi", 0.00005, clock).match_confidence, 0.0001);
    // A work that is not even an object still gives a record, with an empty matched_id. A missing
    // confidence stays missing and does not turn into 0.
    auto const odd = openalex_record_new(Json::array(), "doi", std::nullopt, clock);
    EXPECT_EQ(odd.matched_id, "");
    EXPECT_FALSE(odd.match_confidence.has_value());
}

TEST(OpenAlexRecordText, WritesTheRecordKeysInOrderAndWorkKeysSorted)
{
    rt::ManualClock const clock(rt::SystemTime(std::chrono::seconds(1709802300)));
    // The keys go in as id, authorships, abstract_inverted_index, and b before a inside the last
    // one. They must come out in byte order at each depth, including objects inside arrays.
    Json work = Json::object();
    work["id"] = "https://openalex.org/W7";
    work["authorships"] = Json::array({ Json { { "raw_author_name", "Ann Lee" }, { "author", Json::object() } } });
    work["abstract_inverted_index"] = Json { { "b", { 1 } }, { "a", { 0 } } };
    auto record = openalex_record_new(work, "fuzzy-title-author-year", 0.93456, clock);
    // Resolved works are sorted too: title goes in first here and comes out after id.
    record.referenced_works_resolved.push_back(Json { { "title", "T" }, { "id", "https://openalex.org/W8" } });

    // Compared as a whole, so the two-space indent, the inline form of an empty object and the
    // lack of a final newline are all fixed by this text.
    EXPECT_EQ(openalex_record_text(record), R"({
  "version": 1,
  "fetched_at": "2024-03-07T09:05:00Z",
  "match_method": "fuzzy-title-author-year",
  "match_confidence": 0.9346,
  "matched_id": "https://openalex.org/W7",
  "work": {
    "abstract_inverted_index": {
      "a": [
        0
      ],
      "b": [
        1
      ]
    },
    "authorships": [
      {
        "author": {},
        "raw_author_name": "Ann Lee"
      }
    ],
    "id": "https://openalex.org/W7"
  },
  "referenced_works_resolved": [
    {
      "id": "https://openalex.org/W8",
      "title": "T"
    }
  ]
})");

    // Without a confidence the key is left out altogether; it is not written as null.
    auto const doi = openalex_record_text(openalex_record_new(Json::object(), "doi", std::nullopt, clock));
    EXPECT_EQ(doi.find("match_confidence"), std::string::npos);
    EXPECT_EQ(doi, R"({
  "version": 1,
  "fetched_at": "2024-03-07T09:05:00Z",
  "match_method": "doi",
  "matched_id": "",
  "work": {},
  "referenced_works_resolved": []
})");
}

TEST(OpenAlexFinishMatch, Fetches250NewReferencesIn100100And50)
{
    OpenAlexRecordSite site;
    std::vector<int> cites;
    for (int i = 1000; i < 1250; ++i) {
        cites.push_back(i);
        site.know(openalex_record_work(i));
    }
    quorval::test::TempFolder folder;
    OpenAlexWorksCache cache;
    log::ScopedCapture capture;

    // The cache starts empty, so all 250 cited works have to come from the site, in chunks of at
    // most 100.
    auto const done = openalex_finish_match(
        folder.path(), openalex_record_new(openalex_record_work(1, cites), "doi", std::nullopt), cache, site.creds,
        site.client, site.urls);

    ASSERT_TRUE(done.has_value()) << done.error();
    auto const asked = site.requests();
    // An ASSERT, because the lines below index the three requests and must not run with fewer.
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[0].ids.size(), 100u);
    EXPECT_EQ(asked[1].ids.size(), 100u);
    EXPECT_EQ(asked[2].ids.size(), 50u);
    // Chunks follow the cited order, so the first id asked for is the first cited and the last
    // chunk ends with the last cited.
    EXPECT_EQ(asked[0].ids.front(), "W1000");
    EXPECT_EQ(asked[2].ids.back(), "W1249");
    // The page size stays 100 even for the chunk of 50, so one page can hold a whole chunk and no
    // second page is needed.
    for (auto const& a : asked)
        EXPECT_EQ(a.per_page, "100");
    auto const record = openalex_read_record(folder.path());
    EXPECT_EQ(record["referenced_works_resolved"].size(), 250u);
    EXPECT_EQ(record["match_method"], "doi");
    EXPECT_EQ(cache.size(), 251u); // The matched work too.
    auto const enriched = capture.sink().find("[openalex] referenced_works enriched", fetch::kOpenAlexLogTarget);
    ASSERT_EQ(enriched.size(), 1u);
    EXPECT_EQ(*enriched[0].field("requested"), "250");
    EXPECT_EQ(*enriched[0].field("resolved"), "250");
    EXPECT_EQ(*enriched[0].field("cache_hits"), "0");
    EXPECT_EQ(capture.sink().find("[openalex] matched work").size(), 1u);
}

TEST(OpenAlexFinishMatch, ALaterPaperTakesKnownWorksFromTheCache)
{
    OpenAlexRecordSite site;
    for (int i = 2; i <= 5; ++i)
        site.know(openalex_record_work(i));
    quorval::test::TempFolder first;
    quorval::test::TempFolder second;
    OpenAlexWorksCache cache;

    // This run leaves works 1, 2 and 3 in the cache: the match itself and the two it cites.
    ASSERT_TRUE(openalex_finish_match(first.path(),
        openalex_record_new(openalex_record_work(1, { 2, 3 }), "doi", std::nullopt), cache, site.creds, site.client, site.urls));
    // Capturing starts after the first run, otherwise its log line would be counted along with the
    // second paper's.
    log::ScopedCapture capture;
    // Work 1 was the first paper's match; work 3 is cited twice.
    ASSERT_TRUE(openalex_finish_match(second.path(),
        openalex_record_new(openalex_record_work(9, { 4, 3, 1, 3 }), "doi", std::nullopt), cache, site.creds,
        site.client, site.urls));

    auto const asked = site.requests();
    ASSERT_EQ(asked.size(), 2u);
    // Of the cited 4, 3, 1, 3 only work 4 is not cached, so it alone is asked for. Entry 0 is the
    // first paper's request.
    EXPECT_EQ(asked[1].ids, (std::vector<std::string> { "W4" }));
    // Cached works come first in cited order, then the fetched ones, and a work cited twice is
    // written once.
    EXPECT_EQ(openalex_resolved_ids(openalex_read_record(second.path())),
        (std::vector<std::string> { "W3", "W1", "W4" }));
    auto const enriched = capture.sink().find("[openalex] referenced_works enriched");
    ASSERT_EQ(enriched.size(), 1u);
    // Requested counts the citations as listed, with the repeated 3, so it is 4. Resolved and
    // cache_hits count distinct works: 3, 1 and 4 were resolved, and 3 and 1 of them came from the
    // cache.
    EXPECT_EQ(*enriched[0].field("requested"), "4");
    EXPECT_EQ(*enriched[0].field("resolved"), "3");
    EXPECT_EQ(*enriched[0].field("cache_hits"), "2");
}

TEST(OpenAlexFinishMatch, AWorkCitingNoWorksMakesNoRequest)
{
    OpenAlexRecordSite site;
    OpenAlexWorksCache cache;
    log::ScopedCapture capture;
    // Three ways to cite nothing usable: no list, a list without a single work id, and a plain
    // string where an array belongs, which is not read as a list of one even though it holds a
    // valid work address.
    for (auto const& work : { Json { { "id", "https://openalex.org/W1" } },
             Json { { "id", "https://openalex.org/W1" },
                 { "referenced_works", Json::array({ 7, "https://openalex.org/A1", "https://openalex.org/" }) } },
             Json { { "id", "https://openalex.org/W1" }, { "referenced_works", "https://openalex.org/W2" } } }) {
        quorval::test::TempFolder folder;
        ASSERT_TRUE(openalex_finish_match(
            folder.path(), openalex_record_new(work, "arxiv-id", std::nullopt), cache, site.creds, site.client, site.urls));
        // The record is still written, with an empty list in place of a missing key.
        EXPECT_EQ(openalex_read_record(folder.path())["referenced_works_resolved"], Json::array());
    }
    EXPECT_TRUE(site.requests().empty());
    EXPECT_TRUE(capture.sink().find("[openalex] referenced_works enriched").empty());
}

TEST(OpenAlexFinishMatch, AChunkWithoutAnswerLosesOnlyItsWorks)
{
    OpenAlexRecordSite site;
    std::vector<int> cites;
    for (int i = 100; i < 250; ++i) {
        cites.push_back(i);
        site.know(openalex_record_work(i));
    }
    // Hits the first chunk, W100 to W199. The second chunk, W200 to W249, is answered normally.
    site.fail_next(500);
    quorval::test::TempFolder folder;
    OpenAlexWorksCache cache;
    log::ScopedCapture capture;

    // A failed chunk is not an error of the whole call, unlike the 429 in the next test.
    ASSERT_TRUE(openalex_finish_match(folder.path(),
        openalex_record_new(openalex_record_work(1, cites), "doi", std::nullopt), cache, site.creds, site.client, site.urls));

    auto const warned = capture.sink().find("openalex batch fetch: no body");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(*warned[0].field("chunk_size"), "100");
    auto const ids = openalex_resolved_ids(openalex_read_record(folder.path()));
    // 150 cited less the lost 100 leaves 50. More would mean the failed chunk had been asked for
    // again.
    ASSERT_EQ(ids.size(), 50u);
    EXPECT_EQ(ids.front(), "W200");
}

TEST(OpenAlexFinishMatch, ARateLimitKeepsTheMatchWithoutReferences)
{
    OpenAlexRecordSite site;
    // The site knows the cited work, so the empty list at the end can only come from the 429.
    site.know(openalex_record_work(2));
    site.fail_next(429);
    quorval::test::TempFolder folder;
    OpenAlexWorksCache cache;

    auto const done = openalex_finish_match(folder.path(),
        openalex_record_new(openalex_record_work(1, { 2 }), "crossref-doi", std::nullopt), cache, site.creds,
        site.client, site.urls);

    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(),
        "OpenAlex daily free budget used up; add a free API key in Settings \u2192 Integrations or try after "
        "midnight UTC");
    // The call reports an error, yet the file is there: the match survives and only its references
    // are missing.
    auto const record = openalex_read_record(folder.path());
    EXPECT_EQ(record["matched_id"], "https://openalex.org/W1");
    EXPECT_EQ(record["work"]["title"], "Work 1");
    EXPECT_EQ(record["referenced_works_resolved"], Json::array());
}

TEST(OpenAlexFinishMatch, AFailedWriteIsAnError)
{
    OpenAlexRecordSite site;
    quorval::test::TempFolder folder;
    OpenAlexWorksCache cache;

    // The folder "gone" is not created, so writing into it fails. The work cites nothing, which
    // keeps requests out of the test.
    auto const done = openalex_finish_match(folder / "gone",
        openalex_record_new(openalex_record_work(1), "doi", std::nullopt), cache, site.creds, site.client, site.urls);

    ASSERT_FALSE(done.has_value());
    EXPECT_TRUE(done.error().starts_with("openalex.json write: ")) << done.error();
}

TEST(OpenAlexWorksCache, KeepsCopiesUpToItsLimit)
{
    auto const small = openalex_record_work(1);
    OpenAlexWorksCache probe;
    ASSERT_TRUE(probe.insert("W1", small));
    // Measures what one work takes up, so the limit below can be given in works and does not
    // depend on how the cache counts bytes.
    auto const one = probe.stored_bytes();
    ASSERT_GT(one, 0u);

    // Room for two and a half works: two fit and a third does not. The numbers used have one digit
    // each, so all these works are equally large.
    OpenAlexWorksCache cache(2 * one + one / 2);
    EXPECT_TRUE(cache.insert("W1", small));
    EXPECT_TRUE(cache.insert("W2", openalex_record_work(2)));
    EXPECT_FALSE(cache.insert("W3", openalex_record_work(3))); // Past the limit: not kept.
    EXPECT_FALSE(cache.find("W3").has_value());
    // The old entry's bytes have to be given back before the limit is checked; counted on top,
    // this would come to three works and be refused.
    EXPECT_TRUE(cache.insert("W2", openalex_record_work(4))); // Replacing one of the same size fits.
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_LE(cache.stored_bytes(), 2 * one + one / 2);

    // A lookup returns a copy, so the change made to it below must not show up in the cache.
    auto copy = cache.find("W1");
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(*copy, json::with_sorted_keys(small)); // Kept with its keys in byte order.
    (*copy)["title"] = "changed";
    EXPECT_EQ((*cache.find("W1"))["title"], "Work 1");
    EXPECT_EQ((*cache.find("W2"))["title"], "Work 4");
}

TEST(OpenAlexWorksCache, TakesInsertionsAndLookupsFromManyThreads)
{
    OpenAlexWorksCache cache;
    std::atomic<int> found { 0 };
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        // t is captured by value, since the loop goes on changing it while the thread runs.
        threads.emplace_back([&cache, &found, t] {
            for (int i = 0; i < 200; ++i) {
                auto const id = "W" + std::to_string(i);
                // All six threads write the same 200 ids, each citing its own t. The stored value
                // may be any thread's, but its id is the same, so the lookup compares only that.
                cache.insert(id, openalex_record_work(i, { t }));
                if (auto work = cache.find(id); work && (*work)["id"] == openalex_record_work_url(i))
                    ++found;
            }
        });
    }
    // All threads must be done before the totals are read, and a std::thread destroyed while still
    // joinable ends the program.
    for (auto& thread : threads)
        thread.join();
    // Each lookup follows an insertion of the same id, and replacing must not leave a gap, so none
    // of the 1200 may miss.
    EXPECT_EQ(found.load(), 6 * 200);
    EXPECT_EQ(cache.size(), 200u);
}

} // namespace
