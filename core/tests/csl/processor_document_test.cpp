/*
 * Renders documents of one or more citations, and their bibliography where the style has one, and
 * compares the plain text to check positions, numbering, collapsing, disambiguation and author
 * substitution. Those tests go through proc_run, which builds a fresh Processor for a style and
 * its items, renders the citations first and the bibliography second, and returns both as strings
 * along with any rendering error. The sorting tests skip rendering and call the helpers in proc
 * directly.
 */
#include "csl/processor.h"
#include "csl/proc_internal.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace quorval::csl {
namespace {

// A style whose citation shows the position and the cite, so one line
// shows what the processor worked out.
constexpr char kProcPositionStyle[] = R"csl(<style xmlns="http://purl.org/net/xbiblio/csl" class="note" version="1.0">
  <citation>
    <layout delimiter="; ">
      <choose>
        <if position="ibid-with-locator"><text value="IWL"/></if>
        <else-if position="ibid"><text value="I"/></else-if>
        <else-if position="subsequent"><text value="S"/></else-if>
        <else><text value="F"/></else>
      </choose>
      <text variable="title" prefix=":"/>
      <text variable="locator" prefix="@"/>
    </layout>
  </citation>
</style>)csl";

// The bibliography sorts by the full issued date while cites print the year alone, so the order of
// the suffixes a and b can follow a month that no cite shows. Names are added before suffixes are
// given, and neighbouring cites with the same names and year collapse to the bare suffix.
constexpr char kProcAuthorDateStyle[] = R"csl(<style xmlns="http://purl.org/net/xbiblio/csl" class="in-text" version="1.0">
  <citation et-al-min="3" et-al-use-first="1" disambiguate-add-names="true"
            disambiguate-add-year-suffix="true" collapse="year-suffix">
    <layout delimiter="; " prefix="(" suffix=")">
      <group delimiter=" ">
        <names variable="author"><name form="short" and="text" delimiter=", "/></names>
        <date variable="issued"><date-part name="year"/></date>
      </group>
    </layout>
  </citation>
  <bibliography>
    <sort><key variable="issued"/></sort>
    <layout><text variable="title"/></layout>
  </bibliography>
</style>)csl";

// Cites are sorted by number inside the brackets, so that neighbouring numbers can collapse into a
// range. The bibliography has no sort of its own, so its entries stand in the order in which the
// works were numbered.
constexpr char kProcNumericStyle[] = R"csl(<style xmlns="http://purl.org/net/xbiblio/csl" class="in-text" version="1.0">
  <citation collapse="citation-number">
    <sort><key variable="citation-number"/></sort>
    <layout delimiter=", " prefix="[" suffix="]"><text variable="citation-number"/></layout>
  </citation>
  <bibliography>
    <layout><text variable="citation-number" suffix=". "/><text variable="title"/></layout>
  </bibliography>
</style>)csl";

std::vector<Reference> proc_references(char const* json)
{
    std::vector<Reference> out;
    for (auto const& item : nlohmann::json::parse(json)) {
        auto reference = reference_from_json(item);
        EXPECT_TRUE(reference.has_value());
        if (reference)
            out.push_back(std::move(*reference));
    }
    return out;
}

// Builds a cite from an id and an optional locator. The other fields keep their defaults, and a
// test that needs a prefix or a fixed position sets it on the returned value.
CiteRequest proc_cite(std::string id, std::optional<std::string> locator = std::nullopt)
{
    CiteRequest cite;
    cite.id = std::move(id);
    cite.locator = std::move(locator);
    return cite;
}

// What one run produced, as plain text: one string for each citation, in document order, and one
// for each bibliography entry.
struct ProcRun {
    std::vector<std::string> citations;
    std::vector<std::string> bibliography;
    // Holds the message of a failed render_citations and is empty otherwise. A style that does not
    // parse is reported through EXPECT_TRUE and leaves this empty too.
    std::string error;
};

