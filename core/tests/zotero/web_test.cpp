/*
 * Turns Zotero web API answers into library items, first by converting single records and then by
 * whole reads against a fake server. Helpers at the top build records from JSON and fill the fake
 * with a small library that covers the placement rules for notes, attachments and annotations. The
 * read tests check the assembled result together with the list of requests, so the order and
 * number of queries are part of what is fixed here. Failures are compared by message: a read
 * either names the query that failed or, for the members of one collection, logs it and goes on.
 * The last test checks the fake itself, on which the others rest.
 */
#include "zotero/web.h"

#include "base/log_output.h"
#include "support/named_pipe.h"
#include "support/temp_folder.h"
#include "zotero/fake_zotero_web.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace quorval;
using namespace quorval::zotero;
using quorval::testing::FakeZoteroWeb;
using quorval::testing::RecordingZoteroWeb;
using Reply = FakeZoteroWeb::Reply;

namespace {

// Goes through the list reader and not the single-record one, because that is the reader that
// fills data_json, which the conversions carry on.
RawItem web_test_record(std::string const& element)
{
    auto records = parse_raw_items("[" + element + "]", "test");
    // Throws where a test would assert, as gtest's ASSERT macros work only in functions returning
    // void.
    if (!records || records->size() != 1)
        throw std::runtime_error("bad test record: " + (records ? std::string("count") : records.error()));
    return std::move(records->front());
}

// Supplies a valid frame around the data. The key ITEMKEY2 and version 3 appear again in the
// expected values, so they must change together.
RawItem web_test_data(std::string const& data)
{
    return web_test_record(R"({"key":"ITEMKEY2","version":3,"data":)" + data + "}");
}

// Builds the target of one page. The paging parts are joined with "&", so the given rest must
// already contain a query such as ?format=json. Pages hold 100 records, and the second one starts
// at 100.
std::string web_test_page(FakeZoteroWeb const& fake, std::string const& rest, std::size_t start = 0)
{
    return fake.user_path(rest) + "&limit=100&start=" + std::to_string(start);
}

// Keeps the order of the annotations, so comparing the keys checks order and membership in one
// step.
std::vector<std::string> web_test_keys(std::vector<ZoteroAnnotation> const& annotations)
{
    std::vector<std::string> keys;
    for (auto const& annotation : annotations)
        keys.push_back(annotation.key);
    return keys;
}

// The pointer leads into the item passed in and is valid as long as that item is; nullptr means
// that no attachment has the key.
ZoteroAttachment const* web_test_attachment(ZoteroItem const& item, std::string const& key)
{
    for (auto const& attachment : item.attachments) {
        if (attachment.key == key)
            return &attachment;
    }
    return nullptr;
}

// Like the attachment lookup, it returns a pointer into its argument, so the library must be kept
// alive while the result is used.
ZoteroItem const* web_test_item(ZoteroLibrary const& library, std::string const& key)
{
    for (auto const& item : library.items) {
        if (item.key == key)
            return &item;
    }
    return nullptr;
}

using Json = FakeZoteroWeb::Json;

// One article with every kind of child, a standalone snapshot, a book, the
// top-level records the reader drops, annotations for each placement rule,
// and two collections.
void web_test_put_library(FakeZoteroWeb& fake)
{
    // The blanks around the title and the "relations" member are there to show that neither
    // trimming nor dropping takes place on the way to the item.
    fake.put_item("ARTICLE2",
        { { "itemType", "journalArticle" }, { "title", " Attention " },
            { "creators", Json::array({ { { "creatorType", "author" }, { "firstName", "Ada" }, { "lastName", "L" } } }) },
            { "tags", Json::array({ { { "tag", "ml" } }, { { "tag", "nlp" }, { "type", 1 } } }) },
            { "collections", Json::array({ "COLLA234" }) }, { "DOI", "10.1/att" }, { "relations", Json::object() } });
    // The one child that is a stored PDF; two annotations hang below it.
    fake.put_item("PDFATT22",
        { { "itemType", "attachment" }, { "parentItem", "ARTICLE2" }, { "linkMode", "imported_file" },
            { "title", "Full Text PDF" }, { "contentType", "application/pdf" }, { "filename", "paper.pdf" } });
    // The blanks around this URL disappear in the attachment, in contrast to the title and notes,
    // which keep theirs.
    fake.put_item("LINKURL2",
        { { "itemType", "attachment" }, { "parentItem", "ARTICLE2" }, { "linkMode", "linked_url" },
            { "url", " https://example.org/a " } });
    fake.put_item("NOTE2222", { { "itemType", "note" }, { "parentItem", "ARTICLE2" }, { "note", " <p>Hi</p> " } });
    // A note of white space alone is expected to leave no trace in the article's notes.
    fake.put_item("BLANKNT2", { { "itemType", "note" }, { "parentItem", "ARTICLE2" }, { "note", " \n " } });
    // Gives no attachment, but can still be the parent of an annotation, which then has to go to
    // the article.
    fake.put_item("EMBEDIM2", { { "itemType", "attachment" }, { "parentItem", "ARTICLE2" }, { "linkMode", "embedded_image" } });
    // A path below a base folder. The web reads here know no such folder, so it ends as a missing
    // file with its stored path.
    fake.put_item("LINKFIL2",
        { { "itemType", "attachment" }, { "parentItem", "ARTICLE2" }, { "linkMode", "linked_file" },
            { "path", "attachments:Papers/x.pdf" } });
    // An attachment without a parent, which becomes an item of its own that holds itself as its
    // attachment.
    fake.put_item("STANDAL2",
        { { "itemType", "attachment" }, { "linkMode", "imported_url" }, { "contentType", "text/html" },
            { "filename", "snapshot.html" }, { "url", "https://example.org/s" } });
    // A standalone note and an attachment with an unusable link mode are both top-level records
    // that yield no item.
    fake.put_item("TOPNOTE2", { { "itemType", "note" }, { "note", "<p>standalone</p>" } });
    fake.put_item("BADLINK2", { { "itemType", "attachment" }, { "linkMode", "unknown" } });
    fake.put_item("BOOK2222", { { "itemType", "book" }, { "title", "A Book" }, { "collections", Json::array({ "COLLB234" }) } });
    // All annotations share the same sort index and differ in key, parent and kind, so a test that
    // finds them in some order sees the order of the answer.
    auto const annotation = [&](std::string const& key, std::string const& parent, std::string const& type) {
        fake.put_item(key,
            { { "itemType", "annotation" }, { "parentItem", parent }, { "annotationType", type },
                { "annotationText", "text of " + key }, { "annotationSortIndex", "00000|000001|00001" },
                { "annotationPosition", R"({"pageIndex":0,"rects":[[1,2,3,4]]})" }, { "annotationColor", "#ffd400" },
                { "dateAdded", "2024-01-02T03:04:05Z" } });
    };
    annotation("ANNOT001", "PDFATT22", "highlight");
    // Placed between the two annotations of the PDF, so that grouping by parent has something to
    // take apart.
    annotation("ANNOT003", "EMBEDIM2", "underline");
    annotation("ANNOT002", "PDFATT22", "note");
    annotation("ANNOT004", "STANDAL2", "ink");
    // The parents of this and the next one give no item: BADLINK2 is dropped and NOSUCH22 was
    // never stored. Neither annotation may show up among those of the article or the snapshot.
    annotation("ANNOT005", "BADLINK2", "text");
    annotation("ANNOT006", "NOSUCH22", "text");
    fake.put_collection("COLLA234", "Reading");
    // Nested below COLLA234. The book is in this collection alone and the article in the outer one
    // alone, so members passed on from child to parent would be noticed.
    fake.put_collection("COLLB234", "Sub", "COLLA234");
}

} // namespace

