/*
 * Checks how an arXiv HTML page becomes text and bibliography references, and how such a page is
 * fetched. The parsing tests build small pages from snippets, hand them to parse_arxiv_html and
 * compare the grouped text and the fields of the references, while the helpers for years, authors
 * and url endings are also called directly. One test reads a shared fixture from disk. The fetch
 * test runs the HTTP client against a local fake server, so no outside network is needed.
 */
#include <gtest/gtest.h>

#include "base/log.h"
#include "fetch/arxiv_html.h"
#include "net/http_client.h"
#include "net/service_urls.h"
#include "support/fake_http_server.h"
#include "support/shared_fixtures.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

using namespace quorval::fetch;
namespace net = quorval::net;

namespace {

std::filesystem::path const kArxivHtmlFixture
    = quorval::test::shared_fixture("fixtures/arxiv/html/latexml_citation.xhtml");

// The extra markup goes in front of the blocks, so a tag such as [12345] stands ahead of the first
// ltx_bibblock. Both strings are inserted unescaped and must already be valid markup.
std::string arxiv_html_bibitem(std::string const& blocks, std::string const& extra = "")
{
    return "<li class=\"ltx_bibitem\">" + extra + blocks + "</li>";
}

std::string arxiv_html_page(std::string const& body)
{
    return "<!DOCTYPE html><html><head><title>x</title></head><body>" + body + "</body></html>";
}

// The container is the first of article, page content or body in document
// order, which on a whole page is the body: a paragraph after the article
// still counts.
TEST(ArxivHtml, TextIsGroupedByKind)
{
    auto const page = arxiv_html_page(R"(
<div class="ltx_abstract"><h6 class="ltx_title">Abstract</h6><p class="ltx_p">The   abstract
 text.</p></div>
<article class="ltx_document">
  <h1 class="ltx_title">Paper title</h1>
  <section><h2 class="ltx_title">1 Intro</h2>
    <p class="ltx_p">First <em>para</em>.</p>
    <p class="ltx_p">  </p>
    <p class="ltx_p">Second para.</p>
    <figure><figcaption class="ltx_caption">Figure 1: A cat.</figcaption></figure>
    <h3 class="ltx_title">1.1 Sub</h3>
    <h5 class="ltx_title">Not taken</h5>
  </section>
  <h2 class="ltx_title">2 More</h2>
  <section class="ltx_bibliography"><p class="ltx_p">Never taken.</p></section>
</article>
<p class="ltx_p">Outside the article.</p>)");

    auto const doc = parse_arxiv_html(page);

    // Groups follow a set order (abstract, h2, h3, paragraphs, captions) rather than page order,
    // so "2 More" comes before "1.1 Sub". The blank paragraph still counts as an empty entry,
    // which gives the four line breaks between "First para." and "Second para.". The h1, the h5,
    // the abstract's own heading and the bibliography paragraph leave no trace.
    EXPECT_EQ(doc.text,
        "The abstract text.\n\n"
        "1 Intro\n\n2 More\n\n"
        "1.1 Sub\n\n"
        "First para.\n\n\n\nSecond para.\n\nOutside the article.\n\n"
        "Figure 1: A cat.");
    EXPECT_TRUE(doc.references.empty());
}

TEST(ArxivHtml, PageWithoutLatexmlClassesIsEmpty)
{
    // A plain p or h2 is not enough: without the ltx_ classes nothing is collected. Empty input
    // gives an empty result too, not a failure.
    auto const doc = parse_arxiv_html("<p>Hello</p><h2>World</h2>");
    EXPECT_EQ(doc.text, "");
    EXPECT_TRUE(doc.references.empty());
    EXPECT_EQ(parse_arxiv_html("").text, "");
}

TEST(ArxivHtml, ReferenceLinksGiveIdsAndDois)
{
    // The host is matched without regard to case, while a DOI keeps its case. Query and fragment
    // are cut off. A version suffix goes only when digits follow the v: "2301.01234v3" becomes
    // "2301.01234", but "2301.01234v" stays whole.
    struct Case {
        std::string href;
        std::optional<std::string> arxiv_id;
        std::optional<std::string> doi;
    } const cases[] = {
        { "https://arxiv.org/abs/2301.01234v3?context=cs", "2301.01234", std::nullopt },
        { "https://ARXIV.org/pdf/2301.01234v2.pdf", "2301.01234", std::nullopt },
        { "http://arxiv.org/html/2301.01234v1", "2301.01234", std::nullopt },
        { "https://arxiv.org/abs/hep-th/9901001", "hep-th", std::nullopt },
        { "https://arxiv.org/abs/2301.01234v", "2301.01234v", std::nullopt },
        { "https://doi.org/10.1000/ABC?x=1", std::nullopt, "10.1000/ABC" },
        { "https://dx.doi.org/10.1000/xyz#frag", std::nullopt, "10.1000/xyz" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.href);
        auto const doc = parse_arxiv_html(arxiv_html_page("<ul>"
            + arxiv_html_bibitem(R"(<span class="ltx_bibblock">Some reference <a class="ltx_ref" href=")" + c.href
                + R"(">link</a></span>)")
            + "</ul>"));
        // Must be an ASSERT, because the next lines index into the vector. A failure here ends the
        // whole test, so later cases are not run.
        ASSERT_EQ(doc.references.size(), 1u);
        EXPECT_EQ(doc.references[0].arxiv_id, c.arxiv_id);
        EXPECT_EQ(doc.references[0].doi, c.doi);
    }
}

