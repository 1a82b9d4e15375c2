// Names as a CSL-JSON item gives them, and the parts a processor reads out of
// them: particles written into the family or given name, suffixes after a
// comma, institutions, names in scripts written without spaces.
#include "csl/reference.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string_view>

namespace {

using quorval::csl::PersonName;
using quorval::csl::reference_from_json;

// The wanted name is a full PersonName, so a row also states which parts must stay empty.
struct NameCase {
    std::string_view name_json; // one element of "author"
    PersonName want;
};

// The non-dropping particle comes before the dropping one, and both are plain texts, so swapping
// them compiles without complaint. "von" in Alexander von Humboldt is dropping and therefore needs
// an empty text in front of it: person("Humboldt", "Alexander", "", "von").
PersonName person(std::string family, std::string given, std::string non_dropping = {}, std::string dropping = {},
                  std::string suffix = {})
{
    PersonName name;
    name.family = std::move(family);
    name.given = std::move(given);
    name.non_dropping_particle = std::move(non_dropping);
    name.dropping_particle = std::move(dropping);
    name.suffix = std::move(suffix);
    return name;
}

// Family and given name stay empty, so a row built with this fails if an institution's name is
// split into parts.
PersonName literal(std::string text)
{
    PersonName name;
    name.literal = std::move(text);
    return name;
}

// Takes the name by value and hands back the changed copy, so it can be wrapped round person()
// inside a table row.
PersonName with_comma_suffix(PersonName name)
{
    name.comma_suffix = true;
    return name;
}

PersonName with_static_ordering(PersonName name)
{
    name.static_ordering = true;
    return name;
}

// The result points into the reference passed in and is valid only as long as that lives; the
// caller keeps it in a local variable for the length of the check.
PersonName const& only_author(quorval::csl::Reference const& reference)
{
    auto const* authors = reference.name_list("author");
    EXPECT_NE(authors, nullptr);
    EXPECT_EQ(authors->size(), 1u);
    return authors->front();
}

// Comparing member by member makes a failure say which part went wrong. A particle left in the
// family name, for example, shows up twice: in the family name and in the empty particle.
void expect_same_name(PersonName const& got, PersonName const& want)
{
    EXPECT_EQ(got.family, want.family);
    EXPECT_EQ(got.given, want.given);
    EXPECT_EQ(got.non_dropping_particle, want.non_dropping_particle);
    EXPECT_EQ(got.dropping_particle, want.dropping_particle);
    EXPECT_EQ(got.suffix, want.suffix);
    EXPECT_EQ(got.literal, want.literal);
    EXPECT_EQ(got.comma_suffix, want.comma_suffix);
    EXPECT_EQ(got.static_ordering, want.static_ordering);
}

TEST(ReferenceNames, ParticlesSuffixesAndLiteralsAreReadAsProcessorsDo)
{
    // Splitting goes by letter case: "van der Vlist" gives up its leading lower-case words, "La
    // Fontaine" does not, and "roe" stays because nothing would be left. A particle joined by an
    // apostrophe or hyphen keeps that mark, so "al-One" becomes "al-" and "One". A comma in the
    // given name outranks particles: all of "abbé d'" becomes the suffix. Static ordering needs
    // every part that is present to be in such a script, so "编者" alone gets it, but "Smith" with
    // "太郎" does not.
    NameCase const cases[] = {
        { R"({"family": "Doe", "given": "John"})", person("Doe", "John") },
        // Lower-case words in front of the family name are its particle.
        { R"({"family": "van der Vlist", "given": "Eric"})", person("Vlist", "Eric", "van der") },
        { R"({"family": "von und zum Jones", "given": "Ralph"})", person("Jones", "Ralph", "von und zum") },
        { R"({"family": "in 't Horvath", "given": "Peter"})", person("Horvath", "Peter", "in 't") },
        { R"({"family": "'t Horvath", "given": "Peter"})", person("Horvath", "Peter", "'t") },
        { R"({"family": "v.d. Familyname", "given": "G"})", person("Familyname", "G", "v.d.") },
        { R"({"family": "de' Frinkle", "given": "Bevis"})", person("Frinkle", "Bevis", "de'") },
        // A particle run into the name with an apostrophe or a hyphen.
        { R"({"family": "d'Aubignac", "given": "François Hédelin"})", person("Aubignac", "François Hédelin", "d'") },
        { R"({"family": "al-One", "given": "Alan"})", person("One", "Alan", "al-") },
        { R"({"family": "d’Wander", "given": "William"})", person("Wander", "William", "d’") },
        // Capitalised words belong to the family name.
        { R"({"family": "La Fontaine", "given": "Jean"})", person("La Fontaine", "Jean") },
        { R"({"family": "L'Familyname", "given": "G"})", person("L'Familyname", "G") },
        { R"({"family": "D'Arcus", "given": "Bruce"})", person("D'Arcus", "Bruce") },
        { R"({"family": "O’Malley", "given": "Charles D."})", person("O’Malley", "Charles D.") },
        // A family name of one lower-case word is left whole.
        { R"({"family": "roe", "given": "Jane"})", person("roe", "Jane") },
        // Lower-case words at the end of the given name drop with it.
        { R"({"family": "Humboldt", "given": "Alexander von"})", person("Humboldt", "Alexander", "", "von") },
        { R"({"family": "Familyname", "given": "Givenname op de"})", person("Familyname", "Givenname", "", "op de") },
        { R"({"family": "Aubignac", "given": "François Hédelin d'"})", person("Aubignac", "François Hédelin", "", "d'") },
        { R"({"family": "La Fontaine", "given": "Jean de"})", person("La Fontaine", "Jean", "", "de") },
        { R"({"family": "Aalto", "given": "Shun'ichi"})", person("Aalto", "Shun'ichi") },
        // A suffix after a comma in the given name; "!" keeps its comma.
        { R"({"family": "Doe", "given": "John, III"})", person("Doe", "John", "", "", "III") },
        { R"({"family": "Doe", "given": "John,! Jr."})", with_comma_suffix(person("Doe", "John", "", "", "Jr.")) },
        { R"({"family": "Aubignac", "given": "François Hédelin, abbé d'"})",
          person("Aubignac", "François Hédelin", "", "", "abbé d'") },
        // Parts given explicitly are taken as they are.
        { R"({"family": "Meer", "given": "Gerard", "non-dropping-particle": "der", "dropping-particle": "van"})",
          person("Meer", "Gerard", "der", "van") },
        { R"({"family": "Doe", "given": "Jeffrey", "suffix": "Jr.", "comma-suffix": true})",
          with_comma_suffix(person("Doe", "Jeffrey", "", "", "Jr.")) },
        // "parse-names": false keeps the written parts whole.
        { R"({"family": "van Gogh", "given": "Vincent van", "parse-names": false})", person("van Gogh", "Vincent van") },
        // Quotes keep a family name whole and are not part of it.
        { R"({"family": "\"van Happel\"", "given": "Eduard"})", person("van Happel", "Eduard") },
        { R"({"family": "van Gogh", "given": "Vincent", "parse-names": "false"})", person("van Gogh", "Vincent") },
        // Institutions and names written in one piece.
        { R"({"literal": "Smith, John"})", literal("Smith, John") },
        { R"("World Health Organization")", literal("World Health Organization") },
        { R"({"family": "Doe Inc.", "given": "", "isInstitution": true})", literal("Doe Inc.") },
        { R"({"family": "ICMC", "isInstitution": "true"})", literal("ICMC") },
        { R"({"family": "A kasernes fællesvirke", "given": "", "isInstitution": 1})", literal("A kasernes fællesvirke") },
        { R"({"given": "Banksy"})", person("", "Banksy") },
        { R"({"family": "  Prince  "})", person("Prince", "") },
        // Scripts without spaces between words are written family first.
        { R"({"family": "我妻", "given": "栄"})", with_static_ordering(person("我妻", "栄")) },
        { R"({"family": "编者"})", with_static_ordering(person("编者", "")) },
        { R"({"family": "김", "given": "철수"})", with_static_ordering(person("김", "철수")) },
        { R"({"family": "Smith", "given": "太郎"})", person("Smith", "太郎") },
        { R"({"family": "al-Aswānī", "given": "ʿAlāʾ"})", person("Aswānī", "ʿAlāʾ", "al-") },
        { R"({"family": "Doe", "given": "John", "static-ordering": true})", with_static_ordering(person("Doe", "John")) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name_json);
        // The row's text becomes the one element of the author list, which lets a row be a bare
        // text as well as an object. The view is first made a std::string because + cannot join a
        // character array and a string_view.
        auto const item = nlohmann::json::parse(R"({"id": "a", "author": [)" + std::string(c.name_json) + "]}");
        auto const reference = reference_from_json(item);
        ASSERT_TRUE(reference.has_value()) << reference.error();
        // The helper's failures point into the helper, so the trace set above is what tells which
        // row they belong to.
        expect_same_name(only_author(*reference), c.want);
    }
}

TEST(ReferenceNames, EmptyAndMalformedNamesAreLeftOut)
{
    // Of the seven authors just the last has any text. A name with neither family, given nor
    // literal text is passed over without refusing the item, and so are null, true and an empty
    // array. The translator and composer show that a single object or text is accepted where a
    // list is usual.
    auto const item = nlohmann::json::parse(R"({
        "id": "a",
        "author": [{}, {"family": "", "given": "  "}, null, true, [], {"literal": ""}, {"family": "Kept"}],
        "editor": [{"given": ""}],
        "translator": {"family": "Single", "given": "Object"},
        "composer": "One Piece"
    })");
    auto const reference = reference_from_json(item);
    ASSERT_TRUE(reference.has_value()) << reference.error();
    ASSERT_NE(reference->name_list("author"), nullptr);
    ASSERT_EQ(reference->name_list("author")->size(), 1u);
    EXPECT_EQ(reference->name_list("author")->front().family, "Kept");
    // A list whose names all turn out empty is not stored, so the lookup gives null and not an
    // empty list.
    EXPECT_EQ(reference->name_list("editor"), nullptr);
    ASSERT_NE(reference->name_list("translator"), nullptr);
    EXPECT_EQ(reference->name_list("translator")->front().family, "Single");
    ASSERT_NE(reference->name_list("composer"), nullptr);
    // A bare text is not split into given and family name; "One Piece" stays whole as a literal,
    // as it does inside a list.
    EXPECT_EQ(reference->name_list("composer")->front().literal, "One Piece");
}

TEST(ReferenceNames, EveryNameVariableIsReadAsNames)
{
    // All the variables go into a single item, so the test also shows that they do not disturb one
    // another. A variable missing from the reader's own list would fail below.
    constexpr std::string_view kVariables[] = {
        "author", "chair", "collection-editor", "compiler", "composer", "container-author", "contributor",
        "curator", "director", "editor", "editorial-director", "executive-producer", "guest", "host",
        "illustrator", "interviewer", "narrator", "organizer", "original-author", "performer", "producer",
        "recipient", "reviewed-author", "script-writer", "series-creator", "translator",
    };
    auto item = nlohmann::json::object({ { "id", "a" } });
    // json::array fixes the outer list as an array, while the two inner pairs, each starting with
    // a text, become one object with a family and a given name.
    for (auto const variable : kVariables)
        item[std::string(variable)] = nlohmann::json::array({ { { "family", "Doe" }, { "given", "Jo" } } });
    auto const reference = reference_from_json(item);
    ASSERT_TRUE(reference.has_value()) << reference.error();
    // Names must not be stored again as ordinary variables, and a name variable that went
    // unrecognised must not end up there.
    EXPECT_TRUE(reference->variables.empty());
    for (auto const variable : kVariables) {
        SCOPED_TRACE(variable);
        // The trace names the variable, which matters because this assertion ends the test at the
        // first one that is missing.
        ASSERT_NE(reference->name_list(variable), nullptr);
        EXPECT_EQ(reference->name_list(variable)->front().given, "Jo");
    }
}

} // namespace
