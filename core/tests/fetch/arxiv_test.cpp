/*
 * Checks the two ways of getting an arXiv record, from the API's Atom answer and from the meta
 * tags of the abstract page, and the fetch that joins them. The parsers are first tested alone on
 * handmade text and shared fixtures, including the kind and wording of each failure. The record is
 * then turned into metadata and YAML. Last, arxiv_fetch_metadata runs against a fake server: it
 * asks the API first, turns to the abstract page when that fails, and reports both failures in one
 * message.
 */
#include <gtest/gtest.h>

#include "fetch/arxiv.h"
#include "fetch/arxiv_limiter.h"
#include "net/http_client.h"
#include "net/service_urls.h"
#include "records/metadata_yaml.h"
#include "support/fake_http_server.h"
#include "support/shared_fixtures.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

using namespace quorval::fetch;
namespace net = quorval::net;

namespace {

std::filesystem::path const kArxivFixtures = quorval::test::shared_fixture("fixtures/arxiv");

// An absent file gives an empty string rather than an error, so callers check for the fixtures
// with QV_NEED_SHARED_FIXTURE first.
std::string arxiv_fixture_text(std::string const& name)
{
    std::ifstream in(kArxivFixtures / name, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// An id_list answer as arXiv writes it: Atom, with the arXiv extension
// elements under their own prefix and the feed's own id, title and updated.
std::string arxiv_atom_feed(std::string const& entry)
{
    // The feed's own id, title and updated stand before the entry, so a parser that took the first
    // match in the whole document would return the wrong values.
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<feed xmlns="http://www.w3.org/2005/Atom" xmlns:opensearch="http://a9.com/-/spec/opensearch/1.1/" xmlns:arxiv="http://arxiv.org/schemas/atom">
  <id>https://arxiv.org/api/feedid</id>
  <title>arXiv Query: id_list=X</title>
  <updated>2026-01-01T00:00:00Z</updated>
  <opensearch:totalResults>1</opensearch:totalResults>
)" + entry + "</feed>\n";
}

// Several details are there to mislead a careless parser. The related pdf link names another
// paper, a category stands ahead of primary_category, one author has an empty name, cs.LG occurs
// twice, and journal_ref uses a different prefix bound to the same namespace.
std::string const kArxivNormalEntry = R"(  <entry>
    <id>http://arxiv.org/abs/2301.00001v2</id>
    <title>Deep   Things &amp; Stuff
    </title>
    <updated>2023-02-01T00:00:00Z</updated>
    <link href="http://arxiv.org/pdf/9999.99999v9" rel="related" type="application/pdf"/>
    <summary>  We study things.
    </summary>
    <category term="cs.LG" scheme="http://arxiv.org/schemas/atom"/>
    <published>2023-01-01T00:00:00Z</published>
    <author><name>Ada Lovelace</name><arxiv:affiliation>Somewhere</arxiv:affiliation></author>
    <author><name></name></author>
    <author><name>Alan Turing</name></author>
    <arxiv:primary_category term="cs.LG" scheme="http://arxiv.org/schemas/atom"/>
    <category term="cs.CL"/>
    <category term="cs.LG"/>
    <arxiv:doi>10.1000/xyz</arxiv:doi>
    <x:journal_ref xmlns:x="http://arxiv.org/schemas/atom">J. Things 1 (2023)</x:journal_ref>
  </entry>
)";

TEST(ArxivAtom, NormalEntryBecomesTheRecord)
{
    auto const record = parse_arxiv_import_atom("2301.00001v2", 200, arxiv_atom_feed(kArxivNormalEntry));

    ASSERT_TRUE(record.has_value()) << record.error().message;
    EXPECT_EQ(record->arxiv_id, "2301.00001v2");
    // The ends are trimmed and the entity is decoded, but the run of spaces inside the title stays
    // as sent.
    EXPECT_EQ(record->title, "Deep   Things & Stuff");
    EXPECT_EQ(record->summary, "We study things.");
    // The author with the empty name keeps a place in the list, so positions match the feed.
    EXPECT_EQ(record->authors, (std::vector<std::string> { "Ada Lovelace", "", "Alan Turing" }));
    // Duplicates are kept in the API's answer.
    EXPECT_EQ(record->categories, (std::vector<std::string> { "cs.LG", "cs.CL", "cs.LG" }));
    // Built from the requested id, not from the feed's link, which would have led to 9999.99999v9.
    EXPECT_EQ(record->pdf_url, "https://arxiv.org/pdf/2301.00001v2.pdf");
    EXPECT_EQ(record->source_url, "https://arxiv.org/src/2301.00001v2");
    EXPECT_EQ(record->entry_id, "http://arxiv.org/abs/2301.00001v2");
    EXPECT_EQ(record->primary_category, "cs.LG");
    EXPECT_EQ(record->published, "2023-01-01T00:00:00Z");
    EXPECT_EQ(record->updated, "2023-02-01T00:00:00Z");
    EXPECT_EQ(record->doi, "10.1000/xyz");
    // Found although the prefix is x and not arxiv, so the element is not matched by its literal
    // prefix.
    EXPECT_EQ(record->journal_ref, "J. Things 1 (2023)");
}

TEST(ArxivAtom, FeedFieldsOutsideTheEntryAreNotTakenAndOnlyTheFirstEntryCounts)
{
    // The unclosed tag after the second entry does not spoil the result: what follows the first
    // entry has no say in it. Broken markup within the first entry is an error, as
    // MalformedXmlIsAParseError shows.
    auto const body = arxiv_atom_feed(R"(<entry><id>http://arxiv.org/abs/hep-th/9901001v1</id><title>First</title></entry>
<entry><id>second</id><title>Second</title><published>2000</published></entry>
<broken>)");
    auto const record = parse_arxiv_import_atom("hep-th/9901001", 200, body);

    ASSERT_TRUE(record.has_value()) << record.error().message;
    EXPECT_EQ(record->title, "First");
    EXPECT_EQ(record->entry_id, "http://arxiv.org/abs/hep-th/9901001v1");
    // The first entry has no dates, and they stay absent. Neither the feed's own updated nor the
    // second entry's published may fill the gap.
    EXPECT_FALSE(record->updated.has_value());
    EXPECT_FALSE(record->published.has_value());
    // An absent summary is an empty string, while absent dates are empty optionals.
    EXPECT_EQ(record->summary, "");
    // The requested id has no version, so neither has the link, although the entry's id ends in
    // v1.
    EXPECT_EQ(record->pdf_url, "https://arxiv.org/pdf/hep-th/9901001.pdf");
}

// One row of the failure table: the status and body handed to the parser, and the exact kind and
// message expected back. The name only labels a failing row.
struct ArxivAtomFailureCase {
    char const* name;
    std::uint16_t status;
    std::string body;
    FetchErrorKind kind;
    std::string message;
};

TEST(ArxivAtom, FailuresHaveTheirKindAndMessage)
{
    std::string const feed = arxiv_atom_feed(kArxivNormalEntry);
    // The rows show which check wins. Status 429 or 503 decides even when the body is a valid
    // feed. The rate text is matched without regard to case or leading spaces, but a line break
    // after it makes it an ordinary non-XML answer. An empty feed and an error entry share one
    // message and differ in kind: ParseError for the first, NotFound for the second. An entry
    // titled "ERROR" counts as an error entry even with an ordinary id.
    ArxivAtomFailureCase const cases[] = {
        { "429", 429, feed, FetchErrorKind::RateLimited,
            "arxiv API rate-limited (status 429); please wait a minute and retry" },
        { "rate exceeded text", 200, "  Rate Exceeded.", FetchErrorKind::RateLimited,
            "arxiv API rate-limited (status 200); please wait a minute and retry" },
        { "rate exceeded with line break", 200, "  Rate Exceeded.\n", FetchErrorKind::Network,
            "arxiv API returned a non-XML response (status 200); the API may be down or rate-limiting - retry shortly" },
        { "503 with atom", 503, feed, FetchErrorKind::Network,
            "arxiv API returned HTTP 503 (try again in a minute - the API is sometimes flaky)" },
        { "html", 200, "<html>down</html>", FetchErrorKind::Network,
            "arxiv API returned a non-XML response (status 200); the API may be down or rate-limiting - retry shortly" },
        { "empty feed", 200, arxiv_atom_feed(""), FetchErrorKind::ParseError, "arxiv id not found: 0000.0000" },
        { "entry without title", 200, arxiv_atom_feed("<entry><id>x</id></entry>"), FetchErrorKind::ParseError,
            "arxiv id not found: 0000.0000" },
        { "error entry", 200,
            arxiv_atom_feed("<entry><id>http://arxiv.org/api/errors#incorrect_id_format_for_abc</id><title>Error</title>"
                            "<summary>incorrect id format for abc</summary></entry>"),
            FetchErrorKind::NotFound, "arxiv id not found: 0000.0000" },
        { "title error only", 200, arxiv_atom_feed("<entry><id>x</id><title>ERROR</title></entry>"),
            FetchErrorKind::NotFound, "arxiv id not found: 0000.0000" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const result = parse_arxiv_import_atom("0000.0000", c.status, c.body);
        // Has to stop the test on failure, since error() may only be read when there is no value.
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, c.kind);
        EXPECT_EQ(result.error().message, c.message);
    }
}

TEST(ArxivAtom, MalformedXmlIsAParseError)
{
    auto const result = parse_arxiv_import_atom("1", 200, "<?xml version=\"1.0\"?><feed><entry><title>x</entry></feed>");

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, FetchErrorKind::ParseError);
    // Only the start is compared, which leaves the wording of the detail after it open.
    EXPECT_TRUE(result.error().message.starts_with("xml parse error: ")) << result.error().message;
}

