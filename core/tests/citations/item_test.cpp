// Citation items built from a paper folder's sidecars, and the cleaning every
// item gets before it reaches the CSL processor.
#include "citations/item.h"

#include "base/utf8.h"
#include "records/metadata_yaml.h"
#include "support/shared_fixtures.h"
#include "support/temp_folder.h"
#include "support/text_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace {

using namespace quorval;
using namespace quorval::citations;
using nlohmann::json;

// Holds only the root path. The two tests that read recorded answers below it check the path with
// QV_NEED_SHARED_FIXTURE before they open anything.
std::filesystem::path const kFixtures = quorval::test::shared_fixture("fixtures");

// Runs the YAML through the real parser, so the cases see a record just as a paper folder would
// give it. A parse failure is recorded but does not stop the test: the caller goes on with an
// empty record.
records::PaperMetadata metadata_of(std::string_view yaml)
{
    auto metadata = records::parse_metadata_yaml(yaml);
    // The streamed part is evaluated only when the expectation fails, so error() is not called on
    // a result that holds a value.
    EXPECT_TRUE(metadata.has_value()) << metadata.error();
    return metadata.value_or(records::PaperMetadata{});
}

// With no sidecars in the folder, each expected member has to come from metadata.yaml or from the
// id passed in.
TEST(CitationItemFolder, AnArxivPaperWithOnlyItsMetadataIsAPreprint)
{
    test::TempFolder folder;
    // The title carries blanks at both ends, a run of three and a line break, so the expected text
    // shows that whitespace is folded to single spaces. The two authors cover both name orders,
    // with and without a comma.
    test::write_text(folder / "metadata.yaml",
                     "title: \"  A   study\n  of things \"\nauthors:\n  - \"Doe, Jane\"\n  - John Smith\narxiv_id: \"2401.00001\"\n");
    auto const item = citation_item_from_paper_folder(folder.path(), "paper-1");
    ASSERT_TRUE(item.has_value()) << item.error();
    // A braced list becomes a JSON object when each element is a pair that starts with a string,
    // and an array otherwise. That is why the author list needs one more level of braces than a
    // single name.
    json const want = {
        { "id", "paper-1" },
        { "type", "article" },
        { "title", "A study of things" },
        { "author", { { { "family", "Doe" }, { "given", "Jane" } }, { { "family", "Smith" }, { "given", "John" } } } },
        { "URL", "https://arxiv.org/abs/2401.00001" },
        { "publisher", "arXiv" },
        { "number", "arXiv:2401.00001" },
    };
    EXPECT_EQ(*item, want);
    // Keys come out in byte order, as the renderer and the add-in expect.
    EXPECT_EQ(item->dump(), R"({"URL":"https://arxiv.org/abs/2401.00001","author":[{"family":"Doe","given":"Jane"},)"
                            R"({"family":"Smith","given":"John"}],"id":"paper-1","number":"arXiv:2401.00001",)"
                            R"("publisher":"arXiv","title":"A study of things","type":"article"})");
}

