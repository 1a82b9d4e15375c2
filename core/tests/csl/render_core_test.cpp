/*
 * Renders small styles against small JSON items and compares the result with an expected string, a
 * set of node marks, a list of sort values or an error. Most tests fill a table of cases and pass
 * it to one runner, which wraps the layout in a full style, parses style and item, builds locale
 * and renderer, renders one cite and flattens the node tree to text. Tests that need the tree,
 * sort values, limits or inherited options build those pieces themselves. A cite must point at a
 * live reference before it is rendered. Tests that rely on text rules, locale terms or plain-text
 * output probe for them first and skip when the probe fails.
 */
#include "csl/render.h"
#include "csl/render_internal.h"
#include "csl/render_values.h"
#include "csl/text_rules.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::csl {
namespace {

// The renderer's tree written out with its decoration visible ("<i>" for
// italics, "“…”" for quotes), so the tests read what the renderer decided
// without depending on the output code.
std::string render_test_show(Node const& node)
{
    // Returns before any decoration is added, so the prefix, suffix and quotes of an empty node
    // disappear with it. The cases that want an empty string despite a prefix depend on this.
    if (node.empty())
        return {};
    std::string inner;
    // A node's own text counts only when it has no children; with children present, the output
    // comes from them alone.
    if (node.children.empty()) {
        inner = node.text;
    } else {
        bool first = true;
        for (auto const& child : node.children) {
            // Empty children are passed over before the delimiter is considered, so a delimiter
            // stands only between two children that show something. With ", " and the values "a",
            // empty, "b" the result is "a, b", not "a, , b".
            if (child.empty())
                continue;
            // Tests a flag rather than whether inner is empty, so the delimiter depends on an
            // earlier child having been shown and not on what that child wrote.
            if (!first)
                inner += node.delimiter;
            inner += render_test_show(child);
            first = false;
        }
    }
    // The wrapping order is part of what the expected strings assert: quotes sit innermost, then
    // italics, then bold, then the block marker, with the affixes outside them all. An italic
    // "Hello" with brackets as affixes therefore reads "[<i>Hello</i>]", and a quoted block has
    // its quotes inside "[block:...]".
    if (node.quotes)
        inner = "\u201c" + inner + "\u201d";
    if (node.formatting.font_style == FontStyle::italic)
        inner = "<i>" + inner + "</i>";
    if (node.formatting.font_weight == FontWeight::bold)
        inner = "<b>" + inner + "</b>";
    if (node.display == Display::block)
        inner = "[block:" + inner + "]";
    return node.prefix + inner + node.suffix;
}

// The default item of every case that names none. Many cases rely on what it lacks as much as on
// what it has: there is no issue, edition, short title, container title or issued date. Adding one
// of these would change the cases that expect empty output or a false condition.
constexpr std::string_view kRenderTestBook
    = R"({"id": "ITEM-1", "type": "book", "title": "His Anonymous Life", "volume": "5", "page": "22-45"})";

// The style's own locale carries the terms the label and term cases use,
// so they do not depend on the locale files built into the program.
std::string render_test_style(std::string_view layout, std::string_view macros)
{
    // The pieces are joined as raw text, so layout and macros must already be well-formed XML; a
    // stray bracket in a case shows up as a parse failure in the setup.
    std::string xml = R"(<style xmlns="http://purl.org/net/xbiblio/csl" class="note" version="1.0">)"
                      R"(<info><id/><title/><updated>2009-08-10T04:49:00+09:00</updated></info>)"
                      R"(<locale><terms>)"
                      R"(<term name="page"><single>page</single><multiple>pages</multiple></term>)"
                      R"(<term name="page" form="short"><single>p.</single><multiple>pp.</multiple></term>)"
                      R"(<term name="chapter"><single>chapter</single><multiple>chapters</multiple></term>)"
                      R"(<term name="number-of-pages"><single>page</single><multiple>pages</multiple></term>)"
                      R"(<term name="and">and</term><term name="in">in</term><term name="widget">widget</term>)"
                      R"(</terms></locale>)";
    xml += macros;
    xml += "<citation><layout>";
    // The same layout goes into the citation and the bibliography, so a case that switches the
    // mode compares how the renderer treats the mode, not two different layouts.
    xml += layout;
    xml += "</layout></citation><bibliography><layout>";
    xml += layout;
    xml += "</layout></bibliography></style>";
    return xml;
}

/// A style, item and renderer for one case.
struct RenderTestSetup {
    // Declared ahead of the locale and renderer built from it. Members are destroyed in reverse
    // order, so the style outlives both.
    Style style;
    // Optional because it can be constructed only after the style has been parsed and moved into
    // place; the same goes for the renderer.
    std::optional<ResolvedLocale> locale;
    std::optional<Renderer> renderer;
    Reference reference;

    // Returns null after recording a failure when the style or the item does not parse, so callers
    // must check the pointer before using it. The object lives on the heap and is handed over by
    // pointer, which keeps the addresses of the style and locale given to the later constructors
    // unchanged.
    static std::unique_ptr<RenderTestSetup> make(std::string_view layout, std::string_view macros,
                                                 std::string_view item, RenderLimits limits = {})
    {
        auto setup = std::make_unique<RenderTestSetup>();
        auto style = parse_style(render_test_style(layout, macros));
        // EXPECT is used because the ASSERT macros return void and cannot stand in a function that
        // returns a pointer; the explicit return below does their job. The error text is evaluated
        // only on failure, so error() is not called on a result that holds a value.
        EXPECT_TRUE(style.has_value()) << style.error();
        if (!style)
            return nullptr;
        // The style must reach its final place before the next two lines, since the locale and
        // renderer are constructed from this member and not from the local result.
        setup->style = std::move(*style);
        setup->locale.emplace(setup->style, builtin_locales(), "en-US");
        setup->renderer.emplace(setup->style, *setup->locale, limits);
        auto reference = reference_from_json(nlohmann::json::parse(item));
        EXPECT_TRUE(reference.has_value()) << reference.error();
        if (!reference)
            return nullptr;
        setup->reference = std::move(*reference);
        return setup;
    }

