/*
 * Runs the matching of a paper folder to an OpenAlex work against a local fake server. Each match
 * test writes metadata.yaml, and sometimes crossref.json, calls openalex_match_and_enrich, and
 * then checks the requests made, the log lines and the openalex.json that was or was not written.
 * The strategies go from DOI over arXiv id to a title search and stop at the first match, so the
 * list of requests shows how far a run came. The smaller tests cover the metadata view, the shape
 * of arXiv ids and the comparison of authors. OpenAlexMatchSite holds the server, credentials,
 * client and cache that one test uses.
 */
#include <gtest/gtest.h>

#include "base/log_output.h"
#include "fetch/openalex.h"
#include "net/service_urls.h"
#include "pipeline/metadata_views.h"
#include "pipeline/openalex_match.h"
#include "pipeline/openalex_record.h"
#include "records/title_similarity.h"
#include "support/fake_http_server.h"
#include "support/shared_fixtures.h"
#include "support/temp_folder.h"
#include "support/text_files.h"
#include "universe/universe_settings.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace quorval;
using namespace quorval::pipeline;

namespace {

std::filesystem::path const kOpenAlexMatchFixtures
    = quorval::test::shared_fixture("fixtures/openalex");

// Reads the bytes unchanged and gives nullopt when the file cannot be opened, so that a test can
// skip instead of failing.
std::optional<std::string> openalex_match_fixture(std::string const& name)
{
    std::ifstream in(kOpenAlexMatchFixtures / name, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

constexpr char const* kOpenAlexMatchTitle = "Deep Residual Learning for Image Recognition";

/// A search result in OpenAlex's format.
Json openalex_candidate(int number, std::string const& title, std::vector<std::string> const& authors,
    std::optional<int> year = std::nullopt)
{
    Json authorships = Json::array();
    for (auto const& name : authors) {
        // The name is stored both as display name and as raw name, and the candidate's number
        // serves for author and work alike, as in A5 and W5.
        authorships.push_back({ { "author_position", "first" },
            { "author", { { "id", "https://openalex.org/A" + std::to_string(number) }, { "display_name", name } } },
            { "raw_author_name", name } });
    }
    // The list of cited works is empty, so a match with this candidate needs no further request
    // and tests can compare asked() exactly.
    Json work = { { "id", "https://openalex.org/W" + std::to_string(number) }, { "title", title },
        { "display_name", title }, { "authorships", authorships }, { "referenced_works", Json::array() } };
    // Without a year the key is left out, which the fuzzy match must accept as well.
    if (year)
        work["publication_year"] = *year;
    return work;
}

/// A loopback OpenAlex: works by key at "/works/<key>", search answers by
/// search text at "/works?search=...", nothing for id filters.
class OpenAlexMatchSite {
public:
    OpenAlexMatchSite()
    {
        // Sends OpenAlex requests to the local server; this has to happen before a test passes
        // `urls` to the match.
        urls.set(net::Service::OpenAlex, server.base_url());
        server.route("GET", "/works", [this](httplib::Request const& request, httplib::Response& response) {
            // The handler runs on a thread of the server while the test may be adding answers, so
            // both sides take this lock.
            std::lock_guard const lock(m_mutex);
            Json results = Json::array();
            // A request without search text, or with text that has no entry, gets a valid answer
            // with zero results and not an error.
            if (request.has_param("search")) {
                if (auto const found = m_searches.find(request.get_param_value("search")); found != m_searches.end())
                    results = found->second;
            }
            response.set_content(Json { { "meta", { { "count", results.size() } } }, { "results", results } }.dump(),
                "application/json");
        });
    }

    void work_at(std::string const& key, Json const& work) { server.serve("/works/" + key, work.dump()); }
    // The text must equal the decoded query value exactly, for example "arXiv:2301.01234". A
    // second call with the same text replaces the first answer.
    void search(std::string const& text, Json results)
    {
        std::lock_guard const lock(m_mutex);
        m_searches[text] = std::move(results);
    }

    /// The requests so far: the path, or "search=<text>" for searches.
    std::vector<std::string> asked() const
    {
        std::vector<std::string> labels;
        for (auto const& request : server.requests()) {
            auto const search = request.params.find("search");
            labels.push_back(search != request.params.end() ? "search=" + search->second : request.path);
        }
        return labels;
    }

    quorval::testing::FakeHttpServer server;
    net::ServiceUrls urls;
    // The key turns up as `api_key=k-1` in the query of the requests, which one test checks.
    universe::OpenAlexCreds creds { "k-1", "" };
    // Made from `creds`, which therefore has to be declared above it, as members are initialised
    // in order of declaration.
    net::HttpClient client = fetch::openalex_http_client(openalex_auth_of(creds));
    // One cache per site keeps a work fetched in one test from answering a lookup in another,
    // which would hide a request.
    OpenAlexWorksCache cache;

private:
    // Guards m_searches, which the test fills and the request handler reads.
    std::mutex m_mutex;
    std::map<std::string, Json> m_searches;
};

/// A paper folder named `name` holding `metadata.yaml` (and `crossref.json`).
std::filesystem::path openalex_paper(quorval::test::TempFolder const& root, std::string const& name, std::string const& metadata,
    std::optional<std::string> const& crossref = std::nullopt)
{
    auto const folder = root / name;
    std::filesystem::create_directories(folder);
    quorval::test::write_text(folder / "metadata.yaml", metadata);
    // Without a value the file does not exist at all, which is a different case from a blank or
    // broken one.
    if (crossref)
        quorval::test::write_text(folder / "crossref.json", *crossref);
    return folder;
}

// Json::parse throws on malformed text, so a badly written file fails the test that reads it.
Json openalex_written(std::filesystem::path const& folder)
{
    return Json::parse(quorval::test::read_text(folder / "openalex.json"));
}

// Rejection messages quote at most 60 bytes of a title. A title of 70 letters is cut, while
// kOpenAlexMatchTitle with its 44 stays whole.
std::string openalex_quoted_short(std::string const& title)
{
    return "\"" + title.substr(0, 60) + "\"";
}

TEST(OpenAlexPaperMetaView, ReadsSevenFields)
{
    // The view keeps the spaces around the arXiv id; trimming is left to the match. The unknown
    // `extra` key is skipped.
    auto const meta = parse_openalex_paper_meta("id: p1\narxiv_id: ' 2301.01234v2 '\ntitle: T\ndoi: 10.1000/x\n"
                                                "authors: [Ann Lee]\npublished: '2020-01-01'\nextra: {a: 1}\n");
    ASSERT_TRUE(meta.has_value()) << meta.error();
    EXPECT_EQ(*meta,
        (OpenAlexPaperMeta { " 2301.01234v2 ", "p1", "T", "10.1000/x", { "Ann Lee" }, "2020-01-01", std::nullopt }));

    // A list is read in the order of the members, arXiv id first and then id, and a short list
    // leaves the remaining fields absent.
    auto const listed = parse_openalex_paper_meta("- 2301.1\n- p2\n- T\n");
    ASSERT_TRUE(listed.has_value()) << listed.error();
    EXPECT_EQ(*listed, (OpenAlexPaperMeta { "2301.1", "p2", "T", std::nullopt, {}, std::nullopt, std::nullopt }));

    EXPECT_FALSE(parse_openalex_paper_meta("arxiv_id: a\narxiv_id: b\n").has_value());
    EXPECT_FALSE(parse_openalex_paper_meta("authors:\n  - name: Ann\n").has_value());
    // Eight items are one more than the view has fields, although the authors stand in their
    // proper fifth place.
    EXPECT_FALSE(parse_openalex_paper_meta("[a, b, c, d, [e], f, g, h]\n").has_value());
}

TEST(OpenAlexArxivIds, ShapeAndVersion)
{
    // Both functions are checked on the same text, since the version is stripped whether or not
    // the text looks like an arXiv id: "v2" does not, and still becomes empty.
    struct Case {
        char const* text;
        bool looks;
        char const* stripped;
    };
    // A version is a `v` followed by digits up to the end. "2301.01234v" and "2301.01234vx" have
    // none, so they keep their tail and yet count as arXiv ids. The new form needs four digits
    // before the dot, and three after it are too few.
    Case const cases[] = {
        { "2301.01234", true, "2301.01234" },
        { " 2301.01234v3\n", true, "2301.01234" },
        { "hep-th/9901001", true, "hep-th/9901001" },
        { "math.GT/0309136v2", true, "math.GT/0309136" },
        { "hep-th/1234", false, "hep-th/1234" },
        { "12345", false, "12345" },
        { "2301.123", false, "2301.123" },
        { "230.01234", false, "230.01234" },
        { "23a1.01234", false, "23a1.01234" },
        { "", false, "" },
        { "v2", false, "" },
        { "2301.01234v", true, "2301.01234v" },
        { "2301.01234vx", true, "2301.01234vx" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(looks_like_arxiv(c.text), c.looks);
        EXPECT_EQ(strip_arxiv_version(c.text), c.stripped);
    }
}

TEST(OpenAlexAuthorsOverlap, ComparesFamilyNameKeys)
{
    auto const work = openalex_candidate(1, "T", { "Kaiming He", "Xiangyu Zhang" });
    // The initial plays no part in this comparison: "He, K." meets "Kaiming He", and "Z. ZHANG"
    // meets "Xiangyu Zhang" although the initials differ.
    std::vector<std::string> const by_family { "He, K." };
    // The empty name must not count as a family name that could overlap with something.
    std::vector<std::string> const other { "Jian Sun", "" };
    std::vector<std::string> const none;
    EXPECT_TRUE(openalex_authors_overlap(by_family, work));
    EXPECT_TRUE(openalex_authors_overlap(std::vector<std::string> { "Z. ZHANG" }, work));
    EXPECT_FALSE(openalex_authors_overlap(other, work));
    EXPECT_FALSE(openalex_authors_overlap(none, work));
    // Authorships that are not an array, or a display name that is a number, mean no overlap and
    // must not throw.
    EXPECT_FALSE(openalex_authors_overlap(by_family, Json { { "authorships", "He" } }));
    EXPECT_FALSE(openalex_authors_overlap(
        by_family, Json { { "authorships", Json::array({ Json { { "author", { { "display_name", 7 } } } } }) } }));
}

TEST(OpenAlexMatch, AKnownDoiMatchesAfterOneRequest)
{
    // The test is built on stored OpenAlex answers, so it needs both files to be there.
    QV_NEED_SHARED_FIXTURE(kOpenAlexMatchFixtures / "works_doi_10.7554_elife.01567.json");
    QV_NEED_SHARED_FIXTURE(kOpenAlexMatchFixtures / "works_sample5.json");
    auto const genuine = openalex_match_fixture("works_doi_10.7554_elife.01567.json");
    auto const sample = openalex_match_fixture("works_sample5.json");
    if (!genuine || !sample)
        GTEST_SKIP() << "no OpenAlex fixtures";
    OpenAlexMatchSite site;
    // The path keeps the capital L of the DOI in the metadata, while the spaces around that DOI
    // are gone.
    site.server.serve("/works/doi:10.7554/eLife.01567", *genuine);
    // The cited works are answered with a genuine list answer.
    site.server.route("GET", "/works", [&sample](httplib::Request const&, httplib::Response& response) {
        response.set_content(*sample, "application/json");
    });
    quorval::test::TempFolder root;
    auto const folder = openalex_paper(root, "paper", "title: Automated histology\ndoi: ' 10.7554/eLife.01567 '\n");
    log::ScopedCapture capture;

    // The result has three outcomes: an error, true for a match that was written, and false when
    // no strategy found a work.
    auto const matched = openalex_match_and_enrich(folder, site.cache, site.creds, site.client, site.urls);

    ASSERT_TRUE(matched.has_value()) << matched.error();
    EXPECT_TRUE(*matched);
    auto const asked = site.asked();
    // One request fetches the work and a second one its cited works. The title is not searched, as
    // the DOI already matched.
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0], "/works/doi:10.7554/eLife.01567");
    EXPECT_EQ(capture.sink().find("[openalex] trying metadata DOI lookup: 10.7554/eLife.01567").size(), 1u);
    EXPECT_TRUE(capture.sink().find("[openalex] trying constructed arxiv DOI: ", fetch::kOpenAlexLogTarget).empty());

    auto const text = quorval::test::read_text(folder / "openalex.json");
    // The start of the file is compared as text, because parsing would lose the indentation and
    // could lose the order of the keys.
    EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"fetched_at\": \""));
    EXPECT_TRUE(text.ends_with("}"));
    auto const record = Json::parse(text);
    EXPECT_EQ(record["match_method"], "doi");
    // A confidence belongs to the fuzzy match alone, so a DOI match must leave the key out and not
    // write null.
    EXPECT_FALSE(record.contains("match_confidence"));
    EXPECT_EQ(record["matched_id"], "https://openalex.org/W2121398592");
    EXPECT_EQ(record["work"].begin().key(), "abstract_inverted_index");
    EXPECT_EQ(record["referenced_works_resolved"].size(), 5u);
    // The keys of the work are written in alphabetical order. Positions in the text show this
    // whatever order the parsed object keeps.
    EXPECT_LT(text.find("\"abstract_inverted_index\""), text.find("\"authorships\""));
    EXPECT_LT(text.find("\"authorships\""), text.find("\"id\": \"https://openalex.org/W2121398592\""));
}

