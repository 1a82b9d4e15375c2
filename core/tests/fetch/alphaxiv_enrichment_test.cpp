// How alphaXiv entries become feed items: the shape of an arXiv-style id,
// the titles made from ids, the links, the rules that pick each field from
// the entry, arXiv's record or the paper page, and the lookups themselves
// against loopback fakes of arXiv's query API (answering real Atom samples)
// and of alphaXiv's paper pages.
#include <gtest/gtest.h>

#include "alphaxiv/enrichment.h"
#include "base/clock.h"
#include "base/runtime.h"
#include "net/shared_http_client.h"
#include "support/fake_http_server.h"
#include "support/shared_fixtures.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quorval {
namespace {

using namespace std::chrono_literals;
using alphaxiv::AlphaxivEntry;
using alphaxiv::AlphaxivPageMeta;
using testing::FakeHttpServer;

// Checks the enrichment in two layers: first the functions that work on values alone, then the
// lookups that send requests. AlphaxivEnrichmentRig gives each lookup test its own server,
// limiter, clock and client, and context() hands them to the code under test. The arXiv query must
// wait for its turn at the limiter, measured on a clock that the test moves by hand, while paper
// pages are fetched in batches. A test that needs such a wait runs the lookup on a second thread,
// watches limiter.next_start() until the turn is booked, and then advances the clock or cancels.
constexpr char const* kAlphaxivTwoIdSample = "fixtures/arxiv/api/id_0808.05394_1707.08567.atom.xml";

// Binary mode keeps the bytes as stored, so the fake server sends them unchanged. A file that
// cannot be opened gives an empty string and no error, so callers first pass the path through
// QV_NEED_SHARED_FIXTURE.
std::string alphaxiv_read_sample(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

AlphaxivEntry alphaxiv_entry_with_id(std::string id)
{
    AlphaxivEntry entry;
    entry.id = std::move(id);
    return entry;
}

// The two parameters land on either side of "</head>", which lets a test put the same meta tag
// where it must be read or where it must be ignored.
std::string alphaxiv_page(std::string const& head_tags, std::string const& body = "<p>Paper</p>")
{
    return "<!DOCTYPE html><html><head><meta charset=\"utf-8\">" + head_tags + "</head><body>" + body
        + "</body></html>";
}

// One loopback server standing in for both arXiv's query API and the
// alphaXiv site, and what an enrichment needs around it.
struct AlphaxivEnrichmentRig {
    // Members are destroyed in reverse order, so the server, declared first, outlives the runtime
    // and the client that talk to it.
    FakeHttpServer server;
    rt::Runtime runtime { rt::Runtime::Options { .workers = 2 } };
    fetch::ArxivRateLimiter limiter;
    // Time stands still until a test calls advance(), so a lookup that waits for the pace on its
    // own thread stays there for as long as the test needs.
    rt::ManualClock clock;
    net::SharedHttpClient page_client;

    // Both base addresses are the same server, so the tests tell the two sites apart by path:
    // "/api/" for arXiv and "/abs/" for alphaXiv. The context works on the rig's own limiter and
    // clock, which is how a test can watch and release a lookup that is already running. The rig
    // must therefore outlive it.
    alphaxiv::AlphaxivEnrichmentContext context()
    {
        return { runtime, { limiter, clock }, page_client, server.base_url(), server.base_url() };
    }

    std::vector<FakeHttpServer::Request> requests_to(std::string const& prefix) const
    {
        std::vector<FakeHttpServer::Request> found;
        for (auto const& request : server.requests()) {
            if (request.path.starts_with(prefix))
                found.push_back(request);
        }
        return found;
    }
};

TEST(AlphaxivIds, OnlyModernArxivShapesAreArxivStyle)
{
    struct Case {
        char const* id;
        bool arxiv;
    };
    // The accepted shape is four digits, a dot, four or five digits and perhaps "v" with at least
    // one digit. The rows stand just outside each bound: three and six digits after the dot, a "v"
    // with no number, and one extra character at either end. The trailing line break has its own
    // row because a pattern's end anchor can match before it.
    Case const cases[] = {
        { "2401.01234", true },
        { "2401.0123", true },
        { "2401.01234v12", true },
        { "2401.012", false },
        { "2401.012345", false },
        { "hep-th/9901001", false },
        { "2401.01234v", false },
        { "a2401.01234", false },
        { "2401.01234 ", false },
        { "2401.01234\n", false },
        // Digits of other scripts would go into arXiv's query unescaped.
        { "\u0662\u0664\u0660\u0661.01234", false },
        { "x1.graph-neural-nets", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(alphaxiv::is_arxiv_style_id(c.id), c.arxiv) << c.id;
}

TEST(AlphaxivIds, SlugTitlesAndPageLinks)
{
    struct SlugCase {
        char const* id;
        char const* title;
    };
    SlugCase const slugs[] = {
        { "x1.graph-neural-nets", "Graph neural nets" },
        { "graph-neural-nets", "Graph neural nets" },
        { "abc.", "abc." },
        { "a.b.c-d", "B.c d" },
        { "p.\u00dfig-x", "SSig x" },
        { "p.\u00e9t\u00e9", "\u00c9t\u00e9" },
        { "p.9-lives", "9 lives" },
    };
    for (auto const& c : slugs)
        EXPECT_EQ(alphaxiv::alphaxiv_slug_title(c.id), c.title) << c.id;

    struct LinkCase {
        char const* id;
        char const* url;
    };
    LinkCase const links[] = {
        { "2401.01234v2", "https://site.example/abs/2401.01234v2" },
        { "a b/c?d#e", "https://site.example/abs/a%20b%2Fc%3Fd%23e" },
        { "..", "https://site.example/abs/%2E%2E" },
        { "...", "https://site.example/abs/..." },
        { "\u00e9~_-", "https://site.example/abs/%C3%A9~_-" },
    };
    for (auto const& c : links)
        EXPECT_EQ(alphaxiv::alphaxiv_abs_url("https://site.example", c.id), c.url) << c.id;
}

TEST(AlphaxivOnlyHit, PageFactsFirstThenTheEntryThenTheId)
{
    AlphaxivPageMeta const meta { { "Ada", "Bo" }, "Page title", "2019-05-01", "Page abstract" };
    AlphaxivPageMeta const bare_meta { { "Cy" }, "Bare title", std::nullopt, std::nullopt };
    struct Case {
        char const* label;
        std::optional<std::string> title;
        std::optional<std::string> published;
        std::optional<std::string> summary;
        AlphaxivPageMeta const* meta;
        std::string want_title;
        std::optional<std::int32_t> want_year;
        std::optional<std::string> want_abstract;
        std::vector<std::string> want_authors;
    };
    // The page wins for title and abstract, but the entry's own date wins for the year: 2021
    // stands against the page's 2019. The year is read from the first four characters, so
    // "+123-01-01" gives 123, and "20x1" gives none without turning to the page's date. A title
    // that is present but empty is kept when there is no page; the id supplies "My paper" just
    // when the title is absent.
    Case const cases[] = {
        { "page wins", "Entry", "2021-02-03", "Entry summary", &meta, "Page title", 2021, "Page abstract", { "Ada", "Bo" } },
        { "page date", std::nullopt, std::nullopt, std::nullopt, &meta, "Page title", 2019, "Page abstract", { "Ada", "Bo" } },
        { "entry's four characters only", "", "20x1", "S", &meta, "Page title", std::nullopt, "Page abstract",
            { "Ada", "Bo" } },
        { "signed year", "", "+123-01-01", "S", &bare_meta, "Bare title", 123, "S", { "Cy" } },
        { "short date", "", "202", std::nullopt, nullptr, "", std::nullopt, std::nullopt, {} },
        { "no page", "Entry", "1999", "Entry summary", nullptr, "Entry", 1999, "Entry summary", {} },
        { "nothing", std::nullopt, std::nullopt, std::nullopt, nullptr, "My paper", std::nullopt, std::nullopt, {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto entry = alphaxiv_entry_with_id("q.my-paper");
        entry.title = c.title;
        entry.published = c.published;
        entry.summary = c.summary;
        // The byline is set in every case to show that it does not end up in the authors, which
        // come from the page or stay empty.
        entry.byline = "Not an author list";
        auto const hit = alphaxiv::alphaxiv_only_hit(entry, c.meta, "https://site.example");
        EXPECT_EQ(hit.canonical_id, "alphaxiv:q.my-paper");
        EXPECT_EQ(hit.kind, "alphaxiv");
        EXPECT_EQ(hit.value, "q.my-paper");
        EXPECT_EQ(hit.source, "alphaxiv");
        EXPECT_EQ(hit.url, "https://site.example/abs/q.my-paper");
        EXPECT_FALSE(hit.doi || hit.arxiv_id || hit.patent);
        EXPECT_EQ(hit.title, c.want_title);
        EXPECT_EQ(hit.year, c.want_year);
        EXPECT_EQ(hit.abstract, c.want_abstract);
        EXPECT_EQ(hit.authors, c.want_authors);
    }
}

TEST(AlphaxivFeedItems, EachEntryTakesArxivsRecordThePageOrItsOwnFields)
{
    auto const sample = test::shared_fixture(kAlphaxivTwoIdSample);
    QV_NEED_SHARED_FIXTURE(sample);
    discovery::ArxivEntryIndex arxiv;
    discovery::index_hits_by_key(discovery::parse_arxiv_atom(alphaxiv_read_sample(sample)), arxiv);
    // Records are indexed by the id without its version. Checking the key here also keeps the at()
    // call below from throwing.
    ASSERT_TRUE(arxiv.contains("1707.08567"));
    alphaxiv::AlphaxivPageMap pages;
    pages["p.page-paper"] = AlphaxivPageMeta { { "Ada" }, "From the page", "2018-08-08", std::nullopt };

    std::vector<AlphaxivEntry> entries;
    auto own_date = alphaxiv_entry_with_id("1707.08567");
    own_date.published = "2020-01-01";
    own_date.byline = "Ann Author \u00b7 Bob";
    own_date.votes = 7;
    own_date.section = "Ada Lovelace";
    entries.push_back(own_date);
    // This id finds the same record as the one without "v1", but its discussion link must keep the
    // version.
    entries.push_back(alphaxiv_entry_with_id("1707.08567v1"));
    auto missing = alphaxiv_entry_with_id("0808.05394");
    missing.summary = "From the answer";
    entries.push_back(missing);
    entries.push_back(alphaxiv_entry_with_id("p.page-paper"));
    entries.push_back(alphaxiv_entry_with_id("p.no-page"));

    auto const items = alphaxiv::alphaxiv_feed_items(entries, arxiv, pages, "https://site.example");
    ASSERT_EQ(items.size(), 5u);
    auto const& record = arxiv.at("1707.08567");
    for (std::size_t i : { 0u, 1u }) {
        SCOPED_TRACE(i);
        // An entry with a record takes arXiv's whole hit and changes nothing but the source, so
        // the comparison starts from a copy of the record.
        auto want = record.hit;
        want.source = "alphaxiv";
        EXPECT_EQ(items[i].hit, want);
        EXPECT_EQ(items[i].categories, record.categories);
    }
    // The entry's own date comes before the record's. The second item has no date of its own and
    // shows what the record would have given.
    EXPECT_EQ(items[0].published, "2020-01-01");
    EXPECT_EQ(items[1].published, "2017-07-27");
    EXPECT_EQ(items[0].venue, "Ann Author \u00b7 Bob");
    EXPECT_EQ(items[0].upvotes, 7u);
    EXPECT_EQ(items[0].via, "Ada Lovelace");
    EXPECT_EQ(items[1].discussion_url, "https://site.example/abs/1707.08567v1");

    // Without a record the hit is built from the id: the title is the id with its prefix, there
    // are no authors, and the entry's summary serves as the abstract.
    EXPECT_EQ(items[2].hit, discovery::arxiv_hit_from_id("0808.05394", "arXiv:0808.05394", {}, "From the answer",
                                "alphaxiv"));
    EXPECT_TRUE(items[2].categories.empty());
    EXPECT_FALSE(items[2].published);

    EXPECT_EQ(items[3].hit.title, "From the page");
    EXPECT_EQ(items[3].published, "2018-08-08");
    EXPECT_EQ(items[4].hit.title, "No page");
    for (std::size_t i = 0; i < items.size(); ++i) {
        auto const& item = items[i];
        SCOPED_TRACE(entries[i].id);
        EXPECT_EQ(item.discussion_url, "https://site.example/abs/" + entries[i].id);
        EXPECT_FALSE(item.tldr || item.points || item.comments || item.citations || item.github_stars
            || item.github_url || item.project_url || item.image_url);
    }
    // The count starts at 1 because the first entry is the one that was given a byline, votes and
    // a section.
    for (std::size_t i = 1; i < items.size(); ++i)
        EXPECT_FALSE(items[i].venue || items[i].via || items[i].upvotes) << i;
}

TEST(AlphaxivEnrichment, OneArxivRequestAtThePaceAndOnePagePerAlphaxivOnlyId)
{
    auto const sample = test::shared_fixture(kAlphaxivTwoIdSample);
    QV_NEED_SHARED_FIXTURE(sample);
    AlphaxivEnrichmentRig rig;
    rig.server.serve("/api/query", alphaxiv_read_sample(sample), "application/atom+xml");
    // The page title repeats the path that was asked for, so the items show which page each of
    // them was built from.
    rig.server.route_prefix("GET", "/abs/", [](httplib::Request const& request, httplib::Response& response) {
        response.set_content(alphaxiv_page("<meta name=\"citation_title\" content=\"Page of " + request.path + "\">"),
            "text/html");
    });
    // Another arXiv request took the pace just now: this one waits 5 s.
    rig.limiter.wait_turn(rig.clock);
    auto const start = rig.clock.now();

    // One arXiv id appears twice. The query repeats it and counts it in max_results, and both
    // items must get the same hit.
    std::vector<AlphaxivEntry> entries { alphaxiv_entry_with_id("1707.08567"), alphaxiv_entry_with_id("p.one"),
        alphaxiv_entry_with_id("0808.05394"), alphaxiv_entry_with_id("1707.08567"), alphaxiv_entry_with_id("p.two") };
    std::vector<discovery::FeedItem> items;
    auto const context = rig.context();
    std::thread enrich([&] { items = alphaxiv::enrich_alphaxiv_entries(context, entries); });
    auto const deadline = std::chrono::steady_clock::now() + 10s;
    // The earlier turn left next_start at start + 5 s, so start + 10 s means that the lookup has
    // booked its turn and is waiting. Checking for silence sooner would prove nothing. The
    // deadline runs on the real clock, so the loop ends even if the turn is never booked.
    while (rig.limiter.next_start() != start + 10s && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(rig.requests_to("/api/").empty());
    rig.clock.advance(5s);
    // The thread writes to items, so the join must come before the first read.
    enrich.join();

    auto const queries = rig.requests_to("/api/query");
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(queries[0].query, "id_list=1707.08567,0808.05394,1707.08567&max_results=3");
    auto pages = rig.requests_to("/abs/");
    ASSERT_EQ(pages.size(), 2u);
    std::vector<std::string> page_paths { pages[0].path, pages[1].path };
    // Pages of one batch are fetched side by side and may arrive in either order, so the paths are
    // sorted before they are compared.
    std::sort(page_paths.begin(), page_paths.end());
    EXPECT_EQ(page_paths, (std::vector<std::string> { "/abs/p.one", "/abs/p.two" }));

    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(items[0].hit.title, "Proceedings of Workshop AEW10: Concepts in Information Theory and Communications");
    EXPECT_EQ(items[3].hit, items[0].hit);
    EXPECT_EQ(items[1].hit.title, "Page of /abs/p.one");
    EXPECT_EQ(items[2].hit.title, "arXiv:0808.05394");
    EXPECT_EQ(items[4].hit.title, "Page of /abs/p.two");
    EXPECT_EQ(items[4].discussion_url, rig.server.url("/abs/p.two"));
}

TEST(AlphaxivEnrichment, SendsOnlyTheRequestsItsIdsNeed)
{
    struct Case {
        char const* label;
        std::vector<std::string> ids;
        std::size_t arxiv_requests;
        std::size_t page_requests;
    };
    // An old-style id and one with too few digits count as alphaXiv ids and each cost a page
    // request, while two arXiv-style ids share a single query.
    Case const cases[] = {
        { "nothing", {}, 0, 0 },
        { "alphaXiv-only ids", { "p.a", "hep-th/9901001", "2401.012" }, 0, 3 },
        { "arXiv-style ids", { "2401.01234", "2401.0123v2" }, 1, 0 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        // A new rig for each case starts the request log and the limiter afresh, on which the
        // exact counts below depend.
        AlphaxivEnrichmentRig rig;
        rig.server.serve("/api/query", "<feed xmlns=\"http://www.w3.org/2005/Atom\"></feed>", "application/atom+xml");
        std::vector<AlphaxivEntry> entries;
        for (auto const& id : c.ids)
            entries.push_back(alphaxiv_entry_with_id(id));
        auto const items = alphaxiv::enrich_alphaxiv_entries(rig.context(), entries);
        EXPECT_EQ(items.size(), c.ids.size());
        EXPECT_EQ(rig.requests_to("/api/query").size(), c.arxiv_requests);
        EXPECT_EQ(rig.requests_to("/abs/").size(), c.page_requests);
        EXPECT_EQ(rig.server.requests().size(), c.arxiv_requests + c.page_requests);
        // The limiter has no next start until a turn is taken, so ids that need no arXiv query
        // must not use up a turn either.
        EXPECT_EQ(rig.limiter.next_start().has_value(), c.arxiv_requests > 0);
    }
}

TEST(AlphaxivEnrichment, AFailedArxivLookupLeavesTheEntriesAsAnswered)
{
    AlphaxivEnrichmentRig rig;
    rig.server.serve("/api/query", "busy", "text/plain", 503);
    std::vector<std::string> const ids { "2401.01234" };
    auto const context = rig.context();
    auto const refused = alphaxiv::fetch_arxiv_entries(context, ids);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "arXiv HTTP 503");
    // The refused request took its turn all the same. Without this step the next lookup would wait
    // on this very thread for a clock that nobody else moves.
    rig.clock.advance(5s);

    auto const items = alphaxiv::enrich_alphaxiv_entries(context, { alphaxiv_entry_with_id("2401.01234") });
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].hit.title, "arXiv:2401.01234");
    EXPECT_TRUE(items[0].hit.authors.empty());
    EXPECT_TRUE(items[0].categories.empty());
    // The year comes from the id: "2401" stands for January 2024, so it is known even without a
    // record.
    EXPECT_EQ(items[0].hit.year, 2024);

    // A server that cannot be reached gives the client's own words.
    rig.clock.advance(5s);
    auto unreachable = rig.context();
    unreachable.arxiv_export_base = "http://127.0.0.1:1";
    auto const failed = alphaxiv::fetch_arxiv_entries(unreachable, ids);
    ASSERT_FALSE(failed);
    // Just the prefix is compared, because the rest is the client's wording and may differ between
    // systems.
    EXPECT_TRUE(failed.error().starts_with("arXiv: ")) << failed.error();
}

TEST(AlphaxivEnrichment, ACancelEndsTheWaitForTheArxivPace)
{
    AlphaxivEnrichmentRig rig;
    rig.limiter.wait_turn(rig.clock);
    auto const start = rig.clock.now();
    auto context = rig.context();
    context.cancel = rt::CancellationToken();
    std::optional<std::expected<discovery::ArxivEntryIndex, std::string>> result;
    std::thread lookup([&] { result = alphaxiv::fetch_arxiv_entries(context, std::vector<std::string> { "2401.01234" }); });
    auto const deadline = std::chrono::steady_clock::now() + 10s;
    // Waiting for the booked turn makes sure that the cancel meets a lookup that is already
    // waiting, not one that has yet to start.
    while (rig.limiter.next_start() != start + 10s && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    context.cancel->cancel();
    // The clock is not moved after the first turn, so the lookup can return here just because the
    // cancel ended its wait.
    lookup.join();
    // The outer optional tells that the thread stored a result, the inner value that this result
    // is an error.
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error(), "arXiv: cancelled");
    EXPECT_TRUE(rig.server.requests().empty());
}

TEST(AlphaxivPages, OnlyAHeadWithACitationTitleGivesMetadata)
{
    // One mebibyte of blanks, 1 << 20 = 1048576 bytes, to probe how much of a page is read. A
    // title in front of two fillers must be found though the head is never closed. A title behind
    // one filler starts after 12 + 1048576 bytes and must not be found.
    std::string const filler(std::size_t { 1 } << 20, ' ');
    std::string const title = "<meta name=\"citation_title\" content=\"Found\">";
    struct Case {
        char const* id;
        std::string body;
        int status;
        std::optional<std::string> title;
    };
    Case const cases[] = {
        { "ok", alphaxiv_page(title + "<meta name=\"citation_author\" content=\"Ada\">"), 200, "Found" },
        { "no-title", alphaxiv_page("<meta name=\"citation_author\" content=\"Ada\"><meta name=\"description\" "
                                    "content=\"About\">"),
            200, std::nullopt },
        { "after-head", alphaxiv_page("", title), 200, std::nullopt },
        { "refused", alphaxiv_page(title), 404, std::nullopt },
        { "long-head-early-title", "<html><head>" + title + filler + filler, 200, "Found" },
        { "long-head-late-title", "<html><head>" + filler + title + "</head>", 200, std::nullopt },
        { "a b/c?d", alphaxiv_page(title), 200, "Found" },
    };
    AlphaxivEnrichmentRig rig;
    for (auto const& c : cases) {
        rig.server.route("GET", std::string("/abs/") + c.id,
            [body = c.body, status = c.status](httplib::Request const&, httplib::Response& response) {
                response.status = status;
                response.set_content(body, "text/html; charset=utf-8");
            });
    }
    auto const context = rig.context();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.id);
        auto const meta = alphaxiv::fetch_alphaxiv_page_meta(context, c.id);
        // A page without metadata and metadata without a title both compare as no title here.
        EXPECT_EQ(meta ? meta->title : std::nullopt, c.title);
    }
    auto const requests = rig.server.requests();
    // One request for each case, the refused one included, so a failed page is not asked for
    // again.
    ASSERT_EQ(requests.size(), std::size(cases));
    EXPECT_EQ(requests.back().target, "/abs/a%20b%2Fc%3Fd");
}

TEST(AlphaxivPages, BatchesOfFourStartOnlyWhenTheBatchBeforeHasEnded)
{
    AlphaxivEnrichmentRig rig;
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t arrived = 0;
    std::size_t in_flight = 0;
    std::size_t most_in_flight = 0;
    std::vector<std::size_t> in_flight_on_arrival;
    // Nine ids make two full batches and a last one with a single id, so the end of the list is
    // tested as well.
    constexpr std::size_t kIds = 9;
    // Each request is held until every request of its batch has arrived, so
    // a fifth request in flight beside the first four would be seen.
    rig.server.route_prefix("GET", "/abs/", [&](httplib::Request const& request, httplib::Response& response) {
        std::unique_lock lock(mutex);
        auto const number = ++arrived;
        // Noted before this request adds itself, so the value counts the other requests still in
        // flight.
        in_flight_on_arrival.push_back(in_flight);
        most_in_flight = std::max(most_in_flight, ++in_flight);
        // Gives the number of the last request in this one's batch. Request 5 gives ((5 - 1) / 4 +
        // 1) * 4 = 8, and request 9 gives 12, which is cut to 9 because no more will come.
        auto const batch_end = std::min(((number - 1) / 4 + 1) * 4, kIds);
        changed.notify_all();
        // The wait gives up the mutex, so the other handlers can enter and count themselves. Its
        // limit of 5 s lets the test go on and fail on its counts if a batch stays short, where an
        // endless wait would hang.
        changed.wait_for(lock, 5s, [&] { return arrived >= batch_end; });
        // The count falls before the answer is set, so the client cannot have a batch's last
        // answer while one of its requests still counts as in flight.
        --in_flight;
        lock.unlock();
        changed.notify_all();
        response.set_content(
            alphaxiv_page("<meta name=\"citation_title\" content=\"T " + request.path.substr(5) + "\">"), "text/html");
    });
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < kIds; ++i)
        ids.push_back("p.paper-" + std::to_string(i));
    auto const pages = alphaxiv::fetch_alphaxiv_page_metas(rig.context(), ids);

    EXPECT_EQ(pages.size(), kIds);
    EXPECT_EQ(pages.at("p.paper-8").title, "T p.paper-8");
    // Equality checks both sides: no fifth request joined a batch, and four pages really were
    // fetched at once although the runtime has two workers.
    EXPECT_EQ(most_in_flight, 4u);
    // The first of each later batch finds nothing of the batch before in flight.
    ASSERT_EQ(in_flight_on_arrival.size(), kIds);
    // Index 4 is the fifth arrival, the first of the second batch, and index 8 below is the ninth,
    // alone in the third.
    EXPECT_EQ(in_flight_on_arrival[4], 0u);
    EXPECT_EQ(in_flight_on_arrival[8], 0u);
}

} // namespace
} // namespace quorval
