// Multi-source discovery's pure parts and its fan-out: the match forms, the
// fusion keys and scores, the order, the library marks, the pairs, and the
// fan-out's bound, order, cancellation and failures with searches faked in
// place.
#include "discovery/discover.h"

#include "base/json_record.h"
#include "base/log_output.h"
#include "base/runtime.h"
#include "db/matching.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quorval {
namespace {

using discovery::DiscoverHit;
using discovery::DiscoverPair;
using discovery::DiscoverSource;
using discovery::DiscoverSourceRun;
using discovery::SearchHit;

// A hit with no DOI, arXiv id or patent, so fusion keys it by its title. value is copied from
// hit.title and not from the parameter, which has been moved from by then.
SearchHit discover_test_hit(std::string title, std::string source = "crossref")
{
    SearchHit hit;
    hit.title = std::move(title);
    hit.source = std::move(source);
    hit.value = hit.title;
    return hit;
}

// The source stays "crossref"; tests that need another one set it afterwards.
SearchHit discover_doi_hit(std::string const& doi, std::string title = "A paper")
{
    auto hit = discover_test_hit(std::move(title));
    discovery::set_doi_identity(hit, doi);
    return hit;
}

SearchHit discover_arxiv_hit(std::string const& id, std::string title = "A preprint")
{
    auto hit = discover_test_hit(std::move(title), "arxiv");
    discovery::set_arxiv_identity(hit, id);
    return hit;
}

// A run that succeeded, since its error is nullopt. The source is the first parameter here but the
// last field of the aggregate.
DiscoverSourceRun discover_run(DiscoverSource source, std::string query, std::vector<SearchHit> hits)
{
    return { std::move(query), std::move(hits), std::nullopt, source };
}

// The two forms clean differently. The arXiv form drops the "arXiv:" prefix, the version and the
// slashes around the id; the DOI form only trims, lower-cases and drops trailing punctuation, so
// it keeps "arxiv:" and "v2".
TEST(DiscoverMatchForms, NormaliseArxivIdsAndDois)
{
    struct Case {
        char const* text;
        char const* arxiv;
        char const* doi;
    };
    // A version is "v" with digits after it, so "2301.00001v" keeps its letter, while "V12" is
    // nothing but a version and leaves an empty id. Lower-casing reaches past ASCII: "Ä" becomes
    // "ä".
    for (auto const& c : std::vector<Case> {
             { "  arXiv:2301.00001v2 ", "2301.00001", "arxiv:2301.00001v2" },
             // The version goes before the trailing punctuation does.
             { "2301.00001v2.", "2301.00001v2", "2301.00001v2" },
             { "hep-th/9901001", "hep-th/9901001", "hep-th/9901001" },
             { "2301.00001v", "2301.00001v", "2301.00001v" },
             { "V12", "", "v12" },
             { "ARXIV:/2301.00001/", "2301.00001", "arxiv:/2301.00001/" },
             // Punctuation after the version hides it.
             { "\u00a02301.00001V3);", "2301.00001v3", "2301.00001v3" },
             { " 10.1000/ABC.", "10.1000/abc", "10.1000/abc" },
             { "10.1000/ÄBC]:", "10.1000/äbc", "10.1000/äbc" },
         }) {
        EXPECT_EQ(discovery::normalize_arxiv_id(c.text), c.arxiv) << c.text;
        EXPECT_EQ(discovery::doi_match_form(c.text), c.doi) << c.text;
    }
}

// Each hit also carries what a lower step could have used, so the expected key shows which step
// wins. The order decides which hits fuse: two hits become one entry only when their keys are
// equal.
TEST(DiscoverFusion, KeysByPatentDoiArxivTitleThenSourceAndValue)
{
    // Has a title, a DOI and a patent number as well, yet the family id decides. The family id
    // keeps its capitals in the key, whereas the publication number is lower-cased.
    auto family = discover_test_hit("Widget", "epo");
    family.patent = discovery::PatentInfo { .publication_number = "EP1234567A1", .family_id = "FamX" };
    family.doi = "10.1/ignored";
    auto numbered = family;
    // An empty family id counts as none, so the key falls back to the publication number.
    numbered.patent->family_id = "";
    auto doi = discover_doi_hit("10.1000/ABC");
    doi.arxiv_id = "2301.00001";
    // The key lower-cases the DOI but doesn't trim it, so this hit gets a different key from the
    // one before.
    auto spaced_doi = discover_doi_hit(" 10.1000/abc");
    // The version stays in the key, unlike in the form used to match the library.
    auto arxiv = discover_arxiv_hit("2301.00001V2");
    // The em space, the newline and the double blanks each shrink to one space, and the outer
    // blanks go.
    auto titled = discover_test_hit("  Deep\u2003LEARNING\n for  Ökologie ");
    auto blank = discover_test_hit(" \t ");
    // The title has no words, so the key is built from source and value. The helper had copied the
    // blank title into value, hence the new one.
    blank.value = "W42";
    struct Case {
        SearchHit hit;
        char const* key;
    };
    for (auto const& c : std::vector<Case> {
             { family, "patent:family:FamX" },
             { numbered, "patent:ep1234567a1" },
             { doi, "doi:10.1000/abc" },
             { spaced_doi, "doi: 10.1000/abc" },
             { arxiv, "arxiv:2301.00001v2" },
             { titled, "title:deep learning for ökologie" },
             { blank, "crossref:W42" },
         }) {
        EXPECT_EQ(discovery::discover_fusion_key(c.hit), c.key);
    }
}

// A hit at position r of a run, counted from 0, adds 1/(60 + r) to its entry. The shared paper
// stands at 0, 2 and 0 in the three runs and scores 1/60 + 1/62 + 1/60, which puts it above any
// entry found only once.
TEST(DiscoverFusion, ScoresByRankAcrossSourcesAndQueriesAndFillsGaps)
{
    auto first = discover_doi_hit("10.1000/shared", "Shared title");
    first.source = "arxiv";
    // The DOI differs only in case from the first hit's, so both share one key. Title and source
    // differ, to show which hit's values are kept.
    auto later = discover_doi_hit("10.1000/SHARED", "Another title");
    later.year = 2020;
    later.authors = { "A. Author" };
    later.abstract = "Text.";
    later.url = "https://example.org/x";
    later.arxiv_id = "2301.00001";
    std::vector<DiscoverSourceRun> const runs {
        discover_run(DiscoverSource::Arxiv, "q1", { first, discover_test_hit("Alone one") }),
        discover_run(DiscoverSource::Crossref, "q1", { discover_test_hit("X"), discover_test_hit("Y"), later }),
        discover_run(DiscoverSource::Arxiv, "q2", { first }),
    };
    auto const fused = discovery::fuse_discover_hits(runs);
    // An ASSERT, because the lines below call front() and index up to 3.
    ASSERT_EQ(fused.size(), 4U);
    auto const& top = fused.front();
    EXPECT_EQ(top.key, "doi:10.1000/shared");
    EXPECT_DOUBLE_EQ(top.score, 1.0 / 60 + 1.0 / 62 + 1.0 / 60);
    // Arxiv found the paper in two runs and is listed once. The same goes for the query "q1",
    // which matched in two sources.
    EXPECT_EQ(top.sources, (std::vector<DiscoverSource> { DiscoverSource::Arxiv, DiscoverSource::Crossref }));
    EXPECT_EQ(top.matched_queries, (std::vector<std::string> { "q1", "q2" }));
    // The first hit's identity stays; what it lacked comes from the later one.
    EXPECT_EQ(top.hit.title, "Shared title");
    EXPECT_EQ(top.hit.source, "arxiv");
    EXPECT_EQ(top.hit.canonical_id, "doi:10.1000/shared");
    EXPECT_EQ(top.hit.year, 2020);
    EXPECT_EQ(top.hit.authors, std::vector<std::string> { "A. Author" });
    EXPECT_EQ(top.hit.abstract, "Text.");
    EXPECT_EQ(top.hit.url, "https://example.org/x");
    EXPECT_EQ(top.hit.arxiv_id, "2301.00001");
    // Equal scores and one source each, no years: the order they came in.
    EXPECT_EQ(fused[1].key, "title:x");
    // "X" led its run and has 1/60. "Alone one" and "Y" both stood second and tie at 1/61, so the
    // earlier run decides.
    EXPECT_EQ(fused[2].key, "title:alone one");
    EXPECT_EQ(fused[3].key, "title:y");
    EXPECT_DOUBLE_EQ(fused[2].score, 1.0 / 61);
    EXPECT_DOUBLE_EQ(fused[3].score, 1.0 / 61);
    // Fusion knows nothing of the library; the mark is set later by mark_library_papers.
    EXPECT_FALSE(fused[1].in_library);
}

// Every title appears in two runs, each time in first place, so all the scores are the same double
// and only the tie-breaks can order the entries.
TEST(DiscoverFusion, OrdersTiesBySourcesThenYearThenFirstSeen)
{
    auto with_year = [](std::string title, std::optional<int> year) {
        auto hit = discover_test_hit(std::move(title));
        hit.year = year;
        return hit;
    };
    // Every entry scores 1/60 + 1/60 or 2/60 alike; the tie-breaks decide.
    std::vector<DiscoverSourceRun> const runs {
        discover_run(DiscoverSource::Crossref, "a", { with_year("no year", std::nullopt) }),
        discover_run(DiscoverSource::Crossref, "b", { with_year("no year", std::nullopt) }),
        discover_run(DiscoverSource::OpenAlex, "a", { with_year("two sources", 1990) }),
        discover_run(DiscoverSource::Crossref, "a", { with_year("two sources", 1990) }),
        discover_run(DiscoverSource::Crossref, "c", { with_year("older", 1999) }),
        discover_run(DiscoverSource::Crossref, "d", { with_year("older", 1999) }),
        discover_run(DiscoverSource::Crossref, "e", { with_year("newer", 2021) }),
        discover_run(DiscoverSource::Crossref, "f", { with_year("newer", 2021) }),
        discover_run(DiscoverSource::Crossref, "g", { with_year("also newer", 2021) }),
        discover_run(DiscoverSource::Crossref, "h", { with_year("also newer", 2021) }),
        // The year a later hit brings counts too.
        discover_run(DiscoverSource::Crossref, "i", { with_year("late year", std::nullopt) }),
        discover_run(DiscoverSource::Crossref, "j", { with_year("late year", 2030) }),
    };
    std::vector<std::string> keys;
    for (auto const& hit : discovery::fuse_discover_hits(runs))
        keys.push_back(hit.key);
    // "two sources" leads although its 1990 is the oldest year. "late year" comes next because its
    // second hit brought 2030. The two from 2021 keep the order they came in, and "no year" is
    // last although it was seen first.
    EXPECT_EQ(keys,
        (std::vector<std::string> {
            "title:two sources", "title:late year", "title:newer", "title:also newer", "title:older",
            "title:no year" }));
}

// The first Crossref run is empty, so Crossref is listed only from its later run with a hit, after
// Arxiv. Of the two Semantic Scholar errors the 429 is kept, being first, and errors follow the
// order of the runs.
TEST(DiscoverFusion, ListsSourcesWithHitsAndTheFirstErrorOfEach)
{
    std::vector<DiscoverSourceRun> runs {
        discover_run(DiscoverSource::Crossref, "a", {}),
        { "a", {}, "semantic scholar search HTTP 429", DiscoverSource::SemanticScholar },
        discover_run(DiscoverSource::Arxiv, "a", { discover_test_hit("t") }),
        { "b", {}, "semantic scholar search HTTP 500", DiscoverSource::SemanticScholar },
        discover_run(DiscoverSource::Crossref, "b", { discover_test_hit("u") }),
        { "a", {}, "epo failed", DiscoverSource::Epo },
        discover_run(DiscoverSource::Arxiv, "b", { discover_test_hit("v") }),
    };
    EXPECT_EQ(discovery::sources_with_hits(runs),
        (std::vector<DiscoverSource> { DiscoverSource::Arxiv, DiscoverSource::Crossref }));
    auto const errors = discovery::collect_source_errors(runs);
    ASSERT_EQ(errors.size(), 2U);
    EXPECT_EQ(errors[0].source, DiscoverSource::SemanticScholar);
    EXPECT_EQ(errors[0].message, "semantic scholar search HTTP 429");
    EXPECT_EQ(errors[1].source, DiscoverSource::Epo);
}

// A hit is marked when its arXiv id, its DOI or a distinctive title matches a paper held. Ids are
// compared in their match forms, so version, case and trailing punctuation don't matter:
// "1706.03762v1" finds the paper stored as "arXiv:1706.03762v5".
TEST(DiscoverLibrary, MarksByArxivIdDoiAndDistinctiveTitles)
{
    // The first two papers have ids only in their folder names, where the old-style arXiv id has
    // "_" for "/". The arXiv id "v2" of the last one normalises to nothing. It mustn't become an
    // empty key, or the hit "V9", which also normalises to nothing, would match it.
    std::vector<db::PaperMatchRow> const papers {
        { "arxiv:hep-th_9901001", "p1", "Strings", std::nullopt, std::nullopt },
        { "doi:10.2000/Folder", "p2", std::nullopt, std::nullopt, std::nullopt },
        { "p3", "p3", "Attention Is All You Need", "10.1000/ABC.", "arXiv:1706.03762v5" },
        { "p4", "p4", "Short title here", std::nullopt, std::nullopt },
        { "p5", "p5", "Supercalifragilisticexpialidocious", std::nullopt, std::nullopt },
        { "p6", "p6", "Patented Widget Assembly Method", std::nullopt, "v2" },
    };
    auto const keys = discovery::library_match_keys(papers);
    // Has the title of p6 in other capitals. The patent details alone keep it from being marked,
    // as the same title without them is marked below.
    auto patent = discover_test_hit("Patented widget assembly method", "epo");
    patent.patent = discovery::PatentInfo { .publication_number = "EP1" };
    struct Case {
        char const* name;
        SearchHit hit;
        bool marked;
    };
    // "Short title here" has 16 bytes and is below the limit of 20. The single long word passes
    // that limit but is refused for being one word. Case and punctuation in a title don't matter,
    // as "attention is ALL you need!" shows.
    for (auto const& c : std::vector<Case> {
             { "old-style id from the folder id", discover_arxiv_hit("hep-th/9901001v3"), true },
             { "arxiv id with version", discover_arxiv_hit("1706.03762v1"), true },
             { "doi with trailing stop in the library", discover_doi_hit("10.1000/abc"), true },
             { "doi from the folder id", discover_doi_hit("10.2000/folder"), true },
             { "title words", discover_test_hit("attention is ALL you need!"), true },
             { "title under 20 bytes", discover_test_hit("Short title here"), false },
             { "single long word", discover_test_hit("Supercalifragilisticexpialidocious"), false },
             { "patent by title", patent, false },
             { "title of a non-patent", discover_test_hit("Patented widget assembly method"), true },
             { "an id that normalises to nothing", discover_arxiv_hit("V9"), false },
             { "unknown", discover_doi_hit("10.9/none"), false },
         }) {
        EXPECT_EQ(discovery::is_in_library(keys, c.hit), c.marked) << c.name;
    }
}

// Marking also reorders: new papers move to the front and held ones to the back, and each group
// keeps its own order, so the ranking from fusion survives within it.
TEST(DiscoverLibrary, PutsPapersNotYetHeldFirstAndCountsTheRest)
{
    discovery::DiscoverResponse response;
    for (auto const* doi : { "10.1/held-a", "10.1/new-a", "10.1/held-b", "10.1/new-b" })
        response.papers.push_back({ discover_doi_hit(doi), std::string("doi:") + doi, {}, {}, 0, false });
    auto const keys
        = discovery::library_match_keys({ { "a", "a", std::nullopt, "10.1/HELD-A", std::nullopt },
            { "b", "b", std::nullopt, "10.1/held-b", std::nullopt } });
    // Sets in_library, reorders papers and fills known_count in one call, so the three agree
    // afterwards.
    discovery::mark_library_papers(keys, response);
    std::vector<std::string> order;
    for (auto const& paper : response.papers)
        order.push_back(paper.key + (paper.in_library ? " held" : ""));
    EXPECT_EQ(order,
        (std::vector<std::string> { "doi:10.1/new-a", "doi:10.1/new-b", "doi:10.1/held-a held", "doi:10.1/held-b held" }));
    EXPECT_EQ(response.known_count, 2U);

    // Kept in a named variable because the loops below iterate over references into it.
    auto const written = json::encode(response);
    std::vector<std::string> names;
    for (auto const& [key, value] : written.items())
        names.push_back(key);
    EXPECT_EQ(names, (std::vector<std::string> { "queries", "sources", "papers", "knownCount", "sourceErrors" }));
    names.clear();
    for (auto const& [key, value] : written["papers"][0].items())
        names.push_back(key);
    EXPECT_EQ(names, (std::vector<std::string> { "hit", "key", "sources", "matchedQueries", "score", "inLibrary" }));
}

// Two queries and two sources would make four pairs; Alphaxiv is paired with the first query only,
// which leaves three. Pairs go query by query, with the sources in the order given.
TEST(DiscoverPairs, PairsEveryQueryWithEverySourceAndAlphaxivOnce)
{
    auto const pairs = discovery::discover_pairs({ "a", "b" }, { DiscoverSource::Alphaxiv, DiscoverSource::Arxiv });
    ASSERT_EQ(pairs.size(), 3U);
    EXPECT_EQ(pairs[0].query, "a");
    EXPECT_EQ(pairs[0].source, DiscoverSource::Alphaxiv);
    EXPECT_EQ(pairs[1].source, DiscoverSource::Arxiv);
    EXPECT_EQ(pairs[2].query, "b");
    // The index is the query's position in the list, not the pair's, so it's 1 for the third pair.
    EXPECT_EQ(pairs[2].query_index, 1U);
    EXPECT_EQ(pairs[2].source, DiscoverSource::Arxiv);

    struct Label {
        std::size_t queries, sources;
        char const* text;
    };
    for (auto const& c : std::vector<Label> { { 1, 1, "Discovering papers (1 query, 1 source)" },
             { 2, 1, "Discovering papers (2 queries, 1 source)" }, { 1, 6, "Discovering papers (1 query, 6 sources)" } })
        EXPECT_EQ(discovery::discover_task_label(c.queries, c.sources), c.text);

    // Each name has to survive the way to the enum and back. Matching is exact, so "ArXiv" and
    // "semantic_scholar" give no source.
    for (auto const* name : { "arxiv", "openalex", "crossref", "semanticScholar", "epo", "alphaxiv" }) {
        auto const source = discovery::match_discover_source_name(name);
        ASSERT_TRUE(source) << name;
        EXPECT_EQ(discovery::discover_source_name(*source), name);
    }
    EXPECT_FALSE(discovery::match_discover_source_name("ArXiv"));
    EXPECT_FALSE(discovery::match_discover_source_name("semantic_scholar"));
}

// A gate the fake searches wait at until the test opens it.
class DiscoverGate {
public:
    // Counts the caller in, then blocks until the gate is open. The wait releases the mutex, which
    // lets further searches enter and be counted. Once the gate is open, callers pass straight
    // through.
    void enter()
    {
        std::unique_lock lock(m_mutex);
        ++m_inside;
        m_most = std::max(m_most, m_inside);
        // Wakes a test thread blocked in wait_inside, which waits for m_inside to grow.
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_open; });
        --m_inside;
    }
    // Returns false after 20 seconds, so a fan-out that starts too few searches fails the test
    // instead of hanging it.
    bool wait_inside(int count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_inside >= count; });
    }
    // The gate never closes again, so searches that arrive later don't block.
    void open()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    int most() const
    {
        std::lock_guard lock(m_mutex);
        return m_most;
    }