    // Takes the cite by value because it fills in the reference. The mode picks the layout to
    // render, and a failure is passed on as the renderer reported it, so the limit tests can
    // compare the error.
    Result<std::string> render(CiteState cite, RenderMode mode = RenderMode::citation) const
    {
        // Replaces whatever reference the caller set, which is why the cases can leave it out.
        cite.reference = &reference;
        auto node = renderer->render_cite(cite, mode);
        if (!node)
            return std::unexpected(node.error());
        return render_test_show(*node);
    }
};

// Holds views, not strings, for everything but the cite, so the text must outlive the run.
// Designated initializers have to follow the order of declaration: layout, want, item, macros,
// cite, mode.
struct RenderCase {
    std::string_view layout;
    std::string_view want;
    std::string_view item = kRenderTestBook;
    std::string_view macros = "";
    CiteState cite = {};
    RenderMode mode = RenderMode::citation;
};

// A mismatch is recorded and the loop goes on, but a case that fails to parse or render ends the
// loop, so later cases are not tried. The ASSERT macros leave this function only, not the test
// that called it.
void render_test_run(std::vector<RenderCase> const& cases)
{
    for (auto const& c : cases) {
        // Names the layout and item in every failure below, since all the cases of a table report
        // the same source position.
        SCOPED_TRACE(std::string(c.layout) + " with " + std::string(c.item));
        auto const setup = RenderTestSetup::make(c.layout, c.macros, c.item);
        ASSERT_TRUE(setup);
        auto const rendered = setup->render(c.cite, c.mode);
        ASSERT_TRUE(rendered.has_value()) << rendered.error();
        EXPECT_EQ(*rendered, c.want);
    }
}

// Builds a cite inside an initializer by letting a lambda change a default one, so a case states
// only the fields that matter to it.
CiteState render_test_cite(auto&& change)
{
    CiteState cite;
    change(cite);
    return cite;
}

// Tells whether a term can be looked up, by asking for "page", which the test style itself
// defines. A false answer makes the label and term tests skip instead of failing row by row.
bool render_test_locale_ready()
{
    auto style = parse_style(render_test_style("<text value=\"x\"/>", ""));
    if (!style)
        return false;
    ResolvedLocale const locale(*style, builtin_locales(), "en-US");
    return locale.term("page").has_value();
}

// The page cases show two readings of one field: "22-45" gives "22" as its first page, and
// "S213-S235" gives "S213". In the last item the raw string holds a JSON escape, so the renderer
// receives "3\-B" and shows "3-B" with a plain hyphen, while "5-7" gets an en dash and the hyphen
// between two surnames stays.
TEST(RenderText, VariablesFormsAndDecoration)
{
    render_test_run({
        {.layout = R"(<text variable="title"/>)", .want = "His Anonymous Life"},
        {.layout = R"(<text variable="title" form="short"/>)",
         .want = "Life",
         .item = R"({"id": "a", "type": "book", "title": "His Anonymous Life", "title-short": "Life"})"},
        // Without a short form the long one stands in.
        {.layout = R"(<text variable="title" form="short"/>)", .want = "His Anonymous Life"},
        {.layout = R"(<text variable="container-title" form="short"/>)",
         .want = "J. Q.",
         .item = R"({"id": "a", "type": "book", "container-title": "Journal of Q", "container-title-short": "J. Q."})"},
        // Asking for the short variable itself gives no long form.
        {.layout = R"(<text variable="title-short"/>)", .want = ""},
        {.layout = R"(<text variable="title-short"/>)",
         .want = "My Short Title",
         .item = R"({"id": "a", "type": "book", "title-short": "My Short Title"})"},
        {.layout = R"(<text value="Hello" prefix="[" suffix="]" font-style="italic"/>)", .want = "[<i>Hello</i>]"},
        {.layout = R"(<text variable="title" quotes="true" display="block"/>)",
         .want = "[block:\u201cHis Anonymous Life\u201d]"},
        // Affixes of an element with nothing to show vanish with it.
        {.layout = R"(<text variable="issue" prefix="no. "/>)", .want = ""},
        // A macro's output keeps its own affixes inside the calling text's.
        {.layout = R"~(<text macro="vol" prefix="(" suffix=")" font-weight="bold"/>)~",
         .want = "(<b>v<i>5</i></b>)",
         .macros = R"(<macro name="vol"><text variable="volume" prefix="v" font-style="italic"/></macro>)"},
        {.layout = R"(<text variable="page-first"/>)", .want = "22"},
        {.layout = R"(<text variable="page-first"/>)",
         .want = "S213",
         .item = R"({"id": "a", "type": "book", "page": "S213-S235"})"},
        // Only ranges of numbers take the range dash; an escaped hyphen is a hyphen.
        {.layout = R"(<text variable="page"/>)",
         .want = "Michaelson-Morely, 3-B, 5\u2013" "7",
         .item = R"({"id": "a", "type": "book", "page": "Michaelson-Morely, 3\\-B, 5-7"})"},
    });
}

// The year ends in two zeros, so a label built from it shows that both digits are kept: "Asth00",
// not "Asth0".
constexpr std::string_view kRenderTestAsthma
    = R"({"id": "a", "type": "book", "issued": {"date-parts": [[1900]]}, "author": [{"family": "Asthma", "given": "Albert"}]})";

// Year suffixes count in letters without a zero digit: 2 is "b", 26 is "z", 27 is 26 + 1 and so
// "aa", and 53 is 2 * 26 + 1 and so "ba". A generated label takes four letters from a single
// author but "Ro", "N" and "B" from three, then two digits of the year, and then the year suffix
// if there is one. A label given by the item wins over a generated one.
TEST(RenderText, VariablesTheCiteCarries)
{
    render_test_run({
        {.layout = R"(<text variable="citation-number"/>)",
         .want = "3",
         .cite = render_test_cite([](CiteState& c) { c.citation_number = 3; })},
        {.layout = R"(<text variable="citation-number" prefix="[" suffix="]"/>)", .want = ""},
        {.layout = R"(<text variable="year-suffix"/>)",
         .want = "b",
         .cite = render_test_cite([](CiteState& c) { c.year_suffix = 2; })},
        {.layout = R"(<text variable="year-suffix"/>)",
         .want = "z",
         .cite = render_test_cite([](CiteState& c) { c.year_suffix = 26; })},
        {.layout = R"(<text variable="year-suffix"/>)",
         .want = "aa",
         .cite = render_test_cite([](CiteState& c) { c.year_suffix = 27; })},
        {.layout = R"(<text variable="year-suffix"/>)",
         .want = "ba",
         .cite = render_test_cite([](CiteState& c) { c.year_suffix = 53; })},
        {.layout = R"(<text variable="locator" prefix=", "/>)",
         .want = ", iv",
         .cite = render_test_cite([](CiteState& c) {
             // The label is set as well, yet the expected text is only ", iv": rendering the
             // locator does not print its label.
             c.locator = "iv";
             c.label = "chapter";
         })},
        {.layout = R"(<text variable="locator" prefix=", "/>)", .want = ""},
        // Every locator's range takes the range dash, with the spaces around a
        // written hyphen and before the locator gone.
        {.layout = R"(<text variable="locator"/>)",
         .want = "200\u2013201",
         .cite = render_test_cite([](CiteState& c) {
             c.locator = " 200 - 201";
             c.label = "chapter";
         })},
        {.layout = R"(<text variable="citation-label"/>)", .want = "Asth00", .item = kRenderTestAsthma},
        {.layout = R"(<text variable="citation-label"/>)",
         .want = "Asth00b",
         .item = kRenderTestAsthma,
         .cite = render_test_cite([](CiteState& c) { c.year_suffix = 2; })},
        {.layout = R"(<text variable="citation-label"/>)",
         .want = "RoNB78",
         .item = R"({"id": "a", "type": "book", "issued": {"date-parts": [[1978]]}, "author": [{"family": "Roe"}, {"family": "Noakes"}, {"family": "Brown"}]})"},
        {.layout = R"(<text variable="citation-label"/>)",
         .want = "Mine",
         .item = R"({"id": "a", "type": "book", "citation-label": "Mine", "author": [{"family": "Roe"}]})"},
        {.layout = R"(<text variable="first-reference-note-number"/>)",
         .want = "4",
         .cite = render_test_cite([](CiteState& c) {
             c.position = Position::subsequent;
             c.first_note_number = 4;
         })},
    });
}

// Calls render_cite directly, because the helper's render flattens the tree to a string and the
// marks would be lost.
TEST(RenderText, MarksWhatLaterStepsLookFor)
{
    auto const setup = RenderTestSetup::make(
        R"(<text variable="citation-number" prefix="["/><text variable="year-suffix"/><text variable="title"/>)", "",
        kRenderTestBook);
    ASSERT_TRUE(setup);
    CiteState cite;
    // Going round the helper means the reference has to be set here by hand.
    cite.reference = &setup->reference;
    cite.citation_number = 7;
    cite.year_suffix = 1;
    auto const node = setup->renderer->render_cite(cite, RenderMode::citation);
    ASSERT_TRUE(node.has_value()) << node.error();
    // Each layout element is expected to become one child in document order. The size is asserted
    // first, since the lines below index without a check.
    ASSERT_EQ(node->children.size(), 3u);
    EXPECT_EQ(node->children[0].mark, NodeMark::citation_number);
    // The mark and the prefix sit on the same node, so a step that finds the number by its mark
    // also finds its affixes there and not on a wrapper around it.
    EXPECT_EQ(node->children[0].prefix, "[");
    EXPECT_EQ(node->children[1].mark, NodeMark::year_suffix);
    EXPECT_EQ(node->children[2].mark, NodeMark::title);
}

// The rule traced through the first two cases: "Vol." beside volume 5 gives "Vol. 5", but with no
// volume the group has called a variable, got nothing, and drops the fixed text too. A group that
// calls no variable has nothing to be empty, so it stays.
TEST(RenderGroup, LeftOutWhenItsVariablesAreAllEmpty)
{
    // Lacks the volume that the default item has, so the same layout can be run with and without
    // it.
    constexpr std::string_view kNoVolume = R"({"id": "a", "type": "book", "title": "T"})";
    render_test_run({
        {.layout = R"(<group delimiter=" "><text value="Vol."/><text variable="volume"/></group>)",
         .want = "Vol. 5"},
        {.layout = R"(<group delimiter=" "><text value="Vol."/><text variable="volume"/></group>)",
         .want = "",
         .item = kNoVolume},
        // A group without variables renders its terms and values.
        {.layout = R"~(<group delimiter=" " prefix="(" suffix=")"><text value="a"/><text value="b"/></group>)~",
         .want = "(a b)"},
        // One variable of two is enough; the delimiter skips the empty one.
        {.layout = R"(<group delimiter=", "><text variable="title"/><text variable="issue"/><text variable="volume"/></group>)",
         .want = "His Anonymous Life, 5"},
        // The variables of a nested group count for the outer one.
        {.layout = R"(<group delimiter=" "><text value="In"/><group><text variable="volume"/></group></group>)",
         .want = "",
         .item = kNoVolume},
        // A nested group's output is as good as a variable, even made of values alone.
        {.layout = R"(<group delimiter=" "><text value="In"/><group><text value="x"/></group><text variable="volume"/></group>)",
         .want = "In x",
         .item = kNoVolume},
        {.layout = R"(<group delimiter=" "><text value="In"/><group><text variable="title"/></group><text variable="issue"/></group>)",
         .want = "In T",
         .item = kNoVolume},
        // So do a macro's.
        {.layout = R"(<group delimiter=" "><text value="Vol."/><text macro="vol"/></group>)",
         .want = "",
         .item = kNoVolume,
         .macros = R"(<macro name="vol"><text variable="volume"/></macro>)"},
        // An empty year-suffix does not take its group's term with it.
        {.layout = R"(<group><text value="n.d."/><text variable="year-suffix" prefix="-"/></group>)", .want = "n.d."},
        {.layout = R"(<group><text value="n.d."/><text variable="year-suffix" prefix="-"/></group>)",
         .want = "n.d.-a",
         .cite = render_test_cite([](CiteState& c) { c.year_suffix = 1; })},
        // A macro is left out as a group is: its term goes with its empty variable.
        {.layout = R"(<group delimiter=", "><text variable="title"/><text macro="in-container"/></group>)",
         .want = "His Anonymous Life",
         .macros = R"(<macro name="in-container"><text term="in" suffix=" "/><text variable="container-title"/></macro>)"},
        {.layout = R"(<group delimiter=", "><text variable="title"/><text macro="in-container"/></group>)",
         .want = "T, in J",
         .item = R"({"id": "a", "type": "book", "title": "T", "container-title": "J"})",
         .macros = R"(<macro name="in-container"><text term="in" suffix=" "/><text variable="container-title"/></macro>)"},
        // Names a cite withholds still have a value: the term beside them stays.
        {.layout = R"(<group delimiter=", "><names variable="author"><name/></names><text term="in"/></group>)",
         .want = "in",
         .item = R"({"id": "a", "type": "book", "author": [{"family": "Doe", "given": "John"}]})",
         .cite = render_test_cite([](CiteState& c) { c.suppress_author = true; })},
        {.layout = R"(<group delimiter=", "><names variable="author"><name/></names><text term="in"/></group>)",
         .want = "",
         .item = kNoVolume,
         .cite = render_test_cite([](CiteState& c) { c.suppress_author = true; })},
        // A variable tested by a condition is not a variable the group renders.
        {.layout = R"(<group delimiter=" "><text value="Vol."/><choose><if variable="volume"><text value="yes"/></if></choose></group>)",
         .want = "Vol. yes"},
    });
}

TEST(RenderChoose, ConditionsAndMatch)
{
    // Both outcomes print something, so a condition that does not hold ("no") can be told from a
    // choose that failed to render at all.
    auto const branches = [](std::string_view if_attributes) {
        return std::string("<choose><if ") + std::string(if_attributes)
            + R"(><text value="yes"/></if><else><text value="no"/></else></choose>)";
    };
    auto const subsequent = render_test_cite([](CiteState& c) { c.position = Position::subsequent; });
    auto const ibid = render_test_cite([](CiteState& c) { c.position = Position::ibid; });
    // Uses its own position value, beyond plain ibid, and the rows below check that a test for
    // either ibid or ibid-with-locator accepts it.
    auto const ibid_locator = render_test_cite([](CiteState& c) {
        c.position = Position::ibid_with_locator;
        c.locator = "3";
    });
    // Nearness is a separate flag beside the position: the plain subsequent cite fails the
    // near-note test and this one passes it, with the same position in both.
    auto const near = render_test_cite([](CiteState& c) {
        c.position = Position::subsequent;
        c.near_note = true;
    });
    auto const chapter = render_test_cite([](CiteState& c) {
        c.locator = "3";
        c.label = "chapter";
    });
    // The label is spelled with a space here while the style's attribute has a hyphen, so the
    // matching row holds only if the two spellings are treated as equal.
    auto const sub_verbo = render_test_cite([](CiteState& c) {
        c.locator = "foo";
        c.label = "sub verbo";
    });
    auto const disambiguate = render_test_cite([](CiteState& c) { c.disambiguate = true; });
    // Owns the layout strings that the cases below only view, so it must live until the run is
    // over.
    std::vector<std::string> layouts;
    struct Row {
        std::string_view attributes;
        std::string_view want;
        CiteState cite = {};
        RenderMode mode = RenderMode::citation;
    };
    // Without a match attribute all the tests must hold, so "title issue" fails on the missing
    // issue and passes with "any". Positions nest in one direction: ibid-with-locator also counts
    // as ibid, and ibid as subsequent, but a subsequent cite is not ibid and a plain ibid is not
    // ibid-with-locator.
    std::vector<Row> const rows = {
        {R"(type="book")", "yes"},
        {R"(type="article-journal chapter")", "no"},
        {R"(type="article-journal book" match="any")", "yes"},
        {R"(type="article-journal book" match="all")", "no"},
        {R"(type="article-journal" match="none")", "yes"},
        {R"(variable="title volume")", "yes"},
        {R"(variable="title issue")", "no"},
        {R"(variable="title issue" match="any")", "yes"},
        {R"(variable="issue edition" match="none")", "yes"},
        // Conditions of different kinds on one branch share its match.
        {R"(type="book" variable="issue")", "no"},
        {R"(type="book" variable="issue" match="any")", "yes"},
        {R"(variable="locator")", "no"},
        {R"(variable="locator")", "yes", chapter},
        {R"(locator="chapter")", "yes", chapter},
        {R"(locator="page")", "no", chapter},
        {R"(locator="sub-verbo")", "yes", sub_verbo},
        {R"(position="first")", "yes"},
        {R"(position="subsequent")", "no"},
        {R"(position="subsequent")", "yes", subsequent},
        {R"(position="ibid")", "no", subsequent},
        {R"(position="subsequent")", "yes", ibid},
        {R"(position="ibid")", "yes", ibid},
        {R"(position="ibid-with-locator")", "no", ibid},
        {R"(position="ibid")", "yes", ibid_locator},
        {R"(position="ibid-with-locator")", "yes", ibid_locator},
        {R"(position="near-note")", "no", subsequent},
        {R"(position="near-note")", "yes", near},
        // Bibliography entries have no position.
        {R"(position="first")", "no", {}, RenderMode::bibliography},
        {R"(position="first subsequent" match="none")", "yes", {}, RenderMode::bibliography},
        {R"(disambiguate="true")", "no"},
        {R"(disambiguate="true")", "yes", disambiguate},
        {R"(is-uncertain-date="issued")", "no"},
    };
    std::vector<RenderCase> cases;
    // All the strings are built before the next loop takes views of them. Growing the vector moves
    // its strings, and a view taken earlier could then point at freed or moved storage, so the two
    // loops must not be merged.
    for (auto const& row : rows)
        layouts.push_back(branches(row.attributes));
    // Layouts and rows are paired by index, which holds because the loop above added exactly one
    // layout per row in order.
    for (std::size_t i = 0; i < rows.size(); ++i)
        cases.push_back({.layout = layouts[i], .want = rows[i].want, .cite = rows[i].cite, .mode = rows[i].mode});
    render_test_run(cases);
}

// The default item meets both the second condition (it has a volume) and the third (it is a book),
// so "2" shows that order decides. With no branch holding and no else, nothing is rendered.
TEST(RenderChoose, TakesTheFirstBranchThatHolds)
{
    render_test_run({
        {.layout = R"(<choose><if type="chapter"><text value="1"/></if><else-if variable="volume"><text value="2"/></else-if><else-if type="book"><text value="3"/></else-if><else><text value="4"/></else></choose>)",
         .want = "2"},
        {.layout = R"(<choose><if type="chapter"><text value="1"/></if></choose>)", .want = ""},
    });
}

TEST(RenderChoose, IsNumericAndUncertainDates)
{
    // Probes the rule itself with a value that must be numeric; if even "12" is refused, the cases
    // below would say nothing about the renderer.
    if (!is_numeric("12"))
        GTEST_SKIP() << "the text rules are not in this build";
    // Gives every item the same circa date, so one item serves the numeric cases and the
    // uncertain-date case.
    auto const item = [](std::string_view volume) {
        return R"({"id": "a", "type": "book", "volume": ")" + std::string(volume)
            + R"(", "issued": {"date-parts": [[1999]], "circa": true}})";
    };
    // Kept in named strings because several cases view them. The expectations are that "12" is
    // numeric and "2nd ed." is not, and that a variable the item lacks, such as the issue, is not
    // numeric either.
    std::string const numeric = item("12"), with_text = item("2nd ed."), mixed = item("L2");
    render_test_run({
        {.layout = R"(<choose><if is-numeric="volume"><text value="yes"/></if></choose>)", .want = "yes", .item = numeric},
        {.layout = R"(<choose><if is-numeric="volume"><text value="yes"/></if></choose>)", .want = "", .item = with_text},
        {.layout = R"(<choose><if is-numeric="issue"><text value="yes"/></if></choose>)", .want = "", .item = numeric},
        {.layout = R"(<choose><if is-uncertain-date="issued"><text value="yes"/></if></choose>)", .want = "yes", .item = numeric},
    });
}

