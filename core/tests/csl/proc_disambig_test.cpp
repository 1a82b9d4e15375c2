/*
 * Renders small inline styles over short JSON item lists and compares the plain text of the cites,
 * to pin down which cites count as reading alike and what is added to tell them apart: further
 * names, given names, the title or a year-suffix. Most tables go through disambig_render, which
 * puts the items of a list into one citation. The test that also checks bibliography entries
 * drives its own Processor, rendering the cites first and the entries from the same object
 * afterwards.
 */
#include "csl/processor.h"
#include "csl/proc_internal.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace quorval::csl {
namespace {

// An author-date citation that also prints the accessed date and the
// title, so cites can differ in either.
constexpr char kDisambigAccessedStyle[] = R"csl(<style xmlns="http://purl.org/net/xbiblio/csl" class="in-text" version="1.0">
  <citation disambiguate-add-year-suffix="true">
    <layout delimiter="; ">
      <group delimiter=" ">
        <names variable="author"><name form="short"/></names>
        <date variable="issued"><date-part name="year"/></date>
        <text variable="title"/>
        <date variable="accessed" prefix="[" suffix="]"><date-part name="year"/></date>
      </group>
    </layout>
  </citation>
</style>)csl";

// Cites the items of the JSON array in one citation, in array order, and returns its plain text. A
// style that does not parse or a failed rendering records a test failure and gives an empty
// string, so callers can compare the result directly. An item that is no valid reference is
// recorded as a failure and left out, and the rest is still rendered.
std::string disambig_render(char const* items_json, char const* style_xml = kDisambigAccessedStyle)
{
    auto style = parse_style(style_xml);
    EXPECT_TRUE(style.has_value());
    // EXPECT_TRUE records the failure but runs on, so the dereference below needs this guard.
    // ASSERT_TRUE cannot be used here because it returns without a value.
    if (!style)
        return {};
    Processor processor(*style, builtin_locales(), "en-US");
    CitationRequest citation;
    for (auto const& item : nlohmann::json::parse(items_json)) {
        auto reference = reference_from_json(item);
        EXPECT_TRUE(reference.has_value());
        if (!reference)
            continue;
        CiteRequest cite;
        // The id is taken while the reference is still intact, since add_reference below receives
        // it by move.
        cite.id = reference->id;
        citation.cites.push_back(std::move(cite));
        processor.add_reference(std::move(*reference));
    }
    auto rendered = processor.render_citations({citation});
    EXPECT_TRUE(rendered.has_value());
    // An empty result is caught as well as an error, because front needs at least one citation.
    if (!rendered || rendered->empty())
        return {};
    return proc::plain_text(rendered->front().tree, processor.quote_marks());
}

// The cites of the first case already print differently, [2010] against [2011], yet must get
// suffixes: the accessed date is shown but does not count in the comparison. Without it both read
// Doe 2000, hence 2000a and 2000b. In the second case the titles One and Two do count, so the
// years stay plain.
TEST(ProcessorDisambiguation, AccessedDateTellsNoWorksApart)
{
    struct Case {
        char const* name;
        char const* items;
        char const* expected;
    };
    Case const cases[] = {
        {"works that differ only in when they were accessed get year-suffixes",
         R"([{"id": "a", "type": "webpage", "author": [{"family": "Doe", "given": "J"}],
              "issued": {"date-parts": [[2000]]}, "accessed": {"date-parts": [[2010]]}},
             {"id": "b", "type": "webpage", "author": [{"family": "Doe", "given": "J"}],
              "issued": {"date-parts": [[2000]]}, "accessed": {"date-parts": [[2011]]}}])",
         "Doe 2000a [2010]; Doe 2000b [2011]"},
        {"works that differ in their titles need none",
         R"([{"id": "a", "type": "webpage", "author": [{"family": "Doe", "given": "J"}], "title": "One",
              "issued": {"date-parts": [[2000]]}, "accessed": {"date-parts": [[2010]]}},
             {"id": "b", "type": "webpage", "author": [{"family": "Doe", "given": "J"}], "title": "Two",
              "issued": {"date-parts": [[2000]]}, "accessed": {"date-parts": [[2010]]}}])",
         "Doe 2000 One [2010]; Doe 2000 Two [2010]"},
    };
    for (auto const& c : cases) {
        // The trace lasts for this pass of the loop, so the case name is also attached to failures
        // raised inside disambig_render.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(disambig_render(c.items), c.expected);
    }
}

