/*
 * Checks three readers of item text: the display name of a creator, plain text from HTML, and the
 * arXiv id of an item. Each test walks a table of inputs, with the row traced so that a failure
 * names its case. The tables mostly fix which source wins and what counts as blank.
 */
#include "zotero/item_text.h"

#include "zotero/model.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quorval::zotero::item_text_test {
namespace {

struct CreatorNameCase {
    char const* label;
    ZoteroCreator creator;
    std::optional<std::string> want;
};

TEST(ZoteroCreatorName, PrefersTheSingleNameThenJoinsFirstAndLast)
{
    // U+3000, the ideographic space, counts as blank just like an ASCII space, so "first only"
    // gives "Mira" without a trailing gap. With nothing usable in any part the result is nullopt,
    // not an empty string.
    CreatorNameCase const cases[] = {
        { "blank single name falls back", { "author", "Mira", "Kovach", "  " }, "Mira Kovach" },
        { "single name trimmed", { "author", "Mira", "Kovach", " ACME Lab " }, "ACME Lab" },
        { "last only", { "author", std::nullopt, " Kovach ", std::nullopt }, "Kovach" },
        { "first only", { "author", "Mira", "\u3000", std::nullopt }, "Mira" },
        { "both trimmed", { "author", " Mira ", " Kovach\t", std::nullopt }, "Mira Kovach" },
        { "nothing", { "author", " ", std::nullopt, "" }, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(zotero_creator_name(c.creator), c.want);
    }
}

TEST(StripHtmlMarkup, DropsTagsDecodesEntitiesAndJoinsWords)
{
    // Entities are decoded after the tags are gone, which is why "&lt;i&gt;" survives as "<i>"
    // instead of being removed as a tag. Runs of white space, including the no-break space U+00A0
    // and the em space U+2003, shrink to one space, and the ends are trimmed.
    struct Case {
        char const* html;
        char const* want;
    } const cases[] = {
        { "<p>A &amp; B</p>\n<p>C</p>", "A & B C" },
        { "a < b", "a" },                    // An unclosed "<" drops the rest.
        { "a > b", "a b" },                  // A stray ">" is dropped.
        { "x<br/>y", "xy" },                 // Tags separate nothing.
        { "&lt;i&gt;not a tag&lt;/i&gt;", "<i>not a tag</i>" },
        { "  \u00a0spaced\u2003 out ", "spaced out" },
        { "<b>", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.html);
        EXPECT_EQ(strip_html_markup(c.html), c.want);
    }
}

TEST(ZoteroItemArxivId, LooksAtTheUrlThenAnArxivDoiThenExtraLines)
{
    // In the first row both URL and DOI carry an id and the URL wins; its version suffix "v3" is
    // dropped. A DOI counts just under the arXiv prefix, in either letter case, so
    // "10.1000/2202.00002" gives nothing although its tail looks like an id. In "later extra line"
    // the first line starts with arXiv but holds no id, so the search goes on to the next line.
    struct Case {
        char const* label;
        std::optional<std::string> url;
        std::optional<std::string> doi;
        std::optional<std::string> extra;
        std::optional<std::string> want;
    } const cases[] = {
        { "url first", "https://arxiv.org/abs/2101.00001v3", "10.48550/arXiv.2202.00002", std::nullopt, "2101.00001" },
        { "arxiv doi", "https://example.org/paper", "10.48550/ARXIV.2202.00002", std::nullopt, "2202.00002" },
        { "doi of another registrant is not read", std::nullopt, "10.1000/2202.00002", std::nullopt, std::nullopt },
        { "extra line", std::nullopt, std::nullopt, "Citation Key: x\r\n  arXiv: 2101.00001v2\r\n", "2101.00001" },
        { "extra line must start with arxiv", std::nullopt, std::nullopt, "see arXiv:2101.00001", std::nullopt },
        { "later extra line", std::nullopt, std::nullopt, "ARXIV: none here\nArXiv ID: hep-th/9901001", "hep-th/9901001" },
        { "nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        ZoteroItem item;
        item.url = c.url;
        item.doi = c.doi;
        item.extra = c.extra;
        EXPECT_EQ(zotero_item_arxiv_id(item), c.want);
    }
}

} // namespace
} // namespace quorval::zotero::item_text_test
