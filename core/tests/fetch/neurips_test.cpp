/*
 * Follows a NeurIPS paper from the HTML of its abstract page to the finished metadata. Most tests
 * hand page text, JSON or links straight to one function. The NeuripsSite tests run the whole
 * fetch against a fake server, where the page has to be there and the metadata file, if served, is
 * merged into what the page gave. One test identifier is behind both the served paths and the
 * expected addresses, so a change to it or to neurips_file_url moves both.
 */
#include "fetch/neurips.h"

#include "net/http_client.h"
#include "support/fake_http_server.h"

#include <gtest/gtest.h>

#include <string>

namespace quorval::fetch {
namespace {

constexpr std::string_view kNeuripsTestHash = "0123456789abcdef0123456789abcdef";

// Without a suffix the file names end right after the kind, as in "-Paper.pdf" instead of
// "-Paper-Conference.pdf".
records::NeuripsIdentifier neurips_test_identifier(std::optional<std::string> suffix = "Conference")
{
    return { "proceedings.neurips.cc", "paper_files/paper", "2023", std::string(kNeuripsTestHash), std::move(suffix) };
}

std::string neurips_page_url()
{
    return neurips_file_url(neurips_test_identifier(), "hash", "Abstract", "html");
}

std::string neurips_meta(std::string_view name, std::string_view content)
{
    // The values are pasted in unescaped, so they must not hold a double quote.
    return "<meta name=\"" + std::string(name) + "\" content=\"" + std::string(content) + "\">";
}

// An abstract page as the proceedings site serves it.
std::string neurips_full_page()
{
    // The page holds decoys beside the right parts: a journal title that must lose to the venue
    // link, a second link, and two sections before the real abstract, one with a colon in its
    // label and one with no label.
    return "<!doctype html><html><head>" + neurips_meta("citation_title", " Scaling Things ")
        + neurips_meta("citation_author", "Doe, Jane") + neurips_meta("citation_author", "John Smith")
        + neurips_meta("citation_author", "Doe, Jane, Jr.") + neurips_meta("citation_author", "Doe,")
        + neurips_meta("citation_author", "  ") + neurips_meta("citation_firstpage", "1") + neurips_meta("citation_lastpage", "12")
        + neurips_meta("citation_publication_date", "2023") + neurips_meta("citation_journal_title", "Ignored Journal")
        + "</head><body><div class=\"container\">"
          "<p class=\"paper-meta\"><a href=\"/paper/2023\">  Advances in Neural\n Information Processing Systems 36 </a>"
          "<a href=\"/other\">Later link</a></p>"
          "<section class=\"paper-section\"><h2 class=\"section-label\">Abstract:</h2><p>Wrong section.</p></section>"
          "<section class=\"paper-section\"><p>No label here.</p></section>"
          "<section class=\"paper-section\"><h2 class=\"section-label\"> ABSTRACT </h2>"
          "<p>First (cid:3)part.</p><div><p>Second   <b>part.</b></p></div></section>"
          "</div></body></html>";
}

TEST(ScrapeNeuripsPage, ReadsMetaTagsVenueAbstractAndPages)
{
    auto const page = scrape_neurips_page(neurips_full_page(), neurips_test_identifier(), neurips_page_url());
    ASSERT_TRUE(page.has_value()) << page.error();
    EXPECT_EQ(page->title, "Scaling Things");
    // A name is turned round only if it has one comma with text on both sides, so "Doe, Jane"
    // becomes "Jane Doe". Two commas, or nothing after the comma, leave the name as written, and
    // the blank author is dropped.
    EXPECT_EQ(page->authors, (std::vector<std::string> { "Jane Doe", "John Smith", "Doe, Jane, Jr.", "Doe," }));
    EXPECT_EQ(page->pages, "pp. 1-12");
    EXPECT_EQ(page->published, "2023");
    EXPECT_EQ(page->venue, "Advances in Neural Information Processing Systems 36");
    // The label is compared whole, trimmed and in any case, so " ABSTRACT " matches and
    // "Abstract:" does not. The "(cid:3)" mark is taken out, and paragraphs are joined by one
    // space even when nested deeper.
    EXPECT_EQ(page->abstract, "First part. Second part.");
    EXPECT_EQ(page->page_url, neurips_page_url());
    EXPECT_EQ(page->pdf_url, "https://proceedings.neurips.cc/paper_files/paper/2023/file/" + std::string(kNeuripsTestHash)
            + "-Paper-Conference.pdf");
}

TEST(ScrapeNeuripsPage, FailsWithoutANonEmptyTitle)
{
    auto const url = neurips_page_url();
    // Of two citation_title tags the last one counts, so a blank second title undoes "T". Tag
    // names are compared with their letter case.
    for (std::string const& head : { neurips_meta("citation_author", "A B"), neurips_meta("citation_title", "T") + neurips_meta("citation_title", " "),
             neurips_meta("Citation_Title", "Wrong case") }) {
        SCOPED_TRACE(head);
        auto const page = scrape_neurips_page("<head>" + head + "</head>", neurips_test_identifier(), url);
        ASSERT_FALSE(page.has_value());
        EXPECT_EQ(page.error(), "NeurIPS landing page had no citation_title meta tag (" + url + ")");
    }
}

TEST(ScrapeNeuripsPage, VenueFallsBackToTheJournalTitle)
{
    struct Case {
        std::string body;
        std::optional<std::string> want;
    };
    auto const journal = neurips_meta("citation_journal_title", "Advances in Neural Information Processing Systems");
    // The volume is added only to a journal title and gives no venue alone. Only the first
    // paper-meta paragraph is looked at: its link is blank, so the journal title is used and
    // "Later" is not.
    Case const cases[] = {
        { journal + neurips_meta("citation_volume", "36"), "Advances in Neural Information Processing Systems 36" },
        { journal + neurips_meta("citation_volume", ""), "Advances in Neural Information Processing Systems" },
        { journal + "<p class=\"paper-meta\"><a> </a></p><p class=\"paper-meta\"><a>Later</a></p>",
            "Advances in Neural Information Processing Systems" },
        { neurips_meta("citation_volume", "36"), std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body);
        auto const page = scrape_neurips_page(neurips_meta("citation_title", "T") + c.body, neurips_test_identifier(), neurips_page_url());
        ASSERT_TRUE(page.has_value());
        EXPECT_EQ(page->venue, c.want);
    }
}

TEST(ScrapeNeuripsPage, PdfAddressFromTheTagResolvedOrBuilt)
{
    struct Case {
        std::string tags;
        std::optional<std::string> suffix;
        std::string want;
    };
    std::string const hash(kNeuripsTestHash);
    std::string const base = "https://proceedings.neurips.cc/paper_files/paper/2023/";
    // A relative link is resolved against the page's address, so "../file/" climbs out of "hash/"
    // to "2023/file/". An empty tag or another scheme such as "javascript:" is passed over, and
    // the address is built from the identifier.
    Case const cases[] = {
        { neurips_meta("citation_pdf_url", "https://x.org/p.pdf"), "Conference", "https://x.org/p.pdf" },
        { neurips_meta("citation_pdf_url", "../file/" + hash + "-Paper.pdf"), "Conference", base + "file/" + hash + "-Paper.pdf" },
        { neurips_meta("citation_pdf_url", "/a/b.pdf"), "Conference", "https://proceedings.neurips.cc/a/b.pdf" },
        { neurips_meta("citation_pdf_url", "javascript:alert(1)"), std::nullopt, base + "file/" + hash + "-Paper.pdf" },
        { neurips_meta("citation_pdf_url", ""), "Conference", base + "file/" + hash + "-Paper-Conference.pdf" },
        { "", std::nullopt, base + "file/" + hash + "-Paper.pdf" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.tags);
        auto const identifier = neurips_test_identifier(c.suffix);
        auto const page = scrape_neurips_page(neurips_meta("citation_title", "T") + c.tags, identifier,
            neurips_file_url(identifier, "hash", "Abstract", "html"));
        ASSERT_TRUE(page.has_value());
        EXPECT_EQ(page->pdf_url, c.want);
    }
}

TEST(NeuripsPagesText, JoinsTrimmedPages)
{
    EXPECT_EQ(neurips_pages_text("1", "12"), "pp. 1-12");
    // A range is written even when both ends are the same page; the "p." form is for one known
    // page only.
    EXPECT_EQ(neurips_pages_text(" 5 ", "5"), "pp. 5-5");
    EXPECT_EQ(neurips_pages_text(std::nullopt, "7"), "p. 7");
    EXPECT_EQ(neurips_pages_text("3", " "), "p. 3");
    EXPECT_EQ(neurips_pages_text("", std::nullopt), std::nullopt);
}

TEST(NeuripsMetadataJson, FillsWhatThePageLacks)
{
    NeuripsPage page;
    page.authors = { "Scraped Author" };
    auto const json = parse_neurips_metadata_json(R"({"title": " Json Title ", "abstract": "  An abstract. ",
        "authors": [{"given_name": " Jane ", "family_name": "Doe"}, {"family_name": "Solo"}, {}, 3],
        "page_first": 100, "page_last": "112 "})");
    ASSERT_TRUE(json.has_value()) << json.error();
    merge_neurips_metadata_json(page, *json);
    EXPECT_EQ(page.title, "Json Title");
    EXPECT_EQ(page.abstract, "An abstract.");
    // Named authors from the file replace the scraped ones, while title, abstract and pages only
    // fill gaps. The entries {} and 3 give no name and are skipped.
    EXPECT_EQ(page.authors, (std::vector<std::string> { "Jane Doe", "Solo" }));
    EXPECT_EQ(page.pages, "pp. 100-112");