// Adds the items to a new Processor, renders the citations and then the bibliography, and returns
// the texts. If the citations fail, the run ends with only the error set. Limits left out take
// their default values, and a test narrows them to provoke a stop.
ProcRun proc_run(char const* style_xml, char const* items, std::vector<CitationRequest> const& citations,
                 RenderLimits limits = {})
{
    ProcRun run;
    auto style = parse_style(style_xml);
    EXPECT_TRUE(style.has_value()) << (style ? "" : style.error());
    if (!style)
        return run;
    Processor processor(*style, builtin_locales(), "en-US", limits);
    // The loop keeps the returned vector alive until it ends, so its elements can be moved into
    // the processor one by one.
    for (auto& reference : proc_references(items))
        processor.add_reference(std::move(reference));
    QuoteMarks const quotes = processor.quote_marks();
    auto rendered = processor.render_citations(citations);
    if (!rendered) {
        run.error = rendered.error();
        return run;
    }
    for (auto const& citation : *rendered)
        run.citations.push_back(proc::plain_text(citation.tree, quotes));
    // This comes after the citations because the entries depend on them: works are numbered as
    // first cited, as in 1. C for a document that cites c first.
    auto bibliography = processor.render_bibliography();
    // The outer layer tells whether rendering worked and the inner one whether there is a
    // bibliography. Styles without one, such as kProcPositionStyle, simply leave the list empty.
    if (bibliography && *bibliography)
        for (auto const& entry : (*bibliography)->entries)
            run.bibliography.push_back(proc::plain_text(entry.content, quotes));
    return run;
}

constexpr char kProcTwoBooks[] = R"([
  {"id": "a", "type": "book", "title": "Alpha"},
  {"id": "b", "type": "book", "title": "Beta"}
])";

// Each citation is given as its cites and a note number, and the style prints a letter for the
// position it was assigned. The style tests ibid-with-locator before ibid, because a cite in that
// position also satisfies the plain ibid test and would otherwise print I.
TEST(ProcessorPositions, FollowTheDocument)
{
    struct Case {
        char const* name;
        std::vector<CitationRequest> citations;
        std::vector<std::string> expected;
    };
    // In the first case locator 5 after none gives IWL, and the same 5 again is plain ibid.
    // Dropping a locator gives S, since an ibid would wrongly carry the 5 over. In the last case
    // two citations share note 1, one for a and one for b, so b in note 2 is only subsequent; note
    // 2 holds b alone, so b in note 3 is ibid again.
    std::vector<Case> const cases = {
        {"same work again is ibid, a new locator ibid-with-locator",
         {{{proc_cite("a")}, 1}, {{proc_cite("a")}, 2}, {{proc_cite("a", "5")}, 3}, {{proc_cite("a", "5")}, 4}},
         {"F:Alpha", "I:Alpha", "IWL:Alpha@5", "I:Alpha@5"}},
        {"losing the locator makes it subsequent",
         {{{proc_cite("a", "5")}, 1}, {{proc_cite("a")}, 2}},
         {"F:Alpha@5", "S:Alpha"}},
        {"another work between makes it subsequent",
         {{{proc_cite("a")}, 1}, {{proc_cite("b")}, 2}, {{proc_cite("a")}, 3}},
         {"F:Alpha", "F:Beta", "S:Alpha"}},
        {"inside one citation the previous cite counts",
         {{{proc_cite("a"), proc_cite("a"), proc_cite("b")}, 1}},
         {"F:Alpha; I:Alpha; F:Beta"}},
        {"a previous note with two works is no ground for ibid",
         {{{proc_cite("a")}, 1}, {{proc_cite("b")}, 1}, {{proc_cite("b")}, 2}, {{proc_cite("b")}, 3}},
         {"F:Alpha", "F:Beta", "S:Beta", "I:Beta"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ProcRun const run = proc_run(kProcPositionStyle, kProcTwoBooks, c.citations);
        EXPECT_EQ(run.error, "");
        EXPECT_EQ(run.citations, c.expected);
    }
}

// The only cite of the document would be a first one and print F. A position set on the request
// must override what the processor works out, hence S.
TEST(ProcessorPositions, FixedPositionWins)
{
    CiteRequest cite = proc_cite("a");
    cite.position = Position::subsequent;
    ProcRun const run = proc_run(kProcPositionStyle, kProcTwoBooks, {{{cite}, 1}});
    EXPECT_EQ(run.citations, std::vector<std::string>{"S:Alpha"});
}

TEST(ProcessorNumbers, CollapseRangesAndNumberTheBibliography)
{
    constexpr char items[] = R"([
      {"id": "a", "type": "book", "title": "A"}, {"id": "b", "type": "book", "title": "B"},
      {"id": "c", "type": "book", "title": "C"}, {"id": "d", "type": "book", "title": "D"},
      {"id": "e", "type": "book", "title": "E"}
    ])";
    // With c, a, b as 1, 2, 3, the second citation adds d as 4 and e as 5, so its cites read 2, 4,
    // 3, 1, 5 before sorting and collapse to 1–5. The third cites 5 and 1, which are sorted but
    // not adjacent and so stay separate.
    ProcRun const run = proc_run(kProcNumericStyle, items,
                                 {{{proc_cite("c"), proc_cite("a"), proc_cite("b")}},
                                  {{proc_cite("a"), proc_cite("d"), proc_cite("b"), proc_cite("c"), proc_cite("e")}},
                                  {{proc_cite("e"), proc_cite("c")}}});
    EXPECT_EQ(run.error, "");
    // c, a, b are numbered 1, 2, 3 as first cited; sorted and collapsed.
    EXPECT_EQ(run.citations, (std::vector<std::string>{"[1–3]", "[1–5]", "[1, 5]"}));
    EXPECT_EQ(run.bibliography, (std::vector<std::string>{"1. C", "2. A", "3. B", "4. D", "5. E"}));
}