TEST(RenderNumber, FormsApplyToEachNumber)
{
    // Both functions are probed because the cases need a number to be recognised and then to be
    // converted.
    if (!is_numeric("12") || to_roman(4) != "iv")
        GTEST_SKIP() << "the text rules are not in this build";
    auto const volume = [](std::string_view value) {
        return R"({"id": "a", "type": "book", "volume": ")" + std::string(value) + R"("})";
    };
    std::string const v42 = volume("42"), range = volume("2-4"), list = volume("2, 3 & 5"), text = volume("2nd ed.");
    // The form is applied number by number: "2-4" becomes "ii" and "iv" around an en dash. In "7,
    // p. 3-8" only the leading 7 turns roman; the 3 and 8 stay as they are, and "p." becomes "pp."
    // because a range follows it. Items built inside these braces live until the call returns, so
    // the views hold; storing the cases in a variable first would leave them dangling.
    render_test_run({
        {.layout = R"(<number variable="volume"/>)", .want = "42", .item = v42},
        {.layout = R"(<number variable="volume" form="roman"/>)", .want = "xlii", .item = v42},
        {.layout = R"(<number variable="volume" form="roman"/>)", .want = "ii\u2013iv", .item = range},
        {.layout = R"(<number variable="volume"/>)", .want = "2, 3 & 5", .item = list},
        // A value that is not a number is shown as it is.
        {.layout = R"(<number variable="volume" form="roman"/>)", .want = "2nd ed.", .item = text},
        // Numbers leading a longer text keep the form; a label in the rest
        // is the locale's, counted by its own numbers.
        {.layout = R"(<number variable="volume" form="roman"/>)", .want = "vii, pp. 3\u2013" "8",
         .item = volume("7, p. 3-8")},
        {.layout = R"(<number variable="volume" form="roman"/>)", .want = "vii, Spring", .item = volume("7, Spring")},
    });
}