// --- Item lists and conversions ----------------------------------------------

TEST(ZoteroParseRawItems, KeepsTheDataObjectExactlyAsSent)
{
    // The title occurs twice, which the direct text reader refuses. The list reader goes through a
    // generic tree, so the record reads and the last value stands.
    auto const body = R"([{"key":"K2345678","version":4,"links":{},"data":{"zeta":1,"key":"K2345678","title":"a",)"
                      R"("title":"b","relations":{"x":[1,2.5,null]},"itemType":"book"}},["P2345678",1,{"title":"p"}]])";
    auto const records = parse_raw_items(body, "changed items");

    ASSERT_TRUE(records.has_value()) << records.error();
    ASSERT_EQ(records->size(), 2u);
    auto const& first = records->front();
    // Guards the dereference below.
    ASSERT_NE(first.data_json, nullptr);
    // Members in the order sent, unknown ones included; of a key given twice
    // the last value, as the generic parse keeps it.
    EXPECT_EQ(first.data_json->dump(),
        R"({"zeta":1,"key":"K2345678","title":"b","relations":{"x":[1,2.5,null]},"itemType":"book"})");
    EXPECT_EQ(first.data.title, "b");
    EXPECT_EQ(records->back().data_json, nullptr); // The positional form has no "data" member.
    EXPECT_EQ(records->back().data.title, "p");

    // Compares the pointers, so the item hands on the record's parsed object and not a new one of
    // equal content.
    auto const item = raw_item_to_zotero_item(records->front(), "users/1");
    EXPECT_EQ(item.data_json, first.data_json);
}

// Failures carry one of two prefixes: "parse <label>: " when the body is not a list, and "parse
// <label> item: " when one of its elements is at fault.
TEST(ZoteroParseRawItems, LabelsItsFailures)
{
    struct Case {
        char const* body;
        // Names the query in the message. The label "item" in the last case therefore reads "parse
        // item item", which is the same rule applied.
        char const* label;
        char const* want;
    };
    Case const cases[] = {
        { "{}", "changed items", "parse changed items: invalid type: map, expected a sequence" },
        { "[] x", "children", "parse children: trailing characters at line 1 column 4" },
        { R"([{"key":"A","data":{}},{"key":"B"}])", "/items/top page", "parse /items/top page item: missing field `data`" },
        { R"([{"key":"A","data":{"title":1}}])", "item", "parse item item: invalid type: integer `1`, expected a string" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body);
        auto const records = parse_raw_items(c.body, c.label);
        ASSERT_FALSE(records.has_value());
        EXPECT_EQ(records.error(), c.want);
    }
}

// Wraps a result: a failure gets the label in front and a success passes through with its value.
TEST(ZoteroParseError, PutsTheLabelBeforeAFailure)
{
    auto const failed = zotero_parse_error(read_zotero_text<Raw>("{"), "parse /deleted");
    ASSERT_FALSE(failed.has_value());
    // Compares the beginning alone; the position that ends the message is left free.
    EXPECT_TRUE(failed.error().starts_with("parse /deleted: EOF while parsing")) << failed.error();
    auto const read = zotero_parse_error(read_zotero_text<Raw>(R"({"items":["A"]})"), "parse /deleted");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->items, std::vector<std::string> { "A" });
}

// Conversion copies texts and lists as they are, with blanks, order and empty entries. Trimming
// belongs to the attachment conversion.
TEST(ZoteroRawItemToZoteroItem, CarriesTheDataUnchanged)
{
    auto const item = raw_item_to_zotero_item(web_test_data(R"({"itemType":"conferencePaper","title":" T ",
        "creators":[{"creatorType":"author","firstName":" A ","lastName":"B"},{"name":"Org"}],
        "tags":[{"tag":" t "},{}],"collections":["C2","C1"],"DOI":"10.1/X","url":"u","abstractNote":"ab",
        "date":"2020-03","publicationTitle":"pt","conferenceName":"cn","proceedingsTitle":"prt","extra":"ex",
        "contentType":"application/pdf","note":"n","parentItem":"P"})"),
        "users/42");

    EXPECT_EQ(item.key, "ITEMKEY2");
    EXPECT_EQ(item.library, "users/42");
    EXPECT_EQ(item.version, 3u);
    EXPECT_EQ(item.item_type, "conferencePaper");
    EXPECT_EQ(item.title, " T ");
    ASSERT_EQ(item.creators.size(), 2u);
    EXPECT_EQ(item.creators[0], (ZoteroCreator { "author", " A ", "B", std::nullopt }));
    // A creator without a role gets "" for it, while name parts that were not sent stay unset, so
    // a single-name creator can be told from a person.
    EXPECT_EQ(item.creators[1], (ZoteroCreator { "", std::nullopt, std::nullopt, "Org" }));
    // The tag without a text stays as an empty string and is not filtered out.
    EXPECT_EQ(item.tags, (std::vector<std::string> { " t ", "" }));
    EXPECT_EQ(item.collections, (std::vector<std::string> { "C2", "C1" }));
    EXPECT_EQ(item.doi, "10.1/X");
    EXPECT_EQ(item.url, "u");
    EXPECT_EQ(item.abstract_note, "ab");
    EXPECT_EQ(item.date, "2020-03");
    EXPECT_EQ(item.publication_title, "pt");
    EXPECT_EQ(item.conference_name, "cn");
    EXPECT_EQ(item.proceedings_title, "prt");
    EXPECT_EQ(item.extra, "ex");
    // Children are unknown to this conversion; attach_zotero_children and the reads fill these
    // lists later.
    EXPECT_TRUE(item.attachments.empty());
    EXPECT_TRUE(item.notes.empty());
    EXPECT_TRUE(item.annotations.empty());
    EXPECT_FALSE(item.deleted);
    ASSERT_NE(item.data_json, nullptr);
    // What has no member of its own in this check, such as the parent key, can still be reached
    // through the kept data.
    EXPECT_EQ((*item.data_json)["parentItem"], "P");
}

