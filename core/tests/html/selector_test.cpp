/*
 * Runs selectors against one fixed page and names the elements found by their data-k values, so a
 * whole result list compares as one string. The Select tests parse the page, build selectors with
 * Selector::compile or the two-argument constructor, and then call select, select_first or
 * matches. The compile tests need no page: they check that unsupported text comes back as an error
 * from compile and ends the process in the constructor.
 */
#include <gtest/gtest.h>

#include "html/dom.h"
#include "html/selector.h"

#include <string>
#include <string_view>
#include <vector>

using namespace quorval::html;

namespace {

// Each element that a case should find carries a distinct `data-k`.
constexpr std::string_view kSelectorPage = R"(<!doctype html>
<html><head>
<meta name="citation_title" content="T" data-k="m1">
<meta property="og:title" content="O" data-k="m2">
<meta name="" content="" data-k="m3">
</head><body>
<article data-k="art">
  <p class="paper-meta" data-k="p1"><a href="/x.pdf" data-k="a1">Venue</a> <span><A data-k="a2">in span</A></span></p>
  <p class="  other paper-meta-x " data-k="p2"><a data-k="a3">not meta</a></p>
  <section class="paper-section" id="abs" data-k="s1">
    <h4 class="section-label" data-k="h1">Abstract</h4>
    <p class="ltx_p extra" data-k="p3">Text</p>
  </section>
  <ul data-k="ul"><li data-k="li1"><em data-k="em1">x</em><div><em data-k="em2">y</em></div></li></ul>
</article>
<div id="info" data-k="info"><i data-k="i1">Proceedings</i></div>
<div id="Info" data-k="info2"><i data-k="i2">case</i></div>
<my-Widget Data-X="v" data-k="w">w</my-Widget>
</body></html>)";

// Joins the data-k values with single spaces in the order given, so a wrong element and a wrong
// order both fail the comparison. An element without data-k shows as "?", and an empty list gives
// "", which is what rows expecting no match compare with.
std::string keys_of(std::vector<Node const*> const& nodes)
{
    std::string keys;
    for (Node const* node : nodes) {
        if (!keys.empty()) {
            keys += ' ';
        }
        keys += node->attribute("data-k").value_or("?");
    }
    return keys;
}

struct SelectCase {
    std::string_view selector;
    std::string_view want; // The `data-k` values found, in document order.
};

TEST(Select, MatchesThePageReadersSelectorForms)
{
    // Several rows sit next to a near miss. "ul > li > em" finds only em1, because em2 is inside a
    // div within the li, while "li em" finds both.
    constexpr SelectCase kCases[] = {
        { "meta[name]", "m1 m3" },
        { "meta[name=citation_title]", "m1" },
        { "meta[name='citation_title']", "m1" },
        { "meta[NAME=\"\"]", "m3" },
        { "p.paper-meta a", "a1 a2" }, // A descendant at any depth; "A" is an "a".
        { ".paper-meta", "p1" }, // A word of `class`, not a part of one.
        { "p.ltx_p.extra", "p3" },
        { "p.ltx_p.missing", "" },
        { "section.paper-section", "s1" },
        { "#info i", "i1" }, // Ids compare with their case.
        { "#info", "info" },
        { "a[href]", "a1" },
        { "article, div#info, body", "art info" }, // Document order, each once.
        { "article, article p.paper-meta, p", "art p1 p2 p3" },
        { "ul > li > em", "em1" },
        { "li em", "em1 em2" },
        { "ul em", "em1 em2" },
        { "article > p", "p1 p2" },
        { "html > p", "" },
        { "my-widget[data-x=v]", "w" },
        { "*[data-k=i2]", "i2" },
        { "li, li em, em", "li1 em1 em2" },
        { "nothing", "" },
    };
    auto const page = Document::parse(kSelectorPage);
    for (auto const& c : kCases) {
        SCOPED_TRACE(c.selector);
        auto const selector = Selector::compile(c.selector);
        // ASSERT leaves the whole test, not just this row, because the selector is dereferenced
        // right after.
        ASSERT_TRUE(selector.has_value()) << selector.error();
        // Not const, because body is erased from it before comparing: "article, div#info, body"
        // would otherwise read "? art info".
        auto found = select(*selector, page.root());
        // `body` (no data-k) is dropped here so rows can name what they expect.
        std::erase_if(found, [](Node const* node) { return node->tag_name() == "body"; });
        EXPECT_EQ(keys_of(found), c.want);
    }
}

TEST(Select, SearchesBelowTheScopeButMatchesAncestorsAboveIt)
{
    auto const page = Document::parse(kSelectorPage);
    // This constructor hands back no error to check; its first argument is a label that appears in
    // the message printed for a bad selector.
    static Selector const kSection("test", "section.paper-section");
    static Selector const kLabel("test", ".section-label");
    static Selector const kParagraph("test", "p");
    static Selector const kArticleParagraph("test", "article p");

    Node const* section = select_first(kSection, page.root());
    ASSERT_NE(section, nullptr);
    Node const* label = select_first(kLabel, *section);
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(normalized_text(*label), "Abstract");
    EXPECT_EQ(keys_of(select(kParagraph, *section)), "p3");
    // The scope's own ancestors count for a combinator.
    EXPECT_EQ(keys_of(select(kArticleParagraph, *section)), "p3");
    // The scope itself is not among the results.
    EXPECT_EQ(select_first(kSection, *section), nullptr);
    // matches looks at the element itself, so it accepts the scope that select and select_first
    // leave out.
    EXPECT_TRUE(kSection.matches(*section));
    EXPECT_TRUE(kArticleParagraph.matches(*select_first(kParagraph, *section)));
    EXPECT_FALSE(kParagraph.matches(*section));
}

TEST(SelectorCompile, RejectsWhatTheMatcherDoesNotUnderstand)
{
    constexpr std::string_view kBad[] = {
        "",
        " ",
        "a:hover",
        "a,",
        ",a",
        "a >",
        "> a",
        "a + b",
        "a ~ b",
        ".",
        "#1x",
        ".-2",
        "[x",
        "[x=\"y]",
        "[x^=y]",
        "a..b",
        "p::before",
    };
    for (std::string_view const text : kBad) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(Selector::compile(text).has_value());
    }
    // Offsets count from zero: in "a:hover" the "a" is at 0 and the colon at 1.
    EXPECT_EQ(Selector::compile("a:hover").error(), "unexpected \":\" at offset 1");
    EXPECT_EQ(Selector::compile("").error(), "empty selector");
}

TEST(SelectorCompile, AConstantThatDoesNotCompileStopsTheProcess)
{
    // EXPECT_DEATH runs the constructor in a child process and matches its stderr against a
    // regular expression, hence the escaped dots.
    EXPECT_DEATH(Selector("arxiv-html", "div..x"), "BUG: invalid arxiv-html selector div\\.\\.x: unexpected");
}

} // namespace