TEST(OpenAlexMatch, TheArxivIdIsTrimmedAndLosesItsVersion)
{
    OpenAlexMatchSite site;
    // The work is served only under the id without its version, so a request that kept `v2` would
    // not find it.
    site.work_at("doi:10.48550/arXiv.2301.01234", openalex_candidate(5, "T", {}));
    quorval::test::TempFolder root;
    // The `id` is also shaped like an arXiv id, but `arxiv_id` comes first, and the single request
    // below shows that the other was not tried.
    auto const folder = openalex_paper(root, "paper", "arxiv_id: ' 2301.01234v2 '\nid: 9999.99999\n");

    auto const matched = openalex_match_and_enrich(folder, site.cache, site.creds, site.client, site.urls);

    ASSERT_TRUE(matched.has_value()) << matched.error();
    EXPECT_TRUE(*matched);
    EXPECT_EQ(site.asked(), (std::vector<std::string> { "/works/doi:10.48550/arXiv.2301.01234" }));
    EXPECT_EQ(openalex_written(folder)["match_method"], "arxiv-doi");
}

TEST(OpenAlexMatch, TheArxivCandidateComesFromTheFolderNameOrIsRefused)
{
    OpenAlexMatchSite site;
    // Nothing is served under the arXiv DOI, so the first lookup fails and the run has to go on to
    // the arXiv id.
    site.work_at("arxiv:2301.01234", openalex_candidate(6, "T", {}));
    quorval::test::TempFolder root;
    // There is neither an arXiv id nor an id here, so the folder name is the candidate and loses
    // its `v3`. The empty title rules out a fuzzy match.
    auto const named = openalex_paper(root, "2301.01234v3", "title: ''\n");
    auto const refused = openalex_paper(root, "refused", "id: '12345'\n");
    log::ScopedCapture capture;

    auto const by_name = openalex_match_and_enrich(named, site.cache, site.creds, site.client, site.urls);
    ASSERT_TRUE(by_name.has_value()) << by_name.error();
    EXPECT_TRUE(*by_name);
    EXPECT_EQ(openalex_written(named)["match_method"], "arxiv-id");
    EXPECT_EQ(site.asked(),
        (std::vector<std::string> { "/works/doi:10.48550/arXiv.2301.01234", "/works/arxiv:2301.01234" }));

    auto const by_id = openalex_match_and_enrich(refused, site.cache, site.creds, site.client, site.urls);
    ASSERT_TRUE(by_id.has_value()) << by_id.error();
    EXPECT_FALSE(*by_id);
    // Still the two requests of the first paper: a candidate of the wrong shape is dropped before
    // anything is asked.
    EXPECT_EQ(site.asked().size(), 2u);
    EXPECT_EQ(capture.sink().find("[openalex] arxiv candidate \"12345\" failed looks_like_arxiv").size(), 1u);
    auto const none = capture.sink().find("[openalex] no match - every attempted strategy returned no candidate");
    ASSERT_EQ(none.size(), 1u);
    // A refused candidate does not count as a tried strategy, and this paper has no DOI or title
    // to go on with.
    EXPECT_EQ(*none[0].field("tried"), "[]");
    EXPECT_FALSE(std::filesystem::exists(refused / "openalex.json"));
}

