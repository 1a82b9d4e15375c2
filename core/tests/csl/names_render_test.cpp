/*
 * Checks how names are rendered, from a single list up to a whole cite, by flattening the result
 * and comparing it with the wanted text. The first tests fill a style and a reference by hand and
 * call detail::render_names with a context; the later ones parse a small style and go through
 * Renderer, so that branches, macros and cite flags take part. Contexts made from one fixture
 * share its set of suppressed variables and its flag for the first names, so an earlier call can
 * change what a later one renders. Where a test renders twice, the order of the calls is often
 * what it is about.
 */
#include "csl/render_internal.h"
#include "csl/text_rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorval::csl {
namespace {

// The text of a node as the output code will join it, formatting left
// aside, so these tests read the renderer's own work.
std::string names_test_text(Node const& node)
{
    // Works from the leaves up: a node without children gives its own text, any other gives its
    // children joined by its delimiter. The affixes are added last, around the joined text. A node
    // with delimiter ", ", prefix "(" and suffix ")" over "a" and "b" gives "(a, b)".
    std::string inner;
    if (node.children.empty()) {
        inner = node.text;
    } else {
        bool first = true;
        for (auto const& child : node.children) {
            // Empty children are passed over before the delimiter is written, so an empty one
            // between two others does not leave the delimiter doubled.
            if (child.empty())
                continue;
            if (!first)
                inner += node.delimiter;
            inner += names_test_text(child);
            first = false;
        }
    }
    // Affixes belong to content: a node with nothing inside gives an empty string, not a bare
    // "()".
    if (inner.empty())
        return {};
    return node.prefix + inner + node.suffix;
}

PersonName names_person(std::string given, std::string family)
{
    PersonName name;
    name.given = std::move(given);
    name.family = std::move(family);
    return name;
}

std::vector<PersonName> names_people(int count)
{
    // There are six of each, and the loop does not check its index, so count must not go above 6.
    // The two lists run in step: names_people(2) is John Doe and Jane Roe.
    static char const* const kGiven[] = { "John", "Jane", "Bob", "Ann", "Eve", "Max" };
    static char const* const kFamily[] = { "Doe", "Roe", "Poe", "Lee", "Fox", "Kay" };
    std::vector<PersonName> out;
    for (int i = 0; i < count; ++i)
        out.push_back(names_person(kGiven[i], kFamily[i]));
    return out;
}

/// One style, locale and renderer for a case, and a context to render with.
struct NamesFixture {
    // Members are built in the order of declaration, and the locale takes the style while the
    // renderer takes both, so these three must stay in this order.
    Style style;
    ResolvedLocale locale{ style, builtin_locales(), "en-US" };
    Renderer renderer{ style, locale };
    Reference reference;
    CiteState cite;
    std::set<std::string, std::less<>> suppressed;
    bool first_names_done = false;