// The same numbered citation, once printing the locator and once not.
constexpr char kProcNumericLocatorStyle[] = R"csl(<style xmlns="http://purl.org/net/xbiblio/csl" class="in-text" version="1.0">
  <citation collapse="citation-number">
    <layout delimiter=", " prefix="[" suffix="]">
      <text variable="citation-number"/><text variable="locator" prefix=" at "/>
    </layout>
  </citation>
</style>)csl";

// A locator keeps a cite out of a range only if the layout prints it. kProcNumericStyle does not,
// so 1, 2 and 3 collapse whatever locators they carry. In the other style 2 at 5 must stay
// visible, which leaves 1 and 3 with no neighbour to join. A prefix on the cite breaks the range
// even in the first style, since see would otherwise be lost.
TEST(ProcessorNumbers, ALocatorBreaksARangeOnlyWhereItIsPrinted)
{
    constexpr char items[] = R"([
      {"id": "a", "type": "book", "title": "A"}, {"id": "b", "type": "book", "title": "B"},
      {"id": "c", "type": "book", "title": "C"}
    ])";
    CiteRequest with_prefix = proc_cite("b");
    with_prefix.prefix = "see ";
    struct Case {
        char const* style;
        std::vector<CiteRequest> cites;
        std::string want;
    };
    Case const cases[] = {
        {kProcNumericStyle, {proc_cite("a"), proc_cite("b", "5"), proc_cite("c")}, "[1–3]"},
        {kProcNumericStyle, {proc_cite("a", "2"), proc_cite("b", "5"), proc_cite("c", "9")}, "[1–3]"},
        {kProcNumericLocatorStyle, {proc_cite("a"), proc_cite("b", "5"), proc_cite("c")}, "[1, 2 at 5, 3]"},
        {kProcNumericStyle, {proc_cite("a"), with_prefix, proc_cite("c")}, "[1, see 2, 3]"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.want);
        ProcRun const run = proc_run(c.style, items, {{c.cites}});
        EXPECT_EQ(run.error, "");
        EXPECT_EQ(run.citations, std::vector<std::string>{c.want});
    }
}