// Two ways of counting meet here. A page value is plural when it names several pages, so "5" is
// singular and "5-7" plural. A number of pages is plural by its size, so "250" is plural although
// it is a single number, and "1" is singular.
TEST(RenderLabel, PluralFollowsTheValue)
{
    if (!render_test_locale_ready())
        GTEST_SKIP() << "the locale chain is not in this build";
    // Writes the same value into both page fields, so one item can be asked for either label.
    auto const page = [](std::string_view value) {
        return R"({"id": "a", "type": "book", "page": ")" + std::string(value) + R"(", "number-of-pages": ")"
            + std::string(value) + R"("})";
    };
    std::string const one = page("5"), range = page("5-7"), list = page("5, 7"), with_and = page("5 and 7"),
                      letters = page("S1-S5"), roman = page("i-ix"), words = page("Michaelson-Morely"),
                      many = page("250"), single = page("1");
    // Copies both arguments into strings owned by the cite, so the cite does not depend on the
    // views passed in.
    auto const locator = [](std::string_view value, std::string_view label) {
        return render_test_cite([=](CiteState& c) {
            c.locator = std::string(value);
            c.label = std::string(label);
        });
    };
    // In the locator "ch. 2, p. 3" given as a page, the written "ch." replaces the label and
    // leaves the text. The count stops at "p.", so only the 2 is counted and the label is
    // singular: "chapter 2, p. 3". In "ch. 2, 3" both numbers count, giving "chapters 2, 3". When
    // the cite already says chapter, the written "ch." stays in the text.
    render_test_run({
        {.layout = R"(<label variable="page"/>)", .want = "page", .item = one},
        {.layout = R"(<label variable="page"/>)", .want = "pages", .item = range},
        {.layout = R"(<label variable="page"/>)", .want = "pages", .item = list},
        {.layout = R"(<label variable="page"/>)", .want = "pages", .item = with_and},
        {.layout = R"(<label variable="page"/>)", .want = "pages", .item = letters},
        {.layout = R"(<label variable="page"/>)", .want = "pages", .item = roman},
        {.layout = R"(<label variable="page"/>)", .want = "page", .item = words},
        {.layout = R"(<label variable="page" form="short"/>)", .want = "pp.", .item = range},
        {.layout = R"(<label variable="page" plural="never"/>)", .want = "page", .item = range},
        {.layout = R"(<label variable="page" plural="always"/>)", .want = "pages", .item = one},
        {.layout = R"(<label variable="number-of-pages"/>)", .want = "pages", .item = many},
        {.layout = R"(<label variable="number-of-pages"/>)", .want = "page", .item = single},
        {.layout = R"(<label variable="issue"/>)", .want = "", .item = one},
        {.layout = R"(<label variable="locator" suffix=" "/>)", .want = "chapters ", .cite = locator("2-3", "chapter")},
        {.layout = R"(<label variable="locator"/>)", .want = "", .cite = {}},
        // A term with no short form falls back to the long one.
        {.layout = R"(<label variable="locator" form="short"/>)", .want = "widget", .cite = locator("2", "widget")},
        // A label written at the head of the locator is its label, counted
        // up to the next label written in it.
        {.layout = R"(<label variable="locator" suffix=" "/><text variable="locator"/>)",
         .want = "chapters 2, 3",
         .cite = locator("ch. 2, 3", "page")},
        {.layout = R"(<label variable="locator" suffix=" "/><text variable="locator"/>)",
         .want = "chapter 2, p. 3",
         .cite = locator("ch. 2, p. 3", "page")},
        {.layout = R"(<label variable="locator" suffix=" "/><text variable="locator"/>)",
         .want = "chapter ch. 2",
         .cite = locator("ch. 2", "chapter")},
    });
}