private:
    // Guards the three values below. It's mutable because most() is const and still has to lock.
    mutable std::mutex m_mutex;
    // Shared by the blocked searches and the waiting test, which wait for different things. That's
    // why notify_all is used: notify_one could wake a search when the test was meant.
    std::condition_variable m_changed;
    int m_inside = 0;
    // The highest value m_inside has reached; it doesn't fall when searches leave.
    int m_most = 0;
    bool m_open = false;
};

// Pair i has index i and query "q" plus i, so a run can be traced back to its pair by its query.
std::vector<DiscoverPair> discover_test_pairs(std::size_t count)
{
    std::vector<DiscoverPair> pairs;
    for (std::size_t i = 0; i < count; ++i)
        pairs.push_back({ i, "q" + std::to_string(i), DiscoverSource::Crossref });
    return pairs;
}

// The pair that comes first is made to finish last, so results gathered in order of completion
// would put "q0" at the end.
TEST(DiscoverFanOut, KeepsPairOrderWhateverOrderTheSearchesEnd)
{
    rt::Runtime runtime({ .workers = 2 });
    auto const pairs = discover_test_pairs(6);
    std::atomic<int> others_done { 0 };
    std::mutex progress_mutex;
    std::vector<std::uint64_t> counts;
    discovery::DiscoverFanOutHooks hooks;
    hooks.search = [&](DiscoverPair const& pair) -> Result<std::vector<SearchHit>> {
        // The first pair ends last.
        if (pair.query_index == 0) {
            // Holds the first search until the other five are done. The bound of 16 passed below
            // leaves room for them; with a bound of 1 this loop could wait forever.
            while (others_done.load() < 5)
                std::this_thread::yield();
        }
        // Comes before the failure return, so the failing search is counted too and the first one
        // can end.
        ++others_done;
        if (pair.query_index == 3)
            return std::unexpected(std::string("failed ") + pair.query);
        return std::vector<SearchHit> { discover_test_hit(pair.query) };
    };
    hooks.progress = [&](std::uint64_t completed, std::uint64_t total) {
        // The hook may be called from other threads than the test's, so the vector is locked.
        std::lock_guard lock(progress_mutex);
        EXPECT_EQ(total, 6U);
        counts.push_back(completed);
    };
    auto const runs = discovery::discover_fan_out(runtime, pairs, 16, hooks);
    ASSERT_EQ(runs.size(), 6U);
    for (std::size_t i = 0; i < runs.size(); ++i)
        EXPECT_EQ(runs[i].query, "q" + std::to_string(i));
    // A search that returns an error keeps its place as a run with the message and no hits.
    EXPECT_EQ(runs[3].error, "failed q3");
    EXPECT_TRUE(runs[3].hits.empty());
    // The failed pair counts as completed as well. The exact order 1 to 6 also means that counting
    // and reporting happen together; otherwise a later count could arrive before an earlier one.
    EXPECT_EQ(counts, (std::vector<std::uint64_t> { 1, 2, 3, 4, 5, 6 }));
}

