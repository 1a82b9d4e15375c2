/*
 * Checks the mapping in both directions: a ZoteroItem turned into paper metadata, and the
 * difference between two field views turned into a JSON patch for the item's raw data. The patch
 * tests share two fixtures describing the same paper, so a test copies mapping_view, edits the
 * copy and expects just that edit in the patch. A change that the item has no place for is named
 * in the skipped list instead. Patches are compared as compact text, which pins the order of their
 * members along with the values.
 */
#include "zotero/item_mapping.h"

#include "base/json_write.h"
#include "zotero/link.h"
#include "zotero/model.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace quorval::zotero::item_mapping_test {
namespace {

using List = std::vector<std::string>;

TEST(ZoteroItemToPaperMetadata, MapsTheItemsFieldsAndLeavesTheRestEmpty)
{
    ZoteroItem item;
    item.key = "ABCD1234";
    item.title = "  A Title  ";
    // Four creators give two authors. The role "Author" counts despite its capital, the editor is
    // left out, the single name is trimmed to "ACME Lab", and the last one has a blank first name
    // and nothing else, so it yields no name.
    item.creators = {
        { "Author", "Mira", "Kovach", std::nullopt },
        { "editor", "Ed", "Itor", std::nullopt },
        { "author", std::nullopt, std::nullopt, " ACME Lab " },
        { "author", " ", std::nullopt, std::nullopt },
    };
    item.abstract_note = "<p>A &amp; B</p>\n<p>C</p>";
    // A blank proceedings title is passed over, so the venue comes from the publication title,
    // which also goes before the filled conference name.
    item.proceedings_title = "  ";
    item.publication_title = " ICML ";
    item.conference_name = "Other";
    item.doi = " https://doi.org/10.1/ABC ";
    item.date = " 2020-05 ";
    item.url = " https://example.org ";
    // An arXiv id in the extra text must not reach the metadata: the wanted record sets no field
    // for it, and whole records are compared.
    item.extra = "arXiv: 2101.00001";

    records::PaperMetadata want;
    want.id = "paper-1";
    want.title = "A Title";
    want.authors = { "Mira Kovach", "ACME Lab" };
    want.abstract = "A & B C";
    // Venue, date and URL keep their outer spaces, while title, authors and DOI are trimmed. The
    // DOI also loses its resolver prefix and is lowercased, from "10.1/ABC" to "10.1/abc".
    want.venue = " ICML ";
    want.doi = "10.1/abc";
    want.published = " 2020-05 ";
    want.url = " https://example.org ";
    EXPECT_EQ(zotero_item_to_paper_metadata("paper-1", item), want);
}

TEST(ZoteroItemToPaperMetadata, BlankFieldsGiveTheUntitledNameAndNothingElse)
{
    ZoteroItem item;
    item.key = "ABCD1234";
    item.title = " \t";
    // Markup around a space strips down to nothing, so the abstract stays unset. In the same way
    // "doi:" is a prefix with no identifier behind it and gives no DOI.
    item.abstract_note = "<p> </p>";
    item.publication_title = "  ";
    item.doi = "doi:";
    item.date = "  ";
    item.url = "";
    records::PaperMetadata want;
    want.id = "p";
    want.title = "Untitled (zotero:ABCD1234)";
    EXPECT_EQ(zotero_item_to_paper_metadata("p", item), want);
    // A missing title must take the same fallback as a blank one, built from the item key.
    item.title.reset();
    EXPECT_EQ(zotero_item_to_paper_metadata("p", item).title, "Untitled (zotero:ABCD1234)");
}

// Serves as the base view and as the start of each target. It has to agree with journal_item_data
// on the fields a test changes, or the patches would show differences the test did not make.
FieldView mapping_view()
{
    FieldView view;
    view.title = "Old Title";
    view.authors = { "Mira Kovach", "Jan Olsen" };
    view.abstract = "Old";
    view.date = "2020";
    view.venue = "ICML";
    view.doi = "10.1/old";
    view.url = "https://old";
    view.tags = { "auto", "kept" };
    view.collections = { "C1" };
    return view;
}

// Raw item data with awkward entries mixed in: a creator that is no object, an author with a blank
// name, a role in another case, a padded tag, a tag with a null type and a tag that is a number.
// Tests that rewrite creators or tags show which of these are kept and in what form.
Json journal_item_data()
{
    return Json::parse(R"({
        "key": "ABCD1234", "itemType": "conferencePaper", "title": "Old Title",
        "creators": [
            {"creatorType": "author", "firstName": "Mira", "lastName": "Kovach", "extraMember": 1},
            {"creatorType": "editor", "name": "Ed Itor"},
            {"creatorType": "Author", "lastName": "Capital"},
            {"creatorType": "author", "firstName": " "},
            {"creatorType": "author", "firstName": "Jan", "lastName": "Olsen"},
            "not an object"
        ],
        "abstractNote": "Old", "date": "2020", "DOI": "10.1/old", "url": "https://old",
        "proceedingsTitle": "  ", "publicationTitle": "ICML", "conferenceName": "",
        "tags": [{"tag": " auto ", "type": 1}, {"tag": "kept"}, {"tag": "nulltype", "type": null}, {"tag": 5}],
        "collections": ["C1"]
    })");
}