// The cases share one folder and overwrite its files as they go, so their order matters: each
// starts from the files the one before it left behind.
TEST(CitationItemFolder, OnlyAnUnreadableMetadataFileFails)
{
    test::TempFolder folder;
    auto const missing = citation_item_from_paper_folder(folder.path(), "p1");
    ASSERT_FALSE(missing.has_value());
    // The whole message is compared, including the system's text and number, so the wording is
    // part of what callers may rely on.
    EXPECT_EQ(missing.error(), "read metadata.yaml of p1: No such file or directory (os error 2)");

    // The bytes ff and fe never occur in UTF-8. Only the start of the message is fixed here, as
    // the rest describes the decoding problem.
    test::write_text(folder / "metadata.yaml", "title: \"\xff\xfe\"\n");
    auto const not_utf8 = citation_item_from_paper_folder(folder.path(), "p1");
    ASSERT_FALSE(not_utf8.has_value());
    EXPECT_TRUE(not_utf8.error().starts_with("read metadata.yaml of p1: ")) << not_utf8.error();

    // YAML that does not parse counts as an empty record; the sidecars fill in.
    test::write_text(folder / "metadata.yaml", "title: [unclosed\n");
    // The container title and publisher are there to be left out. The expected item stays an
    // "article" even though Crossref supplies a DOI, and such an item carries neither member.
    test::write_text(folder / "crossref.json",
                     R"({"message": {"title": ["From Crossref"], "container-title": ["J"], "publisher": "P", "DOI": "10.1/X"}})");
    // A sidecar that does not parse is treated as absent and must not turn into an error for the
    // folder.
    test::write_text(folder / "openalex.json", "{not json");
    auto const from_sidecars = citation_item_from_paper_folder(folder.path(), "p1");
    ASSERT_TRUE(from_sidecars.has_value()) << from_sidecars.error();
    EXPECT_EQ(*from_sidecars, (json{ { "id", "p1" }, { "type", "article" }, { "title", "From Crossref" }, { "DOI", "10.1/X" } }));

    // A Crossref sidecar without "message" is no Crossref work.
    test::write_text(folder / "crossref.json", R"({"title": ["Not a message"]})");
    // The title now has to come from here: the record is still the unparsable one, and the
    // Crossref file holds its title outside "message".
    test::write_text(folder / "openalex.json", R"({"title": "From OpenAlex"})");
    auto const from_openalex = citation_item_from_paper_folder(folder.path(), "p1");
    ASSERT_TRUE(from_openalex.has_value());
    EXPECT_EQ((*from_openalex)["title"], "From OpenAlex");
}

// The type is decided by the paper's own record. What the sidecars know may fill other members but
// does not change the type.
TEST(CitationItemBuild, TheTypeComesFromTheVenueOrJournalReferenceAndTheDoi)
{
    struct TypeCase {
        std::string_view yaml;
        std::string_view want;
    };
    // Venue words count whatever their case, accented capitals included. A journal reference or a
    // DOI alone is enough for a journal article, and a record with none of these stays an
    // "article". A venue of "Nature" beside the reference "Proc. Whatever" still gives a journal
    // article.
    TypeCase const cases[] = {
        { "title: T\nvenue: Proceedings of the Workshop on X\n", "paper-conference" },
        { "title: T\nvenue: IEEE Transactions on Signal Processing\n", "paper-conference" },
        { "title: T\nvenue: ICML Symposium\n", "paper-conference" },
        { "title: T\nvenue: \"CONFÉRENCE\"\n", "paper-conference" },
        { "title: T\njournal_ref: Nature 123\n", "article-journal" },
        { "title: T\nvenue: Nature\njournal_ref: Proc. Whatever\n", "article-journal" },
        { "title: T\ndoi: 10.1/x\n", "article-journal" },
        { "title: T\n", "article" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.yaml);
        // Null stands for a sidecar that is not there, so nothing but the record can influence the
        // result.
        auto const item = build_csl_item("p", metadata_of(c.yaml), nullptr, nullptr);
        EXPECT_EQ(item["type"], c.want);
    }
    // A container only Crossref knows does not make a journal article.
    json const crossref = { { "container-title", { "Journal" } }, { "publisher", "Pub" } };
    // The record has a title and nothing else, so the type is "article", and the container title
    // and publisher that Crossref offers are then withheld.
    auto const item = build_csl_item("p", metadata_of("title: T\n"), &crossref, nullptr);
    EXPECT_EQ(item["type"], "article");
    EXPECT_FALSE(item.contains("container-title"));
    EXPECT_FALSE(item.contains("publisher"));
}