// Author-title cites that add names, then given names by cite, then the
// title; works without authors cite their editors.
constexpr char kDisambigAddNamesStyle[] = R"csl(<style xmlns="http://purl.org/net/xbiblio/csl" class="in-text" version="1.0">
  <citation disambiguate-add-givenname="true" disambiguate-add-names="true" et-al-min="3" et-al-use-first="1">
    <layout delimiter="; ">
      <group delimiter=", ">
        <names variable="author">
          <name form="short" and="text" delimiter-precedes-et-al="always"/>
          <substitute><names variable="editor"/></substitute>
        </names>
        <choose><if disambiguate="true"><text variable="title"/></if></choose>
      </group>
    </layout>
  </citation>
</style>)csl";

// A work without an author cites its editors through the substitute element, and those names must
// be expanded like authors. With et-al-min 3 and et-al-use-first 1 the cites here all start as
// Larsen, et al., and the three cases are settled at successive steps: a further name, a given
// name, the title.
TEST(ProcessorDisambiguation, NamesStandingInForAuthorsAreExpandedWithThem)
{
    struct Case {
        char const* name;
        char const* items;
        char const* expected;
    };
    // Case one needs only the second names, Chen against Aristotle. In case two the second and
    // third names agree, so adding them would not help: the cites stay at one name and gain Mette
    // and Erik, in full because the style has no initialize-with. In case three the given names
    // agree too, so the names stay short and the disambiguate condition lets in the titles A and
    // B.
    Case const cases[] = {
        {"an editor-led cite and an author-led one are told apart by their second names, not an initial",
         R"([{"id": "a", "type": "book", "title": "A",
              "author": [{"family": "Larsen", "given": "Mette"}, {"family": "Chen", "given": "Wei"},
                         {"family": "Kaur", "given": "Jaspreet"}]},
             {"id": "b", "type": "book", "title": "B",
              "editor": [{"family": "Larsen", "given": "Mette"}, {"family": "Aristotle"},
                         {"family": "Garcia", "given": "Ana"}]}])",
         "Larsen, Chen, et al.; Larsen, Aristotle, et al."},
        {"two people of one family name, one an author and one an editor, show their initials",
         R"([{"id": "a", "type": "book", "title": "A",
              "author": [{"family": "Larsen", "given": "Mette"}, {"family": "Chen", "given": "Wei"},
                         {"family": "Kaur", "given": "Jaspreet"}]},
             {"id": "b", "type": "book", "title": "B",
              "editor": [{"family": "Larsen", "given": "Erik"}, {"family": "Chen", "given": "Wei"},
                         {"family": "Kaur", "given": "Jaspreet"}]}])",
         "Mette Larsen, et al.; Erik Larsen, et al."},
        {"one person in both keeps the short form and the title tells the works apart",
         R"([{"id": "a", "type": "book", "title": "A",
              "author": [{"family": "Larsen", "given": "Mette"}, {"family": "Chen", "given": "Wei"},
                         {"family": "Kaur", "given": "Jaspreet"}]},
             {"id": "b", "type": "book", "title": "B",
              "editor": [{"family": "Larsen", "given": "Mette"}, {"family": "Chen", "given": "Wei"},
                         {"family": "Kaur", "given": "Jaspreet"}]}])",
         "Larsen, et al., A; Larsen, et al., B"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(disambig_render(c.items, kDisambigAddNamesStyle), c.expected);
    }
}

// Author-date cites whose first names are told apart across the document.
constexpr char kDisambigPrimaryNameStyle[] = R"csl(<style xmlns="http://purl.org/net/xbiblio/csl" class="in-text" version="1.0">
  <citation disambiguate-add-givenname="true" givenname-disambiguation-rule="primary-name">
    <layout delimiter="; ">
      <group delimiter=" ">
        <names variable="author"><name form="short" initialize-with=". "/></names>
        <date variable="issued"><date-part name="year"/></date>
      </group>
    </layout>
  </citation>
</style>)csl";

// The years 2000 and 2001 already keep these cites apart, but the primary-name rule compares
// people across the document, so two different Kims are expanded anyway. Initials are enough only
// if they come out different as written; otherwise the full given name is printed.
TEST(ProcessorDisambiguation, InitialsTellPeopleApartOnlyWhereTheyAreWrittenDifferently)
{
    struct Case {
        char const* name;
        char const* items;
        char const* expected;
    };
    // Ji-woo shortens to J. because woo starts in lower case, and Julia is J. too, so both are
    // written in full. Against Minsu, J. and M. suffice. Jean-Luc gives J.-L., which differs from
    // Julia's J. although the first letters agree.
    Case const cases[] = {
        {"a hyphenated lower-case part has no initial, so Ji-woo and Julia need their full names",
         R"([{"id": "a", "type": "book", "author": [{"family": "Kim", "given": "Ji-woo"}], "issued": {"date-parts": [[2000]]}},
             {"id": "b", "type": "book", "author": [{"family": "Kim", "given": "Julia"}], "issued": {"date-parts": [[2001]]}}])",
         "Ji-woo Kim 2000; Julia Kim 2001"},
        {"initials that differ are enough",
         R"([{"id": "a", "type": "book", "author": [{"family": "Kim", "given": "Ji-woo"}], "issued": {"date-parts": [[2000]]}},
             {"id": "b", "type": "book", "author": [{"family": "Kim", "given": "Minsu"}], "issued": {"date-parts": [[2001]]}}])",
         "J. Kim 2000; M. Kim 2001"},
        {"a capitalised part after the hyphen has its initial",
         R"([{"id": "a", "type": "book", "author": [{"family": "Dubois", "given": "Jean-Luc"}], "issued": {"date-parts": [[2000]]}},
             {"id": "b", "type": "book", "author": [{"family": "Dubois", "given": "Julia"}], "issued": {"date-parts": [[2001]]}}])",
         "J.-L. Dubois 2000; J. Dubois 2001"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(disambig_render(c.items, kDisambigPrimaryNameStyle), c.expected);
    }
}