// Decides by the JSON type first: true counts, a whole number counts unless it is 0, and a string
// counts unless it is empty or "0". Other types do not mark the item as deleted.
TEST(ZoteroRawItemToZoteroItem, ReadsTheTrashMarkOfAnyType)
{
    struct Case {
        char const* deleted; // JSON text; nullptr leaves the member out.
        bool want;
    };
    // The edge lies at the largest signed 64-bit number: 9223372036854775807 counts and the next
    // one does not. The string "false" counts, being neither empty nor "0", and 1.0 does not,
    // being no whole number by type.
    Case const cases[] = {
        { "1", true },
        { "true", true },
        { "\"1\"", true },
        { "\"yes\"", true },
        { "\"false\"", true },
        { "-1", true },
        { "9223372036854775807", true },
        { "9223372036854775808", false },
        { "0", false },
        { "false", false },
        { "\"0\"", false },
        { "\"\"", false },
        { "1.0", false },
        { "null", false },
        { "[1]", false },
        { "{}", false },
        { nullptr, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.deleted ? c.deleted : "missing");
        // The value is pasted in as JSON text, so "\"0\"" arrives as a string and "0" as a number.
        // A null pointer leaves the member out, which is a different case from the text null.
        auto const data = c.deleted ? std::string(R"({"deleted":)") + c.deleted + "}" : std::string("{}");
        EXPECT_EQ(raw_item_to_zotero_item(web_test_data(data), "users/1").deleted, c.want);
    }
}