// One author's cites, collapsed by year, where some carry a locator. The
// cite with the locator still joins the group before it (its names, and a
// year it repeats, are left out), but the run ends there: what follows it
// takes the after-collapse delimiter, which is the layout's unless the style
// names one, as in CSL's fixture collapse_ChicagoAfterCollapse ("Wong 1999,
// 328; 2000, 475").
TEST(ProcessorCollapse, ACiteWithALocatorEndsTheRunOfItsGroup)
{
    // Suffixes follow the bibliography's title order: a, b and c share Smith 2010, and e and f
    // share Jones 2010, while d is alone in 2012. Only cited works count, so a case that cites a
    // without b or c prints a plain 2010.
    constexpr char items[] = R"csl([
      {"id": "a", "type": "book", "title": "A", "author": [{"family": "Smith"}], "issued": {"date-parts": [[2010]]}},
      {"id": "b", "type": "book", "title": "B", "author": [{"family": "Smith"}], "issued": {"date-parts": [[2010]]}},
      {"id": "c", "type": "book", "title": "C", "author": [{"family": "Smith"}], "issued": {"date-parts": [[2010]]}},
      {"id": "d", "type": "book", "title": "D", "author": [{"family": "Smith"}], "issued": {"date-parts": [[2012]]}},
      {"id": "e", "type": "book", "title": "E", "author": [{"family": "Jones"}], "issued": {"date-parts": [[2010]]},
       "original-date": {"date-parts": [[1850]]}},
      {"id": "f", "type": "book", "title": "F", "author": [{"family": "Jones"}], "issued": {"date-parts": [[2010]]},
       "original-date": {"date-parts": [[1850]]}}
    ])csl";
    constexpr char issued[] = R"csl(<date variable="issued"><date-part name="year"/></date>)csl";
    // An original date written first, and the year-suffix after the year it belongs to.
    constexpr char two_dates[] =
        R"csl(<date variable="original-date" prefix="[" suffix="]"><date-part name="year"/></date>)csl"
        R"csl(<group><date variable="issued"><date-part name="year"/></date><text variable="year-suffix"/></group>)csl";
    // Builds a style from citation attributes and the date elements to print. The options land
    // inside the citation start tag, so they must be written as attributes. The dates join the
    // names in the inner group, separated by a space, while the locator sits in the outer group
    // and follows a comma. The csl raw-string delimiter is needed because the text contains a
    // closing parenthesis followed by a quote, which would end a plain raw string.
    auto const style = [](std::string_view options, std::string_view dates) {
        return std::string(R"csl(<style xmlns="http://purl.org/net/xbiblio/csl" class="in-text" version="1.0">)csl") +
               R"csl(<citation disambiguate-add-year-suffix="true" )csl" + std::string(options) +
               R"csl(><layout delimiter="; " prefix="(" suffix=")"><group delimiter=", "><group delimiter=" ">)csl"
               R"csl(<names variable="author"><name form="short"/></names>)csl" + std::string(dates) +
               R"csl(</group><text variable="locator"/>)csl"
               R"csl(</group></layout></citation><bibliography><sort><key variable="title"/></sort>)csl"
               R"csl(<layout><text variable="title"/></layout></bibliography></style>)csl";
    };
    CiteRequest see_b = proc_cite("b");
    see_b.prefix = "see ";
    struct Case {
        std::string options;
        std::vector<CiteRequest> cites;
        std::string want;
        char const* dates = nullptr; // the issued year alone
    };
    // With cites a, d at 5 and b collapsed by year, d joins a through the group delimiter, giving
    // Smith 2010a + 2012, 5; the run ends there, so b follows the layout's semicolon as 2010b,
    // still without its name. The ranged case prints a, b, 5; 2010c and not a–c, because b's
    // locator must stay visible. A prefix acts on the suffix alone: see 2010b repeats the year but
    // not Smith. In the two-date cases the repeated original date is dropped along with the year.
    Case const cases[] = {
        {R"(collapse="year")", {proc_cite("d", "5"), proc_cite("a")}, "(Smith 2012, 5; 2010)"},
        {R"(collapse="year" after-collapse-delimiter=" | ")", {proc_cite("d", "5"), proc_cite("a")},
         "(Smith 2012, 5 | 2010)"},
        {R"(collapse="year" cite-group-delimiter=" + ")", {proc_cite("a"), proc_cite("d", "5"), proc_cite("b")},
         "(Smith 2010a + 2012, 5; 2010b)"},
        {R"(collapse="year-suffix" cite-group-delimiter=", ")", {proc_cite("a"), proc_cite("b", "5")},
         "(Smith 2010a, b, 5)"},
        {R"(collapse="year-suffix" cite-group-delimiter=", ")", {proc_cite("a", "5"), proc_cite("b")},
         "(Smith 2010a, 5; 2010b)"},
        {R"(collapse="year-suffix" cite-group-delimiter=", ")", {proc_cite("a"), see_b}, "(Smith 2010a, see 2010b)"},
        {R"(collapse="year-suffix-ranged" cite-group-delimiter=", ")",
         {proc_cite("a"), proc_cite("b", "5"), proc_cite("c")}, "(Smith 2010a, b, 5; 2010c)"},
        {R"csl(collapse="year-suffix" cite-group-delimiter=", ")csl", {proc_cite("e"), proc_cite("f")},
         "(Jones [1850] 2010a, b)", two_dates},
        {R"csl(collapse="year-suffix" cite-group-delimiter=", ")csl", {proc_cite("e"), proc_cite("f", "5")},
         "(Jones [1850] 2010a, b, 5)", two_dates},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.options + " " + c.want);
        // The temporary style string lives until proc_run returns, so the pointer from c_str stays
        // valid for the whole call. A case without dates of its own falls back to the issued year.
        ProcRun const run = proc_run(style(c.options, c.dates ? c.dates : issued).c_str(), items, {{c.cites}});
        EXPECT_EQ(run.error, "");
        EXPECT_EQ(run.citations, std::vector<std::string>{c.want});
    }
}