    // What the page has stays; nameless authors and a boolean page change nothing.
    NeuripsPage kept;
    kept.title = "Page Title";
    kept.authors = { "Scraped Author" };
    auto const other = parse_neurips_metadata_json(
        R"({"title": "Other", "authors": [{"given_name": " "}], "page_first": true, "page_last": null})");
    ASSERT_TRUE(other.has_value());
    merge_neurips_metadata_json(kept, *other);
    EXPECT_EQ(kept.title, "Page Title");
    EXPECT_EQ(kept.authors, std::vector<std::string> { "Scraped Author" });
    EXPECT_EQ(kept.pages, std::nullopt);

    NeuripsPage floats;
    auto const float_pages = parse_neurips_metadata_json(R"({"page_first": 100.0, "page_last": 0.5})");
    ASSERT_TRUE(float_pages.has_value());
    merge_neurips_metadata_json(floats, *float_pages);
    // Numbers keep their JSON form as text: 100 gives "100", but 100.0 gives "100.0" and is not
    // cut to a whole number.
    EXPECT_EQ(floats.pages, "pp. 100.0-0.5");

    // Valid JSON that is not an object is refused just as broken JSON is.
    EXPECT_FALSE(parse_neurips_metadata_json("[1, 2]").has_value());
    EXPECT_FALSE(parse_neurips_metadata_json("{not json").has_value());
}

TEST(NeuripsPageToMetadata, CarriesThePageFields)
{
    // The fields are filled by position, and most are strings, so a new order in NeuripsPage would
    // still compile and only fail in the comparison below.
    NeuripsPage page { "Title", { "A B" }, "https://x/p.pdf", "https://x/a.html", "Abs", "2023", "Venue", "pp. 1-2" };
    auto const metadata = neurips_page_to_metadata(page, "paper-1");
    records::PaperMetadata want;
    want.id = "paper-1";
    want.title = "Title";
    want.authors = { "A B" };
    want.pdf_url = "https://x/p.pdf";
    want.url = "https://x/a.html";
    want.abstract = "Abs";
    want.published = "2023";
    want.venue = "Venue";
    // The pages go into journal_ref. Comparing the whole record also shows that the other fields
    // keep their defaults.
    want.journal_ref = "pp. 1-2";
    EXPECT_EQ(metadata, want);
}

TEST(ResolvePageLink, ResolvesRelativeLinksAndKeepsToHttp)
{
    std::string_view const base = "https://site.org/a/b/page.html?x=1#top";
    struct Case {
        std::string_view link;
        std::optional<std::string_view> want;
    };
    // The base loses its query, its fragment and "page.html" before a relative path is added, and
    // surplus ".." steps stop at the site's root. "?y=2" keeps the page's path and "//cdn.org"
    // takes only the scheme. A full address comes back as written, capitals included, but
    // "http:x.pdf" is refused for want of "//".
    constexpr Case cases[] = {
        { "paper.pdf", "https://site.org/a/b/paper.pdf" },
        { "./c/../paper.pdf", "https://site.org/a/b/paper.pdf" },
        { "../../../../up.pdf", "https://site.org/up.pdf" },
        { "/root.pdf?dl=1", "https://site.org/root.pdf?dl=1" },
        { "//cdn.org/x.pdf", "https://cdn.org/x.pdf" },
        { "?y=2", "https://site.org/a/b/page.html?y=2" },
        { "HTTP://Other.org/X.pdf", "HTTP://Other.org/X.pdf" },
        { "ftp://site.org/x.pdf", std::nullopt },
        { "https:/site.org/x.pdf", std::nullopt },
        { "http:x.pdf", std::nullopt },
        { "data:application/pdf,xx", std::nullopt },
        { "  ", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.link);
        auto const got = resolve_page_link(base, c.link);
        if (!c.want)
            EXPECT_EQ(got, std::nullopt);
        else
            EXPECT_EQ(got, std::string(*c.want));
    }
    // The base is held to http as well, so even a plain relative link gives nothing from a file
    // address.
    EXPECT_EQ(resolve_page_link("file:///tmp/page.html", "paper.pdf"), std::nullopt);
    // A base without a path still gets the slash between host and file name.
    EXPECT_EQ(resolve_page_link("https://site.org", "paper.pdf"), "https://site.org/paper.pdf");
}

// The proceedings site itself, on loopback: the client sends its fixed
// https address there.
class NeuripsSite : public ::testing::Test {
protected:
    net::HttpClient client() const
    {
        net::HttpClientOptions options;
        // The fetch goes on using the real https address, so page_url and the messages can be
        // compared with it although the server is local.
        options.origin_overrides.push_back({ "https://proceedings.neurips.cc", m_server.base_url() });
        return net::HttpClient(std::move(options));
    }
    std::string path(std::string_view segment, std::string_view kind, std::string_view extension) const
    {
        auto const url = neurips_file_url(neurips_test_identifier(), segment, kind, extension);
        // The server is given paths without the origin. The cut goes by length and does not
        // compare, so it holds only while the test identifier's host is this one.
        return url.substr(std::string_view("https://proceedings.neurips.cc").size());
    }

