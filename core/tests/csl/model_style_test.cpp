// Reading CSL styles into the style model: the embedded styles, one snippet
// per element kind, the defaults CSL gives, the inheritance of name options,
// dependent styles and the messages of broken styles.
#include <gtest/gtest.h>

#include "csl/embedded.h"
#include "csl/locale.h"
#include "csl/style.h"

#include <string>

namespace {

using namespace quorval::csl;

// A style with the given citation layout content and extra top-level parts.
std::string model_style(std::string_view layout, std::string_view extra = {}, std::string_view root_attributes = {})
{
    return std::string("<?xml version=\"1.0\"?>\n<style xmlns=\"http://purl.org/net/xbiblio/csl\" class=\"in-text\" version=\"1.0\" ")
        + std::string(root_attributes) + ">\n<info><id>x</id><title>X</title></info>\n" + std::string(extra)
        + "<citation><layout>" + std::string(layout) + "</layout></citation>\n</style>\n";
}

TEST(ModelStyle, EveryEmbeddedStyleParses)
{
    auto const files = embedded_csl_styles();
    // Pins the number of embedded styles, so adding or removing one means changing this figure
    // too. It also keeps the loop from passing on an empty list without having checked anything.
    ASSERT_EQ(files.size(), 15u);
    for (auto const& file : files) {
        SCOPED_TRACE(file.name);
        auto const style = parse_style(file.text);
        // Stops the whole test at the first style that does not parse, because the checks below
        // read through the result. The trace set above tells which file it was.
        ASSERT_TRUE(style.has_value()) << style.error();
        // Each embedded style has to bring its own layout rather than name an independent parent
        // that would hold it.
        EXPECT_FALSE(style->dependent());
        EXPECT_FALSE(style->citation.layout.children.empty());
        EXPECT_FALSE(style->info.id.empty());
        EXPECT_FALSE(style->info.updated.empty());
    }
}

TEST(ModelStyle, RootInfoAndCitationOptions)
{
    // The macro "m" is defined after the citation that uses it, both in a sort key and in the
    // layout, so the reader must accept a name it has not met yet. The root and the citation both
    // set et-al-min, to 4 and 6, which lets the checks below tell an inherited value from an
    // overriding one.
    auto const style = parse_style(R"csl(<style xmlns="http://purl.org/net/xbiblio/csl" class="note" version="1.0"
        default-locale="de-AT" demote-non-dropping-particle="sort-only" initialize-with-hyphen="false"
        page-range-format="chicago" et-al-min="4" name-as-sort-order="all" names-delimiter="; ">
      <info>
        <title> A Title </title>
        <id>http://www.zotero.org/styles/a</id>
        <updated>2020-01-02T00:00:00+00:00</updated>
        <category citation-format="numeric"/>
        <category field="medicine"/>
        <link rel="self" href="http://self"/>
      </info>
      <citation disambiguate-add-names="true" disambiguate-add-givenname="true"
          givenname-disambiguation-rule="primary-name-with-initials" disambiguate-add-year-suffix="true"
          collapse="year-suffix-ranged" cite-group-delimiter=", " year-suffix-delimiter="," after-collapse-delimiter="; "
          near-note-distance="3" et-al-min="6">
        <sort><key variable="issued" sort="descending"/><key macro="m" names-min="2" names-use-first="1" names-use-last="true"/></sort>
        <layout prefix="(" suffix=")" delimiter="; " font-weight="bold"><text macro="m"/></layout>
      </citation>
      <macro name="m"><text variable="title"/></macro>
      <bibliography hanging-indent="true" second-field-align="margin" line-spacing="2" entry-spacing="0"
          subsequent-author-substitute="---" subsequent-author-substitute-rule="partial-first">
        <layout><text variable="title"/></layout>
      </bibliography>
    </style>)csl");
    ASSERT_TRUE(style.has_value()) << style.error();
    EXPECT_EQ(style->style_class, StyleClass::note);
    EXPECT_EQ(style->version, "1.0");
    EXPECT_EQ(style->default_locale, "de-AT");
    EXPECT_EQ(style->demote_non_dropping_particle, DemoteParticle::sort_only);
    EXPECT_FALSE(style->initialize_with_hyphen);
    EXPECT_EQ(style->page_range_format, "chicago");
    // White space around the text is trimmed: " A Title " in the XML is read as "A Title".
    EXPECT_EQ(style->info.title, "A Title");
    EXPECT_EQ(style->info.id, "http://www.zotero.org/styles/a");
    EXPECT_EQ(style->info.updated, "2020-01-02T00:00:00+00:00");
    // The two cs:category elements stay two entries in document order, each filling the field its
    // attribute names, instead of being merged into one.
    ASSERT_EQ(style->info.categories.size(), 2u);
    EXPECT_EQ(style->info.categories[0].citation_format, "numeric");
    EXPECT_EQ(style->info.categories[1].field, "medicine");
    // A cs:link alone does not make a style dependent. This one has rel="self", while the
    // dependent style further down has rel="independent-parent".
    EXPECT_FALSE(style->dependent());

    auto const& citation = style->citation;
    EXPECT_TRUE(citation.disambiguate_add_names);
    EXPECT_TRUE(citation.disambiguate_add_givenname);
    EXPECT_EQ(citation.givenname_rule, GivennameRule::primary_name_with_initials);
    EXPECT_TRUE(citation.disambiguate_add_year_suffix);
    EXPECT_EQ(citation.collapse, Collapse::year_suffix_ranged);
    EXPECT_EQ(citation.cite_group_delimiter, ", ");
    EXPECT_EQ(citation.year_suffix_delimiter, ",");
    EXPECT_EQ(citation.after_collapse_delimiter, "; ");
    EXPECT_EQ(citation.near_note_distance, 3);
    // The size is asserted first because the lines below index into the list. The keys keep their
    // order in the XML, since a later key matters only where the earlier ones tie.
    ASSERT_EQ(citation.sort.size(), 2u);
    EXPECT_EQ(citation.sort[0].variable, "issued");
    EXPECT_TRUE(citation.sort[0].descending);
    EXPECT_EQ(citation.sort[1].macro, "m");
    // The second key has no sort attribute, so it must come out ascending and must not pick up
    // "descending" from the key before it.
    EXPECT_FALSE(citation.sort[1].descending);
    EXPECT_EQ(citation.sort[1].names_min, 2);
    EXPECT_EQ(citation.sort[1].names_use_first, 1);
    EXPECT_EQ(citation.sort[1].names_use_last, true);
    EXPECT_EQ(citation.layout.prefix, "(");
    EXPECT_EQ(citation.layout.suffix, ")");
    EXPECT_EQ(citation.layout.delimiter, "; ");
    EXPECT_EQ(citation.layout.formatting.font_weight, FontWeight::bold);

    // The citation's own et-al-min wins; what it leaves unset comes from the style.
    EXPECT_EQ(citation.name_options.et_al_min, 6);
    EXPECT_EQ(citation.name_options.name_as_sort_order, NameAsSortOrder::all);
    // Set on the root alone and inherited by the citation like the name options, but held in a
    // field of its own: it goes between the lists of different variables, not between the names of
    // one list.
    EXPECT_EQ(citation.names_delimiter, "; ");

    ASSERT_TRUE(style->bibliography.has_value());
    auto const& bibliography = *style->bibliography;
    EXPECT_TRUE(bibliography.hanging_indent);
    EXPECT_EQ(bibliography.second_field_align, SecondFieldAlign::margin);
    EXPECT_EQ(bibliography.line_spacing, 2);
    // A written zero has to arrive as zero and not be taken for an attribute that was left out.
    EXPECT_EQ(bibliography.entry_spacing, 0);
    EXPECT_EQ(bibliography.subsequent_author_substitute, "---");
    EXPECT_EQ(bibliography.subsequent_author_rule, SubsequentAuthorRule::partial_first);
    // The bibliography sets no et-al-min, so it gets the root's 4. The 6 belongs to the citation
    // and must not leak into its sibling.
    EXPECT_EQ(bibliography.name_options.et_al_min, 4);
}

TEST(ModelStyle, DefaultsAreThoseOfCsl)
{
    // The snippet leaves out every option checked below except the class, which model_style writes
    // itself. The date parts come in the order day, month, year and only the year names a form, so
    // the first two show the defaults.
    auto const style = parse_style(model_style(R"(<date variable="issued"><date-part name="day"/><date-part name="month"/><date-part name="year" form="short"/></date>)"));
    ASSERT_TRUE(style.has_value()) << style.error();
    EXPECT_EQ(style->style_class, StyleClass::in_text);
    EXPECT_EQ(style->demote_non_dropping_particle, DemoteParticle::display_and_sort);
    EXPECT_TRUE(style->initialize_with_hyphen);
    // No value means that the style asks for no page range format, which differs from asking for
    // one by name.
    EXPECT_FALSE(style->page_range_format.has_value());
    EXPECT_FALSE(style->bibliography.has_value());
    EXPECT_EQ(style->citation.near_note_distance, 5);
    EXPECT_EQ(style->citation.givenname_rule, GivennameRule::by_cite);
    EXPECT_EQ(style->citation.collapse, Collapse::none);
    EXPECT_FALSE(style->citation.name_options.et_al_min.has_value());
    EXPECT_FALSE(style->citation.cite_group_delimiter.has_value());

    // Both at() and std::get throw when the layout is empty or the node is of another kind, so a
    // wrong tree shows up as a failed test and not as a stray read.
    auto const& date = std::get<Date>(style->citation.layout.children.at(0).node);
    EXPECT_FALSE(date.form.has_value());
    // With no date-parts attribute the date shows all three parts, whatever cs:date-part elements
    // it holds.
    EXPECT_EQ(date.parts_shown, DatePartsShown::year_month_day);
    ASSERT_EQ(date.parts.size(), 3u);
    // The default form depends on the part: the day falls back to "numeric" and the month to
    // "long". The list keeps the order of the XML, so index 0 is the day.
    EXPECT_EQ(date.parts[0].form, "numeric");
    // The form already reads "numeric" here, so has_form is what tells a default that was filled
    // in from a form the style wrote. The year below has it set.
    EXPECT_FALSE(date.parts[0].has_form);
    EXPECT_EQ(date.parts[1].form, "long");
    EXPECT_EQ(date.parts[2].form, "short");
    EXPECT_TRUE(date.parts[2].has_form);
}

TEST(ModelStyle, RenderingElements)
{
    // One element of each kind, in the order in which the checks below index them. The macro "m"
    // has to be passed as an extra part because the cs:substitute calls it, and a call to an
    // undefined macro fails the parse. The unknown attribute on the first cs:text must be ignored
    // and not refused.
    auto const style = parse_style(model_style(R"csl(
        <text variable="title" form="short" prefix="[" suffix="]" quotes="true" strip-periods="true"
              text-case="title" display="block" font-style="italic" font-variant="small-caps"
              text-decoration="underline" vertical-align="sup" unknown-attribute="x"/>
        <text term="page" form="verb-short" plural="true"/>
        <text value=""/>
        <number variable="edition" form="long-ordinal" text-case="capitalize-first"/>
        <label variable="page" form="short" plural="never" strip-periods="true"/>
        <names variable="author editor" delimiter=", " suffix=".">
          <label form="verb" prefix=" "/>
          <name and="symbol" delimiter="; " delimiter-precedes-last="always" delimiter-precedes-et-al="never"
                et-al-min="3" et-al-use-first="1" et-al-subsequent-min="2" et-al-subsequent-use-first="1"
                et-al-use-last="true" form="short" initialize="false" initialize-with=". "
                name-as-sort-order="first" sort-separator=" " font-weight="bold" prefix="&lt;">
            <name-part name="family" text-case="uppercase" font-variant="small-caps"/>
            <name-part name="given" prefix="(" suffix=")"/>
          </name>
          <et-al term="and others" font-style="italic"/>
          <substitute><names variable="translator"/><text macro="m"/></substitute>
        </names>
        <date variable="issued" form="numeric" date-parts="year-month" delimiter="/">
          <date-part name="month" form="numeric-leading-zeros" range-delimiter="-" suffix="."/>
        </date>
        <group delimiter=" " prefix="(" display="left-margin">
          <choose>
            <if type="book chapter" variable="DOI" match="any"><text value="a"/></if>
            <else-if position="ibid-with-locator" is-numeric="volume" is-uncertain-date="issued"
                     locator="page" disambiguate="true" match="none"><text value="b"/></else-if>
            <else><text value="c"/></else>
          </choose>
          <unknown-element><text value="never read"/></unknown-element>
          <text xmlns="http://example.com/other" value="another vocabulary"/>
        </group>)csl",
        R"(<macro name="m"><text value="m"/></macro>)"));
    ASSERT_TRUE(style.has_value()) << style.error();
    auto const& children = style->citation.layout.children;
    // Eight elements stand directly in the layout: three cs:text, then number, label, names, date
    // and group. The white space between them must not turn into nodes.
    ASSERT_EQ(children.size(), 8u);