TEST(CitationItemBuild, TheDoiLosesResolverAddressesButKeepsItsCase)
{
    struct DoiCase {
        std::string_view doi;
        std::string_view want; // empty: no DOI
    };
    DoiCase const cases[] = {
        { "10.1000/ABC", "10.1000/ABC" },
        { "HTTPS://DOI.ORG/10.1000/AbC", "10.1000/AbC" },
        { "http://doi.org/10.1000/abc", "10.1000/abc" },
        { "https://dx.doi.org/10.1000/abc", "10.1000/abc" },
        { "http://dx.doi.org/10.1000/abc", "http://dx.doi.org/10.1000/abc" },
        { "DOI:  10.1000/abc", "10.1000/abc" },
        { "https://doi.org/", "" },
        { "doi:", "" },
        { "https://doi.org/doi:10.1/x", "doi:10.1/x" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.doi);
        records::PaperMetadata metadata;
        metadata.doi = std::string(c.doi);
        auto const item = build_csl_item("p", metadata, nullptr, nullptr);
        // An item without a DOI must lack the member altogether; an empty string there would fail
        // this check.
        if (c.want.empty())
            EXPECT_FALSE(item.contains("DOI"));
        else
            EXPECT_EQ(item["DOI"], c.want);
    }
    // Only the first source that gives a text counts, even when it cleans to nothing.
    records::PaperMetadata metadata;
    metadata.doi = "https://doi.org/";
    json const crossref = { { "DOI", "10.2/crossref" } };
    EXPECT_FALSE(build_csl_item("p", metadata, &crossref, nullptr).contains("DOI"));
    // OpenAlex spells the member in lower case and gives a full address, while Crossref uses "DOI"
    // with the bare identifier. Both have to end in the same form.
    json const openalex = { { "doi", "https://doi.org/10.3/openalex" } };
    EXPECT_EQ(build_csl_item("p", records::PaperMetadata{}, nullptr, &openalex)["DOI"], "10.3/openalex");
}

// The three sources use different family names, so the first author in the result tells which
// source was chosen.
TEST(CitationItemBuild, AuthorsComeFromTheRecordCrossrefOrOpenAlex)
{
    // Builds a Crossref author list with the families in the order given. The given name is the
    // same for each, as only the families are compared.
    auto const names = [](std::initializer_list<std::string_view> families) {
        json list = json::array();
        for (auto const family : families)
            list.push_back({ { "family", family }, { "given", "G" } });
        return list;
    };
    // One list has as many names as the record below and the other has one more, because the
    // choice between the two sources turns on whether the counts agree.
    json const crossref3 = { { "author", names({ "C1", "C2", "C3" }) } };
    json const crossref4 = { { "author", names({ "C1", "C2", "C3", "C4" }) } };
    // The second name is a number and is dropped. The third is an empty string and stays as an
    // empty literal, so these three authorships give two authors.
    json const openalex = { { "authorships",
                              { { { "author", { { "display_name", "Ada Lovelace" } } } },
                                { { "author", { { "display_name", 7 } } } },
                                { { "author", { { "display_name", "" } } } } } } };
    // The blank entry does not count, which leaves three authors for the comparison with Crossref.
    auto const three = metadata_of("title: T\nauthors:\n  - A One\n  - B Two\n  - \"  \"\n  - C Three\n");

    // Three names against four: the lists do not describe the same authors, so the record's own
    // are kept and split into family and given parts.
    auto const differ = build_csl_item("p", three, &crossref4, &openalex);
    EXPECT_EQ(differ["author"][0], (json{ { "family", "One" }, { "given", "A" } }));
    EXPECT_EQ(differ["author"].size(), 3u);

    // Three against three: Crossref's names are taken, as they arrive already divided into family
    // and given.
    auto const agree = build_csl_item("p", three, &crossref3, &openalex);
    EXPECT_EQ(agree["author"][0]["family"], "C1");

    auto const none = metadata_of("title: T\n");
    // With no authors in the record there is nothing to compare, so Crossref's list is used
    // whatever its length.
    EXPECT_EQ(build_csl_item("p", none, &crossref4, &openalex)["author"].size(), 4u);
    EXPECT_EQ(build_csl_item("p", none, nullptr, &openalex)["author"],
              (json{ { { "family", "Lovelace" }, { "given", "Ada" } }, { { "literal", "" } } }));
    EXPECT_FALSE(build_csl_item("p", none, nullptr, nullptr).contains("author"));

    // Crossref authors known only by an organisation name are left out.
    json const organisations = { { "author", { { { "name", "The Consortium" } }, { { "family", "  " } } } } };
    // The first entry has no family name and the second a blank one. Once both are gone the member
    // is omitted, not left as an empty list.
    EXPECT_FALSE(build_csl_item("p", none, &organisations, nullptr).contains("author"));
}