TEST(OpenAlexMatch, StrategiesRunInTheirOrderUntilOneMatches)
{
    OpenAlexMatchSite site;
    quorval::test::TempFolder root;
    // This paper has input for all strategies and the server knows none of it, so the run goes
    // through to the end.
    auto const folder = openalex_paper(root, "paper",
        std::string("doi: 10.1000/meta\narxiv_id: 2301.01234\ntitle: ") + kOpenAlexMatchTitle + "\nauthors: [Kaiming He]\n",
        R"({"matched_doi": " 10.1000/crossref ", "other": 1})");
    log::ScopedCapture capture;

    auto const matched = openalex_match_and_enrich(folder, site.cache, site.creds, site.client, site.urls);

    ASSERT_TRUE(matched.has_value()) << matched.error();
    EXPECT_FALSE(*matched);
    // The order is part of the contract. The DOI from crossref.json comes after the arXiv attempts
    // and is trimmed, and the title search is last.
    EXPECT_EQ(site.asked(),
        (std::vector<std::string> { "/works/doi:10.1000/meta", "/works/doi:10.48550/arXiv.2301.01234",
            "/works/arxiv:2301.01234", "search=arXiv:2301.01234", "/works/doi:10.1000/crossref",
            std::string("search=") + kOpenAlexMatchTitle }));
    auto const none = capture.sink().find("[openalex] no match - every attempted strategy returned no candidate");
    ASSERT_EQ(none.size(), 1u);
    // The six names stand in the same order as the six requests above.
    EXPECT_EQ(*none[0].field("tried"),
        R"(["metadata-doi", "arxiv-doi", "arxiv-id", "arxiv-search", "crossref-doi", "fuzzy"])");
    EXPECT_EQ(capture.sink().find("[openalex] arxiv-search: 0 candidates").size(), 1u);
    EXPECT_EQ(capture.sink().find("[openalex] fuzzy: 0 candidates returned").size(), 1u);
    // The metadata has no `published`, which the message gives as year=none.
    EXPECT_EQ(capture.sink().find(std::string("[openalex] trying fuzzy: title=\"") + kOpenAlexMatchTitle
                  + "\" year=none authors=1")
                  .size(),
        1u);
    auto const started = capture.sink().find("[openalex] starting fetch");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(*started[0].field("doi"), "Some(\"10.1000/meta\")");
    EXPECT_EQ(*started[0].field("first_author"), "Some(\"Kaiming He\")");
    EXPECT_FALSE(std::filesystem::exists(folder / "openalex.json"));
    // Each search carries the authentication query.
    for (auto const& request : site.server.requests())
        EXPECT_NE(request.query.find("api_key=k-1"), std::string::npos) << request.query;
}