TEST(ArxivAtom, GenuineAnswersRead)
{
    QV_NEED_SHARED_FIXTURE(kArxivFixtures);

    auto const normal = parse_arxiv_import_atom("1605.08386", 200, arxiv_fixture_text("api/id_1605.08386.atom.xml"));
    ASSERT_TRUE(normal.has_value()) << normal.error().message;
    EXPECT_FALSE(normal->title.empty());
    EXPECT_EQ(normal->categories.size(), 2u);
    EXPECT_FALSE(normal->doi.has_value());

    // Old-style ids contain a slash. The fixture's file name replaces it with an underscore, but
    // the id and the pdf link keep it.
    auto const old_style = parse_arxiv_import_atom("astro-ph/0601001", 200,
        arxiv_fixture_text("api/id_astro-ph_0601001.atom.xml"));
    ASSERT_TRUE(old_style.has_value()) << old_style.error().message;
    EXPECT_TRUE(old_style->journal_ref.has_value());
    EXPECT_EQ(old_style->pdf_url, "https://arxiv.org/pdf/astro-ph/0601001.pdf");

    auto const cross_listed = parse_arxiv_import_atom("quant-ph/0201082v1", 200,
        arxiv_fixture_text("api/id_quant-ph_0201082v1.atom.xml"));
    ASSERT_TRUE(cross_listed.has_value()) << cross_listed.error().message;
    EXPECT_EQ(cross_listed->primary_category, "quant-ph");

    auto const with_doi = parse_arxiv_import_atom("2206.06921", 200, arxiv_fixture_text("api/id_2206.06921.atom.xml"));
    ASSERT_TRUE(with_doi.has_value()) << with_doi.error().message;
    EXPECT_TRUE(with_doi->doi.has_value());
    EXPECT_EQ(with_doi->categories.size(), 3u);

    auto const title_zero = parse_arxiv_import_atom("2104.12255v1", 200, arxiv_fixture_text("api/id_2104.12255v1.atom.xml"));
    ASSERT_TRUE(title_zero.has_value()) << title_zero.error().message;
    // A title of "0" is a real title and must not be mistaken for an absent one.
    EXPECT_EQ(title_zero->title, "0");

    // Recorded answers show the same split as the handmade ones: an unknown id gives a feed
    // without an entry, hence ParseError, while a malformed id gives an error entry, hence
    // NotFound.
    auto const empty = parse_arxiv_import_atom("0000.0000", 200, arxiv_fixture_text("api/id_0000.0000.atom.xml"));
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().kind, FetchErrorKind::ParseError);

    auto const error_entry = parse_arxiv_import_atom("abc", 200, arxiv_fixture_text("api/id_abc.atom.xml"));
    ASSERT_FALSE(error_entry.has_value());
    EXPECT_EQ(error_entry.error().kind, FetchErrorKind::NotFound);
}