    auto const& title = std::get<Text>(children[0].node);
    // The source says which attribute supplied the content, and name holds that attribute's value,
    // so "title" is to be read as a variable here and not as a term or a macro.
    EXPECT_EQ(title.source, Text::Source::variable);
    EXPECT_EQ(title.name, "title");
    EXPECT_EQ(title.variable_form, VariableForm::short_form);
    EXPECT_EQ(title.rendering.prefix, "[");
    EXPECT_EQ(title.rendering.suffix, "]");
    EXPECT_TRUE(title.rendering.quotes);
    EXPECT_TRUE(title.rendering.strip_periods);
    EXPECT_EQ(title.rendering.text_case, TextCase::title);
    EXPECT_EQ(title.rendering.display, Display::block);
    EXPECT_EQ(title.rendering.formatting.font_style, FontStyle::italic);
    EXPECT_EQ(title.rendering.formatting.font_variant, FontVariant::small_caps);
    EXPECT_EQ(title.rendering.formatting.text_decoration, TextDecoration::underline);
    EXPECT_EQ(title.rendering.formatting.vertical_align, VerticalAlign::sup);
    // An attribute that was not written stays unset, even though other formatting on the same
    // element is present.
    EXPECT_FALSE(title.rendering.formatting.font_weight.has_value());