    detail::RenderContext context(RenderMode mode = RenderMode::citation)
    {
        // The cite and the context point into this fixture, so it must outlive each context it
        // hands out and must not be moved meanwhile. The suppressed set and the flag are not reset
        // here: a second context carries on from what the first one left.
        cite.reference = &reference;
        detail::RenderContext c{ renderer, style, locale, cite, mode, RenderLimits{} };
        c.suppressed = &suppressed;
        c.first_names_done = &first_names_done;
        return c;
    }
};

Names names_for_author(NameOptions options)
{
    Names names;
    names.variables = { "author" };
    // The name is optional in Names, so it has to be created before its options can be set.
    names.name = Name{};
    names.name->options = std::move(options);
    return names;
}

struct NameListCase {
    char const* what;
    std::vector<PersonName> authors;
    NameOptions options;
    std::string want;
    // The last two members have defaults, so that most cases can go through the add helper below.
    // The few that need another position or added names are pushed directly.
    Position position = Position::first;
    int added_names = 0;
};

std::vector<NameListCase> name_list_cases()
{
    std::vector<NameListCase> cases;
    // The options are taken by value, so each case keeps the state that o had at its call. That
    // lets the code below change o step by step: where it is not reset with {}, the next case
    // builds on the previous options.
    auto add = [&cases](char const* what, std::vector<PersonName> authors, NameOptions options, std::string want) {
        cases.push_back({ what, std::move(authors), std::move(options), std::move(want) });
    };
    NameOptions o;
    add("plain list", names_people(2), o, "John Doe, Jane Roe");

    o = {};
    o.and_ = NameAnd::text;
    // No delimiter-precedes-last is set here, so the number of names decides: two are joined by
    // "and" alone, three take the delimiter before it as well.
    add("and between two names, no delimiter", names_people(2), o, "John Doe and Jane Roe");
    add("and after the delimiter from three names on", names_people(3), o, "John Doe, Jane Roe, and Bob Poe");

    o = {};
    o.and_ = NameAnd::symbol;
    o.delimiter_precedes_last = DelimiterPrecedes::never;
    add("symbol and, never a delimiter before it", names_people(3), o, "John Doe, Jane Roe & Bob Poe");

    o = {};
    o.and_ = NameAnd::text;
    o.name_as_sort_order = NameAsSortOrder::first;
    // The comma in "Doe, John" is the sort separator inside the name, not a delimiter. With two
    // names none is written before "and".
    add("first name inverted, contextual delimiter", names_people(2), o, "Doe, John and Jane Roe");
    o.delimiter_precedes_last = DelimiterPrecedes::after_inverted_name;
    // Now the name before "and" decides, not the number of names. "Doe, John" is inverted, so a
    // delimiter follows it even in a list of two.
    add("delimiter after an inverted name", names_people(2), o, "Doe, John, and Jane Roe");

    o = {};
    o.and_ = NameAnd::symbol;
    o.name_as_sort_order = NameAsSortOrder::all;
    o.delimiter_precedes_last = DelimiterPrecedes::after_inverted_name;
    PersonName commission;
    commission.literal = "Productivity Commission";
    // A literal has no parts to swap, so it does not count as inverted although the option says
    // "all", and the delimiter is left out. The next case has the same options with persons and
    // gets it.
    add("an institution is never inverted", { commission, commission }, o,
        "Productivity Commission & Productivity Commission");
    add("after an inverted person the delimiter stays", names_people(2), o, "Doe, John, & Roe, Jane");

    o = {};
    o.name_as_sort_order = NameAsSortOrder::all;
    o.sort_separator = " ";
    // The separator replaces the comma inside each name, while the names themselves are still
    // joined by ", ".
    add("all inverted with a space separator", names_people(2), o, "Doe John, Roe Jane");

    o = {};
    o.et_al_min = 3;
    o.et_al_use_first = 1;
    // Three names reach the minimum of 3, so the list is cut to one. The next case has two names
    // and stays whole.
    add("et-al after one name, no delimiter", names_people(3), o, "John Doe et al.");
    add("below et-al-min every name shows", names_people(2), o, "John Doe, Jane Roe");
    o.et_al_use_first = 2;
    // With two names left before "et al." the delimiter is written, with one it is not. The cases
    // after this one override that rule in both directions.
    add("et-al after two names takes the delimiter", names_people(3), o, "John Doe, Jane Roe, et al.");
    o.delimiter_precedes_et_al = DelimiterPrecedes::never;
    add("delimiter-precedes-et-al never", names_people(3), o, "John Doe, Jane Roe et al.");
    o.delimiter_precedes_et_al = DelimiterPrecedes::always;
    o.et_al_use_first = 1;
    add("delimiter-precedes-et-al always", names_people(3), o, "John Doe, et al.");

    o = {};
    o.et_al_min = 3;
    o.et_al_use_first = 0;
    add("et-al-use-first zero shows nothing", names_people(3), o, "");

    o = {};
    o.et_al_min = 5;
    o.et_al_use_first = 2;
    o.et_al_use_last = true;
    // Six names reach the minimum of 5, so the first two stay, and an ellipsis with the last name
    // takes the place of "et al.".
    add("et-al-use-last ends with the last name", names_people(6), o, "John Doe, Jane Roe, \u2026 Max Kay");

    o = {};
    o.form = NameForm::short_form;
    o.and_ = NameAnd::text;
    add("short form", names_people(2), o, "Doe and Roe");

    o = {};
    o.form = NameForm::count;
    o.et_al_min = 4;
    o.et_al_use_first = 2;
    // The count is taken after the cut: five names reach the minimum of 4, two are kept, and the
    // text is "2", not "5".
    add("count of the names et-al leaves", names_people(5), o, "2");

    o = {};
    o.et_al_min = 3;
    o.et_al_use_first = 3;
    o.et_al_subsequent_min = 2;
    o.et_al_subsequent_use_first = 1;
    // Three names reach the minimum of 3, but three may stay, so nothing is left out and no "et
    // al." is written. For a later cite the limits are 2 and 1, which cuts the same list to one
    // name.
    cases.push_back({ "first cite keeps the first-cite limits", names_people(3), o, "John Doe, Jane Roe, Bob Poe" });
    cases.push_back({ "later cites take the subsequent limits", names_people(3), o, "John Doe et al.", Position::subsequent });

    o = {};
    o.et_al_min = 3;
    o.et_al_use_first = 1;
    // The added name raises the number that stays from 1 to 2, and with two names the delimiter
    // comes before "et al.".
    cases.push_back({ "disambiguation adds names", names_people(4), o, "John Doe, Jane Roe, et al.", Position::first, 1 });

    // Particles, suffixes, literals and scripts.
    PersonName beethoven = names_person("Ludwig", "Beethoven");
    beethoven.dropping_particle = "van";
    PersonName gogh = names_person("Vincent", "Gogh");
    gogh.non_dropping_particle = "van";
    PersonName alembert = names_person("Jean", "Alembert");
    alembert.non_dropping_particle = "d'";
    PersonName junior = names_person("John", "Doe");
    junior.suffix = "Jr.";
    // Copied after the suffix was set, so the two persons differ only in the comma.
    PersonName comma_junior = junior;
    comma_junior.comma_suffix = true;
    PersonName institution;
    institution.literal = "ACME Corp.";
    PersonName mao = names_person("\u6cfd\u4e1c", "\u6bdb");
    // Puts the family name first without any name-as-sort-order. Whether a space separates the
    // parts then depends on the script, which is why a Latin name is tried as well.
    mao.static_ordering = true;
    PersonName static_latin = names_person("Ferenc", "Puskas");
    static_latin.static_ordering = true;

    o = {};
    add("dropping particle before the family name", { beethoven }, o, "Ludwig van Beethoven");
    add("non-dropping particle", { gogh }, o, "Vincent van Gogh");
    // The particle ends in an apostrophe, so no space follows it, and the straight apostrophe of
    // the input comes out as U+2019.
    add("apostrophe particle joins the family name, typographic as in any field", { alembert }, o, "Jean d\u2019Alembert");
    add("suffix after a space", { junior }, o, "John Doe Jr.");
    add("comma suffix", { comma_junior }, o, "John Doe, Jr.");
    add("literal name", { institution }, o, "ACME Corp.");
    add("family first without a space in CJK", { mao }, o, "\u6bdb\u6cfd\u4e1c");
    add("static ordering in Latin script keeps the space", { static_latin }, o, "Puskas Ferenc");
    o.form = NameForm::short_form;
    add("short form keeps the non-dropping particle", { gogh }, o, "van Gogh");
    add("short form drops the dropping particle", { beethoven }, o, "Beethoven");

    o = {};
    o.name_as_sort_order = NameAsSortOrder::all;
    // The particle goes behind the given name because the test that runs these cases sets the
    // style to demote it for display too. With "never" it stays in front, as a later test shows.
    add("inverted name demotes the particle by default", { gogh }, o, "Gogh, Vincent van");
    add("inverted dropping particle follows the given name", { beethoven }, o, "Beethoven, Ludwig van");
    add("inverted suffix after the separator", { junior }, o, "Doe, John, Jr.");
    return cases;
}

TEST(RenderNames, NameListsFollowTheirOptions)
{
    for (auto const& c : name_list_cases()) {
        SCOPED_TRACE(c.what);
        // A new fixture for each case, so that suppressed variables and the first-names flag of
        // one case cannot reach the next.
        NamesFixture f;
        f.style.demote_non_dropping_particle = DemoteParticle::display_and_sort;
        f.reference.names["author"] = c.authors;
        f.cite.position = c.position;
        f.cite.added_names = c.added_names;
        auto context = f.context();
        auto const node = detail::render_names(context, names_for_author(c.options));
        ASSERT_TRUE(node.has_value()) << node.error();
        EXPECT_EQ(names_test_text(*node), c.want);
        // A list that renders to nothing, as with et-al-use-first zero, is not asked for a mark.
        if (!c.want.empty()) {
            EXPECT_EQ(node->mark, NodeMark::names);
        }
    }
}

TEST(RenderNames, NeverDemotedParticleStaysInFrontWhenInverted)
{
    NamesFixture f;
    f.style.demote_non_dropping_particle = DemoteParticle::never;
    PersonName gogh = names_person("Vincent", "Gogh");
    gogh.non_dropping_particle = "van";
    f.reference.names["author"] = { gogh };
    NameOptions o;
    o.name_as_sort_order = NameAsSortOrder::all;
    auto context = f.context();
    auto const node = detail::render_names(context, names_for_author(o));
    ASSERT_TRUE(node.has_value());
    // The particle stays with the family name. Under the demoting setting the same person gives
    // "Gogh, Vincent van".
    EXPECT_EQ(names_test_text(*node), "van Gogh, Vincent");
}

TEST(RenderNames, NamePartAffixesEncloseTheirWholeGroup)
{
    PersonName fontaine = names_person("Jean", "Fontaine");
    fontaine.dropping_particle = "de";
    fontaine.non_dropping_particle = "La";
    fontaine.suffix = "III";
    struct Case {
        char const* what;
        NameAsSortOrder order;
        DemoteParticle demote;
        std::string want;
    };
    // The person has both particles and a suffix, so each string shows which group a part falls
    // into: round brackets enclose the family part, square ones the given part. When inverted, the
    // suffix stands outside both, and the setting for demotion decides whether "La" remains in the
    // round brackets or moves to the square ones.
    Case const cases[] = {
        { "in order: particles and suffix inside the family part", NameAsSortOrder::none,
          DemoteParticle::display_and_sort, "[Jean] (de La Fontaine III)" },
        { "inverted: the dropping particle joins the given part", NameAsSortOrder::all, DemoteParticle::never,
          "(La Fontaine) [Jean de] III" },
        { "inverted and demoted: both particles join the given part", NameAsSortOrder::all,
          DemoteParticle::display_and_sort, "(Fontaine) [Jean de La] III" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        NamesFixture f;
        f.style.demote_non_dropping_particle = c.demote;
        f.reference.names["author"] = { fontaine };
        NameOptions o;
        o.name_as_sort_order = c.order;
        // A plain space keeps commas out of the inverted forms, so the brackets alone mark the
        // groups.
        o.sort_separator = " ";
        Names names = names_for_author(o);
        names.name->family = NamePart{ .formatting = {}, .prefix = "(", .suffix = ")", .text_case = TextCase::none };
        names.name->given = NamePart{ .formatting = {}, .prefix = "[", .suffix = "]", .text_case = TextCase::none };
        auto context = f.context();
        auto const node = detail::render_names(context, names);
        ASSERT_TRUE(node.has_value());
        EXPECT_EQ(names_test_text(*node), c.want);
    }
}

TEST(RenderNames, SpacedAffixReplacesTheSpaceBetweenParts)
{
    NamesFixture f;
    f.reference.names["author"] = names_people(1);
    Names names = names_for_author({});
    // The suffix is a no-break space. It has to stand in for the ordinary space between given and
    // family name, not be added to it.
    names.name->given = NamePart{ .formatting = {}, .prefix = {}, .suffix = "\u00a0", .text_case = TextCase::none };
    auto context = f.context();
    auto const node = detail::render_names(context, names);
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(names_test_text(*node), "John\u00a0Doe");
}

TEST(RenderNames, OptionsInheritFromTheLayoutAndTheNameOverrides)
{
    NamesFixture f;
    f.reference.names["author"] = names_people(3);
    auto context = f.context();
    // Stands in for the options of the citation or bibliography layout, which the renderer falls
    // back on for whatever a cs:name leaves unset.
    context.layout_name_options.et_al_min = 3;
    context.layout_name_options.et_al_use_first = 1;
    context.layout_name_options.and_ = NameAnd::symbol;

    auto inherited = detail::render_names(context, names_for_author({}));
    ASSERT_TRUE(inherited.has_value());
    EXPECT_EQ(names_test_text(*inherited), "John Doe et al.");

    NameOptions own;
    own.et_al_min = 4;
    auto overridden = detail::render_names(context, names_for_author(own));
    ASSERT_TRUE(overridden.has_value());
    // Only the minimum is overridden. Three names stay below 4, so all of them show, and the
    // symbol still comes from the layout.
    EXPECT_EQ(names_test_text(*overridden), "John Doe, Jane Roe, & Bob Poe");
}

TEST(RenderNames, SortKeysListEveryNameFamilyFirst)
{
    NamesFixture f;
    PersonName gogh = names_person("Vincent", "Gogh");
    gogh.non_dropping_particle = "van";
    auto authors = names_people(3);
    authors.push_back(gogh);
    f.reference.names["author"] = authors;
    NameOptions o;
    o.et_al_min = 2;
    o.et_al_use_first = 1;
    o.and_ = NameAnd::text;
    auto context = f.context();
    // For a sort key the display options step aside: et-al would cut the four names to one and
    // "and" would join them, but all four are listed, family name first and without a comma inside
    // a name.
    context.sorting = true;
    auto all = detail::render_names(context, names_for_author(o));
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(names_test_text(*all), "Doe John, Roe Jane, Poe Bob, Gogh Vincent van");

    // The limits of the sort key itself do apply. Four names reach the minimum of 2 and two are
    // kept, with no "et al." that would otherwise become part of the key.
    context.sort_names_min = 2;
    context.sort_names_use_first = 2;
    auto limited = detail::render_names(context, names_for_author(o));
    ASSERT_TRUE(limited.has_value());
    EXPECT_EQ(names_test_text(*limited), "Doe John, Roe Jane");
}

TEST(RenderNames, ListsOfSeveralVariablesTakeTheNamesDelimiter)
{
    NamesFixture f;
    f.reference.names["editor"] = { names_person("Ed", "Itor") };
    f.reference.names["translator"] = { names_person("Tra", "Nslator") };
    Names names = names_for_author({});
    names.variables = { "editor", "translator" };
    names.delimiter = "; ";
    auto context = f.context();
    auto const node = detail::render_names(context, names);
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(names_test_text(*node), "Ed Itor; Tra Nslator");

    // The same people as editor and translator are written once.
    f.reference.names["translator"] = f.reference.names["editor"];
    // The context was made before the translators were replaced. The change is still seen because
    // the cite points to the fixture's reference.
    auto const merged = detail::render_names(context, names);
    ASSERT_TRUE(merged.has_value());
    EXPECT_EQ(names_test_text(*merged), "Ed Itor");
}

TEST(RenderNames, ShorthandSubstituteInheritsTheNameAndSuppressesItsVariable)
{
    NamesFixture f;
    f.reference.names["editor"] = names_people(2);
    NameOptions o;
    o.form = NameForm::short_form;
    o.and_ = NameAnd::text;
    Names names = names_for_author(o);
    // The label belongs to the outer names, and the shorthand has none of its own. That "(eds.)"
    // appears at all shows that the label is inherited, and its plural comes from there being two
    // editors.
    names.label = Label{ .variable = {}, .form = TermForm::short_form, .plural = Plural::contextual, .rendering = {} };
    names.label->rendering.prefix = " (";
    names.label->rendering.suffix = ")";
    Names shorthand;
    shorthand.variables = { "editor" };
    // The shorthand inherits as a direct child and inside a cs:choose of
    // the substitute (where styles pick editors or translators by type).
    Choose choose;
    // A branch without conditions always applies, so the choose leads straight to the shorthand.
    choose.branches.push_back(Branch{ .conditions = {}, .match = Match::all, .children = Elements{ Element{ shorthand } } });
    for (auto const& child : { Element{ shorthand }, Element{ choose } }) {
        SCOPED_TRACE(std::holds_alternative<Choose>(child.node) ? "inside a choose" : "direct child");
        // The first pass leaves "editor" in the set. Without clearing it the second pass would
        // find the editors already used and render nothing.
        f.suppressed.clear();
        names.substitute = Elements{ child };
        auto context = f.context();
        auto const node = detail::render_names(context, names);
        ASSERT_TRUE(node.has_value()) << node.error();
        EXPECT_EQ(names_test_text(*node), "Doe and Roe (eds.)");
        EXPECT_EQ(node->mark, NodeMark::names);
        // Rendering through the substitute has to note the variable as used, which the last part
        // of this test depends on.
        EXPECT_TRUE(f.suppressed.contains("editor"));
    }
    // A new context over the same fixture: the set still holds "editor" from the last pass of the
    // loop.
    auto context = f.context();

    // Later in the cite the editor renders nothing.
    Names editors = names_for_author({});
    editors.variables = { "editor" };
    auto const again = detail::render_names(context, editors);
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->empty());
}

TEST(RenderNames, SuppressAuthorLeavesOutOnlyTheFirstNames)
{
    NamesFixture f;
    f.reference.names["author"] = names_people(1);
    f.reference.names["editor"] = { names_person("Ed", "Itor") };
    f.cite.suppress_author = true;
    auto context = f.context();
    auto const first = detail::render_names(context, names_for_author({}));
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->empty());
    // The first names render nothing but must still be marked as done. Otherwise the editors below
    // would count as the first names and be left out as well.
    EXPECT_TRUE(f.first_names_done);
    Names editors = names_for_author({});
    editors.variables = { "editor" };
    auto const second = detail::render_names(context, editors);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(names_test_text(*second), "Ed Itor");
}