TEST(CitationItemBuild, DatesPagesAndTitlesFallBackInOrder)
{
    // The date has a fourth part that must be cut off, and the first title is blank while the
    // second is usable.
    json const crossref = { { "issued", { { "date-parts", { { 2001, 2, 3, 4 } } } } },
                            { "title", json::array({ "   ", "Later title" }) } };
    json const openalex = { { "publication_date", "2002-06-07" },
                            { "title", "OpenAlex  title" },
                            { "biblio", { { "first_page", "10" }, { "last_page", "20" } } } };

    // Neither value is usable: the title is empty and the year 0999 lies below the accepted range.
    // Both must be passed over so that the next source gets its turn.
    auto const early = metadata_of("title: \"\"\npublished: \"0999-01-01\"\n");
    auto const item = build_csl_item("p", early, &crossref, &openalex);
    // Crossref comes before OpenAlex for dates, so 2001 is expected and not 2002.
    EXPECT_EQ(item["issued"], (json{ { "date-parts", { { 2001, 2, 3 } } } }));
    // A blank first Crossref title hides the later ones: OpenAlex's is used.
    EXPECT_EQ(item["title"], "OpenAlex title");
    // Crossref has no page here, so the pages are joined from OpenAlex's first and last page.
    EXPECT_EQ(item["page"], "10-20");

    // A bare year in the record beats the fuller Crossref date. The sources are not merged, so no
    // month or day is borrowed.
    auto const year = metadata_of("title: T\npublished: \"2019\"\n");
    EXPECT_EQ(build_csl_item("p", year, &crossref, &openalex)["issued"], (json{ { "date-parts", { { 2019 } } } }));
    EXPECT_EQ(build_csl_item("p", records::PaperMetadata{}, nullptr, &openalex)["issued"],
              (json{ { "date-parts", { { 2002, 6, 7 } } } }));

    struct PageCase {
        json biblio;
        std::string_view want; // empty: no page
    };
    // Equal first and last pages give one number, and JSON numbers are accepted as well as texts.
    // A last page without a usable first page gives nothing, since "20" alone would read as the
    // whole range.
    PageCase const pages[] = {
        { { { "first_page", "10" }, { "last_page", "10" } }, "10" },
        { { { "first_page", "10" } }, "10" },
        { { { "first_page", 10 }, { "last_page", 12 } }, "10-12" },
        { { { "last_page", "20" } }, "" },
        { { { "first_page", "  " }, { "last_page", "20" } }, "" },
    };
    for (auto const& c : pages) {
        SCOPED_TRACE(c.biblio.dump());
        json const work = { { "biblio", c.biblio } };
        auto const built = build_csl_item("p", records::PaperMetadata{}, nullptr, &work);
        if (c.want.empty())
            EXPECT_FALSE(built.contains("page"));
        else
            EXPECT_EQ(built["page"], c.want);
    }
}