// Ranges in number variables take the dash the locale gives page ranges.
TEST(ProcessorNumbers, RangesTakeTheLocalesRangeDelimiter)
{
    // Issue and page are printed by text elements and volume by a number element, so both ways of
    // printing a number are covered. The hyphens of the input must come out as the locale's
    // delimiter: an en dash by default, or a hyphen once the style's own locale block redefines
    // the term.
    constexpr char items[] = R"([{"id": "a", "type": "article-journal", "issue": "1-2", "volume": "3-4", "page": "5-6"}])";
    auto const style = [](std::string_view locale) {
        return std::string(R"(<style xmlns="http://purl.org/net/xbiblio/csl" class="in-text" version="1.0">)") +
               std::string(locale) +
               R"(<citation><layout><group delimiter=" | "><text variable="issue"/><number variable="volume"/>)"
               R"(<text variable="page"/></group></layout></citation></style>)";
    };
    struct Case {
        std::string style;
        std::string want;
    };
    Case const cases[] = {
        {style(""), "1–2 | 3–4 | 5–6"},
        {style(R"(<locale><terms><term name="page-range-delimiter">-</term></terms></locale>)"), "1-2 | 3-4 | 5-6"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.style);
        ProcRun const run = proc_run(c.style.c_str(), items, {{{proc_cite("a")}}});
        EXPECT_EQ(run.error, "");
        EXPECT_EQ(run.citations, std::vector<std::string>{c.want});
    }
}

TEST(ProcessorDisambiguation, NamesThenYearSuffixInBibliographyOrder)
{
    // The months of x and z, May and January, affect only the bibliography order, since cites
    // print the year alone.
    constexpr char items[] = R"([
      {"id": "x", "type": "book", "title": "Zeta", "issued": {"date-parts": [[2000, 5]]},
       "author": [{"family": "Doe", "given": "J"}, {"family": "Roe", "given": "K"}, {"family": "Poe", "given": "L"}]},
      {"id": "y", "type": "book", "title": "Eta", "issued": {"date-parts": [[2000]]},
       "author": [{"family": "Doe", "given": "J"}, {"family": "Fox", "given": "M"}, {"family": "Lee", "given": "N"}]},
      {"id": "z", "type": "book", "title": "Alpha", "issued": {"date-parts": [[2000, 1]]},
       "author": [{"family": "Doe", "given": "J"}, {"family": "Roe", "given": "K"}, {"family": "Poe", "given": "L"}]}
    ])";
    ProcRun const run = proc_run(kProcAuthorDateStyle, items, {{{proc_cite("x"), proc_cite("z"), proc_cite("y")}}});
    EXPECT_EQ(run.error, "");
    // One more name tells y apart and stays on x and z, which share all
    // their names: they get year-suffixes in the bibliography's date order
    // (z, of January, first), not in the citation's, and collapse as
    // neighbours of the same names.
    ASSERT_EQ(run.citations.size(), 1u);
    // After x is printed with 2000b, z shares its names and year and shrinks to the bare a. The
    // cite for y differs in its second name, Fox, so it needs no suffix.
    EXPECT_EQ(run.citations[0], "(Doe, Roe, et al. 2000b; a; Doe, Fox, et al. 2000)");
}