TEST(RenderNames, AuthorOnlyLeavesOutLaterNames)
{
    NamesFixture f;
    f.reference.names["author"] = names_people(1);
    f.reference.names["editor"] = { names_person("Ed", "Itor") };
    f.cite.author_only = true;
    auto context = f.context();
    auto const first = detail::render_names(context, names_for_author({}));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(names_test_text(*first), "John Doe");
    Names editors = names_for_author({});
    editors.variables = { "editor" };
    auto const second = detail::render_names(context, editors);
    // Being left out is not an error: the call succeeds and returns an empty node.
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(second->empty());
}

TEST(RenderNames, GivenNameLevelsExpandShortNames)
{
    NamesFixture f;
    f.reference.names["author"] = names_people(2);
    // One level for each name, by position. The 2 writes out the first author's given name, the 0
    // leaves the second in the short form.
    f.cite.given_name_levels["author"] = { 2, 0 };
    NameOptions o;
    o.form = NameForm::short_form;
    auto context = f.context();
    auto const node = detail::render_names(context, names_for_author(o));
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(names_test_text(*node), "John Doe, Roe");
}

TEST(RenderNames, InitialsComeFromTheTextRules)
{
    // Tries the text rules directly. If the given name comes back unchanged, they make no
    // initials, and the expectations below could not hold.
    if (initialize_given("John Ronald", ".", true, true) == "John Ronald")
        GTEST_SKIP() << "initials are not in the text rules of this build";
    NamesFixture f;
    f.reference.names["author"] = { names_person("John Ronald", "Tolkien") };
    NameOptions o;
    o.initialize_with = ". ";
    auto context = f.context();
    auto const initials = detail::render_names(context, names_for_author(o));
    ASSERT_TRUE(initials.has_value());
    // The initials are joined with ". ", which ends in a space, yet only one space stands before
    // the family name.
    EXPECT_EQ(names_test_text(*initials), "J. R. Tolkien");

    // A name with only a given part is never cut to an initial.
    f.reference.names["author"] = { names_person("Banksy", "") };
    auto const single = detail::render_names(context, names_for_author(o));
    ASSERT_TRUE(single.has_value());
    EXPECT_EQ(names_test_text(*single), "Banksy");
    f.reference.names["author"] = { names_person("John Ronald", "Tolkien") };

    // The fullest disambiguation level writes the given name out.
    f.cite.given_name_levels["author"] = { 2 };
    auto const full = detail::render_names(context, names_for_author(o));
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(names_test_text(*full), "John Ronald Tolkien");
    // The level would otherwise stay in force and write out the given names in the table below.
    f.cite.given_name_levels.clear();

    // Names written without spaces have no initials; a Latin name written
    // family first does.
    struct Case {
        char const* given;
        char const* family;
        std::string_view want;
    };
    // The first four names stay whole and are joined without a space, family name first. The last
    // has the same static ordering but is cut to "F.", and the space that ends ". " does not
    // remain at the end of the text.
    Case const cases[] = {
        { "\u5c0f\u660e", "\u738b", "\u738b\u5c0f\u660e" },
        { "\u5a1c", "\u674e", "\u674e\u5a1c" },
        { "\u592a\u90ce", "\u7530\u4e2d", "\u7530\u4e2d\u592a\u90ce" },
        { "\ubbfc\uc218", "\uae40", "\uae40\ubbfc\uc218" },
        { "Ferenc", "Puskas", "Puskas F." },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.want);
        PersonName person = names_person(c.given, c.family);
        person.static_ordering = true;
        f.reference.names["author"] = { person };
        auto const node = detail::render_names(context, names_for_author(o));
        ASSERT_TRUE(node.has_value());
        EXPECT_EQ(names_test_text(*node), c.want);
    }
}