TEST(OpenAlexMatch, ABlankOrBrokenSidecarRunsNoStrategy)
{
    OpenAlexMatchSite site;
    quorval::test::TempFolder root;
    auto const blank = openalex_paper(root, "blank", "title: Some Title\n", R"({"matched_doi": "  "})");
    // The repeated title makes the whole view unreadable, so even the well-formed DOI in it is not
    // used. The sidecar fails on its own account.
    auto const broken = openalex_paper(root, "broken", "title: A\ntitle: B\ndoi: 10.1000/x\n", "{not json");
    log::ScopedCapture capture;

    // Finding nothing is a success with the value false. The damaged metadata and sidecar must not
    // become errors either.
    ASSERT_TRUE(openalex_match_and_enrich(blank, site.cache, site.creds, site.client, site.urls).has_value());
    ASSERT_TRUE(openalex_match_and_enrich(broken, site.cache, site.creds, site.client, site.urls).has_value());

    auto const none = capture.sink().find("[openalex] no match - every attempted strategy returned no candidate");
    ASSERT_EQ(none.size(), 2u);
    // The blank DOI from crossref.json is not listed as tried, while the title search still runs.
    // The entries stand in the order of the two calls.
    EXPECT_EQ(*none[0].field("tried"), R"(["fuzzy"])");
    EXPECT_EQ(*none[1].field("tried"), "[]"); // The unreadable view leaves every field absent.
    // The one request is the title search of the first paper; the second asked for nothing.
    EXPECT_EQ(site.asked(), (std::vector<std::string> { "search=Some Title" }));
}

