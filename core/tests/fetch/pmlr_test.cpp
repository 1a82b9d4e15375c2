#include "fetch/pmlr.h"

#include "net/http_client.h"
#include "support/fake_http_server.h"

#include <gtest/gtest.h>

#include <string>

namespace quorval::fetch {
namespace {

records::PmlrIdentifier const kPmlrTestIdentifier { "v202", "smith23a" };

std::string pmlr_meta(std::string_view name, std::string_view content)
{
    return "<meta name=\"" + std::string(name) + "\" content=\"" + std::string(content) + "\">";
}

Result<PmlrPage> pmlr_scrape(std::string const& html)
{
    return scrape_pmlr_page(html, kPmlrTestIdentifier, pmlr_page_url(kPmlrTestIdentifier));
}

// A landing page as the PMLR site lays it out.
std::string pmlr_full_page()
{
    return "<html><head>" + pmlr_meta("citation_title", "Deep   Things") + pmlr_meta("citation_author", "Doe, Jane")
        + pmlr_meta("citation_author", "John  Smith") + pmlr_meta("citation_author", "Doe, Jane, Jr.")
        + pmlr_meta("citation_publication_date", "2023/07/03") + pmlr_meta("citation_firstpage", "1")
        + pmlr_meta("citation_lastpage", "12") + pmlr_meta("citation_conference_title", "ICML")
        + pmlr_meta("citation_pdf_url", "http://proceedings.mlr.press/v202/smith23a/smith23a.pdf")
        + "</head><body><h1>Deep Things</h1>"
          "<div id=\"abstract\">  We study\n things. </div>"
          "<div id=\"info\">Proceedings of the <i>40th International Conference on Machine Learning</i>,"
          " PMLR 202:1234-1245, 2023.</div>"
          "<code id=\"bibtex\">@InProceedings{pmlr-v202-smith23a, title = {Other}}</code>"
          "</body></html>";
}

TEST(ScrapePmlrPage, ReadsAFullLandingPage)
{
    auto const page = pmlr_scrape(pmlr_full_page());
    ASSERT_TRUE(page.has_value()) << page.error();
    EXPECT_EQ(page->title, "Deep Things");
    EXPECT_EQ(page->authors, (std::vector<std::string> { "Jane Doe", "John Smith", "Doe, Jane, Jr." }));
    EXPECT_EQ(page->published, "2023-07-03");
    EXPECT_EQ(page->venue, "40th International Conference on Machine Learning");
    EXPECT_EQ(page->proceedings_ref, "PMLR 202:1234-1245");
    EXPECT_EQ(page->abstract, "We study things.");
    EXPECT_EQ(page->pdf_url, "https://proceedings.mlr.press/v202/smith23a/smith23a.pdf");
    EXPECT_EQ(page->page_url, "https://proceedings.mlr.press/v202/smith23a.html");
}

TEST(ScrapePmlrPage, MetaTagsAloneGiveTheRest)
{
    auto const page = pmlr_scrape(pmlr_meta("citation_title", "T") + pmlr_meta("citation_author", "A B")
        + pmlr_meta("citation_publication_date", "2023") + pmlr_meta("citation_conference_title", "ICML 2023")
        + pmlr_meta("citation_firstpage", "1") + pmlr_meta("citation_lastpage", "12"));
    ASSERT_TRUE(page.has_value()) << page.error();
    EXPECT_EQ(page->authors, std::vector<std::string> { "A B" });
    EXPECT_EQ(page->published, "2023");
    EXPECT_EQ(page->venue, "ICML 2023");
    EXPECT_EQ(page->proceedings_ref, "PMLR 202:1-12");
    EXPECT_EQ(page->abstract, std::nullopt);
    EXPECT_EQ(page->pdf_url, "https://proceedings.mlr.press/v202/smith23a.pdf");
}

TEST(ScrapePmlrPage, BibtexFillsWhatTheTagsLack)
{
    auto const page = pmlr_scrape("<pre id=\"bibtex\">@InProceedings{pmlr-v202-smith23a,\n"
                             "  booktitle = {Proceedings of {ICML}},\n"
                             "  title = {Deep {L}earning},\n"
                             "  author = {Doe, Jane and\n    Smith, John},\n"
                             "  year = {2023},\n  abstract = {An   abstract.}\n}</pre>");
    ASSERT_TRUE(page.has_value()) << page.error();
    EXPECT_EQ(page->title, "Deep Learning");
    EXPECT_EQ(page->authors, (std::vector<std::string> { "Jane Doe", "John Smith" }));
    EXPECT_EQ(page->published, "2023");
    EXPECT_EQ(page->venue, "Proceedings of ICML");
    EXPECT_EQ(page->abstract, "An abstract.");
    EXPECT_EQ(page->proceedings_ref, std::nullopt);
}

TEST(ScrapePmlrPage, FailsWithoutATitleFromTagsOrBracedBibtex)
{
    auto const url = pmlr_page_url(kPmlrTestIdentifier);
    for (std::string const& html : { std::string("<p>nothing</p>"),
             std::string("<pre id=\"bibtex\">@misc{k, title = \"Quoted Title\"}</pre>"),
             pmlr_meta("citation_title", "Gone") + pmlr_meta("citation_title", " ") }) {
        SCOPED_TRACE(html);
        auto const page = pmlr_scrape(html);
        ASSERT_FALSE(page.has_value());
        EXPECT_EQ(page.error(), "PMLR landing page had no citation_title meta tag (" + url + ")");
    }
}

TEST(ScrapePmlrPage, ProceedingsReferenceFromInfoOrPages)
{
    struct Case {
        std::string html;
        std::optional<std::string> want;
    };
    Case const cases[] = {
        { "<div id=\"info\">Proceedings, PMLR 202:1-12, 2023.</div>", "PMLR 202:1-12" },
        { "<div id=\"info\">Proceedings, pmlr  R5(1):7-9.</div>", "pmlr R5(1):7-9" },
        { "<div id=\"info\">No reference</div>" + pmlr_meta("citation_lastpage", "9"), "PMLR 202:9" },
        { "", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.html);
        auto const page = pmlr_scrape(pmlr_meta("citation_title", "T") + c.html);
        ASSERT_TRUE(page.has_value());
        EXPECT_EQ(page->proceedings_ref, c.want);
    }
    auto const r_volume = scrape_pmlr_page(pmlr_meta("citation_title", "T") + pmlr_meta("citation_firstpage", "3"),
        { "r2", "key99a" }, "https://proceedings.mlr.press/r2/key99a.html");
    ASSERT_TRUE(r_volume.has_value());
    EXPECT_EQ(r_volume->proceedings_ref, "PMLR r2:3");
}

TEST(ScrapePmlrPage, PdfLinkChoice)
{
    struct Case {
        std::string html;
        std::string want;
    };
    Case const cases[] = {
        { "<a href=\"x-supp.pdf\">supp</a><a href=\"/v202/smith23a/Smith23A.PDF\">pdf</a>",
            "https://proceedings.mlr.press/v202/smith23a/Smith23A.PDF" },
        { "<a href=\"smith23a/smith23a.pdf\">pdf</a>", "https://proceedings.mlr.press/v202/smith23a/smith23a.pdf" },
        { "<a href=\"ftp://x.org/a.pdf\">ftp</a><a href=\"https://mirror.org/a.pdf\">pdf</a>", "https://mirror.org/a.pdf" },
        { pmlr_meta("citation_pdf_url", "https://a.org/tag.pdf") + pmlr_meta("citation_pdf_url", "")
                + "<a href=\"https://b.org/link.pdf\">pdf</a>",
            "https://b.org/link.pdf" },
        { "<a href=\"only-supp-supp.pdf\">supp</a>", "https://proceedings.mlr.press/v202/smith23a.pdf" },
        { pmlr_meta("citation_pdf_url", "http://other.org/p.pdf"), "http://other.org/p.pdf" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.html);
        auto const page = pmlr_scrape(pmlr_meta("citation_title", "T") + c.html);
        ASSERT_TRUE(page.has_value());
        EXPECT_EQ(page->pdf_url, c.want);
    }
}

TEST(BibtexBraceField, ReadsBracedValuesOnly)
{
    struct Case {
        std::string_view bibtex;
        std::string_view field;
        std::optional<std::string_view> want;
    };
    constexpr Case cases[] = {
        { "booktitle = {Book}, title = {Paper}", "title", "Paper" },
        { "TITLE\n\t= \r{ A {B} {{C}} }", "title", "A B C" },
        { "sub_title = {No}, title={Yes}", "title", "Yes" },
        { "title = \"Quoted\"", "title", std::nullopt },
        { "title = {}, title = {Second}", "title", std::nullopt }, // The first braced value answers.
        { "title = {unclosed, author = {X}", "author", "X" },
        { "title = {unclosed", "title", std::nullopt },
        { "étitle = {Glued}, title = {Alone}", "title", "Alone" },
        { "", "title", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.bibtex);
        auto const got = bibtex_brace_field(c.bibtex, c.field);
        if (!c.want)
            EXPECT_EQ(got, std::nullopt);
        else
            EXPECT_EQ(got, std::string(*c.want));
    }
}

TEST(PmlrAuthorName, SwapsOneCommaAndCollapsesTheRest)
{
    EXPECT_EQ(pmlr_author_name(" Doe ,  Jane "), "Jane Doe");
    EXPECT_EQ(pmlr_author_name("Doe, Jane, Jr."), "Doe, Jane, Jr.");
    EXPECT_EQ(pmlr_author_name("Doe,"), "Doe,");
    EXPECT_EQ(pmlr_author_name("John \n Smith"), "John Smith");
}

class PmlrSite : public ::testing::Test {
protected:
    net::HttpClient client() const
    {
        net::HttpClientOptions options;
        options.origin_overrides.push_back({ std::string(kPmlrBaseUrl), m_server.base_url() });
        return net::HttpClient(std::move(options));
    }