TEST(RenderNames, NamePartFormattingCoversItsParticleOnly)
{
    NamesFixture f;
    PersonName meer = names_person("Gerard", "Meer");
    meer.dropping_particle = "van";
    meer.non_dropping_particle = "der";
    f.reference.names["author"] = { meer };
    Names names = names_for_author({});
    names.name->family = NamePart{};
    names.name->family->formatting.font_variant = FontVariant::small_caps;
    auto context = f.context();
    auto const node = detail::render_names(context, names);
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(names_test_text(*node), "Gerard van der Meer");

    // Collect the texts that carry the family part's formatting.
    std::vector<std::string> small_caps;
    // A lambda cannot call itself by name, so it is handed to itself as an argument. The return
    // type is written out because it could not be deduced while the body is already calling it.
    auto walk = [&small_caps](auto const& self, Node const& n) -> void {
        if (n.formatting.font_variant == FontVariant::small_caps)
            small_caps.push_back(names_test_text(n));
        for (auto const& child : n.children)
            self(self, child);
    };
    walk(walk, *node);
    // The dropping particle "van" is rendered between the given and the family name but must not
    // take the family formatting. The non-dropping one does, as a node of its own.
    EXPECT_EQ(small_caps, (std::vector<std::string>{ "der", "Meer" }));
}