TEST(ArxivSubjects, CodesInParentheses)
{
    // A code is the text between a pair of parentheses, trimmed at both ends. Inner spaces, an
    // underscore, empty parentheses or a bracket that is never closed rule it out, so "( cs.AI
    // )(unclosed cs.X" gives just cs.AI.
    struct Case {
        std::string_view text;
        std::vector<std::string> codes;
    } const cases[] = {
        { "Machine Learning (cs.LG); Computation and Language (cs.CL)", { "cs.LG", "cs.CL" } },
        { "Foo (bar baz)", {} },
        { "(math.AG) (hep-th)", { "math.AG", "hep-th" } },
        { "( cs.AI )(unclosed cs.X", { "cs.AI" } },
        { "(q_bio) ()", {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(subject_codes(c.text), c.codes);
    }
}

TEST(ArxivUrls, AbsoluteUrlsAndDates)
{
    // A relative path works with or without its leading slash, and a url that is already absolute
    // comes back unchanged, even on another host.
    EXPECT_EQ(arxiv_absolute_url("/src/2301.00001v2"), "https://arxiv.org/src/2301.00001v2");
    EXPECT_EQ(arxiv_absolute_url("src/2301.00001v2"), "https://arxiv.org/src/2301.00001v2");
    EXPECT_EQ(arxiv_absolute_url("https://example.org/x"), "https://example.org/x");
    EXPECT_EQ(slashes_to_dashes("2017/06/12"), "2017-06-12");
}

// Holds cs.CL twice, one author tag without content, both date tags in slash form and a relative
// source link, so that each conversion in the scraper has something to do.
std::string const kArxivAbsPage = R"(<!DOCTYPE html><html><head>
<meta name="citation_title" content="A Page &amp; Its Title" />
<meta name="citation_author" content="Doe, Jane" />
<meta name="citation_author" content="Roe, Richard" />
<meta name="citation_date" content="2017/06/12" />
<meta name="citation_online_date" content="2017/12/06" />
<meta name="citation_pdf_url" content="https://arxiv.org/pdf/1706.03762v5" />
<meta name="citation_arxiv_id" content="1706.03762" />
<meta name="citation_doi" content="10.48550/arXiv.1706.03762" />
<meta name="citation_abstract" content="  An abstract. " />
<meta name="citation_author" />
</head><body>
<table><tr><td class="tablecell subjects"><span class="primary-subject">Computation and Language (cs.CL)</span>;
 Machine Learning (cs.LG); Language (cs.CL)</td></tr></table>
<a class="abs-button download-eprint" href="/src/1706.03762v5">TeX Source</a>
</body></html>)";

TEST(ArxivAbsPage, MetaTagsAndSubjectsBecomeTheRecord)
{
    auto const record = scrape_arxiv_abs_page(kArxivAbsPage, "1706.03762v5");

    ASSERT_TRUE(record.has_value()) << record.error();
    // The id comes from the meta tag, which carries no version, while entry_id below is built from
    // the argument and so keeps v5.
    EXPECT_EQ(record->arxiv_id, "1706.03762");
    EXPECT_EQ(record->title, "A Page & Its Title");
    // Not trimmed, unlike the summary taken from the Atom answer.
    EXPECT_EQ(record->summary, "  An abstract. ");
    // The author tag without content adds nothing here, whereas the Atom parser keeps an empty
    // name.
    EXPECT_EQ(record->authors, (std::vector<std::string> { "Doe, Jane", "Roe, Richard" }));
    // Repeated codes are dropped: cs.CL is listed twice in the cell and appears once. The API path
    // keeps its duplicates.
    EXPECT_EQ(record->categories, (std::vector<std::string> { "cs.CL", "cs.LG" }));
    EXPECT_EQ(record->primary_category, "cs.CL");
    EXPECT_EQ(record->pdf_url, "https://arxiv.org/pdf/1706.03762v5");
    // Taken from the href of the TeX Source link and made absolute.
    EXPECT_EQ(record->source_url, "https://arxiv.org/src/1706.03762v5");
    EXPECT_EQ(record->entry_id, "https://arxiv.org/abs/1706.03762v5");
    EXPECT_EQ(record->published, "2017-06-12");
    EXPECT_EQ(record->updated, "2017-12-06");
    // The page does carry a DOI, but one that starts with "10.48550/arXiv." is left out of the
    // record.
    EXPECT_FALSE(record->doi.has_value());
    EXPECT_FALSE(record->journal_ref.has_value());
}

TEST(ArxivAbsPage, DefaultsWithoutOptionalTagsAndOtherDois)
{
    auto const page = R"(<meta name="citation_title" content="T"><meta name="citation_doi" content="10.48550/ARXIV.2301.00001">)";
    auto const record = scrape_arxiv_abs_page(page, "2301.00001");

    ASSERT_TRUE(record.has_value()) << record.error();
    EXPECT_EQ(record->arxiv_id, "2301.00001");
    // The same prefix in capitals is kept, so that comparison depends on case.
    EXPECT_EQ(record->doi, "10.48550/ARXIV.2301.00001");
    // Without a citation_pdf_url tag the link is built from the argument and ends in .pdf. The
    // tag's own url above is used as it stands, without that ending.
    EXPECT_EQ(record->pdf_url, "https://arxiv.org/pdf/2301.00001.pdf");
    EXPECT_EQ(record->source_url, "https://arxiv.org/src/2301.00001");
    EXPECT_TRUE(record->categories.empty());
    EXPECT_FALSE(record->primary_category.has_value());
    EXPECT_FALSE(record->published.has_value());
}

TEST(ArxivAbsPage, MissingOrEmptyTitleFails)
{
    // A title tag with empty content fails just as an absent one does, with the same message.
    for (auto const* page : { "<html></html>", R"(<meta name="citation_title" content="">)" }) {
        auto const record = scrape_arxiv_abs_page(page, "2301.00001");
        ASSERT_FALSE(record.has_value());
        EXPECT_EQ(record.error(), "abs page for 2301.00001 had no citation_title meta tag");
    }
}

TEST(ArxivAbsPage, GenuinePageReads)
{
    QV_NEED_SHARED_FIXTURE(kArxivFixtures);
    auto const record = scrape_arxiv_abs_page(arxiv_fixture_text("abs_1902.02534.html"), "1902.02534");

    ASSERT_TRUE(record.has_value()) << record.error();
    EXPECT_EQ(record->arxiv_id, "1902.02534");
    EXPECT_FALSE(record->authors.empty());
    EXPECT_FALSE(record->summary.empty());
    EXPECT_TRUE(record->published.has_value());
    // Real pages write the date with slashes, so finding none shows that the conversion to dashes
    // took place.
    EXPECT_EQ(record->published->find('/'), std::string::npos);
}

TEST(ArxivMetadata, RecordBecomesMetadataYaml)
{
    ArxivRecord record;
    record.arxiv_id = "2301.00001";
    record.title = "T";
    // A summary of nothing but white space counts as no abstract at all.
    record.summary = "  \n ";
    record.authors = { "A", "B" };
    record.categories = { "cs.LG" };
    record.pdf_url = "https://arxiv.org/pdf/2301.00001.pdf";
    record.source_url = "https://arxiv.org/src/2301.00001";
    record.entry_id = "http://arxiv.org/abs/2301.00001v1";
    record.primary_category = "cs.LG";
    record.published = "2023-01-01T00:00:00Z";

    auto const metadata = arxiv_record_to_metadata(record, "paper-1");
    EXPECT_EQ(metadata.id, "paper-1");
    EXPECT_FALSE(metadata.abstract.has_value());
    // Built from arxiv_id, not copied from entry_id, which has the http scheme and a version.
    EXPECT_EQ(metadata.url, "https://arxiv.org/abs/2301.00001");

    // Compared as a whole, so the order of the keys and the quoting are pinned as well. The fields
    // not set above (doi, updated, journal_ref) and the blank abstract get no line, not even an
    // empty one.
    EXPECT_EQ(render_arxiv_metadata_yaml(record),
        "schema_version: \"1\"\n"
        "arxiv_id: \"2301.00001\"\n"
        "title: \"T\"\n"
        "authors:\n"
        "  - \"A\"\n"
        "  - \"B\"\n"
        "primary_category: \"cs.LG\"\n"
        "categories:\n"
        "  - \"cs.LG\"\n"
        "published: \"2023-01-01T00:00:00Z\"\n"
        "url: \"https://arxiv.org/abs/2301.00001\"\n"
        "pdf_url: \"https://arxiv.org/pdf/2301.00001.pdf\"\n"
        "source_url: \"https://arxiv.org/src/2301.00001\"\n");

    // White space around a summary with real text is passed on untouched; only a wholly blank one
    // is dropped.
    record.summary = " Kept as it is. ";
    EXPECT_EQ(arxiv_record_to_metadata(record).abstract, " Kept as it is. ");
}

// Points both arXiv services at one fake server, where the API and the abstract page are told
// apart by path alone. GoogleTest builds a new fixture object for each test, so routes and logged
// requests do not carry over from one to the next.
class ArxivFetch : public ::testing::Test {
protected:
    ArxivFetch()
    {
        urls.set(net::Service::Arxiv, server.base_url());
        urls.set(net::Service::ArxivExport, server.base_url());
    }

    void serve_api(std::string body, int status = 200)
    {
        server.serve("/api/query", std::move(body), "application/atom+xml", status);
    }

    quorval::testing::FakeHttpServer server;
    net::ServiceUrls urls;
    net::HttpClient client;
    // The spacing has tests of its own; here it would only make the fallback wait.
    ArxivRateLimiter unpaced { std::chrono::seconds(0) };
    quorval::rt::ManualClock clock;
    // Members are initialised in the order they are declared, so this must stay below unpaced and
    // clock.
    ArxivPacing pacing { unpaced, clock };
};

TEST_F(ArxivFetch, ApiAnswerIsTheRecord)
{
    serve_api(arxiv_atom_feed(kArxivNormalEntry));

    auto const record = arxiv_fetch_metadata(client, urls, pacing, "2301.00001 v2");

    ASSERT_TRUE(record.has_value()) << record.error().message;
    EXPECT_EQ(record->title, "Deep   Things & Stuff");
    auto const requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The space in the id is sent as a plus sign. The single logged request also shows that a good
    // API answer leaves the abstract page unasked.
    EXPECT_EQ(requests[0].query, "id_list=2301.00001+v2");
}

TEST_F(ArxivFetch, FallsBackToTheAbstractPage)
{
    // Served with status 200, so it is the text alone that marks this answer as a refusal and
    // sends the fetch to the page.
    serve_api("Rate exceeded.");
    server.serve("/abs/1706.03762v5", kArxivAbsPage, "text/html");

    auto const record = arxiv_fetch_metadata(client, urls, pacing, "1706.03762v5");

    ASSERT_TRUE(record.has_value()) << record.error().message;
    EXPECT_EQ(record->title, "A Page & Its Title");
}

TEST_F(ArxivFetch, AnUnreachableApiStillFallsBackToTheAbstractPage)
{
    // Nothing is expected to listen on port 1, so the connection fails at once. Only the API
    // address is changed; the abstract page is still served by the fake server.
    urls.set(net::Service::ArxivExport, "http://127.0.0.1:1");
    server.serve("/abs/1706.03762v5", kArxivAbsPage, "text/html");

    auto const record = arxiv_fetch_metadata(client, urls, pacing, "1706.03762v5");

    ASSERT_TRUE(record.has_value()) << record.error().message;
    EXPECT_EQ(record->title, "A Page & Its Title");
}

// One row sets up both sources: how the API answers, how the abstract page answers, and the joint
// error expected when neither gives a record.
struct ArxivFetchFailureCase {
    char const* name;
    std::string api_body;
    int api_status;
    int page_status; // 0: no page route at all (the fake answers 404)
    std::string page_body;
    FetchErrorKind kind;
    std::string message;
};

TEST_F(ArxivFetch, BothFailuresAreReportedTogether)
{
    std::string const rate = "arxiv API rate-limited (status 429); please wait a minute and retry";
    // Each message starts with the API's failure and adds the page's in parentheses. A 429 from
    // the API still counts as rate-limited when the page then answers 404, and a 400 stays a
    // network failure even though its body is an error entry, because the status is judged before
    // the body. An empty feed followed by a 404 is reported as not found.
    ArxivFetchFailureCase const cases[] = {
        // An id arXiv does not know: empty feed, then 404.
        { "unknown id", arxiv_atom_feed(""), 200, 0, "", FetchErrorKind::NotFound,
            "arxiv id not found: 0000.0000 (HTML fallback also failed: arxiv id not found: 0000.0000)" },
        { "both rate-limited", "x", 429, 429, "", FetchErrorKind::RateLimited,
            rate + " (HTML fallback also failed: arxiv abs page rate-limited for 0000.0000)" },
        { "rate-limited then 404", "x", 429, 0, "", FetchErrorKind::RateLimited,
            rate + " (HTML fallback also failed: arxiv id not found: 0000.0000)" },
        { "server errors", "x", 500, 502, "", FetchErrorKind::Network,
            "arxiv API returned HTTP 500 (try again in a minute - the API is sometimes flaky)"
            " (HTML fallback also failed: arxiv abs page returned HTTP 502 for 0000.0000)" },
        { "page without title", "<html/>", 200, 200, "<html></html>", FetchErrorKind::Network,
            "arxiv API returned a non-XML response (status 200); the API may be down or rate-limiting - retry shortly"
            " (HTML fallback also failed: abs page for 0000.0000 had no citation_title meta tag)" },
        { "error entry", arxiv_atom_feed("<entry><id>http://arxiv.org/api/errors#x</id><title>Error</title></entry>"),
            400, 0, "", FetchErrorKind::Network,
            "arxiv API returned HTTP 400 (try again in a minute - the API is sometimes flaky)"
            " (HTML fallback also failed: arxiv id not found: 0000.0000)" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own server and addresses. With a shared one, a page route from an
        // earlier row would still answer for a row that relies on having none.
        quorval::testing::FakeHttpServer fake;
        net::ServiceUrls local_urls;
        local_urls.set(net::Service::Arxiv, fake.base_url());
        local_urls.set(net::Service::ArxivExport, fake.base_url());
        fake.serve("/api/query", c.api_body, "application/atom+xml", c.api_status);
        if (c.page_status != 0)
            fake.serve("/abs/0000.0000", c.page_body, "text/html", c.page_status);

        auto const result = arxiv_fetch_metadata(client, local_urls, pacing, "0000.0000");
        ASSERT_FALSE(result.has_value());
        // Compares the codes and not the kinds themselves, so two kinds with the same code would
        // both pass.
        EXPECT_EQ(result.error().code(), fetch_error_code(c.kind));
        EXPECT_EQ(result.error().message, c.message);
    }
}

TEST_F(ArxivFetch, OversizedAnswerIsRefused)
{
    // One byte over the limit, the smallest body that must be refused.
    serve_api(std::string(kArxivMaxAnswerBytes + 1, ' '));

    auto const result = arxiv_fetch_metadata(client, urls, pacing, "2301.00001");

    ASSERT_FALSE(result.has_value());
    // The page has no route and answers 404, yet the kind stays that of the API failure.
    EXPECT_EQ(result.error().kind, FetchErrorKind::Network);
    // A body that cannot be read sends the fetch to the abstract page too.
    EXPECT_EQ(result.error().message, "arxiv answer from " + server.url("/api/query?id_list=2301.00001")
            + " is larger than 16 MiB (HTML fallback also failed: arxiv id not found: 2301.00001)");
}

// An API that cannot be reached still leaves the abstract page, on its own
// host: when that fails too, both transport errors are in the message.
TEST_F(ArxivFetch, UnreachableServiceIsANetworkFailure)
{
    // Both services need an address here: with only the API closed, the fallback would go to
    // whatever address the other service has by default.
    net::ServiceUrls closed;
    closed.set(net::Service::ArxivExport, "http://127.0.0.1:1");
    closed.set(net::Service::Arxiv, "http://127.0.0.1:1");

    auto const result = arxiv_fetch_metadata(client, closed, pacing, "2301.00001");

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, FetchErrorKind::Network);
    // Looks for the joining text only, since the wording of a transport error can differ between
    // systems.
    EXPECT_NE(result.error().message.find(" (HTML fallback also failed: "), std::string::npos) << result.error().message;
}

} // namespace