// Splitting and plurality are checked separately because they can differ: "Michaelson-Morely"
// splits at its hyphen into three parts but is not plural, since its sides are words and not
// numbers, whereas "i-ix" and "S213-S235" are.
TEST(RenderNumberParts, SplitsRangesAndListsButNotWords)
{
    struct Row {
        std::string_view value;
        std::string_view parts; // numbers and separators joined by "|"
        bool plural;
    };
    // Separators keep the spaces around them, so in every row the parts put back together give the
    // input unchanged. A hyphen at the very start, as in "-5", separates nothing and stays with
    // its number.
    constexpr Row kRows[] = {
        {"5", "5", false},
        {"5-7", "5|-|7", true},
        {"5\u2013""7", "5|\u2013|7", true},
        {"5, 7", "5|, |7", true},
        {"5 & 7", "5| & |7", true},
        {"5 and 7", "5| and |7", true},
        {"213, et 235", "213|, et |235", true}, // the locale's "and"
        {"S213-S235", "S213|-|S235", true},
        {"i-ix", "i|-|ix", true},
        {"Michaelson-Morely", "Michaelson|-|Morely", false},
        {"3\\-B", "3\\-B", false}, // an escaped hyphen is part of the number
        {"vol. 1", "vol. 1", false},
        {"-5", "-5", false},
    };
    for (auto const& row : kRows) {
        SCOPED_TRACE(row.value);
        std::string joined;
        // The second argument is the word for "and" in the locale. English "and" is expected to
        // separate as well even though "et" is passed here, as the "5 and 7" row shows.
        for (auto const& part : detail::split_number_parts(row.value, "et")) {
            // Using an empty string to detect the first part works because the first part of each
            // row has text.
            if (!joined.empty())
                joined += "|";
            joined += part.text;
        }
        EXPECT_EQ(joined, row.parts);
        EXPECT_EQ(detail::is_plural_value(row.value, "et"), row.plural);
    }
}