// The link mode picks the source: stored files are remote, linked URLs are web links, and linked
// files are missing as long as no resolver is given.
TEST(ZoteroRawItemToAttachment, FollowsTheLinkMode)
{
    struct Case {
        char const* name;
        char const* data;
        // No value means that the record gives no attachment, which is not an error.
        std::optional<ZoteroAttachment> want;
    };
    // Builds the expected attachment; the trailing arguments default to unset, so a row names only
    // what its record carries.
    auto const attachment = [](ZoteroLinkMode mode, ZoteroFileSource source, std::optional<std::string> filename,
                                std::optional<std::string> content_type = std::nullopt,
                                std::optional<std::string> title = std::nullopt,
                                std::optional<std::string> url = std::nullopt) {
        ZoteroAttachment a;
        a.key = "ITEMKEY2";
        a.link_mode = mode;
        a.source = std::move(source);
        a.filename = std::move(filename);
        a.content_type = std::move(content_type);
        a.title = std::move(title);
        a.url = std::move(url);
        return std::optional<ZoteroAttachment>(std::move(a));
    };
    using enum ZoteroLinkMode;
    // For a linked file the record's own file name wins over the path. Otherwise the part after
    // the last separator is used: "attachments:Papers/x.pdf" gives x.pdf, and a path ending in a
    // separator gives no name. A blank URL or path drops the attachment, and the mode must match
    // in its exact case.
    Case const cases[] = {
        { "imported file, texts trimmed",
            R"({"linkMode":"imported_file","filename":" p.pdf ","contentType":" application/pdf ","title":" T ","url":" "})",
            attachment(ImportedFile, RemoteFile {}, "p.pdf", "application/pdf", "T") },
        { "imported file without a file name", R"({"linkMode":"imported_file"})",
            attachment(ImportedFile, RemoteFile {}, std::nullopt) },
        { "snapshot", R"({"linkMode":"imported_url","filename":"s.html","url":"https://x/s"})",
            attachment(ImportedUrl, RemoteFile {}, "s.html", std::nullopt, std::nullopt, "https://x/s") },
        { "linked URL", R"({"linkMode":"linked_url","url":" https://x/a ","filename":"ignored.pdf"})",
            attachment(LinkedUrl, WebLink { "https://x/a" }, std::nullopt, std::nullopt, std::nullopt, "https://x/a") },
        { "linked URL without a URL", R"({"linkMode":"linked_url","url":"  "})", std::nullopt },
        { "linked file under the base path with none known", R"({"linkMode":"linked_file","path":" attachments:Papers/x.pdf "})",
            attachment(LinkedFile, MissingFile { "attachments:Papers/x.pdf" }, "x.pdf") },
        { "linked file with its own file name", R"({"linkMode":"linked_file","path":"/p/x.pdf","filename":"y.pdf"})",
            attachment(LinkedFile, MissingFile { "/p/x.pdf" }, "y.pdf") },
        { "linked file ending in a separator", R"({"linkMode":"linked_file","path":"attachments:Papers\\"})",
            attachment(LinkedFile, MissingFile { "attachments:Papers\\" }, std::nullopt) },
        { "linked file with a blank path", R"({"linkMode":"linked_file","path":" \t"})", std::nullopt },
        { "linked file without a path", R"({"linkMode":"linked_file","filename":"x.pdf"})", std::nullopt },
        { "embedded image", R"({"linkMode":"embedded_image"})", std::nullopt },
        { "a link mode in another case", R"({"linkMode":"Imported_File"})", std::nullopt },
        { "no link mode", R"({"filename":"x.pdf"})", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(raw_item_to_attachment(web_test_data(c.data)), c.want);
    }
}

// The resolver proposes a path, and the conversion then checks what is there; a proposal alone
// does not make a file local.
TEST(ZoteroRawItemToAttachment, ALinkedFileIsLocalOnlyWhenItResolvesToARegularFile)
{
    test::TempFolder folder("zotero-web");
    std::ofstream(folder.path() / "x.pdf") << "%PDF-1.7";
    std::filesystem::create_directory(folder.path() / "dir.pdf");
    // Opening a named pipe for reading can block until somebody writes to it, so the check has to
    // look at the file type without opening it.
    test::make_named_pipe(folder.path() / "pipe.pdf");
    // A link to a regular file counts as one, and the expected path is that of the link, not of
    // its target.
    std::filesystem::create_symlink(folder.path() / "x.pdf", folder.path() / "link.pdf");
    std::vector<std::string> asked;
    // Stands in for a base folder setting: "attachments:x.pdf" becomes x.pdf in the temporary
    // folder, whether it exists or not, and a path without the prefix cannot be resolved.
    ZoteroPathResolver const resolve = [&](std::string_view stored) -> std::optional<std::filesystem::path> {
        asked.emplace_back(stored);
        auto const prefix = std::string_view("attachments:");
        if (!stored.starts_with(prefix))
            return std::nullopt;
        return folder.path() / std::string(stored.substr(prefix.size()));
    };
    struct Case {
        char const* path;
        bool local;
    };
    // The last row fails in the resolver; the three before it resolve and then fail the test for a
    // regular file.
    Case const cases[] = {
        { "attachments:x.pdf", true },
        { "attachments:link.pdf", true },
        { "attachments:dir.pdf", false },
        { "attachments:pipe.pdf", false },
        { "attachments:absent.pdf", false },
        { "relative/x.pdf", false },
    };
    // A time limit around the whole loop, so that a conversion stuck on the pipe fails the test
    // and does not hang it.
    test::finishes_within(std::chrono::seconds(20), folder.path() / "pipe.pdf", [&] {
        for (auto const& c : cases) {
            SCOPED_TRACE(c.path);
            auto const attachment = raw_item_to_attachment(
                web_test_data(std::string(R"({"linkMode":"linked_file","path":")") + c.path + "\"}"), resolve);
            ASSERT_TRUE(attachment.has_value());
            if (c.local) {
                ASSERT_TRUE(std::holds_alternative<LocalFile>(attachment->source));
                EXPECT_EQ(std::get<LocalFile>(attachment->source).path,
                    folder.path() / std::string(c.path).substr(std::string_view("attachments:").size()));
            } else {
                // The stored path is kept as it was sent, even where the resolver had turned it
                // into a real one.
                EXPECT_EQ(attachment->source, ZoteroFileSource(MissingFile { c.path }));
            }
        }
    });
    // Six calls for six rows: the resolver is consulted for paths it cannot handle as well.
    EXPECT_EQ(asked.size(), std::size(cases));
}

// One mixed list of children is read three times, for attachment keys, for notes and attachments,
// and for annotations; each reading skips what the others take.
TEST(ZoteroAttachChildren, AddsNotesAndAttachmentsInOrder)
{
    ZoteroItem item;
    std::vector<RawItem> children;
    for (auto const* child : {
             R"({"key":"N1","data":{"itemType":"note","note":"  <p>kept</p>\n"}})",
             R"({"key":"A1","data":{"itemType":"attachment","linkMode":"imported_file"}})",
             R"({"key":"N2","data":{"itemType":"note","note":" \n\t "}})",
             R"({"key":"N3","data":{"itemType":"note"}})",
             R"({"key":"A2","data":{"itemType":"attachment","linkMode":"embedded_image"}})",
             R"({"key":"X1","data":{"itemType":"annotation","annotationType":"highlight"}})",
             R"({"key":"A3","data":{"itemType":"attachment","linkMode":"linked_url","url":"https://x"}})",
             R"({"key":"N4","data":{"itemType":"note","note":"second"}})",
         })
        children.push_back(web_test_record(child));

    // A2 is listed although it gives no attachment, because annotations can hang below an embedded
    // image and its children have to be queried too.
    EXPECT_EQ(child_attachment_keys(children), (std::vector<std::string> { "A1", "A2", "A3" }));
    attach_zotero_children(item, children);

    // The white-space note and the one without text are left out. The first is kept with its
    // blanks, so trimming serves the test for emptiness alone.
    EXPECT_EQ(item.notes, (std::vector<std::string> { "  <p>kept</p>\n", "second" }));
    ASSERT_EQ(item.attachments.size(), 2u);
    EXPECT_EQ(item.attachments[0].key, "A1");
    EXPECT_EQ(item.attachments[1].key, "A3");
    // The annotation among the children is not put on the item here; annotations_from_children
    // hands it out separately.
    EXPECT_TRUE(item.annotations.empty());
    // Stands last because the list is moved away and must not be used afterwards.
    EXPECT_EQ(web_test_keys(annotations_from_children(std::move(children))), std::vector<std::string> { "X1" });
}

// The kind matches by exact lower-case word. An unknown or missing one becomes the general
// Annotation kind, so the record is kept and not dropped.
TEST(ZoteroRawItemToAnnotation, ReadsTheKindAndKeepsTheTexts)
{
    struct Case {
        char const* type; // nullptr leaves the member out.
        ZoteroAnnotationKind want;
    };
    using enum ZoteroAnnotationKind;
    Case const cases[] = {
        { "highlight", Highlight },
        { "underline", Underline },
        { "note", Note },
        { "text", Text },
        { "image", Image },
        { "ink", Ink },
        { "Highlight", Annotation },
        { "squiggle", Annotation },
        { nullptr, Annotation },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.type ? c.type : "missing");
        auto const data = c.type ? std::string(R"({"annotationType":")") + c.type + "\"}" : std::string("{}");
        auto const annotation = raw_item_to_annotation(web_test_data(data));
        EXPECT_EQ(annotation.kind, c.want);
        // The sort index is a plain string, empty when it was not sent.
        EXPECT_EQ(annotation.sort_index, "");
    }

    auto const full = raw_item_to_annotation(web_test_data(R"({"annotationType":"highlight","annotationText":" t ",
        "annotationComment":"c","annotationColor":"#ff0000","annotationPageLabel":"iv",
        "annotationSortIndex":"00002|000010|00020","annotationPosition":"{\"pageIndex\":1}",
        "dateAdded":"2024-01-01T00:00:00Z","parentItem":"PARENT22"})"));
    // Compares the annotation as a whole. The text keeps its blanks, and the parent key is absent
    // from the expected value, so placing an annotation needs the raw record.
    EXPECT_EQ(full, (ZoteroAnnotation { .key = "ITEMKEY2",
                        .sort_index = "00002|000010|00020",
                        .text = " t ",
                        .comment = "c",
                        .color = "#ff0000",
                        .page_label = "iv",
                        .position = "{\"pageIndex\":1}",
                        .date_added = "2024-01-01T00:00:00Z",
                        .kind = Highlight }));
}

TEST(ZoteroPathSegment, EscapesWhatCouldLeaveTheSegment)
{
    // Letters and digits pass unchanged, so ordinary item keys look the same in the URL.
    EXPECT_EQ(zotero_path_segment("ABCD2345"), "ABCD2345");
    EXPECT_EQ(zotero_path_segment("a/b?c=d#e f"), "a%2Fb%3Fc%3Dd%23e%20f");
    // Dots are escaped when they make up the whole segment, since "." and ".." would move the
    // path. Inside a longer text they stay, as in "a.b-c_d~".
    EXPECT_EQ(zotero_path_segment(".."), "%2E%2E");
    EXPECT_EQ(zotero_path_segment("."), "%2E");
    EXPECT_EQ(zotero_path_segment("a.b-c_d~"), "a.b-c_d~");
}

// --- Paged reads ------------------------------------------------------------

