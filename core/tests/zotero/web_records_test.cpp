/*
 * Reads Zotero web API JSON into records and checks both what is accepted and the exact wording of
 * what is refused. Item elements can take two routes, straight from the text or through a generic
 * JSON tree, and a helper runs one element down both so that the main table can hold them to the
 * same outcome. A repeated key is where the routes part, and it has a test of its own. Collections
 * and the deletions answer go through the text route alone. The tests share no state beyond the
 * small builders at the top, so they can run in any order.
 */
#include "zotero/web_records.h"

#include "base/json_strict.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

using namespace quorval;
using namespace quorval::zotero;

namespace {

// An element of an item list around one data object.
std::string records_item_with_data(std::string const& data)
{
    // The data text is pasted in as it stands, so a case can pass wrong types or odd members. For
    // {} the result is {"key":"ABCD2345","version":7,"data":{}}. Key and version are fixed and
    // valid, so a refusal has to come from the data part.
    return R"({"key":"ABCD2345","version":7,"data":)" + data + "}";
}

// Reads one element both ways: straight from the text, and from the tree of
// a generic parse (which keeps the last of two equal keys).
struct RecordsBothPaths {
    // Result of the reader that walks the text itself and therefore sees a repeated key.
    Result<RawItem> text;
    // Result of the reader that is handed a finished tree, or the tree parse's own error when
    // there is no tree.
    Result<RawItem> value;
};

// Both results come from the same element, so a caller can compare the two paths without building
// the input twice.
RecordsBothPaths records_read_item(std::string const& element)
{
    // LastWins lets a repeated key through the tree parse. With a mode that refused it, the value
    // path would fail as the text path does and the difference between them could not be tested.
    auto tree = json::parse_strict(element, json::DuplicateKeys::LastWins);
    // When the tree parse fails, its error takes the place of the second result, so both fields
    // hold a Result whatever the input was.
    return { read_zotero_text<RawItem>(element),
        tree ? read_zotero_value<RawItem>(*tree) : Result<RawItem>(std::unexpected(tree.error())) };
}

} // namespace

// Pins the default of each kind of member: plain strings and lists become empty, optional strings
// stay unset, and kept JSON values stay null.
TEST(ZoteroWebRecords, AnEmptyDataObjectGivesEveryDefault)
{
    auto const read = read_zotero_text<RawItem>(records_item_with_data("{}"));
    ASSERT_TRUE(read.has_value()) << read.error();
    auto const& d = read->data;
    EXPECT_EQ(read->key, "ABCD2345");
    EXPECT_EQ(read->version, 7u);
    // The item type and key are plain strings, so absence shows as "" and cannot be told from an
    // empty string that was sent.
    EXPECT_EQ(d.item_type, "");
    EXPECT_EQ(d.key, "");
    EXPECT_TRUE(d.creators.empty());
    EXPECT_TRUE(d.tags.empty());
    EXPECT_TRUE(d.collections.empty());
    // The braced list deduces one pointer type, so it takes the optional string members alone; a
    // member of another type would not compile here and needs its own check.
    for (auto const* member : { &d.title, &d.doi, &d.url, &d.abstract_note, &d.date, &d.publication_title,
             &d.conference_name, &d.proceedings_title, &d.extra, &d.content_type, &d.filename, &d.link_mode, &d.path,
             &d.note, &d.annotation_type, &d.annotation_text, &d.annotation_comment, &d.annotation_color,
             &d.annotation_page_label, &d.annotation_sort_index, &d.annotation_position, &d.date_added,
             &d.parent_item })
        EXPECT_FALSE(member->has_value());
    // The trash mark is kept as a JSON value behind a pointer, and null stands for "not sent".
    EXPECT_EQ(d.deleted, nullptr);
    EXPECT_EQ(read->data_json, nullptr); // Only the item-list reader fills it.
}