// Seven pairs share two permits. The gate holds the first two searches inside while the other five
// queue, and the cancel then comes before any permit is given back.
TEST(DiscoverFanOut, BoundsSearchesInFlightAndSkipsPairsAfterACancel)
{
    rt::Runtime runtime({ .workers = 2 });
    auto const pairs = discover_test_pairs(7);
    DiscoverGate gate;
    std::atomic<bool> cancelled { false };
    std::atomic<int> turns { 0 };
    discovery::DiscoverFanOutHooks hooks;
    hooks.search = [&](DiscoverPair const& pair) -> Result<std::vector<SearchHit>> {
        gate.enter();
        return std::vector<SearchHit> { discover_test_hit(pair.query) };
    };
    // Called for each pair before it waits for a permit, so a count of seven shows that the queued
    // pairs have started too.
    hooks.before_permit = [&](DiscoverPair const&) { ++turns; };
    hooks.cancelled = [&] { return cancelled.load(); };
    std::vector<DiscoverSourceRun> runs;
    // The fan-out blocks until its searches end, and they wait for this test to open the gate, so
    // it needs a thread of its own. runs is written there and is read only after join.
    std::thread call([&] { runs = discovery::discover_fan_out(runtime, pairs, 2, hooks); });
    ASSERT_TRUE(gate.wait_inside(2));
    // Every other pair has taken its turn and waits for a permit meanwhile.
    while (turns.load() < 7)
        std::this_thread::yield();
    // Has to come before the gate opens. In the other order a finished search could free its
    // permit and a queued pair could start before the cancel was visible, giving more than two
    // runs.
    cancelled = true;
    gate.open();
    call.join();
    EXPECT_EQ(gate.most(), 2);
    // The two searches already running keep their results. The five queued pairs leave no run at
    // all, not even one with an error.
    EXPECT_EQ(runs.size(), 2U);
}