TEST(RenderNames, EmptyVariablesRenderNothing)
{
    NamesFixture f;
    auto context = f.context();
    auto const node = detail::render_names(context, names_for_author({}));
    ASSERT_TRUE(node.has_value());
    EXPECT_TRUE(node->empty());
    // Names without content do not use up the first place. With suppress_author, the next names
    // that do render something are then the ones left out.
    EXPECT_FALSE(f.first_names_done);
}

TEST(RenderNames, DepthLimitStopsTheRender)
{
    NamesFixture f;
    f.reference.names["author"] = names_people(1);
    auto context = f.context();
    // Starts at the limit, so the first step down is already one too many. The render has to fail
    // with an error and not return an empty node that would pass for a reference without names.
    context.depth = context.limits.max_depth;
    auto const node = detail::render_names(context, names_for_author({}));
    ASSERT_FALSE(node.has_value());
    EXPECT_EQ(node.error(), kFormatterStopped);
}

} // namespace
} // namespace quorval::csl

namespace quorval::csl {
namespace {

// The type of the reference picks authors or editors, so the first names depend on the branch
// taken. The translators come after the date, outside the choose, which gives a second list to
// count and to keep or leave out. The limits 3 and 1 on the citation apply to both.
constexpr char kNamesCiteStyle[] = R"(<style xmlns="http://purl.org/net/xbiblio/csl" class="in-text" version="1.0">
  <info><id>names-test</id><title>Names test</title><updated>2024-01-01T00:00:00+00:00</updated></info>
  <citation et-al-min="3" et-al-use-first="1">
    <layout>
      <group delimiter=" ">
        <choose>
          <if type="book"><names variable="author"/></if>
          <else><names variable="editor"/></else>
        </choose>
        <date variable="issued"><date-part name="year"/></date>
        <names variable="translator"/>
      </group>
    </layout>
  </citation>
</style>)";

struct CiteFixture {
    Style style;
    // Both are optional because they can be built only after the style has been parsed in the
    // constructor body.
    std::optional<ResolvedLocale> locale;
    std::optional<Renderer> renderer;
    Reference reference;