    testing::FakeHttpServer m_server;
};

TEST_F(NeuripsSite, FetchesThePageAndMergesTheMetadataFile)
{
    m_server.serve(path("hash", "Abstract", "html"), neurips_full_page(), "text/html");
    m_server.serve(path("file", "Metadata", "json"),
        R"({"authors": [{"given_name": "Ada", "family_name": "Lovelace"}], "page_first": 3})");
    auto const page = fetch_neurips_paper(client(), neurips_test_identifier());
    ASSERT_TRUE(page.has_value()) << page.error().message;
    EXPECT_EQ(page->title, "Scaling Things");
    // The file's single author replaces all those scraped from the page.
    EXPECT_EQ(page->authors, std::vector<std::string> { "Ada Lovelace" });
    EXPECT_EQ(page->pages, "pp. 1-12"); // The page's own pages stay.
    EXPECT_EQ(page->page_url, neurips_page_url());
}

TEST_F(NeuripsSite, AMissingMetadataFileLeavesThePage)
{
    m_server.serve(path("hash", "Abstract", "html"), neurips_full_page(), "text/html");
    auto const page = fetch_neurips_paper(client(), neurips_test_identifier());
    ASSERT_TRUE(page.has_value()) << page.error().message;
    // The page's own authors come through, so a metadata file that cannot be fetched is no failure
    // of the paper.
    EXPECT_EQ(page->authors.front(), "Jane Doe");
}

TEST_F(NeuripsSite, FailuresCarryTheirKinds)
{
    // Nothing has been served yet, so the abstract page itself is not found, and unlike the
    // metadata file it cannot be done without.
    auto const missing = fetch_neurips_paper(client(), neurips_test_identifier());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, FetchErrorKind::NotFound);

    // The same path is served anew with each answer, so each fetch must come right after its serve
    // call.
    m_server.serve(path("hash", "Abstract", "html"), "<html></html>", "text/html");
    auto const untitled = fetch_neurips_paper(client(), neurips_test_identifier());
    ASSERT_FALSE(untitled.has_value());
    // The page arrives but has no title, so this is a ParseError and not a network failure, and
    // its message names the real address.
    EXPECT_EQ(untitled.error(), (FetchError { FetchErrorKind::ParseError,
                                    "NeurIPS landing page had no citation_title meta tag (" + neurips_page_url() + ")" }));

    m_server.serve(path("hash", "Abstract", "html"), "slow down", "text/plain", 429);
    // Status 429 has a kind of its own, apart from a server failure such as 503, which counts as
    // Network.
    EXPECT_EQ(fetch_neurips_paper(client(), neurips_test_identifier()).error().kind, FetchErrorKind::RateLimited);
    m_server.serve(path("hash", "Abstract", "html"), "oops", "text/plain", 503);
    EXPECT_EQ(fetch_neurips_paper(client(), neurips_test_identifier()).error().kind, FetchErrorKind::Network);
}

} // namespace
} // namespace quorval::fetch