    auto const& term = std::get<Text>(children[1].node);
    EXPECT_EQ(term.source, Text::Source::term);
    EXPECT_EQ(term.term_form, TermForm::verb_short);
    EXPECT_TRUE(term.term_plural);
    auto const& value = std::get<Text>(children[2].node);
    // An empty value still counts as a source. It is the presence of the attribute that decides,
    // so this parses, whereas a cs:text with none of the four attributes is an error.
    EXPECT_EQ(value.source, Text::Source::value);
    EXPECT_EQ(value.name, "");

    auto const& number = std::get<Number>(children[3].node);
    EXPECT_EQ(number.variable, "edition");
    EXPECT_EQ(number.form, NumberForm::long_ordinal);
    EXPECT_EQ(number.rendering.text_case, TextCase::capitalize_first);

    auto const& label = std::get<Label>(children[4].node);
    EXPECT_EQ(label.variable, "page");
    EXPECT_EQ(label.form, TermForm::short_form);
    EXPECT_EQ(label.plural, Plural::never);
    EXPECT_TRUE(label.rendering.strip_periods);

    auto const& names = std::get<Names>(children[5].node);
    // The attribute is split at white space and the order is kept: "author editor" gives two
    // entries with the author first.
    EXPECT_EQ(names.variables, (std::vector<std::string> { "author", "editor" }));
    EXPECT_EQ(names.delimiter, ", ");
    EXPECT_EQ(names.rendering.suffix, ".");
    // These four members are dereferenced further down, so the test must stop here if one of them
    // was not read.
    ASSERT_TRUE(names.label && names.name && names.et_al && names.substitute);
    // In the snippet the cs:label comes before the cs:name. The model stores the two in separate
    // members, so this flag alone keeps their order.
    EXPECT_TRUE(names.label_before_name);
    EXPECT_EQ(names.label->form, TermForm::verb);
    auto const& options = names.name->options;
    EXPECT_EQ(options.and_, NameAnd::symbol);
    EXPECT_EQ(options.delimiter, "; ");
    EXPECT_EQ(options.delimiter_precedes_last, DelimiterPrecedes::always);
    EXPECT_EQ(options.delimiter_precedes_et_al, DelimiterPrecedes::never);
    EXPECT_EQ(options.et_al_min, 3);
    EXPECT_EQ(options.et_al_use_first, 1);
    EXPECT_EQ(options.et_al_subsequent_min, 2);
    EXPECT_EQ(options.et_al_subsequent_use_first, 1);
    EXPECT_EQ(options.et_al_use_last, true);
    EXPECT_EQ(options.form, NameForm::short_form);
    EXPECT_EQ(options.initialize, false);
    EXPECT_EQ(options.initialize_with, ". ");
    EXPECT_EQ(options.name_as_sort_order, NameAsSortOrder::first);
    EXPECT_EQ(options.sort_separator, " ");
    EXPECT_EQ(names.name->formatting.font_weight, FontWeight::bold);
    // The prefix is written as an entity in the XML, and the model holds the decoded character.
    EXPECT_EQ(names.name->prefix, "<");
    // Each cs:name-part goes into the member that its name attribute selects, so the text case set
    // for the family must not show up on the given part.
    ASSERT_TRUE(names.name->family && names.name->given);
    EXPECT_EQ(names.name->family->text_case, TextCase::uppercase);
    EXPECT_EQ(names.name->family->formatting.font_variant, FontVariant::small_caps);
    EXPECT_EQ(names.name->given->prefix, "(");
    EXPECT_EQ(names.et_al->term, "and others");
    EXPECT_EQ(names.et_al->formatting.font_style, FontStyle::italic);
    ASSERT_EQ(names.substitute->size(), 2u);
    EXPECT_EQ(std::get<Names>((*names.substitute)[0].node).variables, (std::vector<std::string> { "translator" }));