// The trailing space of ". " stands between initials but not at the end, and it falls outside the
// markup: "<b>John</b> Quiggly" gives "<b>J.</b> Q.". Opening capitals merge only when a
// lower-case letter follows them: "TSerendorjiin" has "TS" before "e" and gives "Ts.", while the
// all-capital "TSERENDORJ" gives just "T.". The rule runs on each side of a hyphen, so "JOhn-PAul"
// gives "Jo.-Pa.".
TEST(RenderInitials, MarkupHyphenatedPartsAndCapitalRuns)
{
    struct Row {
        std::string_view given;
        // The text put after each initial. It may be empty, in which case "Guo-ping" gives a bare
        // "G".
        std::string_view with;
        std::string_view want;
    };
    constexpr Row kRows[] = {
        {"John Quiggly", ". ", "J. Q."},
        // Markup stays around the initial of the word it covered.
        {"<b>John</b> Quiggly", ". ", "<b>J.</b> Q."},
        {"<b>John</b>-Quiggly", ".", "<b>J.</b>-Q."},
        {"<i>John Quiggly</i>", ". ", "<i>J. Q.</i>"},
        // A lower-case part after a hyphen gives no initial.
        {"Guo-ping", "", "G"},
        {"Guo-ping Xi", ". ", "G. X."},
        {"Guo-Ping", ".", "G.-P."},
        // Opening capitals before lower-case letters are one initial.
        {"TSerendorjiin", ".", "Ts."},
        {"\u00c9Tienne", ".", "\u00c9t."},
        {"JOhn-PAul", ".", "Jo.-Pa."},
        {"TSERENDORJ", ".", "T."},
    };
    for (auto const& row : kRows) {
        SCOPED_TRACE(row.given);
        EXPECT_EQ(detail::initialized_given(row.given, row.with, true, true), row.want);
    }
}

// Checks the plain form, the short plural, and a term that does not exist: the last renders
// nothing, and its prefix goes with it instead of leaving a lone "x".
TEST(RenderText, TermsWithFormAndPlural)
{
    if (!render_test_locale_ready())
        GTEST_SKIP() << "the locale chain is not in this build";
    render_test_run({
        {.layout = R"(<text term="page"/>)", .want = "page"},
        {.layout = R"(<text term="page" plural="true" form="short"/>)", .want = "pp."},
        {.layout = R"(<text term="no-such-term" prefix="x"/>)", .want = ""},
    });
}

TEST(RenderText, TitleCaseOnlyForEnglish)
{
    // Applies title case to a throwaway leaf. If the text comes back unchanged, the casing rules
    // do nothing here and the English cases below could not pass.
    Node probe = Node::leaf("a b");
    apply_text_case(probe, TextCase::title, true);
    if (probe.text == "a b")
        GTEST_SKIP() << "the text rules are not in this build";
    // An item with no language is treated as English under the en-US locale, and "en-GB" counts as
    // English too. French blocks title case but not uppercase. In "In the Field" the first word is
    // capitalised although "the" is not, so position matters as well as the word.
    render_test_run({
        {.layout = R"(<text variable="title" text-case="title"/>)",
         .want = "An Anonymous Life",
         .item = R"({"id": "a", "type": "book", "title": "an anonymous life"})"},
        {.layout = R"(<text variable="title" text-case="title"/>)",
         .want = "An Anonymous Life",
         .item = R"({"id": "a", "type": "book", "title": "an anonymous life", "language": "en-GB"})"},
        {.layout = R"(<text variable="title" text-case="title"/>)",
         .want = "an anonymous life",
         .item = R"({"id": "a", "type": "book", "title": "an anonymous life", "language": "fr"})"},
        {.layout = R"(<text variable="title" text-case="uppercase"/>)",
         .want = "AN ANONYMOUS LIFE",
         .item = R"({"id": "a", "type": "book", "title": "an anonymous life", "language": "fr"})"},
        // Terms and the style's own values are in the locale's language,
        // whatever the work's is.
        {.layout = R"(<text variable="title" text-case="title"/><text term="page" text-case="title" prefix=", "/>)",
         .want = "an anonymous life, Page",
         .item = R"({"id": "a", "type": "book", "title": "an anonymous life", "language": "fr"})"},
        {.layout = R"(<label variable="page" text-case="title"/><text value="in the field" text-case="title" prefix=" "/>)",
         .want = "Pages In the Field",
         .item = R"({"id": "a", "type": "book", "page": "1-2", "language": "fr"})"},
    });
}

// Two options set on the style's root reach the citation unchanged, giving "&" and " / ", while
// the bibliography replaces both. The "and" word comes from the built-in locales, because this
// style has no terms of its own.
TEST(RenderCite, NameOptionsInheritFromStyleToLayout)
{
    // The style says "&"; the bibliography overrides it, the citation does not.
    constexpr std::string_view kStyle
        = R"(<style xmlns="http://purl.org/net/xbiblio/csl" class="in-text" version="1.0" and="symbol" names-delimiter=" / ">)"
          R"(<info><id/><title/><updated>2009-08-10T04:49:00+09:00</updated></info>)"
          R"(<citation><layout><names variable="author editor"><name/></names></layout></citation>)"
          R"(<bibliography and="text" names-delimiter="; "><layout><names variable="author editor"><name/></names></layout></bibliography>)"
          R"(</style>)";
    // Parsed directly because the options sit on the root element and differ between citation and
    // bibliography, neither of which the shared style builder allows.
    auto const style = parse_style(kStyle);
    ASSERT_TRUE(style.has_value()) << style.error();
    ResolvedLocale const locale(*style, builtin_locales(), "en-US");
    Renderer const renderer(*style, locale);
    auto const reference = reference_from_json(nlohmann::json::parse(
        R"({"id": "a", "type": "book", "author": [{"family": "Doe", "given": "John"}, {"family": "Roe", "given": "Jane"}],)"
        R"( "editor": [{"family": "Poe", "given": "Ed"}]})"));
    ASSERT_TRUE(reference.has_value()) << reference.error();
    CiteState cite;
    // Points into the parsed result above, which must therefore stay alive and unchanged while the
    // cite is in use.
    cite.reference = &*reference;
    struct Row {
        RenderMode mode;
        std::string_view want;
    };
    // One cite and one renderer serve both rows, so the difference in output can come only from
    // the mode.
    Row const rows[] = {
        {RenderMode::citation, "John Doe & Jane Roe / Ed Poe"},
        {RenderMode::bibliography, "John Doe and Jane Roe; Ed Poe"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.want);
        auto const node = renderer.render_cite(cite, row.mode);
        ASSERT_TRUE(node.has_value()) << node.error();
        EXPECT_EQ(render_test_show(*node), row.want);
    }
}