    testing::FakeHttpServer m_server;
};

TEST_F(PmlrSite, FetchesAndReadsTheLandingPage)
{
    m_server.serve("/v202/smith23a.html", pmlr_full_page(), "text/html");
    auto const page = fetch_pmlr_paper(client(), kPmlrTestIdentifier);
    ASSERT_TRUE(page.has_value()) << page.error().message;
    EXPECT_EQ(page->title, "Deep Things");
    EXPECT_EQ(page->page_url, "https://proceedings.mlr.press/v202/smith23a.html");
}

TEST_F(PmlrSite, FailuresCarryTheirKinds)
{
    EXPECT_EQ(fetch_pmlr_paper(client(), kPmlrTestIdentifier).error().kind, FetchErrorKind::NotFound);
    m_server.serve("/v202/smith23a.html", "<p>no title</p>", "text/html");
    auto const untitled = fetch_pmlr_paper(client(), kPmlrTestIdentifier);
    ASSERT_FALSE(untitled.has_value());
    EXPECT_EQ(untitled.error().kind, FetchErrorKind::ParseError);
    m_server.serve("/v202/smith23a.html", std::string(17u << 20, 'x'), "text/html");
    auto const huge = fetch_pmlr_paper(client(), kPmlrTestIdentifier);
    ASSERT_FALSE(huge.has_value());
    EXPECT_EQ(huge.error().kind, FetchErrorKind::Network);
    EXPECT_NE(huge.error().message.find("larger than 16 MiB"), std::string::npos) << huge.error().message;
}

} // namespace
} // namespace quorval::fetch