// One table drives both paths. A new member belongs in the "every member" case, and a new type
// rule gets a case that reads or one that fails.
TEST(ZoteroWebRecords, ReadsEachMemberByItsKind)
{
    using Check = std::function<void(RawItem const&)>;
    // A row gives a JSON element, whether it must read, and an optional look at the record that
    // came out.
    struct Case {
        char const* name;
        std::string element;
        // False means that both paths must refuse the element; the message is not compared here,
        // because NamesTheFaultInItsMessage does that.
        bool reads;
        // Left empty when reading without an error is all that matters. The loop tests it before
        // the call, as calling an empty std::function throws.
        Check check = {};
    };
    auto const item = records_item_with_data;
    Case const cases[] = {
        { "every member", item(R"({"itemType":"journalArticle","key":"ABCD2345","title":" T ","creators":[
            {"creatorType":"author","firstName":"Ada","lastName":"Lovelace"},{"creatorType":"editor","name":"ACM"}],
            "DOI":"10.1/x","url":"u","abstractNote":"a","date":"2020-01-02","publicationTitle":"p","conferenceName":"c",
            "proceedingsTitle":"pt","extra":"e","tags":[{"tag":"t1","type":1}],"collections":["COLL2345"],
            "contentType":"application/pdf","filename":"f.pdf","linkMode":"imported_file","path":"attachments:x",
            "note":"<p>n</p>","annotationType":"highlight","annotationText":"x","annotationComment":"y",
            "annotationColor":"#ffd400","annotationPageLabel":"3","annotationSortIndex":"00001|000002|00003",
            "annotationPosition":"{\"pageIndex\":0}","dateAdded":"2021-01-01T00:00:00Z","parentItem":"PARENT23",
            "deleted":1,"relations":{},"dateModified":"2021"})"),
            true, [](RawItem const& r) {
                auto const& d = r.data;
                EXPECT_EQ(d.item_type, "journalArticle");
                EXPECT_EQ(d.title, " T "); // Never trimmed here.
                // ASSERT inside a lambda leaves the lambda, not the test. It guards the indexing
                // below, and the loop then goes on to the other path.
                ASSERT_EQ(d.creators.size(), 2u);
                EXPECT_EQ(d.creators[0].creator_type, "author");
                EXPECT_EQ(d.creators[0].first_name, "Ada");
                EXPECT_EQ(d.creators[0].last_name, "Lovelace");
                EXPECT_FALSE(d.creators[0].name.has_value());
                EXPECT_EQ(d.creators[1].name, "ACM");
                EXPECT_EQ(d.doi, "10.1/x");
                EXPECT_EQ(d.date, "2020-01-02");
                EXPECT_EQ(d.tags.size(), 1u);
                EXPECT_EQ(d.tags[0].tag, "t1");
                EXPECT_EQ(d.collections, std::vector<std::string> { "COLL2345" });
                EXPECT_EQ(d.link_mode, "imported_file");
                EXPECT_EQ(d.annotation_sort_index, "00001|000002|00003");
                // The position is a JSON string that happens to hold JSON. Its escapes are decoded
                // once and the inner text is left unparsed, which is why the later "{not json"
                // case reads too.
                EXPECT_EQ(d.annotation_position, "{\"pageIndex\":0}");
                EXPECT_EQ(d.parent_item, "PARENT23");
                ASSERT_NE(d.deleted, nullptr);
                // The value is kept as sent, a number here. Turning it into yes or no is left to
                // raw_item_to_zotero_item.
                EXPECT_EQ(*d.deleted, Json(1));
            } },
        { "title null is no title", item(R"({"title":null})"), true,
            [](RawItem const& r) { EXPECT_FALSE(r.data.title.has_value()); } },
        { "title a number", item(R"({"title":5})"), false },
        { "itemType null", item(R"({"itemType":null})"), false },
        { "tags null", item(R"({"tags":null})"), false },
        { "tags empty", item(R"({"tags":[]})"), true, [](RawItem const& r) { EXPECT_TRUE(r.data.tags.empty()); } },
        { "a tag without text", item(R"({"tags":[{"type":1}]})"), true,
            [](RawItem const& r) {
                // A tag object without its text still counts, so the list has one entry with an
                // empty text instead of being shortened.
                ASSERT_EQ(r.data.tags.size(), 1u);
                EXPECT_EQ(r.data.tags[0].tag, "");
            } },
        { "a bare string tag", item(R"({"tags":["x"]})"), false },
        { "a collection key that is a number", item(R"({"collections":[5]})"), false },
        { "deleted true kept", item(R"({"deleted":true})"), true,
            [](RawItem const& r) { EXPECT_EQ(*r.data.deleted, Json(true)); } },
        { "deleted \"0\" kept as the string", item(R"({"deleted":"0"})"), true,
            [](RawItem const& r) { EXPECT_EQ(*r.data.deleted, Json("0")); } },
        { "deleted null is absent", item(R"({"deleted":null})"), true,
            [](RawItem const& r) { EXPECT_EQ(r.data.deleted, nullptr); } },
        { "no version is 0", R"({"key":"K","data":{}})", true, [](RawItem const& r) { EXPECT_EQ(r.version, 0u); } },
        { "the largest version", R"({"key":"K","version":18446744073709551615,"data":{}})", true,
            [](RawItem const& r) { EXPECT_EQ(r.version, UINT64_MAX); } },
        { "version 12.0", R"({"key":"K","version":12.0,"data":{}})", false },
        { "version -1", R"({"key":"K","version":-1,"data":{}})", false },
        { "version as digits", R"({"key":"K","version":"12","data":{}})", false },
        { "version null", R"({"key":"K","version":null,"data":{}})", false },
        { "no key", R"({"version":1,"data":{}})", false },
        { "no data", R"({"key":"K","version":1})", false },
        { "null data", R"({"key":"K","version":1,"data":null})", false },
        { "a sort index that is a number", item(R"({"annotationSortIndex":12})"), false },
        { "a malformed position still reads", item(R"({"annotationPosition":"{not json"})"), true,
            [](RawItem const& r) { EXPECT_EQ(r.data.annotation_position, "{not json"); } },
        { "keys match with their case", item(R"({"doi":"10.1/x","itemtype":"book","Title":5})"), true,
            [](RawItem const& r) {
                // "doi" is not "DOI", so it is an unknown member and skipped. "Title":5 proves the
                // same from the other side: matched to the title, the number would fail the read.
                EXPECT_FALSE(r.data.doi.has_value());
                EXPECT_EQ(r.data.item_type, "");
            } },
        { "unknown members of any type are skipped", R"({"key":"K","links":{"self":null},"meta":[1,{}],"data":{
            "relations":{"dc:replaces":["x"]},"md5":null}})",
            true },
        { "an item as an array", R"(["K",3,{"title":"T"}])", true,
            [](RawItem const& r) {
                // In the positional form the places are key, version and data. All three are
                // needed, as the later cases with two and with four elements fail.
                EXPECT_EQ(r.key, "K");
                EXPECT_EQ(r.version, 3u);
                EXPECT_EQ(r.data.title, "T");
            } },
        { "data as an array, shorter than its members", R"({"key":"K","data":["book","K2","T"]})", true,
            [](RawItem const& r) {
                // Inside data the positions run item type, key, title, then the rest. An array
                // that stops early leaves the remaining members at their defaults, unlike the
                // outer array, whose data has no default.
                EXPECT_EQ(r.data.item_type, "book");
                EXPECT_EQ(r.data.key, "K2");
                EXPECT_EQ(r.data.title, "T");
                EXPECT_TRUE(r.data.creators.empty());
            } },
        { "an item array without data", R"(["K",3])", false },
        { "an item array too long", R"(["K",3,{},4])", false },
        { "an item that is a string", R"("K")", false },
        { "a creator without a role", item(R"({"creators":[{"lastName":"L"}]})"), true,
            [](RawItem const& r) { EXPECT_EQ(r.data.creators.at(0).creator_type, ""); } },
        { "a creator whose name is a number", item(R"({"creators":[{"name":1}]})"), false },
    };
    // Every element goes down both paths, so a rule changed in one reader alone shows up as a
    // failure on the other.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const read = records_read_item(c.element);
        for (auto const* path : { &read.text, &read.value }) {
            // The address tells which of the two results is being looked at, and the trace puts
            // its name into the failure message.
            SCOPED_TRACE(path == &read.text ? "text path" : "value path");
            if (!c.reads) {
                EXPECT_FALSE(path->has_value());
                continue;
            }
            // Needed before the dereference below. A failure here ends the whole test, so later
            // cases are not run.
            ASSERT_TRUE(path->has_value()) << path->error();
            if (c.check)
                c.check(**path);
        }
    }
}