TEST(OpenAlexMatch, StoredValuesThatAreNotDoisAreNeverAskedForByDoi)
{
    OpenAlexMatchSite site;
    quorval::test::TempFolder root;
    // A DOI becomes part of the request path, so a value of another shape has to be dropped before
    // a path is built. The sidecar's value is dropped too, because of its `doi:` prefix.
    auto const folder = openalex_paper(root, "odd", "title: Some Title\ndoi: ../../admin?x=1\n",
        R"({"matched_doi": "doi:10.1000/x"})");
    log::ScopedCapture capture;

    ASSERT_TRUE(openalex_match_and_enrich(folder, site.cache, site.creds, site.client, site.urls).has_value());

    auto const none = capture.sink().find("[openalex] no match - every attempted strategy returned no candidate");
    ASSERT_EQ(none.size(), 1u);
    // Neither DOI strategy is listed, so the check comes before a strategy counts as tried.
    EXPECT_EQ(*none[0].field("tried"), R"(["fuzzy"])");
    EXPECT_EQ(site.asked(), (std::vector<std::string> { "search=Some Title" }));
}

TEST(OpenAlexMatch, TheArxivSearchTakesTheFirstCandidateThatIsThePaper)
{
    OpenAlexMatchSite site;
    // This candidate differs from the first paper's id in the last digit only. It leads every
    // answer, so a match that took the first result blindly would pick it.
    auto other = openalex_candidate(1, "Other", {});
    other["primary_location"] = { { "id", "pmh:oai:arXiv.org:2301.01235" } };
    auto by_location = openalex_candidate(2, "Found", {});
    by_location["primary_location"] = { { "id", "pmh:oai:arXiv.org:2301.01234" } };
    auto by_doi = openalex_candidate(3, "Found by DOI", {});
    // The prefix is in capitals here, so the match must compare the DOI without regard to case.
    by_doi["doi"] = "https://doi.org/10.48550/ARXIV.2301.09999";
    site.search("arXiv:2301.01234", Json::array({ other, by_location }));
    site.search("arXiv:2301.09999", Json::array({ other, by_doi }));
    // The only candidate is another paper, so the search returns something and still gives no
    // match.
    site.search("arXiv:2301.05555", Json::array({ other }));
    quorval::test::TempFolder root;
    auto const first = openalex_paper(root, "first", "arxiv_id: '2301.01234'\n");
    auto const second = openalex_paper(root, "second", "arxiv_id: '2301.09999'\n");
    auto const third = openalex_paper(root, "third", "arxiv_id: '2301.05555'\n");
    log::ScopedCapture capture;

    // value() throws if the run ended in an error, which fails the test, so only true and false
    // are told apart here.
    ASSERT_TRUE(openalex_match_and_enrich(first, site.cache, site.creds, site.client, site.urls).value());
    ASSERT_TRUE(openalex_match_and_enrich(second, site.cache, site.creds, site.client, site.urls).value());
    ASSERT_FALSE(openalex_match_and_enrich(third, site.cache, site.creds, site.client, site.urls).value());

    EXPECT_EQ(openalex_written(first)["match_method"], "arxiv-search");
    EXPECT_EQ(openalex_written(first)["matched_id"], "https://openalex.org/W2");
    EXPECT_EQ(openalex_written(second)["matched_id"], "https://openalex.org/W3");
    // This message is for candidates that do not fit; an empty answer is logged as "0 candidates"
    // instead.
    EXPECT_EQ(
        capture.sink().find("[openalex] arxiv-search: candidates returned but none matched arxiv id 2301.05555").size(),
        1u);
    // The search is a fallback, so the failed lookup by path must be logged before it. The id in
    // the text makes this the line of the first paper.
    EXPECT_EQ(capture.sink()
                  .find("[openalex] arxiv path lookup returned no record, falling back to ?search=arXiv:2301.01234")
                  .size(),
        1u);
}

