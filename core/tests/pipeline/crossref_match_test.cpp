/*
 * Drives find_crossref_match against two loopback servers, one for Crossref and one for the DOI
 * resolver. The lookup asks Crossref for the paper's DOI, then the resolver for the same DOI, and
 * last searches Crossref by title and judges the hits. Tests set up routes, call `find`, and check
 * both the match and the requests that arrived, since a step that should be skipped must send
 * nothing. The closing tests cover how confidence is rounded and how the match is written to
 * crossref.json.
 */
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/log_output.h"
#include "fetch/crossref.h"
#include "net/service_urls.h"
#include "pipeline/crossref_match.h"
#include "support/fake_http_server.h"
#include "support/golden.h"
#include "support/temp_folder.h"
#include "support/text_files.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

using namespace quorval;
using namespace quorval::pipeline;

namespace {

constexpr std::string_view kCrossrefMatchContact = "ada@example.org";
// Shared by papers and hits, so a hit built with it has a title similarity of 1.0 and the other
// rules alone decide.
constexpr char const* kCrossrefMatchTitle = "Automated quantitative histology reveals vascular morphodynamics";

/// One search hit in Crossref's work layout; `year` < 0 leaves the dates out.
Json crossref_match_hit(std::optional<std::string> doi, std::string const& title,
    std::vector<std::string> const& families, int year = -1)
{
    // Follows the nesting the matcher reads: the title is a list, and the year sits two lists
    // deep, as in [[2021, 3]].
    Json hit = Json::object();
    hit["type"] = "journal-article";
    // With no DOI the key is left out altogether instead of being set to null.
    if (doi)
        hit["DOI"] = *doi;
    hit["title"] = Json::array({ title });
    hit["author"] = Json::array();
    // The given name is the same for every author, so only family names can tell hits apart.
    for (auto const& family : families)
        hit["author"].push_back({ { "given", "A." }, { "family", family }, { "sequence", "additional" } });
    if (year >= 0)
        hit["issued"] = { { "date-parts", Json::array({ Json::array({ year, 3 }) }) } };
    hit["score"] = 31.5;
    return hit;
}

// Wraps the hits as Crossref's search does, with the list under `message.items`. No hits gives an
// empty list, which is still a well-formed answer.
std::string crossref_match_search_answer(std::vector<Json> const& hits)
{
    Json answer = { { "status", "ok" }, { "message-type", "work-list" }, { "message-version", "1.0.0" } };
    answer["message"] = { { "facets", Json::object() }, { "total-results", hits.size() }, { "items", hits },
        { "items-per-page", 5 } };
    return answer.dump();
}

// Points both service addresses at loopback servers, so no test reaches the real services. A test
// may set the addresses again before calling `find`.
struct CrossrefMatchServices {
    quorval::testing::FakeHttpServer crossref;
    quorval::testing::FakeHttpServer resolver;
    net::ServiceUrls urls;
    // Never moved by these tests; it stands at 2024-01-01T00:00:00Z, which is the `fetched_at`
    // they expect.
    rt::ManualClock clock;

    CrossrefMatchServices()
    {
        urls.set(net::Service::Crossref, crossref.base_url());
        urls.set(net::Service::Doi, resolver.base_url());
    }

    // The outer Result fails when an answer cannot be read through; the inner optional is empty
    // when the lookup ran but nothing matched. Tests check the two levels in that order.
    Result<std::optional<CrossrefMatch>> find(PaperMeta const& paper)
    {
        return find_crossref_match(CrossrefLookup { urls, fetch::crossref_http_client(kCrossrefMatchContact), clock }, paper);
    }

    void serve_search(std::vector<Json> const& hits) { crossref.serve("/works", crossref_match_search_answer(hits)); }
};

// The defaults agree with a hit by "Martial" from 2021. Passing nullopt as the DOI sends the
// lookup straight to the search.
PaperMeta crossref_match_paper(std::optional<std::string> doi, std::vector<std::string> authors = { "Sankar Martial" },
    std::optional<std::string> published = "2021-03-01")
{
    PaperMeta paper;
    paper.title = kCrossrefMatchTitle;
    paper.doi = std::move(doi);
    paper.authors = std::move(authors);
    paper.published = std::move(published);
    return paper;
}

void crossref_match_serve_cut_body(quorval::testing::FakeHttpServer& server, std::string path)
{
    // Promises 500 bytes, writes 11 and returns false, which makes the server drop the transfer.
    // The client gets a good status and headers but a body that ends early, which is different
    // from a refused connection.
    server.route("GET", std::move(path), [](httplib::Request const&, httplib::Response& response) {
        response.set_content_provider(500, "application/json", [](std::size_t, std::size_t, httplib::DataSink& sink) {
            sink.write("{\"message\":", 11);
            return false;
        });
    });
}

} // namespace