// A bound of zero is treated as one; taken literally, it would give out no permit and nothing
// could run.
TEST(DiscoverFanOut, ConcurrencyZeroRunsOneAtATimeAndAThrowLosesOnlyItsRun)
{
    rt::Runtime runtime({ .workers = 2 });
    auto const pairs = discover_test_pairs(4);
    std::atomic<int> inside { 0 };
    std::atomic<int> most { 0 };
    discovery::DiscoverFanOutHooks hooks;
    hooks.search = [&](DiscoverPair const& pair) -> Result<std::vector<SearchHit>> {
        int const now = ++inside;
        most = std::max(most.load(), now);
        // Keeps the search inside for a while, so that a second one running beside it would raise
        // the count to 2.
        for (int i = 0; i < 1000; ++i)
            std::this_thread::yield();
        // Done before the throw, or the failing search would stay counted and the next one would
        // see 2.
        --inside;
        if (pair.query_index == 1)
            throw std::runtime_error("broken mapper");
        return std::vector<SearchHit> {};
    };
    // Has to exist before the fan-out runs, so that the message logged during it is caught.
    log::ScopedCapture capture;
    auto const runs = discovery::discover_fan_out(runtime, pairs, 0, hooks);
    EXPECT_EQ(most.load(), 1);
    // A throw removes its run, unlike a returned error, which keeps its place. The remaining runs
    // are q0, q2 and q3, so index 1 now holds q2.
    ASSERT_EQ(runs.size(), 3U);
    EXPECT_EQ(runs[1].query, "q2");
    auto const logged = capture.sink().find("a discovery search failed unexpectedly");
    // The throw doesn't pass silently: it's logged once, for the one search that failed.
    ASSERT_EQ(logged.size(), 1U);
}

} // namespace
} // namespace quorval