// Compares whole messages, since callers put a label in front of them and show the rest unchanged.
// A changed word breaks this test and also the label tests for parse_raw_items.
TEST(ZoteroWebRecords, NamesTheFaultInItsMessage)
{
    struct Case {
        std::string element;
        // The entire message, not a part of it; for example a number in place of the title names
        // both the value found and the type wanted.
        char const* want;
    };
    Case const cases[] = {
        { R"({"key":"K"})", "missing field `data`" },
        { R"({"data":{}})", "missing field `key`" },
        { records_item_with_data(R"({"title":5})"), "invalid type: integer `5`, expected a string" },
        { R"({"key":"K","data":null})", "invalid type: null, expected struct RawItemData" },
        { R"({"key":"K","version":-1,"data":{}})", "invalid value: integer `-1`, expected u64" },
        { records_item_with_data(R"({"tags":null})"), "invalid type: null, expected a sequence" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.element);
        auto const read = read_zotero_text<RawItem>(c.element);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error(), c.want);
    }
}

// Repeating a known key is an error where the text is read directly, while the tree has already
// dropped the first value before the reader sees it.
TEST(ZoteroWebRecords, AKeyGivenTwiceFailsOnlyTheTextPath)
{
    auto const read = records_read_item(records_item_with_data(R"({"title":"first","title":"second"})"));
    ASSERT_FALSE(read.text.has_value());
    // The text reader stops at the second "title" and names the key; neither value is returned.
    EXPECT_EQ(read.text.error(), "duplicate field `title`");
    ASSERT_TRUE(read.value.has_value()) << read.value.error();
    // The tree kept "second", so the value path has nothing left to object to.
    EXPECT_EQ(read.value->data.title, "second");

    // An unknown key given twice is skipped on both paths.
    auto const unknown = records_read_item(records_item_with_data(R"({"md5":"a","md5":"b"})"));
    EXPECT_TRUE(unknown.text.has_value());
    EXPECT_TRUE(unknown.value.has_value());
}