    CiteFixture()
    {
        auto parsed = parse_style(kNamesCiteStyle);
        if (!parsed) {
            // A fatal assertion returns from the function and cannot be used in a constructor, so
            // the failure is only recorded here. The renderer then stays empty, which is why the
            // tests check f.renderer before they use it.
            ADD_FAILURE() << parsed.error();
            return;
        }
        // Moved into the member first, so that the locale and the renderer are built from a style
        // that lives as long as they do. The parse result is gone when the constructor ends.
        style = std::move(*parsed);
        locale.emplace(style, builtin_locales(), "en-US");
        renderer.emplace(style, *locale);
        reference.id = "ITEM-1";
        reference.type = "book";
        // Four authors and, below, three translators both reach the minimum of 3, while the single
        // editor does not. Each list therefore shows on its own whether it was cut.
        reference.names["author"] = names_people(4);
        reference.names["editor"] = { names_person("Ed", "Itor") };
        reference.names["translator"] = { names_person("Tra", "Nslator"), names_person("Ann", "Other"),
                                          names_person("Tom", "Third") };
        // The style prints the year alone, so 1999 is all that reaches the text.
        reference.dates["issued"] = DateValue{ .parts = { { 1999, 0, 0 } } };
    }
    CiteState cite() const
    {
        CiteState state;
        // Points to the fixture's reference and does not copy it, so a test can change the type or
        // the names and the next render sees it.
        state.reference = &reference;
        return state;
    }
};

TEST(RendererNames, FirstNamesFollowTheBranchTheCiteTakes)
{
    CiteFixture f;
    ASSERT_TRUE(f.renderer);
    auto const book = f.renderer->render_first_names(f.cite(), RenderMode::citation);
    ASSERT_TRUE(book.has_value()) << book.error();
    EXPECT_EQ(names_test_text(*book), "John Doe et al.");

    // Only the type changes. The choose now takes its else branch, and the first names become the
    // single editor, although the reference still has authors.
    f.reference.type = "chapter";
    auto const chapter = f.renderer->render_first_names(f.cite(), RenderMode::citation);
    ASSERT_TRUE(chapter.has_value()) << chapter.error();
    EXPECT_EQ(names_test_text(*chapter), "Ed Itor");
}

TEST(RendererNames, NameCountsAddUpEveryRenderedList)
{
    CiteFixture f;
    ASSERT_TRUE(f.renderer);
    auto const counts = f.renderer->name_counts(f.cite(), RenderMode::citation);
    EXPECT_EQ(counts.total, 7);  // four authors and three translators
    EXPECT_EQ(counts.hidden, 5); // et-al keeps one of each
    // The editor is in the reference but not in this list, because a book does not take that
    // branch. What counts is what the cite renders.
    EXPECT_EQ(counts.variables, (std::vector<std::string>{ "author", "translator" }));

    CiteState more = f.cite();
    more.added_names = 1;
    auto const added = f.renderer->name_counts(more, RenderMode::citation);
    EXPECT_EQ(added.total, 7);
    // The added name applies to both lists: two of four authors and one of three translators stay
    // hidden.
    EXPECT_EQ(added.hidden, 3);
}

TEST(RendererNames, CiteFlagsLeaveOutOrKeepOnlyTheAuthor)
{
    CiteFixture f;
    ASSERT_TRUE(f.renderer);
    CiteState suppressed = f.cite();
    suppressed.suppress_author = true;
    auto const without = f.renderer->render_cite(suppressed, RenderMode::citation);
    ASSERT_TRUE(without.has_value()) << without.error();
    // The group drops the empty author together with its delimiter, so the text starts with the
    // year and no space before it.
    EXPECT_EQ(names_test_text(*without), "1999 Tra Nslator et al.");

    CiteState only = f.cite();
    only.author_only = true;
    auto const author = f.renderer->render_cite(only, RenderMode::citation);
    ASSERT_TRUE(author.has_value()) << author.error();
    // Looks for parts of the text instead of comparing all of it, so the test leaves open whether
    // the date stays in an author-only cite.
    EXPECT_NE(names_test_text(*author).find("John Doe et al."), std::string::npos);
    EXPECT_EQ(names_test_text(*author).find("Nslator"), std::string::npos);
}

} // namespace
} // namespace quorval::csl