    auto const& date = std::get<Date>(children[6].node);
    EXPECT_EQ(date.form, DateForm::numeric);
    EXPECT_EQ(date.parts_shown, DatePartsShown::year_month);
    EXPECT_EQ(date.delimiter, "/");
    // The list holds the cs:date-part elements that were written, not the parts that are shown.
    // Year and month are shown here, yet only the month has an entry.
    ASSERT_EQ(date.parts.size(), 1u);
    EXPECT_EQ(date.parts[0].name, DatePartName::month);
    EXPECT_EQ(date.parts[0].form, "numeric-leading-zeros");
    EXPECT_EQ(date.parts[0].range_delimiter, "-");
    // The flags record whether an affix was written at all, which an empty string could not tell.
    // The month sets a suffix and no prefix.
    EXPECT_TRUE(date.parts[0].has_suffix);
    EXPECT_FALSE(date.parts[0].has_prefix);

    auto const& group = std::get<Group>(children[7].node);
    EXPECT_EQ(group.delimiter, " ");
    EXPECT_EQ(group.rendering.display, Display::left_margin);
    ASSERT_EQ(group.children.size(), 1u); // the unknown and the foreign elements are passed over
    auto const& choose = std::get<Choose>(group.children[0].node);
    ASSERT_EQ(choose.branches.size(), 3u);
    EXPECT_EQ(choose.branches[0].match, Match::any);
    // Each test attribute becomes one condition with its own list of values, so type="book
    // chapter" is a single condition with two values. The match attribute says how to combine them
    // and is not counted.
    ASSERT_EQ(choose.branches[0].conditions.size(), 2u);
    EXPECT_EQ(choose.branches[0].conditions[0].kind, Condition::Kind::type);
    EXPECT_EQ(choose.branches[0].conditions[0].values, (std::vector<std::string> { "book", "chapter" }));
    EXPECT_EQ(choose.branches[0].conditions[1].kind, Condition::Kind::variable);
    EXPECT_EQ(choose.branches[1].match, Match::none);
    // The five are position, is-numeric, is-uncertain-date, locator and disambiguate.
    EXPECT_EQ(choose.branches[1].conditions.size(), 5u);
    // A cs:else is stored as a branch like the others, and having no conditions is what sets it
    // apart. A cs:if without any is refused for that reason, as the last test shows.
    EXPECT_TRUE(choose.branches[2].conditions.empty());
    EXPECT_EQ(std::get<Text>(choose.branches[2].children.at(0).node).name, "c");
}