// The DOI carries a leading space and a line break, and the served path shows they are trimmed.
// `matched_doi` takes the spelling of Crossref's record, with its capital L, and an exact match
// has no confidence.
TEST(CrossrefMatchChain, DoiKnownToCrossrefIsMatchedByDoi)
{
    CrossrefMatchServices services;
    services.crossref.serve("/works/10.7554/elife.01567",
        R"({"status":"ok","message-type":"work","message":{"title":["T"],"DOI":"10.7554/eLife.01567","author":[]}})");

    auto const match = services.find(crossref_match_paper(" 10.7554/elife.01567\n"));

    ASSERT_TRUE(match.has_value()) << match.error();
    ASSERT_TRUE(match->has_value());
    EXPECT_EQ((*match)->match_method, "doi");
    EXPECT_EQ((*match)->matched_doi, "10.7554/eLife.01567");
    EXPECT_EQ((*match)->match_confidence, std::nullopt);
    EXPECT_EQ((*match)->fetched_at, "2024-01-01T00:00:00Z");
    EXPECT_EQ((*match)->message, Json::parse(R"({"DOI":"10.7554/eLife.01567","author":[],"title":["T"]})"));
    EXPECT_FALSE(crossref_match_to_json(**match).contains("match_confidence"));
    // A hit at the first step ends the chain: one request, and the resolver is never asked.
    EXPECT_EQ(services.crossref.requests().size(), 1u);
    EXPECT_TRUE(services.resolver.requests().empty());
}

TEST(CrossrefMatchChain, UnknownDoiIsAskedOfTheResolverThroughItsRedirect)
{
    CrossrefMatchServices services;
    // The space in the DOI travels as `+`, and the server leaves it so when it decodes the path.
    // The slash travels as %2F, which the logged address further down shows still encoded.
    services.crossref.serve("/works/10.1000/xyz+1", "Resource not found.", "text/plain", 404);
    // The resolver answers with a redirect to another of its own paths, so following it accounts
    // for the two requests counted at the end.
    services.resolver.route("GET", "/10.1000/xyz+1", [&](httplib::Request const&, httplib::Response& response) {
        response.set_redirect(services.resolver.url("/transform/10.1000/xyz"), 302);
    });
    services.resolver.serve("/transform/10.1000/xyz",
        R"({"type":"article","title":"Deep Learning","container-title":"Nature","author":[{"family":"Martial"}]})",
        "application/vnd.citationstyles.csl+json");
    // Has to be in place before the lookup runs, or the warning would go by uncaught.
    log::ScopedCapture capture;

    auto const match = services.find(crossref_match_paper("10.1000/xyz 1"));

    ASSERT_TRUE(match.has_value()) << match.error();
    ASSERT_TRUE(match->has_value());
    EXPECT_EQ((*match)->match_method, "doi-content-negotiation");
    // The resolver's record names no DOI, so the paper's own is kept, space included.
    EXPECT_EQ((*match)->matched_doi, "10.1000/xyz 1");
    // The resolver gives title and journal as plain strings. They are turned into lists, so the
    // stored message has the same layout whichever step found it.
    EXPECT_EQ((*match)->message["title"], Json::array({ "Deep Learning" }));
    EXPECT_EQ((*match)->message["container-title"], Json::array({ "Nature" }));
    auto const warnings = capture.sink().find("crossref non-2xx", fetch::kCrossrefLogTarget);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(*warnings[0].field("status"), "404 Not Found");
    EXPECT_EQ(*warnings[0].field("url"), services.crossref.url("/works/10.1000%2Fxyz+1"));
    EXPECT_EQ(services.resolver.requests().size(), 2u);
}