TEST(ZoteroWebPaging, ReadsPagesUntilTotalResultsAndOnePageWithoutIt)
{
    // The header with the total decides whether a second page is asked for. Without it the read is
    // content with the first 100 records.
    for (bool const omit_total : { false, true }) {
        SCOPED_TRACE(omit_total ? "no Total-Results" : "Total-Results");
        FakeZoteroWeb fake;
        fake.put_item("PARENT22", { { "itemType", "book" } });
        // Numbering from 1000 keeps the keys equally long. The first page ends with NOTE1099 and
        // the second with NOTE1149.
        for (int i = 0; i < 150; ++i)
            fake.put_item("NOTE" + std::to_string(1000 + i), { { "itemType", "note" }, { "parentItem", "PARENT22" } });
        fake.omit_total_results(omit_total);
        RecordingZoteroWeb context(fake);

        auto const children = fetch_zotero_children(context.web, fake.user_id(), fake.api_key(), "PARENT22");

        ASSERT_TRUE(children.has_value()) << children.error();
        ASSERT_EQ(children->size(), omit_total ? 100u : 150u);
        EXPECT_EQ(children->front().key, "NOTE1000");
        EXPECT_EQ(children->back().key, omit_total ? "NOTE1099" : "NOTE1149");
        std::vector<std::string> want { web_test_page(fake, "/items/PARENT22/children?format=json", 0) };
        if (!omit_total)
            want.push_back(web_test_page(fake, "/items/PARENT22/children?format=json", 100));
        // The exact list also shows that no third page is requested once 150 records have been
        // read.
        EXPECT_EQ(fake.targets(), want);
    }
}

// Protects against a total that the server does not live up to: waiting for 5000 records would
// repeat the request with no progress.
TEST(ZoteroWebPaging, AnEmptyPageEndsTheRead)
{
    FakeZoteroWeb fake;
    fake.on("GET", fake.user_path("/items/PARENT22/children"), [](auto const&, httplib::Response& response) {
        response.status = 200;
        response.set_header("Total-Results", "5000");
        response.set_content("[]", "application/json");
    });
    RecordingZoteroWeb context(fake);

    auto const children = fetch_zotero_children(context.web, fake.user_id(), fake.api_key(), "PARENT22");

    ASSERT_TRUE(children.has_value()) << children.error();
    EXPECT_TRUE(children->empty());
    // The first empty page ends the read, and it counts as a success with no children.
    EXPECT_EQ(fake.requests().size(), 1u);
}

TEST(ZoteroWebCollections, ReadsNamesAndParentsOnlyFromText)
{
    FakeZoteroWeb fake;
    fake.put_collection("COLLA234", "Reading");
    fake.put_collection("COLLB234", "Sub", "COLLA234");
    // This handler answers for the path in place of the two stored collections, so odd values can
    // be sent.
    fake.on("GET", fake.user_path("/collections"), [](auto const&, httplib::Response& response) {
        response.status = 200;
        response.set_header("Total-Results", "3");
        // Three traps in one answer: a different key inside the data, a parent of false and a
        // parent that is a number.
        response.set_content(R"([{"key":"C1","data":{"key":"OTHER","name":"One","parentCollection":false}},
            {"key":"C2","data":{"name":"Two","parentCollection":"C1"}},{"key":"C3","data":{"parentCollection":7}}])",
            "application/json");
    });
    RecordingZoteroWeb context(fake);

    auto const collections = fetch_zotero_collections(context.web, fake.user_id(), fake.api_key());

    ASSERT_TRUE(collections.has_value()) << collections.error();
    // The outer key wins over OTHER, a parent that is not a string counts as none, and a missing
    // name is empty. The member lists are empty because they come from a query of their own in the
    // library read.
    EXPECT_EQ(*collections, (std::vector<ZoteroCollection> { { "C1", "One", {}, std::nullopt }, { "C2", "Two", {}, "C1" },
                                { "C3", "", {}, std::nullopt } }));
}

// --- The whole library --------------------------------------------------------

TEST(ZoteroWebLibrary, AssemblesItemsAnnotationsAndCollections)
{
    FakeZoteroWeb fake;
    web_test_put_library(fake);
    RecordingZoteroWeb context(fake);

    // The user id is padded with blanks on purpose; the targets below show it trimmed.
    auto const library = fetch_zotero_web_library(context.web, " " + fake.user_id() + " ", fake.api_key());

    ASSERT_TRUE(library.has_value()) << library.error();
    std::vector<std::string> keys;
    for (auto const& item : library->items)
        keys.push_back(item.key);
    // Items keep the order of the answer, with the standalone note and the unusable attachment
    // left out.
    EXPECT_EQ(keys, (std::vector<std::string> { "ARTICLE2", "STANDAL2", "BOOK2222" }));

    auto const& article = *web_test_item(*library, "ARTICLE2");
    EXPECT_EQ(article.library, "users/" + fake.user_id());
    EXPECT_EQ(article.title, " Attention ");
    EXPECT_EQ(article.tags, (std::vector<std::string> { "ml", "nlp" }));
    ASSERT_NE(article.data_json, nullptr);
    // The data kept with the item equals what the fake stores, including "relations", which has no
    // member of its own.
    EXPECT_EQ(*article.data_json, fake.item_data("ARTICLE2"));
    EXPECT_EQ(article.notes, std::vector<std::string> { " <p>Hi</p> " });
    std::vector<std::string> attachment_keys;
    for (auto const& attachment : article.attachments)
        attachment_keys.push_back(attachment.key);
    // Four child attachments were stored and three remain, in their order; the embedded image is
    // the one left out.
    EXPECT_EQ(attachment_keys, (std::vector<std::string> { "PDFATT22", "LINKURL2", "LINKFIL2" }));
    auto const& pdf = *web_test_attachment(article, "PDFATT22");
    EXPECT_EQ(pdf.source, ZoteroFileSource(RemoteFile {}));
    EXPECT_EQ(pdf.filename, "paper.pdf");
    // ANNOT003 came between these two in the answer but belongs to another parent.
    EXPECT_EQ(web_test_keys(pdf.annotations), (std::vector<std::string> { "ANNOT001", "ANNOT002" }));
    EXPECT_EQ(pdf.annotations[0].kind, ZoteroAnnotationKind::Highlight);
    EXPECT_EQ(pdf.annotations[0].position, R"({"pageIndex":0,"rects":[[1,2,3,4]]})");
    // The URL lost its blanks on the way, as the attachment conversion trims its texts.
    EXPECT_EQ(web_test_attachment(article, "LINKURL2")->source, ZoteroFileSource(WebLink { "https://example.org/a" }));
    EXPECT_EQ(web_test_attachment(article, "LINKFIL2")->source,
        ZoteroFileSource(MissingFile { "attachments:Papers/x.pdf" }));
    // The embedded image gave no attachment: its annotation stays with the item.
    EXPECT_EQ(web_test_keys(article.annotations), std::vector<std::string> { "ANNOT003" });

    auto const& standalone = *web_test_item(*library, "STANDAL2");
    EXPECT_EQ(standalone.item_type, "attachment");
    // The record serves twice, as the item and as its only attachment, so its annotations have an
    // attachment to sit on.
    ASSERT_EQ(standalone.attachments.size(), 1u);
    EXPECT_EQ(standalone.attachments[0].key, "STANDAL2");
    EXPECT_EQ(standalone.attachments[0].link_mode, ZoteroLinkMode::ImportedUrl);
    EXPECT_EQ(web_test_keys(standalone.attachments[0].annotations), std::vector<std::string> { "ANNOT004" });
    EXPECT_TRUE(web_test_item(*library, "BOOK2222")->attachments.empty());

    // Member keys come from one query per collection. The article is listed in the outer
    // collection only, and the nested one names its parent.
    EXPECT_EQ(library->collections,
        (std::vector<ZoteroCollection> { { "COLLA234", "Reading", { "ARTICLE2" }, std::nullopt },
            { "COLLB234", "Sub", { "BOOK2222" }, "COLLA234" } }));

    // One query for all annotations; no children query for a standalone
    // attachment; the user id trimmed in every path.
    EXPECT_EQ(fake.targets(),
        (std::vector<std::string> { web_test_page(fake, "/items/top?format=json"),
            web_test_page(fake, "/items/ARTICLE2/children?format=json"),
            web_test_page(fake, "/items/BOOK2222/children?format=json"),
            web_test_page(fake, "/items?itemType=annotation&format=json"), web_test_page(fake, "/collections?format=json"),
            web_test_page(fake, "/collections/COLLA234/items/top?format=json"),
            web_test_page(fake, "/collections/COLLB234/items/top?format=json") }));
}