TEST(ArxivHtml, TitleComesFromTheSecondBlockAndAuthorsFromTheFirst)
{
    auto const doc = parse_arxiv_html(arxiv_html_page("<ul class=\"ltx_biblist\">"
        + arxiv_html_bibitem(R"(<span class="ltx_bibblock">A. Smith, B. Jones.</span>
<span class="ltx_bibblock">A study of things.</span>
<span class="ltx_bibblock">In <em>Proc. X</em>, 2020.</span>)",
            R"(<span class="ltx_tag">[12345]</span>)")
        + arxiv_html_bibitem(R"(<span class="ltx_bibblock">In <em>Only One</em> block, 1999a.</span>)",
            R"(<span class="ltx_tag">(1987b)</span>)")
        + arxiv_html_bibitem(R"(<span class="ltx_bibblock">   </span>)")
        + arxiv_html_bibitem(R"(<span class="ltx_bibblock">Doe, J. and van Dam, K. and Ångström, A.</span>
<span class="ltx_bibblock">In <em>Journal</em>.</span>
<span class="ltx_bibblock">Short.</span>)")
        + "</ul>"));

    // Four items go in and three references come out: the item whose only block is blank is
    // dropped, which shifts the last one to index 2.
    ASSERT_EQ(doc.references.size(), 3u);
    auto const& first = doc.references[0];
    // The raw text holds the blocks without the tag, and the line breaks between the spans are
    // read as single spaces.
    EXPECT_EQ(first.raw, "A. Smith, B. Jones. A study of things. In Proc. X, 2020.");
    EXPECT_EQ(first.title, "A study of things");
    EXPECT_EQ(first.authors, (std::vector<std::string> { "A. Smith", "B. Jones" }));
    EXPECT_EQ(first.year, 2020); // The tag holds no plausible year.

    auto const& one_block = doc.references[1];
    EXPECT_FALSE(one_block.title.has_value());
    EXPECT_TRUE(one_block.authors.empty());
    // The tag is asked before the text: 1987 from "(1987b)" wins over the 1999 in the block.
    EXPECT_EQ(one_block.year, 1987);

    // Neither later block qualifies, so the first is tried last and taken:
    // the authors then stay empty.
    auto const& first_block_title = doc.references[2];
    EXPECT_EQ(first_block_title.title, "Doe, J. and van Dam, K. and Ångström, A");
    EXPECT_TRUE(first_block_title.authors.empty());
}

TEST(ArxivHtml, SecondBlockIsTheTitleWhenNoBlockQualifies)
{
    auto const doc = parse_arxiv_html(arxiv_html_page("<ul>"
        + arxiv_html_bibitem(R"(<span class="ltx_bibblock">Doe, J.</span><span class="ltx_bibblock">Short.</span>)")
        + "</ul>"));

    ASSERT_EQ(doc.references.size(), 1u);
    // Contrast with the last item above: here the first block does not qualify either, so the
    // second one is used after all. The authors can then come from the first block, where "Doe,
    // J." splits at the comma and loses its full stop.
    EXPECT_EQ(doc.references[0].title, "Short");
    EXPECT_EQ(doc.references[0].authors, (std::vector<std::string> { "Doe", "J" }));
}

TEST(ArxivHtml, FirstPlausibleYear)
{
    // "12345" holds the four-digit runs 1234 and 2345, and neither is plausible. A further digit
    // behind a year does no harm, as 19990 gives 1999. At the edges, 1899 and 2100 are passed over
    // and 2099 is taken.
    EXPECT_EQ(first_plausible_year("[12345]"), std::nullopt);
    EXPECT_EQ(first_plausible_year("(1999a)"), 1999);
    EXPECT_EQ(first_plausible_year("Vol. 19990"), 1999);
    EXPECT_EQ(first_plausible_year("1899 and 2100 then 2099"), 2099);
    EXPECT_EQ(first_plausible_year("123"), std::nullopt);
}