TEST(ProcessorDisambiguation, LaterFormAloneNeedsNoYearSuffix)
{
    // All three read "Doe et al. 2000" in their later form; x and y also
    // read the same in full and take a and b, which tells z's later form
    // apart from theirs, so z keeps its plain year.
    constexpr char style[] = R"csl(<style xmlns="http://purl.org/net/xbiblio/csl" class="in-text" version="1.0">
  <citation et-al-min="6" et-al-use-first="1" et-al-subsequent-min="3" et-al-subsequent-use-first="1"
            disambiguate-add-names="true" disambiguate-add-year-suffix="true">
    <layout delimiter="; " prefix="(" suffix=")">
      <group delimiter=" ">
        <names variable="author"><name form="short" and="text" delimiter=", "/></names>
        <date variable="issued"><date-part name="year"/></date>
      </group>
    </layout>
  </citation>
</style>)csl";
    // Five authors stay below et-al-min 6 and are written out on first citing, but they pass
    // et-al-subsequent-min 3. The three authors of z reach that limit too, which is what makes the
    // later forms alike.
    constexpr char items[] = R"([
      {"id": "x", "type": "book", "issued": {"date-parts": [[2000]]},
       "author": [{"family": "Doe"}, {"family": "Roe"}, {"family": "Poe"}, {"family": "Fox"}, {"family": "Lee"}]},
      {"id": "y", "type": "book", "issued": {"date-parts": [[2000]]},
       "author": [{"family": "Doe"}, {"family": "Roe"}, {"family": "Poe"}, {"family": "Fox"}, {"family": "Lee"}]},
      {"id": "z", "type": "book", "issued": {"date-parts": [[2000]]},
       "author": [{"family": "Doe"}, {"family": "Roe"}, {"family": "Kim"}]}
    ])";
    ProcRun const run = proc_run(style, items, {{{proc_cite("x")}}, {{proc_cite("y")}}, {{proc_cite("z")}}});
    EXPECT_EQ(run.error, "");
    EXPECT_EQ(run.citations, (std::vector<std::string>{"(Doe, Roe, Poe, Fox, and Lee 2000a)",
                                                       "(Doe, Roe, Poe, Fox, and Lee 2000b)",
                                                       "(Doe, Roe, and Kim 2000)"}));
}

// Both works read Doe 2000, so they have to be disambiguated, and one render per work is too few
// for that. The run must end with kFormatterStopped as its error and not return cites that are
// still ambiguous.
TEST(ProcessorLimits, TooManyDisambiguationPassesStop)
{
    constexpr char items[] = R"([
      {"id": "x", "type": "book", "issued": {"date-parts": [[2000]]}, "author": [{"family": "Doe"}]},
      {"id": "y", "type": "book", "issued": {"date-parts": [[2000]]}, "author": [{"family": "Doe"}]}
    ])";
    RenderLimits limits;
    limits.max_disambiguation_renders_per_work = 1;
    ProcRun const run = proc_run(kProcAuthorDateStyle, items, {{{proc_cite("x"), proc_cite("y")}}}, limits);
    EXPECT_EQ(run.error, kFormatterStopped);
}

// Descending order turns the comparison of two present values around but must not move a missing
// one to the front, so the first two checks expect the same sign in both passes. The values 2 and
// 10 show that numbers are compared as numbers: as text, 10 would sort before 2.
TEST(ProcessorSorting, MissingValuesGoLastBothWays)
{
    Collator const collator("en-US");
    SortValue const a{false, std::nullopt, "a"};
    SortValue const b{false, std::nullopt, "b"};
    // A default-built SortValue is the missing one; the values above and below set the first field
    // to false to count as present.
    SortValue const missing{};
    SortValue const two{false, 2, "2"};
    SortValue const ten{false, 10, "10"};
    for (bool descending : {false, true}) {
        SCOPED_TRACE(descending ? "descending" : "ascending");
        std::vector<SortKey> keys(1);
        keys[0].descending = descending;
        EXPECT_GT(proc::compare_sort_values({missing}, {a}, keys, collator), 0);
        EXPECT_LT(proc::compare_sort_values({b}, {missing}, keys, collator), 0);
        EXPECT_EQ(proc::compare_sort_values({a}, {b}, keys, collator) < 0, !descending);
        EXPECT_EQ(proc::compare_sort_values({two}, {ten}, keys, collator) < 0, !descending);
    }
}