// Both kinds of list are longer than a page: 105 records make one page of 100 and one of 5.
TEST(ZoteroWebLibrary, PagesTopItemsAndCollectionMembers)
{
    FakeZoteroWeb fake;
    fake.put_collection("COLLA234", "Big");
    for (int i = 0; i < 105; ++i)
        fake.put_item("BOOK" + std::to_string(1000 + i), { { "itemType", "book" }, { "collections", Json::array({ "COLLA234" }) } });
    RecordingZoteroWeb context(fake);

    auto const library = fetch_zotero_web_library(context.web, fake.user_id(), fake.api_key());

    ASSERT_TRUE(library.has_value()) << library.error();
    EXPECT_EQ(library->items.size(), 105u);
    ASSERT_EQ(library->collections.size(), 1u);
    auto const& members = library->collections[0].items;
    ASSERT_EQ(members.size(), 105u);
    EXPECT_EQ(members.front(), "BOOK1000");
    // The last key proves that the second page was added after the first, as 1000 + 104 is 1104.
    EXPECT_EQ(members.back(), "BOOK1104");
    auto const targets = fake.targets();
    // Searches for the two second pages and does not compare the whole list, which also holds a
    // children query for the books.
    for (auto const& want : { web_test_page(fake, "/items/top?format=json", 100),
             web_test_page(fake, "/collections/COLLA234/items/top?format=json", 100) })
        EXPECT_NE(std::find(targets.begin(), targets.end(), want), targets.end()) << want;
}

// A refused member query costs that one collection its members, while the rest of the library is
// still returned.
TEST(ZoteroWebLibrary, LogsAndSkipsACollectionWhoseMembersFail)
{
    FakeZoteroWeb fake;
    web_test_put_library(fake);
    fake.script(fake.user_path("/collections/COLLA234/items/top"), Reply::status_only(403));
    RecordingZoteroWeb context(fake);
    // Has to exist before the read starts, or the warning would be written before anything
    // collects it.
    log::ScopedCapture capture;

    auto const library = fetch_zotero_web_library(context.web, fake.user_id(), fake.api_key());

    ASSERT_TRUE(library.has_value()) << library.error();
    ASSERT_EQ(library->collections.size(), 2u);
    // The collection itself stays in the list with its name, so an empty member list can also mean
    // a failed query.
    EXPECT_TRUE(library->collections[0].items.empty());
    EXPECT_EQ(library->collections[1].items, std::vector<std::string> { "BOOK2222" });
    auto const warnings = capture.sink().find("zotero: collection items query failed");
    // The warning is found by its message, and its fields name the collection and the status.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, log::Level::Warn);
    ASSERT_NE(warnings[0].field("collection"), nullptr);
    EXPECT_EQ(*warnings[0].field("collection"), "COLLA234");
    ASSERT_NE(warnings[0].field("status"), nullptr);
    EXPECT_EQ(*warnings[0].field("status"), "403");
}

// Apart from refused collection members, a failure ends the read with its message, and no partial
// library is returned.
TEST(ZoteroWebLibrary, StopsAtTheFirstFailure)
{
    struct Case {
        char const* name;
        // The path without its query, under which the fake looks up scripted replies.
        std::string path;
        Reply reply;
        std::string want;
    };
    FakeZoteroWeb fake;
    auto const user = fake.user_path();
    // Statuses are reported with the query's path but without paging parts. Answers that arrive
    // but do not parse carry a label instead, and this holds for collection members too: bad JSON
    // there fails the read, although a 403 would only be logged.
    Case const cases[] = {
        { "top items", user + "/items/top", Reply::status_only(403), "GET /items/top failed: HTTP 403" },
        { "children", user + "/items/ARTICLE2/children", Reply::status_only(400),
            "GET /items/ARTICLE2/children failed: HTTP 400" },
        { "annotations", user + "/items", Reply::status_only(409), "GET /items?itemType=annotation failed: HTTP 409" },
        { "collections", user + "/collections", Reply::status_only(412), "GET /collections failed: HTTP 412" },
        { "collection members that do not parse", user + "/collections/COLLB234/items/top",
            Reply { .status = 200, .headers = {}, .body = R"([{"key":"A","data":{},"key":"B"}])", .library_answer = false },
            "parse collection items: duplicate field `key`" },
        { "collections that do not parse", user + "/collections",
            Reply { .status = 200, .headers = {}, .body = R"([{"key":7}])", .library_answer = false },
            "parse /collections: invalid type: integer `7`, expected a string" },
    };
    web_test_put_library(fake);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The fake is shared by all rows. A scripted reply serves one request and is then used up,
        // so the next row starts from a working library again.
        fake.script(c.path, c.reply);
        RecordingZoteroWeb context(fake);
        auto const library = fetch_zotero_web_library(context.web, fake.user_id(), fake.api_key());
        ASSERT_FALSE(library.has_value());
        EXPECT_EQ(library.error(), c.want);
    }
}