// Primary-name disambiguation where bills are cited by their titles.
constexpr char kDisambigTitledBillStyle[] = R"csl(<style xmlns="http://purl.org/net/xbiblio/csl" class="in-text" version="1.0">
  <citation disambiguate-add-givenname="true" givenname-disambiguation-rule="primary-name-with-initials">
    <layout delimiter="; ">
      <group delimiter=" ">
        <choose>
          <if type="bill"><text variable="title"/></if>
          <else><names variable="author"><name form="short" initialize-with=". "/></names></else>
        </choose>
        <date variable="issued"><date-part name="year"/></date>
      </group>
    </layout>
  </citation>
</style>)csl";

// Only names that a cite prints in first place are compared. The style's bill branch prints the
// title and no author, so Julia Moreau must not force an initial on Claire Moreau. The middle case
// is the control, where both names are printed and become C. and J. In the last, Julia is printed,
// but after Dubois, so both Moreaus stay short.
TEST(ProcessorDisambiguation, OnlyNamesTheCitesWriteSetPeopleApart)
{
    struct Case {
        char const* name;
        char const* items;
        char const* expected;
    };
    Case const cases[] = {
        {"the author of a work cited by its title is no one to tell apart from",
         R"([{"id": "a", "type": "book", "author": [{"family": "Moreau", "given": "Claire"}], "issued": {"date-parts": [[1990]]}},
             {"id": "b", "type": "bill", "title": "Act", "author": [{"family": "Moreau", "given": "Julia"}], "issued": {"date-parts": [[1991]]}}])",
         "Moreau 1990; Act 1991"},
        {"two people whose cites both write them get their initials",
         R"([{"id": "a", "type": "book", "author": [{"family": "Moreau", "given": "Claire"}], "issued": {"date-parts": [[1990]]}},
             {"id": "b", "type": "book", "author": [{"family": "Moreau", "given": "Julia"}], "issued": {"date-parts": [[1991]]}}])",
         "C. Moreau 1990; J. Moreau 1991"},
        {"a second author is not the cite's primary name",
         R"([{"id": "a", "type": "book", "author": [{"family": "Moreau", "given": "Claire"}], "issued": {"date-parts": [[1990]]}},
             {"id": "b", "type": "book", "author": [{"family": "Dubois", "given": "Anne"}, {"family": "Moreau", "given": "Julia"}],
              "issued": {"date-parts": [[1991]]}}])",
         "Moreau 1990; Dubois, Moreau 1991"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(disambig_render(c.items, kDisambigTitledBillStyle), c.expected);
    }
}

// Cites that add names and given names; entries with the same et-al rule
// that also print the name short and the title.
constexpr char kDisambigEntryStyle[] = R"csl(<style xmlns="http://purl.org/net/xbiblio/csl" class="in-text" version="1.0">
  <citation disambiguate-add-names="true" disambiguate-add-givenname="true" et-al-min="3" et-al-use-first="1">
    <layout delimiter="; ">
      <names variable="author"><name form="short" initialize-with=". " delimiter=", "/></names>
    </layout>
  </citation>
  <bibliography et-al-min="3" et-al-use-first="1">
    <sort><key variable="title"/></sort>
    <layout>
      <group delimiter=", ">
        <names variable="author"><name form="short" initialize-with=". " delimiter=", "/></names>
        <text variable="title"/>
      </group>
    </layout>
  </bibliography>
</style>)csl";