TEST(PaperToZoteroItemData, AnUnchangedViewSendsNothing)
{
    // Base and target are equal, so the patch is empty even though the data holds a "nulltype" tag
    // that the views lack. Changes are found by comparing the two views, not the view with the
    // data.
    auto const changes = paper_to_zotero_item_data(journal_item_data(), mapping_view(), mapping_view());
    EXPECT_EQ(json::to_compact(changes.patch), "{}");
    EXPECT_TRUE(changes.skipped.empty());
}

TEST(PaperToZoteroItemData, WritesEachChangedFieldWhereTheItemHoldsIt)
{
    auto target = mapping_view();
    // The leading space is deliberate: a changed title is sent exactly as the view holds it,
    // without trimming.
    target.title = " New Title";
    target.abstract = "New";
    target.date = "2021";
    target.doi = "10.1/new";
    target.url = "https://new";
    // The venue lands in publicationTitle because the fixture's proceedingsTitle is blank and its
    // conferenceName is empty.
    target.venue = "NeurIPS";
    target.collections = { "C1", "C2" };
    auto const changes = paper_to_zotero_item_data(journal_item_data(), mapping_view(), target);
    EXPECT_EQ(json::to_compact(changes.patch),
        R"({"title":" New Title","abstractNote":"New","date":"2021","DOI":"10.1/new","url":"https://new",)"
        R"("publicationTitle":"NeurIPS","collections":["C1","C2"]})");
    EXPECT_TRUE(changes.skipped.empty());
}

TEST(PaperToZoteroItemData, FieldsTheItemTypeLacksAreSkipped)
{
    // Whether the item can hold a field is judged by its key being present in the data. Here that
    // is true of the title alone among the changed fields, so the other six are skipped, in the
    // order in which a patch would write them.
    auto const data = Json::parse(R"({"title": "Old Title", "tags": []})");
    auto target = mapping_view();
    target.title = "New";
    target.abstract = "New";
    target.date = "2021";
    target.doi = "10.1/new";
    target.url = "https://new";
    target.venue = "NeurIPS";
    target.authors = { "Someone Else" };
    auto const changes = paper_to_zotero_item_data(data, mapping_view(), target);
    EXPECT_EQ(json::to_compact(changes.patch), R"({"title":"New"})");
    EXPECT_EQ(changes.skipped, (List { "abstract", "date", "doi", "url", "venue", "authors" }));

    // An array has no keys at all, so even the title is reported as skipped rather than the call
    // failing.
    auto const not_an_object = paper_to_zotero_item_data(Json::array(), mapping_view(), target);
    EXPECT_EQ(not_an_object.skipped, (List { "title", "abstract", "date", "doi", "url", "venue", "authors" }));
}