// A body must be one JSON value with nothing but white space around it, and of the kind asked for.
TEST(ZoteroWebRecords, TheTextPathReadsTheWholeBody)
{
    EXPECT_TRUE(read_zotero_text<std::vector<RawItem>>(" [] \n").has_value());
    auto const trailing = read_zotero_text<std::vector<RawItem>>("[] x");
    ASSERT_FALSE(trailing.has_value());
    // Columns count from 1: in "[] x" the brackets are 1 and 2, the space is 3 and the x is 4.
    EXPECT_EQ(trailing.error(), "trailing characters at line 1 column 4");
    // An object is not taken as an empty or one-element list.
    EXPECT_FALSE(read_zotero_text<std::vector<RawItem>>("{}").has_value());
    // One bad element fails the whole list.
    EXPECT_FALSE(read_zotero_text<std::vector<RawItem>>(R"([{"key":"A","data":{}},{"key":"B"}])").has_value());
}

// Collections are more lenient than items: one without data reads with defaults, where an item
// without data fails.
TEST(ZoteroWebRecords, ReadsCollections)
{
    struct Case {
        char const* name;
        char const* body;
        bool reads;
        // The default "" also serves the "no data" case, where the name was never sent.
        char const* want_name = "";
        char const* want_parent = nullptr; // JSON text of the kept value.
    };
    // The parent can be a key or the word false, so the reader keeps the JSON value as it came and
    // these cases check both forms.
    Case const cases[] = {
        { "a child collection", R"([{"key":"C1","version":4,"meta":{"numItems":2},
            "data":{"key":"C1","version":4,"name":"Reading","parentCollection":"C0","relations":{}}}])",
            true, "Reading", R"("C0")" },
        { "a top-level collection", R"([{"key":"C1","data":{"name":"Top","parentCollection":false}}])", true, "Top",
            "false" },
        { "no parent member", R"([{"key":"C1","data":{"name":"N"}}])", true, "N", nullptr },
        { "no data", R"([{"key":"C1"}])", true, "", nullptr },
        { "a name that is a number", R"([{"key":"C1","data":{"name":3}}])", false },
        { "a data member given twice", R"([{"key":"C1","data":{"name":"a","name":"b"}}])", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const read = read_zotero_text<std::vector<RawCollection>>(c.body);
        if (!c.reads) {
            EXPECT_FALSE(read.has_value());
            continue;
        }
        ASSERT_TRUE(read.has_value()) << read.error();
        // Guards front(), which is undefined on an empty list.
        ASSERT_EQ(read->size(), 1u);
        auto const& collection = read->front();
        EXPECT_EQ(collection.key, "C1");
        EXPECT_EQ(collection.data.name, c.want_name);
        // A null expectation means that no parent was sent, which differs from a parent sent as
        // false.
        if (c.want_parent == nullptr) {
            EXPECT_EQ(collection.data.parent_collection, nullptr);
        } else {
            ASSERT_NE(collection.data.parent_collection, nullptr);
            // dump() gives JSON text with its quotes, so the string "C0" and the bare word false
            // cannot be mistaken for each other.
            EXPECT_EQ(collection.data.parent_collection->dump(), c.want_parent);
        }
    }
}

// A list that is missing is empty, but one that is null, holds a number or is given twice fails
// the read.
TEST(ZoteroWebRecords, ReadsTheDeletionsAnswer)
{
    // The tags entry is an object, which a list of strings such as items would refuse, so this
    // also shows that the other members do not get in the way.
    auto const full = read_zotero_text<Raw>(
        R"({"collections":["C1"],"searches":["S1"],"items":["I1","I2"],"tags":[{"tag":"x"}],"settings":["s"]})");
    ASSERT_TRUE(full.has_value()) << full.error();
    // The extra parentheses keep the macro from splitting the braced list at its comma.
    EXPECT_EQ(full->items, (std::vector<std::string> { "I1", "I2" }));
    EXPECT_EQ(full->collections, std::vector<std::string> { "C1" });

    auto const items_only = read_zotero_text<Raw>(R"({"items":["I1"]})");
    ASSERT_TRUE(items_only.has_value()) << items_only.error();
    EXPECT_TRUE(items_only->collections.empty());

    EXPECT_FALSE(read_zotero_text<Raw>(R"({"items":null})").has_value());
    EXPECT_FALSE(read_zotero_text<Raw>(R"({"items":[1]})").has_value());
    // Both lists are empty and would agree, yet the repetition itself is refused.
    EXPECT_FALSE(read_zotero_text<Raw>(R"({"items":[],"items":[]})").has_value());
}
