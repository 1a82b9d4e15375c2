/*
 * Feeds lines as a person might enter them to classify_manual_input and compares the whole result,
 * the kind of source together with the id taken from it. The other tests call small helpers
 * directly: the check for an http address, the trimming of texts, the address of a DOI and the
 * title made from an address. They share no state and need no network, so they can run in any
 * order.
 */
#include "fetch/manual_input.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>

namespace quorval::fetch {
namespace {

namespace mi = manual_input;

constexpr std::string_view kClassifyNeuripsHash = "0123456789abcdef0123456789abcdef";

struct ClassifyCase {
    std::string line;
    ManualInput want;
};

TEST(ClassifyManualInput, NamesTheSourceOfEachKindOfLine)
{
    std::string const neurips_url = "https://proceedings.neurips.cc/paper_files/paper/2023/hash/"
        + std::string(kClassifyNeuripsHash) + "-Abstract-Conference.html";
    records::NeuripsIdentifier const neurips { "proceedings.neurips.cc", "paper_files/paper", "2023",
        std::string(kClassifyNeuripsHash), "Conference" };
    // The narrower source wins: an arXiv DOI is Arxiv and not Doi, but "10.48550/other.2301" stays
    // a Doi. The version is dropped, so 2301.01234v2 gives 2301.01234. A PDF address needs an http
    // scheme and a path ending in .pdf in either case; the query and the fragment do not count.
    ClassifyCase const cases[] = {
        { "2301.01234", mi::Arxiv { "2301.01234" } },
        { "  https://arxiv.org/abs/2301.01234v2 \n", mi::Arxiv { "2301.01234" } },
        { "10.48550/arXiv.2301.01234", mi::Arxiv { "2301.01234" } },
        { "10.48550/arxiv.2301.01234", mi::Arxiv { "2301.01234" } },
        { "https://doi.org/10.48550/ARXIV.2301.01234", mi::Arxiv { "2301.01234" } }, // The id alone is found first.
        { "https://openreview.net/forum?id=abcDEF12345", mi::OpenReview { "abcDEF12345" } },
        { " https://openreview.net/pdf?id=abcDEF12345 ", mi::OpenReview { "abcDEF12345" } },
        { neurips_url, mi::Neurips { neurips } },
        { "https://proceedings.mlr.press/v202/smith23a.html", mi::Pmlr { { "v202", "smith23a" } } },
        { "pmlr-v139-radford21a", mi::Pmlr { { "v139", "radford21a" } } },
        { "10.1000/xyz123", mi::Doi { "10.1000/xyz123" } },
        { "\t https://doi.org/10.1145/3290605.3300233 ", mi::Doi { "10.1145/3290605.3300233" } },
        { "10.48550/other.2301", mi::Doi { "10.48550/other.2301" } }, // Not an arXiv DOI spelling.
        { "https://example.org/files/paper.PDF?download=1", mi::PdfUrl {} },
        { "  HTTP://example.org/a.pdf#page=2", mi::PdfUrl {} },
        { "http://example.org/paper.html", mi::Other {} },
        { "https://example.org/paper.pdf.html", mi::Other {} },
        { "ftp://example.org/paper.pdf", mi::Other {} },
        { "paper.pdf", mi::Other {} },
        { "attention", mi::Other {} },
        { "", mi::Other {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(classify_manual_input(c.line), c.want);
    }
}

TEST(IsHttpUrl, LooksAtTheSchemeOnlyWithoutTrimming)
{
    EXPECT_TRUE(is_http_url("HTTPS://EXAMPLE"));
    EXPECT_TRUE(is_http_url("http://a"));
    EXPECT_FALSE(is_http_url(" https://example.org"));
    EXPECT_FALSE(is_http_url("https:/example.org"));
    EXPECT_FALSE(is_http_url("ftp://example.org"));
    EXPECT_FALSE(is_http_url("http"));
}

TEST(TrimmedNonEmpty, DropsBlankAndAbsentTexts)
{
    EXPECT_EQ(trimmed_non_empty(std::nullopt), std::nullopt);
    EXPECT_EQ(trimmed_non_empty(" \t\n"), std::nullopt);
    EXPECT_EQ(trimmed_non_empty("\u00a0 A title \u3000"), "A title");
}

TEST(DoiResolverUrl, GivesOneAddressForEveryWrittenForm)
{
    // Repeated resolver addresses all come off, then one "doi:". The letter case of the DOI itself
    // is kept.
    for (std::string_view form : { "doi:10.1000/XYZ", "10.1000/XYZ", " https://doi.org/10.1000/XYZ ",
             "http://doi.org/10.1000/XYZ", "https://doi.org/https://doi.org/doi:10.1000/XYZ" }) {
        SCOPED_TRACE(form);
        EXPECT_EQ(doi_resolver_url(form), "https://doi.org/10.1000/XYZ");
    }
    // The prefixes come off in a fixed order: no resolver address after "doi:".
    EXPECT_EQ(doi_resolver_url("doi:https://doi.org/10.1/x"), "https://doi.org/https://doi.org/10.1/x");
}

TEST(TitleFromUrl, UsesTheLastSegmentThenTheHost)
{
    struct Case {
        std::string_view url;
        std::string_view want;
    };
    constexpr Case cases[] = {
        { "https://example.org/papers/my_great-paper.pdf", "my great paper" },
        { "https://example.org/papers/report?x=a/b.c#frag", "report" },
        { "https://www.example.org/papers/", "example.org" },
        { "https://www.www.example.org/", "example.org" },
        { "https:///", "https:///" },
        { "https://www.example.org", "www.example" },
        { "https://example.org/.hidden", "example.org" }, // Nothing before the last ".".
        { "example.org/a/b/", "example.org" },
        { "?only=query", "?only=query" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(title_from_url(c.url), c.want);
    }
}

} // namespace
} // namespace quorval::fetch