// Runs the same building step on recorded answers, where members may be null or differ between the
// two services.
TEST(CitationItemBuild, RealCrossrefAndOpenAlexAnswers)
{
    auto const crossref_file = kFixtures / "crossref/works_10.7554_elife.01567.json";
    auto const openalex_file = kFixtures / "openalex/works_doi_10.7554_elife.01567.json";
    QV_NEED_SHARED_FIXTURE(crossref_file);
    QV_NEED_SHARED_FIXTURE(openalex_file);
    auto const answer = read_json_sidecar(crossref_file);
    auto const openalex = read_json_sidecar(openalex_file);
    // Both results are dereferenced below, so the test has to stop here if either file could not
    // be read.
    ASSERT_TRUE(answer.has_value() && openalex.has_value());
    // Refers into the parsed answer, which must outlive it. build_csl_item expects the work itself
    // and not the envelope around it.
    auto const& crossref = (*answer)["message"];

    // The record gives a DOI, which makes this a journal article and so lets the container title
    // and publisher through. Its title is empty, so the title has to come from a sidecar.
    auto const item = build_csl_item("elife", metadata_of("title: \"\"\ndoi: \"10.7554/eLife.01567\"\n"), &crossref, &*openalex);
    EXPECT_EQ(item["type"], "article-journal");
    EXPECT_EQ(item["title"],
              "Automated quantitative histology reveals vascular morphodynamics during Arabidopsis hypocotyl secondary growth");
    EXPECT_EQ(item["container-title"], "eLife");
    EXPECT_EQ(item["volume"], "3");
    EXPECT_FALSE(item.contains("issue")); // null in both answers
    EXPECT_EQ(item["page"], "e01567");    // OpenAlex's first and last page are the same
    // The capital L is the record's. OpenAlex writes the same DOI in lower case, as the check on
    // the item built from it alone shows.
    EXPECT_EQ(item["DOI"], "10.7554/eLife.01567");
    EXPECT_EQ(item["publisher"], "eLife Sciences Publications, Ltd");
    EXPECT_EQ(item["issued"], (json{ { "date-parts", { { 2014, 2, 11 } } } }));
    // The size is asserted before the first element is read, so an empty list ends the test
    // instead of being indexed.
    ASSERT_EQ(item["author"].size(), 5u);
    EXPECT_EQ(item["author"][0], (json{ { "family", "Sankar" }, { "given", "Martial" } }));

    // With Crossref gone, OpenAlex alone gives the names and the DOI.
    auto const alone = build_csl_item("elife", records::PaperMetadata{}, nullptr, &*openalex);
    EXPECT_EQ(alone["DOI"], "10.7554/elife.01567");
    EXPECT_EQ(alone["author"][0], (json{ { "family", "Sankar" }, { "given", "Martial" } }));
    EXPECT_EQ(alone["issued"], (json{ { "date-parts", { { 2014, 2, 11 } } } }));
}

TEST(CitationItemParts, DisplayNames)
{
    struct NameCase {
        std::string_view text;
        json want;
    };
    // The first comma divides family from given, so "Doe, Jane, Jr." keeps "Jane, Jr." as the
    // given part. Without a comma the last word is the family name, and a single word becomes a
    // literal. An empty given part is left out, but an empty family part stays, and blank text
    // gives an empty literal.
    NameCase const cases[] = {
        { "Aristotle", { { "literal", "Aristotle" } } },
        { "  ", { { "literal", "" } } },
        { "van der Berg, Anna", { { "family", "van der Berg" }, { "given", "Anna" } } },
        { "Anna Maria van der Berg", { { "family", "Berg" }, { "given", "Anna Maria van der" } } },
        { "Doe,", { { "family", "Doe" } } },
        { ", Jane", { { "family", "" }, { "given", "Jane" } } },
        { "Doe, Jane, Jr.", { { "family", "Doe" }, { "given", "Jane, Jr." } } },
        { "Jane \t  Doe", { { "family", "Doe" }, { "given", "Jane" } } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_display_name(c.text), c.want);
    }
}