namespace quorval::csl {
namespace {

TEST(RendererNames, SubstituteThatCallsItselfStopsTheRender)
{
    // The macro calls itself from the substitutes of its own names. With no author the first
    // cs:names tries the title and then "who" again, which begins with the same cs:names.
    constexpr char kLooping[] = R"(<style xmlns="http://purl.org/net/xbiblio/csl" class="in-text" version="1.0">
  <info><id>loop</id><title>Loop</title><updated>2024-01-01T00:00:00+00:00</updated></info>
  <macro name="who">
    <names variable="author">
      <substitute><text variable="title"/><text macro="who"/></substitute>
    </names>
    <names variable="editor">
      <substitute><text macro="who"/><text variable="title"/></substitute>
    </names>
  </macro>
  <citation><layout><text macro="who"/></layout></citation>
</style>)";
    auto style = parse_style(kLooping);
    // The loop may also be caught while reading the style. In that case there is nothing to
    // render, and the test is skipped with the reader's message.
    if (!style)
        GTEST_SKIP() << "the style reader refuses it: " << style.error();
    ResolvedLocale const locale(*style, builtin_locales(), "en-US");
    Renderer const renderer(*style, locale);
    // Neither names nor a title are set, so no substitute finds content that would end the search,
    // and each round leads into the next one.
    Reference reference;
    reference.id = "ITEM-1";
    reference.type = "book";
    CiteState cite;
    cite.reference = &reference;
    auto const result = renderer.render_cite(cite, RenderMode::citation);
    ASSERT_FALSE(result.has_value());
    // The same error as at the depth limit above: the endless call ends as a failed render, not as
    // an exhausted stack or an empty cite.
    EXPECT_EQ(result.error(), kFormatterStopped);
}

} // namespace
} // namespace quorval::csl