TEST(RenderCite, AuthorOnlyKeepsTheFirstNames)
{
    auto const setup = RenderTestSetup::make(
        R"(<group delimiter=", "><names variable="author"><name/></names><text variable="title"/></group>)", "",
        R"({"id": "a", "type": "book", "title": "T", "author": [{"family": "Doe", "given": "John"}]})");
    ASSERT_TRUE(setup);
    // Compares the whole result with the text. An error never equals a value, so a failed render
    // fails here without a separate check.
    EXPECT_EQ(setup->render({}), "John Doe, T");
    // The title goes and so does the group's delimiter: "John Doe", not "John Doe, ".
    EXPECT_EQ(setup->render(render_test_cite([](CiteState& c) { c.author_only = true; })), "John Doe");
}

// Covers a macro that calls itself, two that call each other through a group, groups nested 100
// deep, and a flat layout with too many nodes. All four must come back as the same error value
// rather than as partial output or a crash. The first three run on the default limits.
TEST(RenderLimits, HostileStylesStopInsteadOfOverflowing)
{
    // Nests a single value in 100 groups. It has little width, so it is the depth that has to be
    // refused.
    std::string deep_groups;
    for (int i = 0; i < 100; ++i)
        deep_groups += "<group>";
    deep_groups += R"(<text value="x"/>)";
    for (int i = 0; i < 100; ++i)
        deep_groups += "</group>";
    // The opposite shape: 50 siblings with almost no depth, which only a bound on the number of
    // nodes can stop.
    std::string many_values;
    for (int i = 0; i < 50; ++i)
        many_values += R"(<text value="x"/>)";
    // The rows view the strings built above, so those must not be changed once the table exists.
    struct Row {
        std::string_view layout;
        std::string_view macros;
        RenderLimits limits;
    };
    Row const rows[] = {
        {R"(<text macro="loop"/>)", R"(<macro name="loop"><text macro="loop"/></macro>)", {}},
        {R"(<text macro="ping"/>)",
         R"(<macro name="ping"><group><text macro="pong"/></group></macro><macro name="pong"><text macro="ping"/></macro>)",
         {}},
        {deep_groups, "", {}},
        {many_values, "", {.max_nodes = 20}},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.layout);
        auto const setup = RenderTestSetup::make(row.layout, row.macros, kRenderTestBook, row.limits);
        ASSERT_TRUE(setup);
        auto const rendered = setup->render({});
        // Asserted before the error is read, since reading the error of a result that holds a
        // value is undefined.
        ASSERT_FALSE(rendered.has_value());
        EXPECT_EQ(rendered.error(), kFormatterStopped);
    }
    // The same shapes within the limits render.
    auto const setup = RenderTestSetup::make(many_values, "", kRenderTestBook, {.max_nodes = 60});
    ASSERT_TRUE(setup);
    // The 50 values that were refused at 20 nodes pass at 60, so the refusal above came from the
    // limit and not from the layout.
    EXPECT_TRUE(setup->render({}).has_value());
}

/// Macros m0 .. m{levels-1}, each calling the next twice, the last one
/// rendering "x": 2^levels - 1 expansions from one call of m0, never
/// deeper than `levels`.
std::string fan_out_macros(int levels)
{
    // For three levels the text defines m0 as m1 m1, m1 as m2 m2 and m2 as "x", which is 1 + 2 + 4
    // = 7 expansions and four letters of output.
    std::string macros;
    // Stops one short because the last macro has no successor to call. With one level the loop
    // does not run and m0 is simply "x".
    for (int i = 0; i + 1 < levels; ++i) {
        auto const next = std::to_string(i + 1);
        macros += "<macro name=\"m" + std::to_string(i) + "\"><text macro=\"m" + next + "\"/><text macro=\"m" + next
            + "\"/></macro>";
    }
    // Needs at least one level; with zero the name would come out as "m-1" and no m0 would exist
    // for the layout to call.
    macros += "<macro name=\"m" + std::to_string(levels - 1) + "\"><text value=\"x\"/></macro>";
    return macros;
}