// Each body is valid JSON with a good status but not an object, so it cannot be a record. The
// chain must go on to the search and not stop with an error or an empty record.
TEST(CrossrefMatchChain, ResolverAnswerThatIsNoRecordFallsBackToTheSearch)
{
    for (auto const* body : { "null", "[]", "\"10.1000/xyz\"" }) {
        SCOPED_TRACE(body);
        // New servers for each body keep routes and request lists from carrying over between
        // rounds.
        CrossrefMatchServices services;
        services.crossref.serve("/works/10.1000/xyz", "Resource not found.", "text/plain", 404);
        services.resolver.serve("/10.1000/xyz", body, "application/vnd.citationstyles.csl+json");
        services.serve_search({ crossref_match_hit("10.1000/found", kCrossrefMatchTitle, { "Martial" }, 2021) });

        auto const match = services.find(crossref_match_paper("10.1000/xyz"));

        ASSERT_TRUE(match.has_value()) << match.error();
        ASSERT_TRUE(match->has_value());
        EXPECT_EQ((*match)->match_method, "fuzzy-title-author-year");
        EXPECT_EQ((*match)->matched_doi, "10.1000/found");
        EXPECT_EQ((*match)->match_confidence, 1.0);
    }
}

TEST(CrossrefMatchChain, SearchAsksForTitleFirstAuthorAndFiveRows)
{
    CrossrefMatchServices services;
    services.serve_search({});

    auto paper = crossref_match_paper(std::nullopt, { "Sankar Martial", "B. Other" });
    // The spaces at the ends and the `&` are there for the query check: the title is sent as it
    // stands, with space as `+`, `:` as %3A and `&` as %26.
    paper.title = " Deep nets: a & b ";
    ASSERT_TRUE(services.find(paper).has_value());
    paper.authors.clear();
    ASSERT_TRUE(services.find(paper).has_value());
    // An empty title leaves nothing to search by, so the three lookups make only two requests.
    paper.title = "";
    ASSERT_TRUE(services.find(paper).has_value());

    auto const requests = services.crossref.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/works");
    // Only the first author is sent; "B. Other" does not appear.
    EXPECT_EQ(requests[0].query, "query.bibliographic=+Deep+nets%3A+a+%26+b+&query.author=Sankar+Martial&rows=5");
    // Without authors the `query.author` parameter is left out and not sent empty.
    EXPECT_EQ(requests[1].query, "query.bibliographic=+Deep+nets%3A+a+%26+b+&rows=5");
}