TEST(ArxivHtml, AuthorCandidates)
{
    // Pieces are split at semicolons, commas and "and". Those starting with a small letter or a
    // non-ASCII one drop out here, and ".D." is trimmed to "D".
    EXPECT_EQ(author_candidates("A. Smith; B. Jones and C. Brown, van Dam, Ångström, .D.", std::nullopt),
        (std::vector<std::string> { "A. Smith", "B. Jones", "C. Brown", "D" }));
    // A piece that starts the title is the title, not an author.
    EXPECT_EQ(author_candidates("Deep learning, Y. LeCun", std::string_view("Deep learning for all")),
        (std::vector<std::string> { "Y. LeCun" }));
    // The prefix test runs one way: a piece is dropped when the title starts with it, not when the
    // piece starts with the title.
    EXPECT_TRUE(keep_author_candidate("Deep learning for all, extended", std::string_view("Deep learning")));
    // The length limit lies between 79 characters, still kept, and 80, refused.
    EXPECT_FALSE(keep_author_candidate(std::string(80, 'A'), std::nullopt));
    EXPECT_TRUE(keep_author_candidate(std::string(79, 'A'), std::nullopt));
}

TEST(ArxivHtml, ReferenceBecomesRichReference)
{
    // The values are matched to the fields by position, so reordering the struct's fields would
    // change what this test feeds in.
    ArxivHtmlReference reference { "raw", { "A" }, "2301.00001", "10.1/x", "T", 2020 };
    auto const rich = html_reference_to_rich(reference);
    EXPECT_EQ(rich.raw, "raw");
    EXPECT_EQ(rich.arxiv_id, "2301.00001");
    EXPECT_EQ(rich.year, 2020);
    EXPECT_EQ(rich.source, "html");
    EXPECT_FALSE(rich.url.has_value());
}

TEST(ArxivHtml, GenuineLatexmlOutputReads)
{
    // Has to come before the file is opened: an ifstream on an absent path throws nothing by
    // default, and the parser would just see empty input.
    QV_NEED_SHARED_FIXTURE(kArxivHtmlFixture);
    std::ifstream in(kArxivHtmlFixture, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();

    auto const doc = parse_arxiv_html(bytes.str());

    ASSERT_FALSE(doc.references.empty());
    for (auto const& reference : doc.references)
        EXPECT_FALSE(reference.raw.empty());
}

TEST(ArxivHtmlFetch, PageNotFoundAndFailures)
{
    quorval::testing::FakeHttpServer server;
    net::ServiceUrls urls;
    urls.set(net::Service::Arxiv, server.base_url());
    net::HttpClient client;
    server.serve("/html/2301.00001", arxiv_html_page(R"(<p class="ltx_p">Body.</p>)"), "text/html");
    server.serve("/html/2301.00002", "busy", "text/plain", 503);

    auto const found = fetch_arxiv_html(client, urls, " arXiv:2301.00001");
    ASSERT_TRUE(found.has_value()) << found.error();
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->text, "Body.");
    EXPECT_EQ((*found)->version, "2301.00001");
    // In turn: an id with no route, an id answered with 503, and an id that is empty once the
    // prefix is removed. All three are a success holding no page, not an error, hence the two
    // layers of has_value.
    for (auto const* id : { "2301.00003", "2301.00002", " arXiv:" }) {
        SCOPED_TRACE(id);
        auto const none = fetch_arxiv_html(client, urls, id);
        ASSERT_TRUE(none.has_value()) << none.error();
        EXPECT_FALSE(none->has_value());
    }
    EXPECT_EQ(server.requests().size(), 3u); // The empty id is not asked for.
}

TEST(ArxivHtmlFetch, StripUrlQuery)
{
    // The query is cut before the last slash is looked for. Otherwise "?a/b" would yield "b"
    // instead of nothing.
    EXPECT_EQ(strip_url_query("https://arxiv.org/html/2301.00001v2?download=1"), "2301.00001v2");
    EXPECT_EQ(strip_url_query("https://arxiv.org/html/2301.00001v2"), "2301.00001v2");
    EXPECT_EQ(strip_url_query("https://arxiv.org/html/"), std::nullopt);
    EXPECT_EQ(strip_url_query("https://arxiv.org/html/?a/b"), std::nullopt);
}

} // namespace