// The reader takes year, month and day from the left and keeps what it has when a later part is
// unusable. Without a usable year there is no date.
TEST(CitationItemParts, DatesFromText)
{
    struct DateCase {
        std::string_view text;
        json want; // null: nothing
    };
    // Accepted years have four digits from 1000 up: 0999 and 10000 both fail, and a number too
    // long for an integer fails without wrapping. Month 0 ends the date, so "2020-00-01" keeps
    // 2020 and loses the day too. The empty part in "2019--04" does the same, while blanks and a
    // plus sign are tolerated.
    DateCase const cases[] = {
        { "2020-05-17T10:00:00Z", { { "date-parts", { { 2020, 5, 17 } } } } },
        { "2020-00-01", { { "date-parts", { { 2020 } } } } },
        { " 2019 ", { { "date-parts", { { 2019 } } } } },
        { "2019 3 +4", { { "date-parts", { { 2019, 3, 4 } } } } },
        { "2019--04", { { "date-parts", { { 2019 } } } } },
        { "May 2020", nullptr },
        { "0999-01-01", nullptr },
        { "10000", nullptr },
        { "", nullptr },
        { "99999999999999999999", nullptr },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto const date = date_parts_from_text(c.text);
        // A null expectation means that no date was found. In the other branch an empty optional
        // compares unequal to the expected JSON, so no separate check is needed.
        if (c.want.is_null())
            EXPECT_FALSE(date.has_value());
        else
            EXPECT_EQ(date, c.want);
    }
}

TEST(CitationItemParts, TextsFromJson)
{
    // Holds one member for each kind of value, so that each lookup below tests a single rule.
    json const value = json::parse(R"({"a": {"b": "  text  ", "n": 12, "f": 2.5, "blank": " ", "t": true},
                                       "titles": [5, " ", "later"], "first": [3, " First "], "s": " S "})");
    EXPECT_EQ(json_text_at(value, { "a", "b" }), "text");
    // Numbers are turned into text, but a boolean further down is not, and blank text counts as
    // missing.
    EXPECT_EQ(json_text_at(value, { "a", "n" }), "12");
    EXPECT_EQ(json_text_at(value, { "a", "f" }), "2.5");
    EXPECT_EQ(json_text_at(value, { "a", "blank" }), std::nullopt);
    EXPECT_EQ(json_text_at(value, { "a", "t" }), std::nullopt);
    EXPECT_EQ(json_text_at(value, { "a", "missing" }), std::nullopt);
    // The path goes on below a string. That has to end as nothing and not as an exception.
    EXPECT_EQ(json_text_at(value, { "s", "deeper" }), std::nullopt);
    // Entries that are not strings are skipped, but the first string decides. Here 5 is passed
    // over, " " is that string and is blank, and "later" is never reached.
    EXPECT_EQ(json_first_text(value, "titles"), std::nullopt);
    EXPECT_EQ(json_first_text(value, "first"), "First");
    // A plain string is accepted in place of a list, while an object under the key, or a value
    // that is no object at all, gives nothing.
    EXPECT_EQ(json_first_text(value, "s"), "S");
    EXPECT_EQ(json_first_text(value, "a"), std::nullopt);
    EXPECT_EQ(json_first_text(json::array(), "s"), std::nullopt);
}

// A missing or damaged sidecar is an ordinary state, so each kind of failure must come back as an
// empty result and not as an exception.
TEST(CitationItemParts, SidecarsThatCannotBeReadAreNothing)
{
    test::TempFolder folder;
    EXPECT_FALSE(read_json_sidecar(folder / "missing.json").has_value());
    // A folder exists at this path but cannot be read as a file, so testing for existence alone
    // would not be enough.
    std::filesystem::create_directory(folder / "folder.json");
    EXPECT_FALSE(read_json_sidecar(folder / "folder.json").has_value());
    test::write_text(folder / "bad.json", "{\"a\": \"\xff\"}");
    EXPECT_FALSE(read_json_sidecar(folder / "bad.json").has_value());
    // Nests 5000 arrays deep and never closes them; the reader has to give up with an empty
    // result, not crash.
    test::write_text(folder / "deep.json", std::string(5000, '['));
    EXPECT_FALSE(read_json_sidecar(folder / "deep.json").has_value());
    test::write_text(folder / "twice.json", R"({"b": 1, "a": 2, "b": 3})");
    // When a key occurs twice the later value wins, so "b" is 3. Member order in the file does not
    // affect the comparison.
    EXPECT_EQ(read_json_sidecar(folder / "twice.json"), (json{ { "a", 2 }, { "b", 3 } }));
}