// One record without data fails the whole read, even though the book before it is fine.
TEST(ZoteroWebLibrary, ABadTopLevelRecordFailsTheRead)
{
    FakeZoteroWeb fake;
    fake.put_item("BOOK2222", { { "itemType", "book" } });
    // Stores the outer record as given, which put_item would not allow, since that call supplies
    // the data.
    fake.put_item_record("BROKEN22", { { "key", "BROKEN22" }, { "version", 3 } });
    RecordingZoteroWeb context(fake);

    auto const library = fetch_zotero_web_library(context.web, fake.user_id(), fake.api_key());

    ASSERT_FALSE(library.has_value());
    EXPECT_EQ(library.error(), "parse /items/top page item: missing field `data`");
}

// Blank means empty after trimming, and the check comes before any request, so no half-filled URL
// or empty key is sent.
TEST(ZoteroWebLibrary, RefusesBlankCredentialsBeforeAnyRequest)
{
    FakeZoteroWeb fake;
    RecordingZoteroWeb context(fake);
    auto const no_user = fetch_zotero_web_library(context.web, " \t", fake.api_key());
    ASSERT_FALSE(no_user.has_value());
    EXPECT_EQ(no_user.error(), "user id is empty");
    auto const no_key = fetch_zotero_web_library(context.web, fake.user_id(), "  ");
    ASSERT_FALSE(no_key.has_value());
    EXPECT_EQ(no_key.error(), "API key is empty");
    // The read of a single item makes the same check as the library read.
    auto const one = fetch_zotero_item_by_key(context.web, "", fake.api_key(), "ARTICLE2");
    ASSERT_FALSE(one.has_value());
    EXPECT_EQ(one.error(), "user id is empty");
    EXPECT_TRUE(fake.requests().empty());
}

TEST(ZoteroWebLibrary, CancellingStopsTheRead)
{
    FakeZoteroWeb fake;
    web_test_put_library(fake);
    rt::CancellationToken cancel;
    // The context works with the same cancellation state as the local token, so the handler can
    // cancel while the read is running.
    RecordingZoteroWeb context(fake, cancel);
    fake.on("GET", fake.user_path("/items/BOOK2222/children"), [&](auto const&, httplib::Response& response) {
        // Cancels but still answers properly. The read must therefore notice the token itself and
        // cannot rely on a failed answer.
        cancel.cancel();
        response.status = 200;
        response.set_header("Total-Results", "0");
        response.set_content("[]", "application/json");
    });

    auto const library = fetch_zotero_web_library(context.web, fake.user_id(), fake.api_key());

    ASSERT_FALSE(library.has_value());
    EXPECT_EQ(library.error(), "cancelled");
    // The book's children were the last query; the annotations and collections that would follow
    // were not asked for.
    EXPECT_EQ(fake.targets().back(), web_test_page(fake, "/items/BOOK2222/children?format=json"));
}

// --- One item -------------------------------------------------------------------

TEST(ZoteroWebItemByKey, AChildAttachmentGivesItsParentWithEverything)
{
    FakeZoteroWeb fake;
    web_test_put_library(fake);
    RecordingZoteroWeb context(fake);

    // The key is that of the PDF, but an attachment with a parent leads to the article, which is
    // what the caller gets.
    auto const item = fetch_zotero_item_by_key(context.web, fake.user_id(), fake.api_key(), "PDFATT22");

    ASSERT_TRUE(item.has_value()) << item.error();
    ASSERT_TRUE(item->has_value());
    auto const& article = **item;
    EXPECT_EQ(article.key, "ARTICLE2");
    EXPECT_EQ(article.library, "users/" + fake.user_id());
    EXPECT_EQ(article.notes, std::vector<std::string> { " <p>Hi</p> " });
    ASSERT_EQ(article.attachments.size(), 3u);
    // The annotations sit on the same attachments as in the library read, though they were fetched
    // in another way.
    EXPECT_EQ(web_test_keys(web_test_attachment(article, "PDFATT22")->annotations),
        (std::vector<std::string> { "ANNOT001", "ANNOT002" }));
    EXPECT_EQ(web_test_keys(article.annotations), std::vector<std::string> { "ANNOT003" });
    ASSERT_NE(article.data_json, nullptr);
    EXPECT_EQ(*article.data_json, fake.item_data("ARTICLE2"));
    // Two single reads find the record and its parent, then one paged query lists the children and
    // one more goes to each attachment, the embedded image included. The library read gets all
    // annotations in a single query instead.
    EXPECT_EQ(fake.targets(),
        (std::vector<std::string> { fake.user_path("/items/PDFATT22?format=json"),
            fake.user_path("/items/ARTICLE2?format=json"), web_test_page(fake, "/items/ARTICLE2/children?format=json"),
            web_test_page(fake, "/items/PDFATT22/children?format=json"),
            web_test_page(fake, "/items/LINKURL2/children?format=json"),
            web_test_page(fake, "/items/EMBEDIM2/children?format=json"),
            web_test_page(fake, "/items/LINKFIL2/children?format=json") }));
}

// Two attachments name each other as parent. Following parents without a limit would not end.
TEST(ZoteroWebItemByKey, JumpsToAParentOnceOnly)
{
    FakeZoteroWeb fake;
    fake.put_item("LOOPA234", { { "itemType", "attachment" }, { "parentItem", "LOOPB234" }, { "linkMode", "imported_file" } });
    fake.put_item("LOOPB234", { { "itemType", "attachment" }, { "parentItem", "LOOPA234" }, { "linkMode", "imported_file" } });
    RecordingZoteroWeb context(fake);

    auto const item = fetch_zotero_item_by_key(context.web, fake.user_id(), fake.api_key(), "LOOPA234");

    ASSERT_TRUE(item.has_value()) << item.error();
    ASSERT_TRUE(item->has_value());
    // One step from LOOPA234 leads to LOOPB234, which is then treated as a standalone attachment
    // although it names a parent too.
    EXPECT_EQ((*item)->key, "LOOPB234");
    ASSERT_EQ((*item)->attachments.size(), 1u);
    EXPECT_EQ((*item)->attachments[0].key, "LOOPB234");
    // Three requests in all: LOOPA234 is not read a second time.
    EXPECT_EQ(fake.targets(),
        (std::vector<std::string> { fake.user_path("/items/LOOPA234?format=json"),
            fake.user_path("/items/LOOPB234?format=json"), web_test_page(fake, "/items/LOOPB234/children?format=json") }));
}