TEST(OpenAlexMatch, TheFuzzyMatchTakesTheMostSimilarAcceptedCandidate)
{
    std::string const close_title = "Deep Residual Learnings for Image Recognition";
    // The table needs a title that is similar enough to be accepted and still scores below an
    // exact one. Checking the score first shows a change in title_similarity here, and not as a
    // puzzling result further down.
    auto const close = records::title_similarity(kOpenAlexMatchTitle, close_title);
    ASSERT_GE(close, 0.92);
    ASSERT_LT(close, 1.0);

    struct Case {
        char const* name;
        Json candidates;
        std::string want_id;
        double want_confidence;
    };
    // In the first row the near title is acceptable, as 2021 is one year from 2020, but the exact
    // title after it scores higher even without a year. In the second both titles score 1.0 and W3
    // wins by its place, although the year of W4 fits exactly. The third expects the score rounded
    // to four decimals.
    Case const cases[] = {
        { "the more similar later candidate wins",
            Json::array({ openalex_candidate(1, close_title, { "K. He" }, 2021),
                openalex_candidate(2, kOpenAlexMatchTitle, { "Kaiming He" }) }),
            "https://openalex.org/W2", 1.0 },
        { "of equals the first wins",
            Json::array({ openalex_candidate(3, kOpenAlexMatchTitle, { "He, Kaiming" }, 2019),
                openalex_candidate(4, kOpenAlexMatchTitle, { "Kaiming He" }, 2020) }),
            "https://openalex.org/W3", 1.0 },
        { "the confidence is rounded", Json::array({ openalex_candidate(5, close_title, { "Kaiming He" }) }),
            "https://openalex.org/W5", std::round(close * 10000) / 10000 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets a new site and folder, so neither the cache nor an openalex.json from the
        // row before can affect it.
        OpenAlexMatchSite site;
        site.search(kOpenAlexMatchTitle, c.candidates);
        quorval::test::TempFolder root;
        auto const folder = openalex_paper(root, "paper",
            std::string("title: ") + kOpenAlexMatchTitle + "\nauthors: [Kaiming He]\npublished: '2020-06-01'\n");

        auto const matched = openalex_match_and_enrich(folder, site.cache, site.creds, site.client, site.urls);

        ASSERT_TRUE(matched.has_value()) << matched.error();
        ASSERT_TRUE(*matched);
        auto const record = openalex_written(folder);
        EXPECT_EQ(record["match_method"], "fuzzy-title-author-year");
        EXPECT_EQ(record["matched_id"], c.want_id);
        // The comparison is exact, so the number has to be written and read back without losing
        // precision.
        EXPECT_EQ(record["match_confidence"].get<double>(), c.want_confidence);
    }
}

TEST(OpenAlexMatch, TheFuzzyMatchSaysWhyItRejectedEachCandidate)
{
    // With 70 letters this title is longer than the 60 that a message quotes, so the cut is tested
    // too.
    std::string const long_title(70, 'x');
    auto const unrelated = records::title_similarity(kOpenAlexMatchTitle, long_title);
    char similarity[16];
    // The score is computed and printed with two decimals, so the expected message follows
    // title_similarity and does not repeat a fixed number.
    std::snprintf(similarity, sizeof similarity, "%.2f", unrelated);

    OpenAlexMatchSite site;
    // The candidates fail in turn on the title, the authors, the year, not being an object and
    // having no title. 2018 is two years from 2020, while the test above accepts a distance of
    // one.
    site.search(kOpenAlexMatchTitle,
        Json::array({ openalex_candidate(1, long_title, { "Kaiming He" }),
            openalex_candidate(2, kOpenAlexMatchTitle, { "Jian Sun" }),
            openalex_candidate(3, kOpenAlexMatchTitle, { "Kaiming He" }, 2018), Json("W4"),
            Json { { "id", "https://openalex.org/W5" } } }));
    quorval::test::TempFolder root;
    auto const folder = openalex_paper(root, "paper",
        std::string("title: ") + kOpenAlexMatchTitle + "\nauthors: [Kaiming He]\npublished: '2020-06-01'\n");
    log::ScopedCapture capture;

    auto const matched = openalex_match_and_enrich(folder, site.cache, site.creds, site.client, site.urls);

    ASSERT_TRUE(matched.has_value()) << matched.error();
    EXPECT_FALSE(*matched);
    auto const quoted = openalex_quoted_short(kOpenAlexMatchTitle);
    // The count covers the malformed entries as well, since it is taken before candidates are
    // examined.
    EXPECT_EQ(capture.sink().find("[openalex] fuzzy: 5 candidates returned").size(), 1u);
    auto const rejected = "[openalex] fuzzy: all rejected - title=" + std::string(similarity) + " "
        + openalex_quoted_short(long_title) + "; authors-mismatch " + quoted + "; year=2018\u22602020 " + quoted
        + "; no-title; no-title";
    EXPECT_EQ(capture.sink().find(rejected).size(), 1u) << rejected;
    EXPECT_FALSE(std::filesystem::exists(folder / "openalex.json"));
}

TEST(OpenAlexMatch, APaperWithoutAuthorsNeverMatchesFuzzily)
{
    OpenAlexMatchSite site;
    // The title is identical, so the missing authors are the only thing that can prevent the
    // match.
    site.search(kOpenAlexMatchTitle, Json::array({ openalex_candidate(1, kOpenAlexMatchTitle, { "Kaiming He" }) }));
    quorval::test::TempFolder root;
    auto const folder = openalex_paper(root, "paper", std::string("title: ") + kOpenAlexMatchTitle + "\n");
    log::ScopedCapture capture;

    auto const matched = openalex_match_and_enrich(folder, site.cache, site.creds, site.client, site.urls);

    ASSERT_TRUE(matched.has_value()) << matched.error();
    EXPECT_FALSE(*matched);
    // A paper without authors gets the same reason as one whose authors differ, as an empty list
    // overlaps with nothing.
    EXPECT_EQ(capture.sink()
                  .find("[openalex] fuzzy: all rejected - authors-mismatch " + openalex_quoted_short(kOpenAlexMatchTitle))
                  .size(),
        1u);
}

TEST(OpenAlexMatch, ARateLimitEndsTheRunAtOnceWithNothingWritten)
{
    OpenAlexMatchSite site;
    // The very first lookup hits the limit, with no budget remaining and 36000 seconds until the
    // reset. At 3600 seconds an hour, that gives the "about 10 h" in the message.
    site.server.route("GET", "/works/doi:10.1000/x", [](httplib::Request const&, httplib::Response& response) {
        response.status = 429;
        response.set_header("x-ratelimit-remaining-usd", "0");
        response.set_header("x-ratelimit-reset", "36000");
        response.set_content("{}", "application/json");
    });
    quorval::test::TempFolder root;
    // The arXiv id and the title would lead to more requests if the run treated the limit as a
    // lookup without a result.
    auto const folder = openalex_paper(root, "paper",
        std::string("doi: 10.1000/x\narxiv_id: 2301.01234\ntitle: ") + kOpenAlexMatchTitle + "\nauthors: [Kaiming He]\n");

    auto const matched = openalex_match_and_enrich(folder, site.cache, site.creds, site.client, site.urls);

    // The limit is an error and not false, so a caller can tell it from a paper that OpenAlex does
    // not have.
    ASSERT_FALSE(matched.has_value());
    EXPECT_EQ(matched.error(),
        "OpenAlex daily budget for your API key used up; try again after midnight UTC (in about 10 h)");
    // Only the limited request was made; further strategies would have met the same limit.
    EXPECT_EQ(site.asked().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(folder / "openalex.json"));
}

TEST(OpenAlexMatch, AMissingMetadataFileIsAnError)
{
    OpenAlexMatchSite site;
    quorval::test::TempFolder root;

    // The temporary root itself serves as the paper folder, and nothing has been written into it.
    auto const matched = openalex_match_and_enrich(root.path(), site.cache, site.creds, site.client, site.urls);

    ASSERT_FALSE(matched.has_value());
    EXPECT_EQ(matched.error(), "read metadata.yaml: No such file or directory (os error 2)");
    // The metadata is read before anything is asked, so a folder without it costs no request.
    EXPECT_TRUE(site.asked().empty());
}

} // namespace