TEST(CitationItemNormalize, ItemsAreCleanedMemberByMember)
{
    // Numbers show three outcomes: the whole number 3 stays a number, 2.5 becomes text, and
    // 18446744073709551615, the largest unsigned 64-bit value, becomes text too. An empty text is
    // dropped but one of blanks is kept. Booleans, null, and lists and objects under unknown names
    // do not pass.
    auto const item = normalize_csl_item(json::parse(R"({
        "id": 7, "title": "X", "note": "", "edition": 2.5, "volume": 3, "big": 18446744073709551615,
        "flag": true, "nothing": null, "list": [1], "object": {"a": 1}, "spaced": "  ",
        "author": [{"given": "Plato"}, {"family": " "}, "Plain text", {"literal": " As is "}],
        "editor": {"family": "Not a list"},
        "translator": [{"family": " Doe ", "given": " Jo ", "comma-suffix": true, "suffix": 3, "dropping-particle": "  van "}]
    })"));
    ASSERT_TRUE(item.has_value());
    // A name with only a given part becomes a literal, and a literal keeps its blanks while other
    // name parts are trimmed. The blank family, the plain string and the editor that is no list
    // all vanish. "comma-suffix" may stay a boolean, but the numeric suffix is dropped.
    json const want = {
        { "id", "7" },
        { "title", "X" },
        { "edition", "2.5" },
        { "volume", 3 },
        { "big", "18446744073709551615" },
        { "spaced", "  " },
        { "author", { { { "literal", "Plato" } }, { { "literal", " As is " } } } },
        { "translator", { { { "family", "Doe" }, { "given", "Jo" }, { "comma-suffix", true }, { "dropping-particle", "van" } } } },
    };
    EXPECT_EQ(*item, want);
}

TEST(CitationItemNormalize, ItemsWithoutAUsableIdAreRejected)
{
    // The id must be a text or number that is not blank, and the item itself must be an object: a
    // list around a good item is refused as well.
    for (std::string_view const text : { R"({"title": "x"})", R"({"id": ""})", R"({"id": "  "})", R"({"id": null})",
                                         R"({"id": true})", R"({"id": [1]})", R"([{"id": "a"}])", R"("a")" }) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(normalize_csl_item(json::parse(text)).has_value());
    }
    // The id is trimmed, unlike ordinary text members, because cites are matched against it
    // exactly.
    EXPECT_EQ((*normalize_csl_item(json::parse(R"({"id": " a "})")))["id"], "a");
}