TEST(ZoteroWebItemByKey, ReadsOtherKindsAsTheyAre)
{
    FakeZoteroWeb fake;
    web_test_put_library(fake);
    fake.script(fake.user_path("/items/GONE2345"), Reply::status_only(410));
    RecordingZoteroWeb context(fake);
    auto const fetch = [&](std::string const& key) {
        return fetch_zotero_item_by_key(context.web, fake.user_id(), fake.api_key(), key);
    };

    // An unknown key is a success without an item, so a caller can tell "not there" from a failed
    // read.
    auto const missing = fetch("NOSUCH22");
    ASSERT_TRUE(missing.has_value()) << missing.error();
    EXPECT_FALSE(missing->has_value());

    auto const gone = fetch("GONE2345");
    // 410 is not taken as "not there"; among the statuses tested here it is an error like others.
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error(), "GET /items/GONE2345 failed: HTTP 410");

    // Only child attachments lead to their parent.
    auto const note = fetch("NOTE2222");
    ASSERT_TRUE(note.has_value() && note->has_value());
    EXPECT_EQ((*note)->item_type, "note");
    EXPECT_EQ((*note)->key, "NOTE2222");

    auto const standalone = fetch("STANDAL2");
    ASSERT_TRUE(standalone.has_value() && standalone->has_value());
    ASSERT_EQ((*standalone)->attachments.size(), 1u);
    // A standalone attachment read by key gets its annotations as in the library read.
    EXPECT_EQ(web_test_keys((*standalone)->attachments[0].annotations), std::vector<std::string> { "ANNOT004" });

    auto const unusable = fetch("BADLINK2");
    ASSERT_TRUE(unusable.has_value()) << unusable.error();
    // An attachment with an unusable link mode exists but gives nothing to return, so the answer
    // is the same as for an unknown key.
    EXPECT_FALSE(unusable->has_value());

    // A key from an answer stays one path segment under this user's items.
    fake.clear_requests();
    auto const escaped = fetch("../../groups/1/items/X");
    ASSERT_TRUE(escaped.has_value()) << escaped.error();
    EXPECT_FALSE(escaped->has_value());
    // The slashes are escaped, so the whole key is one segment below this user's items. The dots
    // may stay, as no segment consists of them alone.
    EXPECT_EQ(fake.requests().at(0).target, fake.user_path("/items/..%2F..%2Fgroups%2F1%2Fitems%2FX?format=json"));
}

// A missing part would make the item look complete when it is not, so the call fails as a whole.
// This holds even for the embedded image, which gives no attachment itself.
TEST(ZoteroWebItemByKey, AChildReadFailureFailsTheCall)
{
    FakeZoteroWeb fake;
    web_test_put_library(fake);
    fake.script(fake.user_path("/items/EMBEDIM2/children"), Reply::status_only(403));
    RecordingZoteroWeb context(fake);

    auto const item = fetch_zotero_item_by_key(context.web, fake.user_id(), fake.api_key(), "ARTICLE2");

    ASSERT_FALSE(item.has_value());
    EXPECT_EQ(item.error(), "GET /items/EMBEDIM2/children failed: HTTP 403");
}

TEST(ZoteroWebFile, ServesStoredBytesAndSnapshots)
{
    FakeZoteroWeb fake;
    auto const zip = FakeZoteroWeb::snapshot_zip({ { "index.html", "<html>snapshot</html>" } });
    // The file is stored under the key alone; no item record is needed to serve it.
    fake.put_file("STANDAL2", zip, "application/zip");
    RecordingZoteroWeb context(fake);

    // zotero_user_url joins the context's base address, the user and the rest of the path, so the
    // test does not repeat the layout.
    auto const response = zotero_web_send(context.web, "GET", zotero_user_url(context.web, fake.user_id(), "/items/STANDAL2/file"),
        fake.api_key());

    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(response->status, 200);
    // Compared inside EXPECT_TRUE so that a failure prints the size and not the binary content.
    EXPECT_TRUE(response->body == zip) << response->body.size() << " bytes";
    EXPECT_EQ(response->header("Content-Type"), "application/zip");
    // These four bytes open the first entry of a zip archive.
    EXPECT_TRUE(response->body.starts_with("PK\x03\x04"));
}

// Checks the server the other tests lean on, since a fake that answered loosely would let wrong
// requests pass unnoticed.
TEST(FakeZoteroWebApi, AnswersWithTheWebApiHeadersAndChecksCredentials)
{
    FakeZoteroWeb fake;
    for (auto const* key : { "BOOKA234", "BOOKB234", "BOOKC234" })
        fake.put_item(key, { { "itemType", "book" } });
    // Leaves two books in the library and one entry for the deletions query.
    fake.delete_item("BOOKC234");
    RecordingZoteroWeb context(fake);
    auto const get = [&](std::string const& rest, std::vector<net::HttpHeader> headers = {}) {
        auto response = zotero_web_send(context.web, "GET", zotero_user_url(context.web, fake.user_id(), rest),
            fake.api_key(), headers);
        // Throws because the lambda returns a value, which rules out ASSERT here.
        if (!response)
            throw std::runtime_error(response.error());
        return std::move(*response);
    };
    // Read after the last change; taken earlier, it would be out of date and the conditional
    // request below would not give 304.
    auto const version = std::to_string(fake.library_version());

    auto const page = get("/items/top?format=json&limit=1&start=0");
    EXPECT_EQ(page.status, 200);
    // The total counts all matches, not the single record on this page, and the Link header points
    // to the next one at start=1.
    EXPECT_EQ(page.header("Total-Results"), "2");
    EXPECT_EQ(page.header("Last-Modified-Version"), version);
    EXPECT_NE(page.header("Link")->find("start=1>; rel=\"next\""), std::string::npos) << *page.header("Link");
    EXPECT_EQ(parse_raw_items(page.body, "page")->at(0).key, "BOOKA234");

    EXPECT_EQ(get("/items/top?format=json", { { "If-Modified-Since-Version", version } }).status, 304);
    // The numbers show how versions are given out: the first book stored has 1 and the second 2.
    // The deleted book is missing here.
    EXPECT_EQ(get("/items?format=versions").body, R"({"BOOKA234":1,"BOOKB234":2})");
    auto const deleted = read_zotero_text<Raw>(get("/deleted?since=2").body);
    ASSERT_TRUE(deleted.has_value()) << deleted.error();
    // The deletion came after version 2, so it is part of the changes since then.
    EXPECT_EQ(deleted->items, std::vector<std::string> { "BOOKC234" });

    EXPECT_EQ(zotero_web_send(context.web, "GET", zotero_user_url(context.web, fake.user_id(), "/items/top"), "wrong")
                  ->status,
        403);
    // Goes past zotero_web_send and so carries neither the API version nor the key. The answer is
    // 400, whereas a wrong key with the version present gives 403.
    auto const unversioned = context.web.http.get(fake.base_url() + fake.user_path("/items/top"));
    ASSERT_TRUE(unversioned.has_value());
    EXPECT_EQ(unversioned->status, 400);
}