// Punctuation at the edge of a word is dropped, as are brackets within one, so [F]linders sorts as
// Flinders. An apostrophe is kept between letters, as in d’Wander, but not at the start, as in ’t.
// Runs of spaces shrink to one and disappear at both ends. The leading dash of a negative year
// stays, or the date would sort as a positive one.
TEST(ProcessorSorting, TextsSortByTheirWords)
{
    struct Case {
        char const* text;
        char const* words;
    };
    Case const cases[] = {
        {"[F]linders", "Flinders"},
        {"\u201cSimple title here B\u201d", "Simple title here B"},
        {"Simple title, here A", "Simple title here A"},
        {"\u2019t Horvath, Peter", "t Horvath Peter"},
        {"d\u2019Wander", "d\u2019Wander"}, // a mark inside a word stays
        {"-00100-07-13", "-00100-07-13"},   // so does a negative year's dash
        {"  Doe ,  John  ", "Doe John"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(proc::sort_words(c.text), c.words);
    }
}

// The per-name substitution rules compare the names alone: the delimiters
// and "and" between them differ with the number of names and must not stop
// the comparison.
TEST(ProcessorBibliography, SubsequentAuthorRulesCompareNamesOnly)
{
    constexpr char kItems[] = R"([
      {"id": "a", "type": "book", "title": "One", "author": [{"family": "Doe", "given": "A"}, {"family": "Roe", "given": "B"}]},
      {"id": "b", "type": "book", "title": "Two", "author": [{"family": "Doe", "given": "A"}, {"family": "Roe", "given": "B"}, {"family": "Poe", "given": "C"}]},
      {"id": "c", "type": "book", "title": "Three", "editor": [{"family": "Doe", "given": "A"}, {"family": "Roe", "given": "B"}, {"family": "Poe", "given": "C"}]}
    ])";
    struct Case {
        char const* rule;
        std::vector<std::string> expected;
    };
    // Entry two shares Doe and Roe with entry one but adds Poe, so only the partial rules replace
    // anything in it. Entry three has the same three people as entry two, as editors: the complete
    // rules now apply, complete-each with a mark for each name and complete-all with one for the
    // whole list, and the label (eds.) stays. Under partial-each entry three gets three marks
    // although entry two already shows two, so the comparison uses the real names and not the
    // substituted text.
    std::vector<Case> const cases = {
        {"partial-each", {"Doe and Roe. One", "---, ---, and Poe. Two", "---, ---, and --- (eds.). Three"}},
        {"partial-first", {"Doe and Roe. One", "---, Roe, and Poe. Two", "---, Roe, and Poe (eds.). Three"}},
        {"complete-each", {"Doe and Roe. One", "Doe, Roe, and Poe. Two", "---, ---, and --- (eds.). Three"}},
        {"complete-all", {"Doe and Roe. One", "Doe, Roe, and Poe. Two", "--- (eds.). Three"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.rule);
        // The rule is spliced into the bibliography tag, so the four cases differ in nothing else.
        // Cites print only titles and ask for no disambiguation, which leaves the entries' names
        // unaltered.
        std::string const style = std::string(R"csl(<style xmlns="http://purl.org/net/xbiblio/csl" class="in-text" version="1.0">
  <citation><layout><text variable="title"/></layout></citation>
  <bibliography subsequent-author-substitute="---" subsequent-author-substitute-rule=")csl") + c.rule + R"csl(">
    <layout>
      <group delimiter=". ">
        <names variable="author editor">
          <name form="short" and="text" delimiter=", "/>
          <label form="short" prefix=" (" suffix=")"/>
        </names>
        <text variable="title"/>
      </group>
    </layout>
  </bibliography>
</style>)csl";
        ProcRun const run = proc_run(style.c_str(), kItems,
                                     {{{proc_cite("a")}}, {{proc_cite("b")}}, {{proc_cite("c")}}});
        EXPECT_EQ(run.error, "");
        EXPECT_EQ(run.bibliography, c.expected);
    }
}

} // namespace
} // namespace quorval::csl