// Names added past the et-al limit belong to the cites alone, and the entries go on applying
// et-al-min 3 and et-al-use-first 1. An expanded given name belongs to the person, so the entries
// print it too. Both outputs must come from one Processor, which disambig_render does not hand
// out.
TEST(ProcessorDisambiguation, EntriesKeepTheirOwnNameCountButTheGivenNamesCitesNeeded)
{
    struct Case {
        char const* name;
        char const* items;
        char const* cites;
        char const* entries;
    };
    // In the first case the cites clash as Doe et al. and add the second author, while the entries
    // stay at one name. In the second there is just one author, so no name can be added and the
    // initials A. and B. appear in both places.
    Case const cases[] = {
        {"names the cites add stay out of the entries",
         R"([{"id": "a", "type": "book", "title": "A",
              "author": [{"family": "Doe", "given": "Ann"}, {"family": "Roe", "given": "Bo"}, {"family": "Poe", "given": "Cy"}]},
             {"id": "b", "type": "book", "title": "B",
              "author": [{"family": "Doe", "given": "Ann"}, {"family": "Zoe", "given": "Di"}, {"family": "Poe", "given": "Cy"}]}])",
         "Doe, Roe, et al.; Doe, Zoe, et al.", "Doe et al., A | Doe et al., B"},
        {"an initial the cites need shows in the entries too",
         R"([{"id": "a", "type": "book", "title": "A", "author": [{"family": "Doe", "given": "Ann"}]},
             {"id": "b", "type": "book", "title": "B", "author": [{"family": "Doe", "given": "Ben"}]}])",
         "A. Doe; B. Doe", "A. Doe, A | B. Doe, B"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto style = parse_style(kDisambigEntryStyle);
        ASSERT_TRUE(style.has_value());
        Processor processor(*style, builtin_locales(), "en-US");
        CitationRequest citation;
        for (auto const& item : nlohmann::json::parse(c.items)) {
            auto reference = reference_from_json(item);
            ASSERT_TRUE(reference.has_value());
            CiteRequest cite;
            cite.id = reference->id;
            citation.cites.push_back(std::move(cite));
            processor.add_reference(std::move(*reference));
        }
        auto const rendered = processor.render_citations({citation});
        ASSERT_TRUE(rendered.has_value() && rendered->size() == 1);
        EXPECT_EQ(proc::plain_text(rendered->front().tree, processor.quote_marks()), c.cites);
        // Rendered after the cites, because the initials in the entries come from what the cites
        // needed.
        auto const bibliography = processor.render_bibliography();
        // The result is wrapped twice, and both layers must hold a value before the entries are
        // read.
        ASSERT_TRUE(bibliography.has_value() && bibliography->has_value());
        std::string entries;
        for (auto const& entry : (*bibliography)->entries)
            entries += (entries.empty() ? "" : " | ") + proc::plain_text(entry.content, processor.quote_marks());
        EXPECT_EQ(entries, c.entries);
    }
}

// Cites sorted by a macro that prints the year and its suffix; the
// bibliography's titles give the suffixes.
constexpr char kDisambigSuffixSortStyle[] = R"csl(<style xmlns="http://purl.org/net/xbiblio/csl" class="in-text" version="1.0">
  <macro name="year"><date variable="issued"><date-part name="year"/></date><text variable="year-suffix"/></macro>
  <citation disambiguate-add-year-suffix="true">
    <sort><key macro="year"/></sort>
    <layout delimiter="; ">
      <group delimiter=" ">
        <names variable="author"><name form="short"/></names>
        <text macro="year"/>
      </group>
    </layout>
  </citation>
  <bibliography><sort><key variable="title"/></sort><layout><text variable="title"/></layout></bibliography>
</style>)csl";

// The bibliography sorts by title, so Alpha takes a and Zeta takes b although Zeta is cited first.
// The cite sort key prints the suffix too; if it counted, 2000a would move ahead of 2000b. The
// expected order shows the two keys treated as equal and the written order kept. The second case
// makes sure that 2000 still sorts before 2001.
TEST(ProcessorDisambiguation, YearSuffixesDoNotSortTheCitesThatCarryThem)
{
    struct Case {
        char const* name;
        char const* items;
        char const* expected;
    };
    Case const cases[] = {
        {"cites of one year stay in the order written though the later suffix comes first",
         R"([{"id": "z", "type": "book", "title": "Zeta", "author": [{"family": "Doe"}], "issued": {"date-parts": [[2000]]}},
             {"id": "a", "type": "book", "title": "Alpha", "author": [{"family": "Doe"}], "issued": {"date-parts": [[2000]]}}])",
         "Doe 2000b; Doe 2000a"},
        {"the year still sorts",
         R"([{"id": "z", "type": "book", "title": "Zeta", "author": [{"family": "Doe"}], "issued": {"date-parts": [[2001]]}},
             {"id": "a", "type": "book", "title": "Alpha", "author": [{"family": "Roe"}], "issued": {"date-parts": [[2000]]}}])",
         "Roe 2000; Doe 2001"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(disambig_render(c.items, kDisambigSuffixSortStyle), c.expected);
    }
}

} // namespace
} // namespace quorval::csl