TEST(ModelStyle, LabelAfterNameAndPrefixedCslNamespace)
{
    // The elements carry a prefix, so they must be recognised by their namespace and not by the
    // bare tag name. The style also has no version and no cs:info, and is still accepted.
    auto const style = parse_style(R"(<cs:style xmlns:cs="http://purl.org/net/xbiblio/csl" class="in-text">
        <cs:citation><cs:layout><cs:names variable="editor"><cs:name/><cs:label form="short"/></cs:names></cs:layout></cs:citation>
      </cs:style>)");
    ASSERT_TRUE(style.has_value()) << style.error();
    auto const& names = std::get<Names>(style->citation.layout.children.at(0).node);
    ASSERT_TRUE(names.label.has_value());
    EXPECT_FALSE(names.label_before_name);
}

TEST(ModelStyle, NameOptionsInheritFromStyleToLayoutToName)
{
    auto const style = parse_style(model_style(R"(<names variable="author"><name et-al-min="9"/></names>)", {},
                                               R"(et-al-min="2" et-al-use-first="1" and="text" name-form="short" name-delimiter="/")"));
    ASSERT_TRUE(style.has_value()) << style.error();
    auto const& citation_options = style->citation.name_options;
    // The citation sets no name options itself, so these values come from the root, where two of
    // the attributes have longer names: name-form fills form and name-delimiter fills delimiter.
    EXPECT_EQ(citation_options.et_al_min, 2);
    EXPECT_EQ(citation_options.form, NameForm::short_form);
    EXPECT_EQ(citation_options.delimiter, "/");

    // The cs:name keeps only what it says: the renderer fills the rest from
    // the layout it renders in, as macros are shared by both layouts.
    NameOptions options = std::get<Names>(style->citation.layout.children.at(0).node).name->options;
    EXPECT_FALSE(options.et_al_use_first.has_value());
    // Works on a copy of the parsed options, so the style itself stays unchanged. Inheriting fills
    // only what is unset: et_al_min keeps its own 9 against the citation's 2, while
    // et_al_use_first takes the 1.
    options.inherit_from(citation_options);
    EXPECT_EQ(options.et_al_min, 9);
    EXPECT_EQ(options.et_al_use_first, 1);
    EXPECT_EQ(options.and_, NameAnd::text);
}