TEST(PaperToZoteroItemData, VenueGoesToTheFirstFilledFieldElseTheFirstPresent)
{
    // Both proceedingsTitle and publicationTitle go before conferenceName, whatever their order in
    // the JSON. In the third case no field is filled, since 5 is not text, so the first one
    // present, publicationTitle, is overwritten. In the last case an empty conferenceName is the
    // sole candidate and takes the value.
    struct Case {
        char const* data;
        char const* want_patch;
    } const cases[] = {
        { R"({"proceedingsTitle": "  ", "publicationTitle": "ICML"})", R"({"publicationTitle":"NeurIPS"})" },
        { R"({"conferenceName": "Conf", "proceedingsTitle": "Proc"})", R"({"proceedingsTitle":"NeurIPS"})" },
        { R"({"conferenceName": "", "publicationTitle": 5})", R"({"publicationTitle":"NeurIPS"})" },
        { R"({"conferenceName": ""})", R"({"conferenceName":"NeurIPS"})" },
    };
    auto target = mapping_view();
    target.venue = "NeurIPS";
    for (auto const& c : cases) {
        SCOPED_TRACE(c.data);
        auto const changes = paper_to_zotero_item_data(Json::parse(c.data), mapping_view(), target);
        EXPECT_EQ(json::to_compact(changes.patch), c.want_patch);
        EXPECT_TRUE(changes.skipped.empty());
    }
}

TEST(PaperToZoteroItemData, AuthorsReuseTheirCreatorsAndKeepOtherRoles)
{
    auto target = mapping_view();
    // "Olsen, Jan" finds the stored Jan Olsen, and Mira's creator is reused whole, with its
    // extraMember. "Jan Peter Olsen" matches nobody and is split before its last word, while the
    // single word "Quillan" goes into name. Authors come first in the new order, then the other
    // entries in their old order. The author with a blank name disappears.
    target.authors = { "Olsen, Jan", "Mira Kovach", "Jan Peter Olsen", "Quillan" };
    auto const changes = paper_to_zotero_item_data(journal_item_data(), mapping_view(), target);
    EXPECT_EQ(json::to_compact(changes.patch),
        R"({"creators":[)"
        R"({"creatorType":"author","firstName":"Jan","lastName":"Olsen"},)"
        R"({"creatorType":"author","firstName":"Mira","lastName":"Kovach","extraMember":1},)"
        R"({"creatorType":"author","firstName":"Jan Peter","lastName":"Olsen"},)"
        R"({"creatorType":"author","name":"Quillan"},)"
        R"({"creatorType":"editor","name":"Ed Itor"},)"
        R"({"creatorType":"Author","lastName":"Capital"},)"
        R"("not an object"]})");
}

TEST(PaperToZoteroItemData, RenamingOneAuthorKeepsTheOthersAsTheyWere)
{
    auto target = mapping_view();
    // The new name matches no stored creator, so a fresh one is built and Mira's extraMember is
    // lost with the old entry. Jan Olsen still matches and stays as he was.
    target.authors = { "Mira Kovach-Lund", "Jan Olsen" };
    auto const changes = paper_to_zotero_item_data(journal_item_data(), mapping_view(), target);
    EXPECT_EQ(json::to_compact(changes.patch),
        R"({"creators":[)"
        R"({"creatorType":"author","firstName":"Mira","lastName":"Kovach-Lund"},)"
        R"({"creatorType":"author","firstName":"Jan","lastName":"Olsen"},)"
        R"({"creatorType":"editor","name":"Ed Itor"},)"
        R"({"creatorType":"Author","lastName":"Capital"},)"
        R"("not an object"]})");
}

TEST(PaperToZoteroItemData, TagsKeepTheirZoteroTypeAndNewOnesHaveNone)
{
    auto target = mapping_view();
    // "auto" finds the stored " auto " despite its spaces and keeps type 1, written under the
    // trimmed name. "fresh" has no stored entry and gets no type, and the null type of "nulltype"
    // is left out. "kept" and the numeric tag are not in the target, so they go.
    target.tags = { "auto", "fresh", "nulltype" };
    auto const changes = paper_to_zotero_item_data(journal_item_data(), mapping_view(), target);
    EXPECT_EQ(json::to_compact(changes.patch),
        R"({"tags":[{"tag":"auto","type":1},{"tag":"fresh"},{"tag":"nulltype"}]})");

    // Unlike other fields, tags are written even when the data has no such key, so a missing list
    // does not cause a skip.
    auto const without_tags = paper_to_zotero_item_data(Json::parse(R"({"title": "x"})"), mapping_view(), target);
    EXPECT_EQ(json::to_compact(without_tags.patch), R"({"tags":[{"tag":"auto"},{"tag":"fresh"},{"tag":"nulltype"}]})");
}

} // namespace
} // namespace quorval::zotero::item_mapping_test