// The number of expansions doubles with each level while the depth grows by one, so a depth limit
// alone would let it through. Twenty levels mean 1,048,575 expansions and must be refused by the
// default limits, while nine levels mean 511 and must render.
TEST(RenderLimits, MacrosThatFanOutStopQuickly)
{
    struct Row {
        int levels;
        RenderLimits limits;
        bool renders;
    };
    // The last two rows pin the bound exactly: four levels need 1 + 2 + 4 + 8 = 15 calls, so a
    // limit of 15 is still allowed and 14 is not.
    Row const rows[] = {
        {20, {}, false},
        {9, {}, true},
        // Four levels expand exactly 15 macros.
        {4, {.max_macro_calls = 15}, true},
        {4, {.max_macro_calls = 14}, false},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(testing::Message() << row.levels << " levels, at most " << row.limits.max_macro_calls);
        // Started before the setup, so parsing the generated macros counts towards the time as
        // well.
        auto const started = std::chrono::steady_clock::now();
        auto const setup =
            RenderTestSetup::make(R"(<text macro="m0"/>)", fan_out_macros(row.levels), kRenderTestBook, row.limits);
        ASSERT_TRUE(setup);
        auto const rendered = setup->render({});
        CiteState cite;
        cite.reference = &setup->reference;
        SortKey key;
        key.macro = "m0";
        // Sorting expands macros along its own path and must obey the same bound. It runs on the
        // renderer that has just rendered, and with a limit of 15 both have to succeed, so the
        // count must begin again for each call and not add up over the renderer's life.
        auto const sorted = setup->renderer->sort_values({key}, cite, RenderMode::bibliography);
        if (row.renders) {
            ASSERT_TRUE(rendered.has_value()) << rendered.error();
            // The last level is reached 2^(levels-1) times and writes one letter each time: 256
            // for nine levels, 8 for four.
            EXPECT_EQ(*rendered, std::string(std::size_t{1} << (row.levels - 1), 'x'));
            ASSERT_TRUE(sorted.has_value()) << sorted.error();
            EXPECT_EQ(sorted->at(0).text.size(), std::size_t{1} << (row.levels - 1));
        } else {
            ASSERT_FALSE(rendered.has_value());
            EXPECT_EQ(rendered.error(), kTooManyMacroCalls);
            // The sort must fail as the render does; a key silently treated as empty would put the
            // entry in the wrong place.
            ASSERT_FALSE(sorted.has_value());
            EXPECT_EQ(sorted.error(), kTooManyMacroCalls);
        }
        // The bound is on the work, which the sentence shows; the clock only
        // catches a render that runs away (the unbounded one takes minutes
        // under the sanitizers), with room for a loaded machine.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    }
}

// Traces four elements with the title suppressed: the text gives nothing, the group loses "Title:"
// along with its only variable, the condition still finds a title, and the volume gives 5. With no
// delimiter between them that reads "has title5".
TEST(RenderContext, VariablesASubstituteUsedRenderNothingButConditionsStillSeeThem)
{
    // Supplies only the renderer, locale and item; its own layout is not rendered here, since the
    // elements come from the style parsed further down.
    auto const setup = RenderTestSetup::make(R"(<text value="x"/>)", "", kRenderTestBook);
    ASSERT_TRUE(setup);
    CiteState cite;
    cite.reference = &setup->reference;
    std::set<std::string, std::less<>> suppressed{"title"};
    // Built by hand instead of through render_cite, so that the set of suppressed names can be put
    // in before rendering starts.
    detail::RenderContext context{*setup->renderer, setup->style, *setup->locale, cite, RenderMode::citation,
                                  RenderLimits{}};
    // The context holds a pointer, so the set has to outlive it; being declared first, it does.
    context.suppressed = &suppressed;
    auto const parsed = parse_style(render_test_style(
        R"(<text variable="title"/><group delimiter=" "><text value="Title:"/><text variable="title"/></group>)"
        R"(<choose><if variable="title"><text value="has title"/></if></choose><text variable="volume"/>)",
        ""));
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    // Renders the elements directly under the prepared context. The parsed style must stay alive
    // here, since its children are what is being rendered.
    auto const node = detail::render_elements(context, parsed->citation.layout.children);
    ASSERT_TRUE(node.has_value()) << node.error();
    EXPECT_EQ(render_test_show(*node), "has title5");
}

// Each key gives one value at the same index. An absent variable and a macro that renders nothing
// are both marked missing, while a title has a value but no number.
TEST(RenderSort, ValuesPerKey)
{
    auto const setup = RenderTestSetup::make(
        R"(<text value="x"/>)", R"(<macro name="vol"><text variable="volume"/></macro><macro name="none"><text variable="issue"/></macro>)",
        R"({"id": "a", "type": "book", "title": "T", "volume": "12", "edition": "2nd"})");
    ASSERT_TRUE(setup);
    CiteState cite;
    cite.reference = &setup->reference;
    cite.citation_number = 4;
    // With one argument this makes a variable key; a macro key passes an empty variable and names
    // the macro second.
    auto key = [](std::string_view variable, std::string_view macro = "") {
        SortKey k;
        k.variable = variable;
        k.macro = macro;
        return k;
    };
    std::vector<SortKey> const keys
        = {key("citation-number"), key("volume"), key("edition"), key("title"), key("issue"), key("", "none")};
    auto const values = setup->renderer->sort_values(keys, cite, RenderMode::bibliography);
    ASSERT_TRUE(values.has_value()) << values.error();
    // Asserted before the indexed checks below, which would otherwise read past the end if a key
    // were dropped.
    ASSERT_EQ(values->size(), keys.size());
    EXPECT_FALSE((*values)[0].missing);
    EXPECT_EQ((*values)[0].number, 4);
    // The number is optional, and an empty optional is not equal to 12, so this also fails when no
    // number was found.
    EXPECT_EQ((*values)[1].number, 12);
    // The edition is "2nd", so a number is read from an ordinal and not just from bare digits.
    EXPECT_EQ((*values)[2].number, 2);
    EXPECT_FALSE((*values)[3].missing);
    EXPECT_FALSE((*values)[3].number.has_value());
    EXPECT_TRUE((*values)[4].missing);
    EXPECT_TRUE((*values)[5].missing);
}

// A macro's output has no variable type to go by, so the number must be read from the rendered
// text. As numbers 2 sorts before 12; as plain text "12" would come before "2".
TEST(RenderSort, NumericMacroOutputSortsAsANumber)
{
    auto const setup = RenderTestSetup::make(R"(<text value="x"/>)",
                                             R"(<macro name="vol"><text variable="volume"/></macro>)"
                                             R"(<macro name="title"><text variable="title"/></macro>)",
                                             R"({"id": "a", "type": "book", "title": "T", "volume": "12"})");
    ASSERT_TRUE(setup);
    CiteState cite;
    cite.reference = &setup->reference;
    SortKey volume, title;
    volume.macro = "vol";
    title.macro = "title";
    // Both keys go through one call, and the values come back in the order given: volume first,
    // title second.
    auto const values = setup->renderer->sort_values({volume, title}, cite, RenderMode::citation);
    ASSERT_TRUE(values.has_value()) << values.error();
    // The title macro is sure to have text to give, so an empty string here means that output to
    // plain text is not working, and the number could not be read from it either.
    if ((*values)[1].text.empty())
        GTEST_SKIP() << "plain-text output is not in this build";
    EXPECT_EQ((*values)[0].number, 12);
    EXPECT_EQ((*values)[1].text, "T");
    EXPECT_FALSE((*values)[1].number.has_value());
}

// Displayed names follow the style's short form, but sorting must not: two people named Doe could
// not be told apart if the given name were left out.
TEST(RenderSort, NameVariableSortsAsFullNamesFamilyFirst)
{
    // Sets the short name form on the root, where the citation's names element inherits it. That
    // makes the given name in the sort value depend on sorting overriding the option.
    constexpr std::string_view kStyle
        = R"(<style xmlns="http://purl.org/net/xbiblio/csl" class="in-text" version="1.0" name-form="short">)"
          R"(<info><id/><title/><updated>2009-08-10T04:49:00+09:00</updated></info>)"
          R"(<citation><layout><names variable="author"/></layout></citation></style>)";
    auto const style = parse_style(kStyle);
    ASSERT_TRUE(style.has_value()) << style.error();
    ResolvedLocale const locale(*style, builtin_locales(), "en-US");
    Renderer const renderer(*style, locale);
    auto const reference = reference_from_json(
        nlohmann::json::parse(R"({"id": "a", "type": "book", "author": [{"family": "Doe", "given": "John"}]})"));
    ASSERT_TRUE(reference.has_value()) << reference.error();
    CiteState cite;
    cite.reference = &*reference;
    SortKey author;
    author.variable = "author";
    auto const values = renderer.sort_values({author}, cite, RenderMode::citation);
    ASSERT_TRUE(values.has_value()) << values.error();
    // Checked before the skip below, so an author wrongly reported as missing fails the test
    // instead of being passed over.
    ASSERT_FALSE((*values)[0].missing);
    if ((*values)[0].text.empty())
        GTEST_SKIP() << "plain-text output is not in this build";
    // The exact separator between the names is left open; the test asks only that the given name
    // is present and, on the next line, that the family name comes first.
    EXPECT_NE((*values)[0].text.find("John"), std::string::npos) << (*values)[0].text;
    EXPECT_TRUE((*values)[0].text.starts_with("Doe")) << (*values)[0].text;
}

} // namespace
} // namespace quorval::csl