TEST(ModelStyle, LocalesInsideTheStyle)
{
    auto const style = parse_style(model_style("<text term=\"and\"/>", R"(
        <locale xml:lang="fr"><terms><term name="and">et</term></terms></locale>
        <locale><style-options punctuation-in-quote="true"/></locale>)"));
    ASSERT_TRUE(style.has_value()) << style.error();
    ASSERT_EQ(style->locales.size(), 2u);
    EXPECT_EQ(style->locales[0]->lang, "fr");
    ASSERT_EQ(style->locales[0]->terms.size(), 1u);
    // A term written as plain text, without separate single and multiple forms, goes into the
    // single form.
    EXPECT_EQ(style->locales[0]->terms[0].single, "et");
    // A cs:locale without xml:lang is kept with an empty language and is not given the style's
    // default.
    EXPECT_EQ(style->locales[1]->lang, "");
    EXPECT_EQ(style->locales[1]->options.punctuation_in_quote, true);
}

TEST(ModelStyle, DependentStyleKeepsOnlyItsInfoAndLocale)
{
    // The macro holds a cs:text without a source and there is no cs:citation. Either would fail
    // the parse of an independent style, so this succeeds only if a dependent style is let off
    // both checks.
    auto const style = parse_style(R"(<style xmlns="http://purl.org/net/xbiblio/csl" version="1.0" default-locale="en-GB" class="note">
      <info><id>child</id><title>Child</title>
        <link href="http://www.zotero.org/styles/apa" rel="independent-parent"/>
        <category citation-format="author-date"/></info>
      <macro name="broken"><text/></macro>
    </style>)");
    ASSERT_TRUE(style.has_value()) << style.error();
    EXPECT_TRUE(style->dependent());
    EXPECT_EQ(style->info.independent_parent, "http://www.zotero.org/styles/apa");
    EXPECT_EQ(style->info.id, "child");
    EXPECT_EQ(style->default_locale, "en-GB");
    EXPECT_TRUE(style->macros.empty());
    // The root says class="note", yet the model keeps in_text: the class is among the things not
    // taken from a dependent style.
    EXPECT_EQ(style->style_class, StyleClass::in_text);
}

TEST(ModelStyle, BrokenStylesSayWhatAndWhere)
{
    struct Case {
        std::string name;
        std::string xml;
        // The beginning of the expected message, not all of it, because the XML cases go on with
        // the parser's own words.
        std::string error;
    };
    std::string const deep = [] {
        std::string nested;
        for (int level = 0; level < 210; ++level)
            nested += "<group>";
        for (int level = 0; level < 210; ++level)
            nested += "</group>";
        return model_style(nested);
    }();
    Case const cases[] = {
        { "not XML", "<style", "the text is not well-formed XML: " },
        { "not a style", "<locale xmlns=\"http://purl.org/net/xbiblio/csl\"/>", "the root element is not a CSL style" },
        { "style of another vocabulary", "<style xmlns=\"http://example.com/\"><citation><layout/></citation></style>",
          "the root element is not a CSL style" },
        { "no citation", "<style xmlns=\"http://purl.org/net/xbiblio/csl\"><info/></style>", "the style has no cs:citation" },
        { "citation without layout", "<style><citation>\n</citation></style>", "cs:citation has no cs:layout at line 1" },
        { "text without source", model_style("\n\n<text prefix=\"x\"/>"), "cs:text needs one of variable, macro, term or value at line 6" },
        { "missing macro", model_style("<text macro=\"nowhere\"/>"), "the macro \"nowhere\" is used at line 4 but never defined" },
        { "number without variable", model_style("<number/>"), "cs:number needs a variable at line 4" },
        { "date without variable", model_style("<date/>"), "cs:date needs a variable at line 4" },
        { "bad date part", model_style("<date variable=\"issued\"><date-part name=\"hour\"/></date>"),
          "cs:date-part needs a name of day, month or year at line 4" },
        { "else-if first", model_style("<choose><else-if type=\"book\"/></choose>"), "cs:choose must begin with cs:if at line 4" },
        { "if without condition", model_style("<choose><if/></choose>"), "cs:if needs a condition at line 4" },
        { "sort key without source", "<style><citation><sort><key/></sort><layout/></citation></style>",
          "cs:key needs either a variable or a macro at line 1" },
        { "nameless macro", model_style("", "<macro/>"), "cs:macro needs a name at line 4" },
        { "too deep", deep, "elements are nested deeper than 200 levels at line 4" },
        { "too large", std::string(4 * 1024 * 1024 + 1, ' '), "the text is larger than 4 MiB" },
        { "entity declaration", "<!DOCTYPE style [<!ENTITY a \"b\">]><style/>", "the text is not well-formed XML: " },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const style = parse_style(c.xml);
        ASSERT_FALSE(style.has_value());
        // Compares the beginning only and prints the whole message when it differs.
        EXPECT_TRUE(style.error().starts_with(c.error)) << style.error();
    }
}

} // namespace
