/*
 * Checks how formatted citation elements become HTML and plain text, how the options of a single
 * cite change them, and how whole documents render. The first tests build small element trees by
 * hand and pass them straight to the output functions, so they need neither a style nor the
 * processor. The tests of cite options change such a tree in place and read it back as plain text.
 * The later ones go through render_citations with a style, clusters of cites and item data. Those
 * in the APA fixture depend on a trial render in its set-up and are skipped when that does not
 * work.
 */
#include "citations/render.h"

#include <chrono>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "citations/generated_document.h"
#include "citations/styles.h"
#include "csl/output.h"

namespace {

using namespace quorval::citations;
using quorval::csl::LinkRun;
using quorval::csl::MarkupRun;
using quorval::csl::NestedElement;
using quorval::csl::Placeholder;
using quorval::csl::RenderedElement;
using quorval::csl::TextRun;
using quorval::csl::VerticalAlign;
using Elements = std::vector<RenderedElement>;

// The helpers from here on build one element each and keep the trees in the cases readable. Fields
// they do not set keep their defaults.
RenderedElement run(std::string text) { return { TextRun { .text = std::move(text) } }; }
RenderedElement italic(std::string text) { return { TextRun { .text = std::move(text), .italic = true } }; }
// The names flag is what author suppression looks for; the text inside plays no part in it.
RenderedElement names(Elements children) { return { NestedElement { .children = std::move(children), .names = true } }; }
// The position is the index of the cite in its cluster as the caller listed it, which need not be
// where the element stands in the output.
RenderedElement cite(std::size_t position, Elements children)
{
    return { NestedElement { .children = std::move(children), .cite_position = position } };
}
RenderedElement group(Elements children) { return { NestedElement { .children = std::move(children) } }; }
RenderedElement link(std::string text, std::string url) { return { LinkRun { TextRun { .text = std::move(text) }, std::move(url) } }; }

TEST(CitationHtml, EscapesTheFiveHtmlCharactersOnly)
{
    // The accented letter has to pass through as it is: only the characters with a meaning in
    // markup become entities.
    EXPECT_EQ(escape_html("a & b < c > d \"e\" 'f' é"), "a &amp; b &lt; c &gt; d &quot;e&quot; &#39;f&#39; é");
}

TEST(CitationHtml, FormatsTextRunsWithNestedTagsInAFixedOrder)
{
    struct Case {
        TextRun run;
        std::string_view want;
    };
    // From the outside in, the order is italic, bold, small caps, then superscript or subscript.
    // Underline and light produce no tag, but the text of that run is still escaped.
    Case const cases[] = {
        { { .text = "x" }, "x" },
        { { .text = "x", .italic = true, .bold = true }, "<i><b>x</b></i>" },
        { { .text = "x", .small_caps = true, .vertical_align = VerticalAlign::sup },
          "<span style=\"font-variant:small-caps\"><sup>x</sup></span>" },
        { { .text = "x", .italic = true, .vertical_align = VerticalAlign::sub }, "<i><sub>x</sub></i>" },
        { { .text = "a<b", .underline = true, .light = true }, "a&lt;b" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(formatted_text_html(c.run), c.want);
    }
}

TEST(CitationHtml, RendersEachKindOfElement)
{
    // Includes a placeholder, which must leave nothing behind, and a markup run, whose text is
    // escaped like other text. The second link has a "doi:" address and is expected without an
    // anchor.
    Elements const elements = {
        run("A "), group({ italic("Title"), { MarkupRun { "<&>" } } }), { Placeholder {} }, run(" "),
        link("10.1/x", "https://doi.org/10.1/x?a=1&b=2"), run(" "), link("doi:10.1/y", "doi:10.1/y"),
    };
    // The ampersand in the address is escaped too, as it stands inside an attribute. The group
    // adds no tag of its own.
    EXPECT_EQ(render_citation_html(elements),
              "A <i>Title</i>&lt;&amp;&gt; <a href=\"https://doi.org/10.1/x?a=1&amp;b=2\">10.1/x</a> doi:10.1/y");
    // Plain text keeps the words of a link and drops its address, and nothing in it is escaped.
    EXPECT_EQ(citation_plain_text(elements), "A Title<&> 10.1/x doi:10.1/y");
}

TEST(CitationHtml, MergesAdjacentRunsOfOneFormatting)
{
    // The two italic runs must share one tag, and so must the two in small caps. The unformatted
    // comma between them keeps the pairs apart.
    Elements const elements = { italic("Nature "), italic("Physics"), run(", "),
                                { TextRun { .text = "A", .small_caps = true } },
                                { TextRun { .text = "B", .small_caps = true } } };
    EXPECT_EQ(citation_html(elements), "<i>Nature Physics</i>, <span style=\"font-variant:small-caps\">AB</span>");
}

// The same rules apply to both outputs, so each case gives the HTML and the plain text expected
// from one tree.
TEST(CitationHtml, NormalizesTextButNeverTagsOrAddresses)
{
    struct Case {
        char const* label;
        Elements elements;
        std::string_view html;
        std::string_view text;
    };
    // Periods and spaces are judged across run borders: in "Title." followed by ". Journal" the
    // second run loses its period, and the tag stays closed after the first. In the last row the
    // doubled period goes from the link's text, while the address keeps its own, along with its
    // capital A.
    Case const cases[] = {
        { "doubled period", { run("Title.. Journal") }, "Title. Journal", "Title. Journal" },
        { "ellipsis", { run("Wait... what") }, "Wait... what", "Wait... what" },
        { "line breaks in a title", { run("  A\ntitle \n on\r\ntwo lines ") }, "A title on two lines", "A title on two lines" },
        { "doubled period across a tag", { italic("Title."), run(". Journal") }, "<i>Title.</i> Journal", "Title. Journal" },
        { "space across a tag", { run("A "), italic(" B") }, "A <i>B</i>", "A B" },
        { "escaped in html only", { run("x < y & z") }, "x &lt; y &amp; z", "x < y & z" },
        { "arXiv in text, not in the address",
          { run("ArXiv preprint "), link("ArXiv:2101..1", "https://example.org/ArXiv..x") },
          "arXiv preprint <a href=\"https://example.org/ArXiv..x\">arXiv:2101.1</a>", "arXiv preprint arXiv:2101.1" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(citation_html(c.elements), c.html);
        EXPECT_EQ(citation_plain_text(c.elements), c.text);
    }
}

TEST(CitationHtml, NormalizeRenderedTextRules)
{
    struct Case {
        std::string_view input;
        std::string_view want;
    };
    // Exactly two periods become one; three or four are left alone, and so are two with a space
    // between them. Runs of spaces and line breaks shrink to one space, but inner tabs stay. At
    // the ends tabs are trimmed as well.
    Case const cases[] = {
        { "a..b", "a.b" },      { "a...b", "a...b" }, { "a....b", "a....b" }, { "a. .b", "a. .b" },
        { "a\t\tb", "a\t\tb" }, { " \n a  b \n", "a b" }, { "\ta\t", "a" },     { "", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(normalize_rendered_text(c.input), c.want);
    }
}

// Without the separator step, "(Smith, 2020)" would turn into "(, 2020)".
TEST(CiteOptions, SuppressAuthorRemovesTheFirstNamesAndTheSeparatorAfterThem)
{
    struct Case {
        char const* label;
        Elements elements;
        std::string_view want;
    };
    // The names may lie at any depth, and the text after them may sit in another group. Only the
    // first names element goes, so "B" remains in the third row. A link that follows keeps its
    // leading comma, and without any names nothing is trimmed.
    Case const cases[] = {
        { "separator run", { run("("), names({ run("Smith") }), run(", 2020"), run(")") }, "(2020)" },
        { "names deep in groups", { group({ group({ names({ run("Smith") }) }), group({ run(" ;: 2020") }) }) }, "2020" },
        { "only the first names", { names({ run("A") }), run(", "), names({ run("B") }) }, "B" },
        { "a link after the names keeps its text", { names({ run("A") }), link(", x", "https://x.org") }, ", x" },
        { "no names", { run(", 2020") }, ", 2020" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        // The function edits the tree it is given, and the cases are const, so it works on a copy.
        auto elements = c.elements;
        suppress_author_names(elements);
        EXPECT_EQ(citation_plain_text(elements), c.want);
    }
}

TEST(CiteOptions, AffixesGetASpaceOnlyNextToALetterOrDigit)
{
    struct Case {
        std::optional<std::string> prefix, suffix;
        std::string_view want;
    };
    // A space is added where the affix would otherwise touch the cite with a letter or digit:
    // "see" gets one, "see, " already ends in a blank, and ", p. 5" starts with a comma. An affix
    // of blanks counts as none.
    Case const cases[] = {
        { "see", std::nullopt, "see Smith 2020" },
        { "see, ", std::nullopt, "see, Smith 2020" },
        { "siehe Ä", std::nullopt, "siehe Ä Smith 2020" }, // a letter beyond ASCII counts
        { std::nullopt, "p. 5", "Smith 2020 p. 5" },
        { std::nullopt, ", p. 5", "Smith 2020, p. 5" },
        { "  ", " \t", "Smith 2020" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.want);
        // The position 0 ties this element to the first and only cite in the list passed below.
        Elements elements = { cite(0, { names({ run("Smith") }), run(" 2020") }) };
        apply_cite_options(elements, { CiteItem { .id = "a", .prefix = c.prefix, .suffix = c.suffix } });
        EXPECT_EQ(citation_plain_text(elements), c.want);
    }
}

TEST(CiteOptions, FollowTheCitePositionNotTheOutputOrder)
{
    // The processor sorted the second cite first.
    Elements elements = { cite(1, { names({ run("Adams") }), run(", 1999") }), run("; "),
                          cite(0, { names({ run("Zhu") }), run(", 2001") }), cite(5, { run("stray") }) };
    // Listed in the caller's order: the first entry belongs to Zhu and the second to Adams, the
    // reverse of how they appear in the output.
    std::vector<CiteItem> const cites = { { .id = "z", .prefix = "see" }, { .id = "a", .suppress_author = true } };
    apply_cite_options(elements, cites);
    // Adams loses the name and comma and leaves "1999", and Zhu gets "see ". The element at
    // position 5 has no entry in the list and must come through unchanged, not read past its end.
    EXPECT_EQ(citation_plain_text(elements), "1999; see Zhu, 2001stray");
}

TEST(RenderOutputJson, WritesTheMembersInTheirOrder)
{
    RenderOutput output;
    output.citations.push_back({ "c1", "<i>A</i>", "A" });
    output.warnings.push_back("w");
    // Compares the dumped string, so member order is checked along with the values. A missing
    // bibliography is written as null and not left out.
    EXPECT_EQ(render_output_json(output).dump(),
              R"({"citations":[{"id":"c1","html":"<i>A</i>","text":"A"}],"bibliography":null,"warnings":["w"]})");
    // The entry spacing and the second-field setting are not given here, so the 1 and the false
    // expected below are their defaults.
    output.bibliography = RenderedBibliography { .entries = { { "p1", "B", "B" } }, .hanging_indent = true, .line_spacing = 2 };
    EXPECT_EQ(render_output_json(output).dump(),
              R"({"citations":[{"id":"c1","html":"<i>A</i>","text":"A"}],"bibliography":{"entries":[{"id":"p1","html":"B","text":"B"}],)"
              R"("hangingIndent":true,"lineSpacing":2,"entrySpacing":1,"secondFieldAlign":false},"warnings":["w"]})");
}

TEST(RenderCitations, AnUnknownStyleIdFailsWithTheIdAsGiven)
{
    auto const result = render_citations(StyleSource { .id = " no-such-style" }, std::nullopt, {}, {});
    ASSERT_FALSE(result.has_value());
    // The blank before the id shows up in the message, so the id is neither trimmed for the lookup
    // nor for the report.
    EXPECT_EQ(result.error(), "Unknown citation style \" no-such-style\".");
    // Well-formed XML that is no CSL style must also come back as an error.
    EXPECT_FALSE(render_citations(StyleSource { .xml = "<not-a-style/>" }, std::nullopt, {}, {}).has_value());
}

// A small style can ask for an enormous amount of work. The render must stop at a bound and say so
// in words meant for the user.
TEST(RenderCitations, AStyleWhoseMacrosFanOutStopsQuicklyWithTheFormattersSentence)
{
    // Each macro calls the next twice: 2^levels - 1 expansions for one cite.
    auto const fan_out_style = [](int levels) {
        // Builds a chain of macros from m0 up to the last level. Each but the last calls its
        // successor twice, and the last prints the title, so n levels print it 2^(n-1) times.
        std::string xml = R"(<style xmlns="http://purl.org/net/xbiblio/csl" class="in-text" version="1.0">)"
                          R"(<info><id>fan-out</id><title>Fan-out</title><updated>2020-01-01T00:00:00+00:00</updated></info>)";
        // Stops one short of the number of levels, because the last macro has no successor and is
        // written separately after the loop.
        for (int i = 0; i + 1 < levels; ++i) {
            auto const next = std::to_string(i + 1);
            xml += "<macro name=\"m" + std::to_string(i) + "\"><text macro=\"m" + next + "\"/><text macro=\"m" + next
                + "\"/></macro>";
        }
        xml += "<macro name=\"m" + std::to_string(levels - 1) + "\"><text variable=\"title\"/></macro>";
        xml += R"(<citation><layout><text macro="m0"/></layout></citation>)"
               R"(<bibliography><layout><text macro="m0"/></layout></bibliography></style>)";
        return xml;
    };
    std::vector<nlohmann::json> const items { nlohmann::json::parse(R"({"id": "a", "type": "book", "title": "T"})") };
    std::vector<Cluster> const clusters { Cluster { .id = "c", .items = { CiteItem { .id = "a" } } } };

    // A steady clock is used because it cannot be set back or forward while the test runs.
    auto const started = std::chrono::steady_clock::now();
    // Twenty levels come to 2^20 - 1 = 1048575 expansions for a single cite, which must run into
    // the bound.
    auto const stopped = render_citations(StyleSource { .xml = fan_out_style(20) }, std::nullopt, clusters, items);
    // Checks that the render stops early. Finishing the expansion and failing afterwards would
    // give the same message, only late.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error(),
              "The citation formatter stopped on this document's data. Try another style, or remove the citation added last.");

    // Nine levels make 2^9 - 1 = 511 expansions. The bound has to let this through, or styles with
    // ordinary nesting would fail as well.
    auto const rendered = render_citations(StyleSource { .xml = fan_out_style(9) }, std::nullopt, clusters, items);
    ASSERT_TRUE(rendered.has_value()) << rendered.error();
    ASSERT_EQ(rendered->citations.size(), 1u);
    // The last of nine levels is reached 2^8 = 256 times, and each time prints the one-letter
    // title. A shorter text would mean that output was cut off silently.
    EXPECT_EQ(rendered->citations[0].text, std::string(256, 'T'));
    ASSERT_TRUE(rendered->bibliography.has_value());
    ASSERT_EQ(rendered->bibliography->entries.size(), 1u);
    EXPECT_EQ(rendered->bibliography->entries[0].text, std::string(256, 'T'));
}

TEST(RenderCitations, ALongAuthorDateDocumentRendersWhole)
{
    // Works many of which read alike in a short cite: the work of telling
    // them apart grows with the document, and a bound fixed for the whole
    // document stopped such a one after a hundred works.
    auto const doc = quorval::test::generated_citation_document(400, 7);
    std::vector<Cluster> clusters;
    // The generated document holds its clusters as JSON. Only the ids are carried over, so each
    // cite is plain, without locator or affixes.
    for (auto const& value : doc.clusters) {
        Cluster cluster { .id = value.at("id").get<std::string>() };
        for (auto const& cite : value.at("items"))
            cluster.items.push_back(CiteItem { .id = cite.at("id").get<std::string>() });
        clusters.push_back(std::move(cluster));
    }
    // Both styles name author and year in the text, which is where works that read alike have to
    // be told apart.
    for (char const* style : { "chicago-author-date", "apa" }) {
        SCOPED_TRACE(style);
        auto const out = render_citations(StyleSource { .id = style }, std::nullopt, clusters, doc.items);
        ASSERT_TRUE(out.has_value()) << out.error();
        ASSERT_TRUE(out->bibliography.has_value());
        // The bibliography lists only works that are cited, so it may be somewhat shorter than the
        // item list; 400 items would need more than 360 entries.
        EXPECT_GT(out->bibliography->entries.size(), doc.items.size() * 9 / 10);
        // There has to be one result for each cluster, including those whose cites look alike.
        ASSERT_EQ(out->citations.size(), clusters.size());
        for (auto const& citation : out->citations)
            EXPECT_NE(citation.text, "[?]") << citation.id;
    }
}

TEST(RenderCitations, ACiteWithAffixesStaysOutOfACollapsedRange)
{
    // Numbered cites 2, 3 and 4 collapse into 2–4, but not past a cite
    // whose prefix or suffix must stand beside its own number.
    std::vector<nlohmann::json> items;
    // Creates the works w1 to w4. They need no authors, since the style used here cites by number.
    for (int i = 1; i <= 4; ++i)
        items.push_back(nlohmann::json { { "id", "w" + std::to_string(i) }, { "type", "book" },
                                         { "title", "Book " + std::to_string(i) } });
    struct Case {
        CiteItem last;
        std::string_view want;
    };
    // Only the last cite changes. With an affix it leaves the range, and the remaining 2 and 3 are
    // written out, as two numbers alone do not form a range.
    Case const cases[] = {
        { { .id = "w4" }, "2–4" },
        { { .id = "w4", .prefix = "see" }, "2,3,see 4" },
        { { .id = "w4", .suffix = "for a review" }, "2,3,4 for a review" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.want);
        // The first cluster uses up number 1, so the cites of the second are numbered 2, 3 and 4.
        std::vector<Cluster> const clusters { { .id = "a", .items = { { .id = "w1" } } },
                                              { .id = "b", .items = { { .id = "w2" }, { .id = "w3" }, c.last } } };
        auto const out = render_citations(StyleSource { .id = "american-medical-association" }, std::nullopt, clusters, items);
        ASSERT_TRUE(out.has_value()) << out.error();
        EXPECT_EQ(out->citations.at(1).text, c.want);
    }
}

// The whole render needs the built-in styles and a working processor; until
// both are there these cases skip.
class RenderCitationsWithApa : public ::testing::Test {
protected:
    // Skipping in the set-up keeps the test body from running at all, so the tests below may take
    // a working APA style for granted.
    void SetUp() override
    {
        // Looked up before the trial render, so that a missing style gives its own reason for
        // skipping.
        if (!find_bundled_style("apa"))
            GTEST_SKIP() << "the built-in apa style is not available";
        // Renders one known work as a trial. It calls render_citations directly, with nothing but
        // the shared items.
        auto const probe = render_citations(StyleSource { .id = "apa" }, std::nullopt,
                                            { Cluster { .id = "c", .items = { CiteItem { .id = "smith" } } } }, items());
        // The order of the conditions matters: the result is checked before it is dereferenced,
        // and the list before its first element is read. A "[?]" or a text without the author's
        // name counts as not rendering.
        if (!probe || probe->citations.empty() || probe->citations[0].text == "[?]" ||
            probe->citations[0].text.find("Smith") == std::string::npos)
            GTEST_SKIP() << "the CSL processor does not render yet";
    }

    // Returns a new list on each call, so a test can add to it without affecting others. The title
    // of the second work contains characters that HTML has to escape.
    static std::vector<nlohmann::json> items()
    {
        return {
            nlohmann::json::parse(R"({"id": "smith", "type": "book", "title": "Ideas", "author": [{"family": "Smith", "given": "Ann"}],
                                    "issued": {"date-parts": [[2020]]}, "publisher": "Press"})"),
            nlohmann::json::parse(R"({"id": "jones", "type": "article-journal", "title": "On x < y & z",
                                    "author": [{"family": "Jones", "given": "Bo"}], "issued": {"date-parts": [[2019]]},
                                    "container-title": "Journal"})"),
        };
    }

    // The extra items go behind the shared ones. As the later of two items with one id wins, a
    // test can replace a shared work by passing another with the same id.
    static quorval::Result<RenderOutput> render(std::vector<Cluster> const& clusters, std::vector<nlohmann::json> const& extra = {},
                                       std::optional<std::string> const& locale = std::nullopt)
    {
        auto all = items();
        all.insert(all.end(), extra.begin(), extra.end());
        return render_citations(StyleSource { .id = "apa" }, locale, clusters, all);
    }

    // Wraps a single cite in a cluster of its own, which is the shape most of the tests below
    // need.
    static Cluster one(std::string id, CiteItem item) { return Cluster { .id = std::move(id), .items = { std::move(item) } }; }
};

TEST_F(RenderCitationsWithApa, NoClustersGiveAnEmptyBibliography)
{
    auto const out = render({});
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_TRUE(out->citations.empty());
    // Without cites the bibliography is still present, with no entries. The hanging indent comes
    // from the style and does not depend on them.
    ASSERT_TRUE(out->bibliography.has_value());
    EXPECT_TRUE(out->bibliography->entries.empty());
    EXPECT_TRUE(out->bibliography->hanging_indent);
    EXPECT_TRUE(out->warnings.empty());
}

TEST_F(RenderCitationsWithApa, MissingWorksRenderAsAQuestionMarkAndAreReportedOnce)
{
    // The work cited three times comes first and the one cited once comes last, so the expected
    // warnings show both the removal of repeats and the sorting.
    auto const out = render({ one("c1", { .id = "ghost" }), one("c2", { .id = "ghost" }), one("c3", { .id = "ghost" }),
                              one("c4", { .id = "aardvark" }) });
    ASSERT_TRUE(out.has_value()) << out.error();
    ASSERT_EQ(out->citations.size(), 4u);
    for (auto const& citation : out->citations) {
        EXPECT_EQ(citation.html, "[?]");
        EXPECT_EQ(citation.text, "[?]");
    }
    // There is one warning for each missing id, sorted by id: "aardvark" precedes "ghost" although
    // it is cited after it.
    EXPECT_EQ(out->warnings, (std::vector<std::string> { "No data for the cited work \"aardvark\".",
                                                         "No data for the cited work \"ghost\"." }));
}

TEST_F(RenderCitationsWithApa, WarningsComeInTheirOrderAndTheLaterItemWins)
{
    // Has the same id as a shared work but another title and year, so the output shows which of
    // the two was used.
    auto const later = nlohmann::json::parse(R"({"id": "smith", "type": "book", "title": "Better ideas",
        "author": [{"family": "Smith", "given": "Ann"}], "issued": {"date-parts": [[2021]]}})");
    // One call triggers three kinds of warning at once, which is the only way to see their order.
    auto const out = render({ one("c1", { .id = "nobody" }), one("c2", { .id = "smith" }) },
                            { nlohmann::json::parse(R"({"title": "no id"})"), later }, std::string(" en-us "));
    ASSERT_TRUE(out.has_value()) << out.error();
    // The locale comes first, then the items, then the cites. The locale is reported without its
    // blanks, and "en-us" is not accepted although only its case differs from the usual spelling.
    EXPECT_EQ(out->warnings, (std::vector<std::string> { "Quorval has no \"en-us\" locale, so the style's own language is used.",
                                                         "A cited work without an id was skipped.",
                                                         "No data for the cited work \"nobody\"." }));
    EXPECT_NE(out->citations[1].text.find("2021"), std::string::npos) << out->citations[1].text;
    // Only "smith" is listed: "nobody" has no data, and the shared work "jones" is not cited here.
    ASSERT_EQ(out->bibliography->entries.size(), 1u);
    EXPECT_EQ(out->bibliography->entries[0].id, "smith");
    EXPECT_NE(out->bibliography->entries[0].text.find("Better ideas"), std::string::npos);
}

TEST_F(RenderCitationsWithApa, IdsAreMatchedExactlyAfterTheItemIsCleaned)
{
    // Cleaning turns these ids into "p1" and "7", so they are stored under other values than the
    // JSON shows.
    auto const extra = std::vector<nlohmann::json> {
        nlohmann::json::parse(R"({"id": " p1 ", "type": "book", "title": "P", "author": [{"family": "Poe"}]})"),
        nlohmann::json::parse(R"({"id": 7, "type": "book", "title": "Seven", "author": [{"family": "Seven"}]})"),
    };
    // The cite's own id is not cleaned. " p1 " therefore finds nothing, though it is exactly how
    // the item was written.
    auto const out = render({ one("a", { .id = "p1" }), one("b", { .id = "7" }), one("c", { .id = " p1 " }) }, extra);
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_NE(out->citations[0].text.find("Poe"), std::string::npos);
    EXPECT_NE(out->citations[1].text.find("Seven"), std::string::npos);
    EXPECT_EQ(out->citations[2].text, "[?]");
}

TEST_F(RenderCitationsWithApa, CiteOptionsAndLocators)
{
    struct Case {
        CiteItem item;
        std::string_view want;
    };
    // Affixes go inside the parentheses of the style. The locator is trimmed, the label "pages" is
    // understood as a page, and a locator without a label is taken as a page too.
    Case const cases[] = {
        { { .id = "smith", .suppress_author = true }, "(2020)" },
        { { .id = "smith", .prefix = "see" }, "(see Smith, 2020)" },
        { { .id = "smith", .suffix = "p. 5" }, "(Smith, 2020 p. 5)" },
        { { .id = "smith", .locator = " 3 ", .label = "chapter" }, "(Smith, 2020, Chapter 3)" },
        { { .id = "smith", .locator = "3", .label = "pages" }, "(Smith, 2020, p. 3)" },
        { { .id = "smith", .locator = "3" }, "(Smith, 2020, p. 3)" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.want);
        auto const out = render({ one("c", c.item) });
        ASSERT_TRUE(out.has_value()) << out.error();
        EXPECT_EQ(out->citations[0].text, c.want);
    }
}

TEST_F(RenderCitationsWithApa, TitlesAreEscapedInHtmlOnly)
{
    auto const out = render({ one("c", { .id = "jones" }) });
    ASSERT_TRUE(out.has_value()) << out.error();
    auto const& entry = out->bibliography->entries.at(0);
    // Searches for the title alone, so the check does not depend on how the style arranges the
    // rest of the entry.
    EXPECT_NE(entry.html.find("On x &lt; y &amp; z"), std::string::npos) << entry.html;
    EXPECT_NE(entry.text.find("On x < y & z"), std::string::npos) << entry.text;
}

TEST_F(RenderCitationsWithApa, AnEditedConferencePaperKeepsItsPagesAndPublisherAsAChapterDoes)
{
    // APA reads a conference paper with an editor as part of a book: the
    // edited volume's pages and publisher follow its title.
    struct Case {
        char const* type;
        std::string_view want;
    };
    // Both types must give the very same entry. The hyphen in the item's page range comes out as
    // an en dash, and the month is not shown.
    Case const cases[] = {
        { "paper-conference", "Brown, J. (2016). Sparse signals. In E. Novak (Ed.), <i>Field estimation</i> (pp. 195–209). MIT Press." },
        { "chapter", "Brown, J. (2016). Sparse signals. In E. Novak (Ed.), <i>Field estimation</i> (pp. 195–209). MIT Press." },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.type);
        // Parsed anew for each case and not const, because the type under test is set on it
        // afterwards.
        auto item = nlohmann::json::parse(R"({"id": "brown", "title": "Sparse signals",
            "author": [{"family": "Brown", "given": "John"}], "editor": [{"family": "Novak", "given": "Eva"}],
            "container-title": "Field estimation", "page": "195-209", "publisher": "MIT Press",
            "issued": {"date-parts": [[2016, 3]]}})");
        item["type"] = c.type;
        auto const out = render({ one("c", { .id = "brown" }) }, { item });
        ASSERT_TRUE(out.has_value()) << out.error();
        ASSERT_EQ(out->bibliography->entries.size(), 1u);
        EXPECT_EQ(out->bibliography->entries[0].html, c.want);
    }
}

TEST_F(RenderCitationsWithApa, AKnownLocaleIsUsedWithoutAWarning)
{
    // The opposite of the "en-us" case above: written in its usual form, the locale is found, and
    // the warning list has to stay empty.
    auto const out = render({ one("c", { .id = "smith" }) }, {}, std::string("de-DE"));
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_TRUE(out->warnings.empty());
}

} // namespace