TEST(CitationItemNormalize, DatesKeepTheirRangesSeasonsAndCirca)
{
    struct DateCase {
        std::string_view date_json;
        json want; // null: the member is dropped
    };
    // Parts may be numbers or numeric texts, at most three count, and the first bad one ends the
    // date: [2020, "x", 5] gives 2020. Negative years such as -44 pass here, unlike in free text,
    // but 0 and 10000 do not. A second date makes a range unless it is unreadable or equal to the
    // first. "raw" is tried when the parts give nothing; "literal" is not kept.
    DateCase const cases[] = {
        { R"({"date-parts": [["2020", 3]]})", { { "date-parts", { { 2020, 3 } } } } },
        { R"({"date-parts": [[" -44 ", "+3", 15, 9]]})", { { "date-parts", { { -44, 3, 15 } } } } },
        { R"({"date-parts": [[2020, "x", 5]]})", { { "date-parts", { { 2020 } } } } },
        { R"({"date-parts": [[2020, 3], [2021, 4]], "season": 2, "circa": true, "literal": "L"})",
          { { "date-parts", { { 2020, 3 }, { 2021, 4 } } }, { "season", 2 }, { "circa", true } } },
        { R"({"date-parts": [[2006], ["2008"]]})", { { "date-parts", { { 2006 }, { 2008 } } } } },
        { R"({"date-parts": [[2006], [2006]]})", { { "date-parts", { { 2006 } } } } },
        { R"({"date-parts": [[2006], ["x"]], "season": 7, "circa": false})", { { "date-parts", { { 2006 } } } } },
        { R"({"date-parts": [[2006]], "season": " Spring ", "circa": "1"})",
          { { "date-parts", { { 2006 } } }, { "season", "Spring" }, { "circa", true } } },
        { R"({"date-parts": [[0]]})", nullptr },
        { R"({"date-parts": [[0]], "raw": "2001-02"})", { { "date-parts", { { 2001, 2 } } } } },
        { R"({"date-parts": [[10000]], "raw": "nonsense"})", nullptr },
        { R"({"date-parts": [[2020.5]]})", nullptr },
        { R"({"raw": "2020-05-17"})", { { "date-parts", { { 2020, 5, 17 } } } } },
        { R"({"literal": "in press"})", nullptr },
        { R"("2020")", nullptr },
        { R"({"date-parts": "2020"})", nullptr },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.date_json);
        // The id is needed only to get the item accepted, so that the result depends on the date
        // alone.
        json input = { { "id", "a" } };
        input["issued"] = json::parse(c.date_json);
        auto const item = normalize_csl_item(input);
        ASSERT_TRUE(item.has_value());
        // An unusable date costs the item its "issued" member but not the item itself, which was
        // already found to be there.
        if (c.want.is_null())
            EXPECT_FALSE(item->contains("issued"));
        else
            EXPECT_EQ((*item)["issued"], c.want);
    }
}

TEST(CitationItemNormalize, RealCslJsonFromDoiResolvers)
{
    auto const folder = kFixtures / "doi_cn";
    QV_NEED_SHARED_FIXTURE(folder);
    // With an error code the iterator does not throw when the folder cannot be opened; it is
    // simply at its end. The file count after the loop then reports that nothing was checked.
    std::error_code error;
    std::size_t files = 0;
    for (auto const& entry : std::filesystem::directory_iterator(folder, error)) {
        if (!entry.path().string().ends_with(".csl.json"))
            continue;
        SCOPED_TRACE(entry.path().filename().string());
        ++files;
        // Not const, because an answer without an id is given one below and normalized a second
        // time.
        auto value = read_json_sidecar(entry.path());
        ASSERT_TRUE(value.has_value());
        // Crossref's answers carry no id: the item is refused until it has one.
        if (!value->contains("id")) {
            EXPECT_FALSE(normalize_csl_item(*value).has_value());
            (*value)["id"] = (*value)["DOI"];
        }
        auto const item = normalize_csl_item(*value);
        ASSERT_TRUE(item.has_value());
        for (auto const& [key, member] : item->items()) {
            SCOPED_TRACE(key);
            // Every member left is a text, a whole number, a list of names or a date.
            EXPECT_TRUE(member.is_string() || member.is_number_integer() || member.is_array() || member.is_object());
            // Blank text may pass the cleaning, but an empty string must not be left in an item.
            if (member.is_string()) {
                EXPECT_FALSE(member.get<std::string>().empty());
            }
        }
        // Crossref's own members that are no CSL variables and hold objects
        // or lists ("link", "relation", "reference") do not pass.
        EXPECT_FALSE(item->contains("link"));
        EXPECT_FALSE(item->contains("relation"));
        EXPECT_FALSE(item->contains("content-domain"));
        EXPECT_TRUE(item->contains("issued"));
        ASSERT_TRUE(item->contains("author"));
        // No author of a real answer may be lost in cleaning, so the counts before and after have
        // to match.
        EXPECT_EQ((*item)["author"].size(), (*value)["author"].size());
        // A name with only a given part arrives as a literal, so either member is acceptable.
        EXPECT_TRUE((*item)["author"][0].contains("family") || (*item)["author"][0].contains("literal"));
    }
    // Without this the test would pass on an empty folder, having compared nothing.
    EXPECT_GT(files, 0u);
}

} // namespace