TEST(CrossrefMatchChain, FuzzyAcceptanceRules)
{
    auto const title = std::string(kCrossrefMatchTitle);
    // 25 bigrams each, 23 shared: exactly 0.92. One letter fewer: 22 of 24 shared, below.
    auto const alphabet = std::string("Abcdefghijklmnopqrstuvwxyz");
    auto const alphabet_changed = std::string("Abcdefghijklxnopqrstuvwxyz");
    // Years may differ by one either way, and a date missing on either side passes; 2019 in
    // `updated` against 2021 is two apart and fails. Of equal hits the first is kept, and if that
    // one has no DOI the result is no match, even when a later hit has one.
    struct Case {
        char const* name;
        std::string paper_title;
        std::vector<std::string> authors;
        std::optional<std::string> published;
        std::optional<std::string> updated;
        std::vector<Json> hits;
        // An empty `doi` means that no match is expected, and `confidence` is then not looked at.
        std::optional<std::string> doi;
        std::optional<double> confidence;
    } const cases[] = {
        { "same year", title, { "Martial, S." }, "2021-03", {}, { crossref_match_hit("10.1/a", title, { "Martial" }, 2021) }, "10.1/a", 1.0 },
        { "no shared family name", title, { "S. Martial" }, "2021-03", {}, { crossref_match_hit("10.1/a", title, { "Other" }, 2021) }, {}, {} },
        { "paper without authors", title, {}, "2021-03", {}, { crossref_match_hit("10.1/a", title, { "Martial" }, 2021) }, {}, {} },
        { "two years early", title, { "S. Martial" }, "2021-03", {}, { crossref_match_hit("10.1/a", title, { "Martial" }, 2019) }, {}, {} },
        { "a year early", title, { "S. Martial" }, "2021-03", {}, { crossref_match_hit("10.1/a", title, { "Martial" }, 2020) }, "10.1/a", 1.0 },
        { "a year late", title, { "S. Martial" }, "2021-03", {}, { crossref_match_hit("10.1/a", title, { "Martial" }, 2022) }, "10.1/a", 1.0 },
        { "two years late", title, { "S. Martial" }, "2021-03", {}, { crossref_match_hit("10.1/a", title, { "Martial" }, 2023) }, {}, {} },
        { "hit without a date", title, { "S. Martial" }, "2021-03", {}, { crossref_match_hit("10.1/a", title, { "Martial" }) }, "10.1/a", 1.0 },
        { "paper without a date", title, { "S. Martial" }, {}, {}, { crossref_match_hit("10.1/a", title, { "Martial" }, 1950) }, "10.1/a", 1.0 },
        { "updated stands in for published", title, { "S. Martial" }, {}, "2019-01", { crossref_match_hit("10.1/a", title, { "Martial" }, 2021) }, {}, {} },
        { "tie keeps the earlier", title, { "S. Martial" }, {}, {},
            { crossref_match_hit("10.1/a", title, { "Martial" }), crossref_match_hit("10.1/b", title, { "Martial" }) }, "10.1/a", 1.0 },
        { "strictly better replaces", "BERT: Pre-training of Deep Bidirectional Transformers", { "J. Devlin" }, {}, {},
            { crossref_match_hit("10.1/a", "BERT: Pretraining of Deep Bidirectional Transformers", { "Devlin" }),
                crossref_match_hit("10.1/b", "BERT: Pre-training of Deep Bidirectional Transformers", { "Devlin" }) },
            "10.1/b", 1.0 },
        { "rounded to four decimals", "BERT: Pre-training of Deep Bidirectional Transformers", { "J. Devlin" }, {}, {},
            { crossref_match_hit("10.1/a", "BERT: Pretraining of Deep Bidirectional Transformers", { "Devlin" }) }, "10.1/a", 0.9703 },
        { "0.92 is enough", alphabet, { "J. Devlin" }, {}, {}, { crossref_match_hit("10.1/a", alphabet_changed, { "Devlin" }) }, "10.1/a", 0.92 },
        { "below 0.92", "Abcdefghijklmnopqrstuvwxy", { "J. Devlin" }, {}, {},
            { crossref_match_hit("10.1/a", "Abcdefghijkxmnopqrstuvwxy", { "Devlin" }) }, {}, {} },
        { "kept hit without a DOI", title, { "S. Martial" }, {}, {},
            { crossref_match_hit(std::nullopt, title, { "Martial" }), crossref_match_hit("10.1/b", title, { "Martial" }) }, {}, {} },
        { "untitled hits are skipped", title, { "S. Martial" }, {}, {},
            { Json::parse(R"({"DOI":"10.1/x","title":[],"author":[{"family":"Martial"}]})"),
                Json::parse(R"({"DOI":"10.1/y","title":"x","author":[{"family":"Martial"}]})"),
                crossref_match_hit("10.1/c", title, { "Martial" }) },
            "10.1/c", 1.0 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        CrossrefMatchServices services;
        services.serve_search(c.hits);
        // The paper has no DOI, so every case goes directly to the search.
        PaperMeta paper;
        paper.title = c.paper_title;
        paper.authors = c.authors;
        paper.published = c.published;
        paper.updated = c.updated;

        auto const match = services.find(paper);

        ASSERT_TRUE(match.has_value()) << match.error();
        // Must be an ASSERT, since the lines below dereference the match whenever a DOI is
        // expected.
        ASSERT_EQ(match->has_value(), c.doi.has_value());
        if (!c.doi)
            continue;
        EXPECT_EQ((*match)->match_method, "fuzzy-title-author-year");
        EXPECT_EQ((*match)->matched_doi, *c.doi);
        EXPECT_EQ((*match)->match_confidence, c.confidence);
        EXPECT_EQ((*match)->message["DOI"], *c.doi);
    }
}

// Missing, wrongly typed or misplaced `items` count as a search without hits. The lookup still
// succeeds, unlike with a body that breaks off.
TEST(CrossrefMatchChain, SearchAnswersWithoutItemsGiveNoMatch)
{
    for (auto const* body : { R"({"message":{}})", R"({"message":{"items":{}}})", R"({"status":"ok"})", "[1]",
             R"({"message":"x"})" }) {
        SCOPED_TRACE(body);
        CrossrefMatchServices services;
        services.crossref.serve("/works", body);
        auto const match = services.find(crossref_match_paper(std::nullopt));
        ASSERT_TRUE(match.has_value()) << match.error();
        EXPECT_FALSE(match->has_value());
    }
}

// An answer that breaks off halfway says nothing about whether the DOI is known, so the lookup
// fails instead of trying the next step. The three blocks cut the body at each step in turn.
TEST(CrossrefMatchChain, BodyThatCannotBeReadFailsTheLookup)
{
    {
        CrossrefMatchServices services;
        crossref_match_serve_cut_body(services.crossref, "/works/10.1/x");
        auto const match = services.find(crossref_match_paper("10.1/x"));
        ASSERT_FALSE(match.has_value());
        EXPECT_TRUE(match.error().starts_with("crossref answer from " + services.crossref.url("/works/10.1%2Fx")))
            << match.error();
        // The failure at Crossref ends the chain before the resolver is asked.
        EXPECT_TRUE(services.resolver.requests().empty());
    }
    {
        // Crossref has no route for this DOI, so the lookup moves on to the resolver, and it is
        // the resolver's answer that breaks off. The error names the host, here the loopback
        // address.
        CrossrefMatchServices services;
        crossref_match_serve_cut_body(services.resolver, "/10.1/x");
        auto const match = services.find(crossref_match_paper("10.1/x"));
        ASSERT_FALSE(match.has_value());
        EXPECT_TRUE(match.error().starts_with("127.0.0.1 content negotiation answer from ")) << match.error();
        EXPECT_TRUE(services.crossref.requests().size() == 1u);
    }
    {
        CrossrefMatchServices services;
        crossref_match_serve_cut_body(services.crossref, "/works");
        auto const match = services.find(crossref_match_paper(std::nullopt));
        ASSERT_FALSE(match.has_value());
    }
}

TEST(CrossrefMatchChain, NothingToAskGivesNoMatchWithoutRequests)
{
    // Takes the address of a server that is gone by the end of the block, so connecting to it
    // fails.
    std::string closed;
    {
        quorval::testing::FakeHttpServer gone;
        closed = gone.base_url();
    }
    CrossrefMatchServices services;
    services.urls.set(net::Service::Crossref, closed);
    services.urls.set(net::Service::Doi, closed);
    auto paper = crossref_match_paper("10.1/x");
    // Without a title the chain ends after the two DOI steps.
    paper.title.reset();
    log::ScopedCapture capture;

    auto const match = services.find(paper);

    ASSERT_TRUE(match.has_value()) << match.error();
    EXPECT_FALSE(match->has_value());
    // A service that cannot be reached is logged and treated as having no record, so the lookup
    // still succeeds without a match.
    EXPECT_EQ(capture.sink().find("crossref network error").size(), 1u);
    EXPECT_EQ(capture.sink().find("127.0.0.1 content negotiation network error").size(), 1u);

    // A DOI of blanks counts as no DOI. The log count staying at 1 below proves that no further
    // request was tried.
    paper.doi = "  ";
    paper.title = "";
    ASSERT_TRUE(services.find(paper).has_value());
    EXPECT_EQ(capture.sink().find("crossref network error").size(), 1u);
}

TEST(CrossrefMatchConfidence, RoundsHalfAwayFromZeroToFourDecimals)
{
    EXPECT_EQ(crossref_match_confidence(0.923456), 0.9235);
    EXPECT_EQ(crossref_match_confidence(0.92), 0.92);
    // 98/101 is 0.970297, which rounds to the 0.9703 expected in the fuzzy cases above.
    EXPECT_EQ(crossref_match_confidence(98.0 / 101.0), 0.9703);
    // 0.99996 times 10000 is 9999.6, which rounds up to 10000, so a title that is not quite equal
    // can still show a confidence of 1.0.
    EXPECT_EQ(crossref_match_confidence(0.99996), 1.0);
}

TEST(CrossrefMatchFile, IsWrittenWholeInItsKeyOrder)
{
    CrossrefMatchServices services;
    auto hit = crossref_match_hit("10.1/a", "BERT: Pretraining of Deep Bidirectional Transformers", { "Devlin" }, 2019);
    services.serve_search({ hit });
    // Dated a year before the hit, which is within the accepted distance.
    auto paper = crossref_match_paper(std::nullopt, { "Jacob Devlin" }, "2018-10-11");
    paper.title = "BERT: Pre-training of Deep Bidirectional Transformers";
    auto const match = services.find(paper);
    ASSERT_TRUE(match.has_value() && match->has_value());
    quorval::test::TempFolder folder;
    // Old text left behind after the new record would make the golden comparison fail.
    quorval::test::write_text(folder.path() / "crossref.json", "an earlier, longer record that is replaced whole");

    ASSERT_TRUE(write_crossref_match(folder.path(), **match).has_value());

    // Compares the text and not parsed JSON, because key order and layout are part of what is
    // checked.
    quorval::test::expect_matches_golden(quorval::test::read_text(folder.path() / "crossref.json"),
        quorval::test::golden_path("pipeline", "crossref_match_fuzzy.json"));
    // The writer does not create a missing paper folder; it reports the system's error with the
    // file's name in front.
    auto const failed = write_crossref_match(folder.path() / "missing", **match);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "crossref.json write: No such file or directory (os error 2)");
}
