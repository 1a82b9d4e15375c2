/*
 * Checks the push of papers to a Zotero library over its web API, first through the helpers that
 * cut error text, read write positions, gather note texts and parse answers, then through whole
 * pushes against a fake server. The fixture tests fill a temporary root and parallel lists of
 * items and paper ids, push them, and compare the returned counts and errors, the requests the
 * fake received and the zotero.json files on disk. Items, ids and the keys of an answer's maps are
 * tied together by position. Tests that need refusals, odd answers or delays install their own
 * handler for the item POST.
 */
#include "zotero/web_push.h"

#include "base/json_write.h"
#include "support/temp_folder.h"
#include "support/text_files.h"
#include "zotero/fake_zotero_web.h"
#include "zotero/field_views.h"
#include "zotero/link.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace quorval;
using namespace quorval::zotero;
namespace fs = std::filesystem;

namespace {

using List = std::vector<std::string>;

struct TruncateCase {
    std::string_view text;
    std::size_t limit;
    std::string_view want;
};

TEST(TruncateWithEllipsis, CutsAfterTheLimitCountingCharacters)
{
    // The ellipsis comes on top of the limit, so a cut text is limit + 1 characters long: "abcd"
    // with limit 3 keeps "abc" and gains one more. A text of exactly the limit stays untouched.
    TruncateCase const cases[] = {
        { "abc", 3, "abc" },
        { "abcd", 3, "abc\u2026" },
        { "", 0, "" },
        { "a", 0, "\u2026" },
        { "\u00e9\u00e9\u00e9", 2, "\u00e9\u00e9\u2026" }, // Two bytes each: characters count, not bytes.
        { "\u00e9\u00e9", 2, "\u00e9\u00e9" },
        { "\xff\xfe" "a", 2, "\xff\xfe\u2026" }, // A stray byte is one character, kept as it is.
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(truncate_with_ellipsis(c.text, c.limit), c.want);
    }
    // Both sides of the boundary at 300: the text that just fits gets no ellipsis, and one more
    // character brings it.
    EXPECT_EQ(truncate_with_ellipsis(std::string(300, 'x'), 300), std::string(300, 'x'));
    EXPECT_EQ(truncate_with_ellipsis(std::string(301, 'x'), 300), std::string(300, 'x') + "\u2026");
}

TEST(ZoteroWritePosition, ReadsDigitsWithAnOptionalPlus)
{
    struct Case {
        std::string_view key;
        std::optional<std::uint64_t> want;
    };
    // Leading zeros are allowed, so "07" and "7" name the same position. The largest 64-bit value
    // still reads, and the next number up gives no position instead of wrapping round to 0. Spaces
    // are not trimmed here.
    Case const cases[] = {
        { "0", 0 },
        { "07", 7 },
        { "+3", 3 },
        { "18446744073709551615", std::numeric_limits<std::uint64_t>::max() },
        { "18446744073709551616", std::nullopt },
        { "", std::nullopt },
        { "+", std::nullopt },
        { "-", std::nullopt },
        { "-1", std::nullopt },
        { "x", std::nullopt },
        { "1 ", std::nullopt },
        { "++1", std::nullopt },
        { "\xd9\xa3", std::nullopt }, // An Arabic-Indic digit is no digit here.
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(zotero_write_position(c.key), c.want);
    }
}

TEST(CollectPushNoteTexts, KeepsTrimmedTextsOfStringsAndNoteObjects)
{
    // The raw string leaves the escapes to the JSON parser, so the texts hold a real newline, a
    // no-break space and an ideographic space, and trimming must remove all three. Markup inside a
    // note is kept, and a nested list is not searched.
    auto const notes = Json::parse(R"(["  ", {"note": " <p>Seen</p>\n"}, 5, {"note": 3}, {"text": "x"}, null,
        "\u00a0plain\u3000", ["nested"]])");
    EXPECT_EQ(collect_push_note_texts(notes), (List { "<p>Seen</p>", "plain" }));
    // Notes that are not a list give no texts, even when the value would count as a note inside a
    // list.
    EXPECT_TRUE(collect_push_note_texts(Json("a note")).empty());
    EXPECT_TRUE(collect_push_note_texts(Json::object({ { "note", "x" } })).empty());
}

TEST(LinkedPaperIdSet, SkipsDeletedLinksAndOtherLibraries)
{
    auto const paper = [](std::string id, std::string library, bool deleted) {
        // The key is built from id before id is moved into the result, so this step must come
        // first.
        auto link = new_zotero_link(std::move(library), "K" + id);
        link.deleted_remote = deleted;
        return LinkedPaper { .paper_id = std::move(id), .folder = {}, .link = std::move(link) };
    };
    // "users/70" begins with "users/7", so the library has to match as a whole and not as a
    // prefix.
    std::vector<LinkedPaper> const papers = { paper("mine", "users/7", false), paper("group", "groups/9", false),
        paper("gone", "users/7", true), paper("users7x", "users/70", false) };
    EXPECT_EQ(linked_paper_id_set(papers, "users/7"), (std::set<std::string> { "mine" }));
    // Without a library the filter on libraries falls away, but the deleted link is still left
    // out.
    EXPECT_EQ(linked_paper_id_set(papers, std::nullopt), (std::set<std::string> { "group", "mine", "users7x" }));
}

TEST(ReadWrittenZoteroItem, ReadsTheCreatedRecordIntoTheUsersLibrary)
{
    auto const entry = Json::parse(R"({"key": "ABCD2345", "version": 12, "library": {"type": "user"},
        "data": {"key": "ABCD2345", "version": 12, "itemType": "journalArticle", "title": "Pushed",
                 "creators": [{"creatorType": "author", "firstName": "Mira", "lastName": "Kovach"}],
                 "DOI": "10.1000/x", "extraField": {"kept": true}}})");
    // The entry's library carries no id, so "users/42" comes from the second argument, with its
    // spaces and newline trimmed.
    auto const item = read_written_zotero_item(entry, "  42\n");
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->key, "ABCD2345");
    EXPECT_EQ(item->library, "users/42");
    EXPECT_EQ(item->version, 12u);
    EXPECT_EQ(item->title, "Pushed");
    EXPECT_EQ(item->doi, "10.1000/x");
    ASSERT_NE(item->data_json, nullptr);
    // The whole data object is kept, including members with no field of their own such as
    // extraField.
    EXPECT_EQ(*item->data_json, entry["data"]);

    // A record needs a string key and a data object, and a title of the wrong type spoils the
    // whole record rather than being read as empty.
    for (auto const* bad : { R"("ABCD2345")", R"({"key": "K"})", R"({"key": 5, "data": {}})",
             R"({"key": "K", "data": {"title": 3}})", "null" }) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(read_written_zotero_item(Json::parse(bad), "42").has_value());
    }
}

TEST(ReadZoteroWriteAnswer, GivesEachMapInByteOrderOfItsKeys)
{
    // Keys sort as text, so "10" comes before "2". In the failed map, the code under "1" is one
    // above the signed 64-bit maximum and reads as 0, as do the fraction-typed 400.0 and the entry
    // that is no object. A message that is no string reads as empty.
    auto const answer = read_zotero_write_answer(R"({
        "successful": {"2": {"key": "B", "data": {}}, "10": {"key": "A", "data": {}}, "3": "not a record"},
        "success": {"2": "B", "10": "A", "3": 7},
        "unchanged": {"4": "C"},
        "failed": {"5": {"code": 413, "message": "Too big"}, "1": {"code": 9223372036854775808},
                   "7": {"code": -5, "message": 3}, "8": {"code": 400.0, "message": "half"}, "9": "odd"}})",
        "42");
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(answer->successful.has_value());
    // The entry that is not a record still takes a place in the list, with its key and no item, so
    // the size tells how many positions the server named.
    ASSERT_EQ(answer->successful->size(), 3u);
    EXPECT_EQ((*answer->successful)[0].key, "10");
    EXPECT_EQ((*answer->successful)[0].item->key, "A");
    EXPECT_EQ((*answer->successful)[1].key, "2");
    EXPECT_EQ((*answer->successful)[2].key, "3");
    EXPECT_FALSE((*answer->successful)[2].item.has_value());
    ASSERT_TRUE(answer->success.has_value());
    ASSERT_EQ(answer->success->size(), 3u);
    EXPECT_EQ((*answer->success)[0].item_key, "A");
    EXPECT_EQ((*answer->success)[2].item_key, std::nullopt);
    ASSERT_TRUE(answer->failed.has_value());
    std::vector<std::pair<std::int64_t, std::string>> failures;
    for (auto const& entry : *answer->failed)
        failures.emplace_back(entry.code, entry.message);
    // The order is that of the keys "1", "5", "7", "8", "9", not the order in which the answer
    // lists them.
    EXPECT_EQ(failures, (std::vector<std::pair<std::int64_t, std::string>> {
                            { 0, "" }, { 413, "Too big" }, { -5, "" }, { 0, "half" }, { 0, "" } }));

    // A map of the wrong type counts as absent, like one that is not there, while an empty object
    // is present with no entries. Push counting depends on that difference.
    auto const partial = read_zotero_write_answer(R"({"successful": [], "failed": {}})", "42");
    ASSERT_TRUE(partial.has_value());
    EXPECT_FALSE(partial->successful.has_value());
    EXPECT_FALSE(partial->success.has_value());
    EXPECT_TRUE(partial->failed.has_value() && partial->failed->empty());
    // The answer must be one complete JSON object; another JSON type, a broken text or anything
    // after the object gives no answer at all.
    for (auto const* bad : { "", "[]", "\"x\"", "{", "{} trailing" }) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(read_zotero_write_answer(bad, "42").has_value());
    }
}

// A universe of paper folders p000, p001, ... each with a metadata.yaml, and
// the items the front end would build for them.
class ZoteroWebPush : public ::testing::Test {
protected:
    using FakeRequest = quorval::testing::FakeZoteroWeb::Request;

    ZoteroWebPush()
        : recording(fake)
    {
    }

    // Appends to items and paper_ids in step, so that index i in both stands for the same paper.
    // Numbering starts at p000 on each call, so a second call in one test would repeat ids.
    void add_papers(std::size_t count)
    {
        for (std::size_t i = 0; i < count; ++i) {
            auto const id = paper_id(i);
            test::write_text(root.path() / id / "metadata.yaml",
                "title: \"Paper " + std::to_string(i) + "\"\nauthors:\n  - \"A. Author\"\n");
            args.items.push_back({ { "itemType", "journalArticle" }, { "title", "Paper " + std::to_string(i) } });
            args.paper_ids.push_back(id);
        }
    }

    static std::string paper_id(std::size_t i)
    {
        auto text = std::to_string(i);
        // Pads to three digits: 7 gives "p007" and 60 gives "p060". The min keeps the unsigned
        // subtraction from wrapping when the number has more than three digits, so 1234 gives
        // "p1234".
        return "p" + std::string(3 - std::min<std::size_t>(3, text.size()), '0') + text;
    }

    // Returns the POST requests in the order the fake lists them. Item batches and note chunks go
    // to the same path, so both are among them.
    std::vector<FakeRequest> item_writes() const
    {
        std::vector<FakeRequest> writes;
        for (auto const& request : fake.requests()) {
            if (request.method == "POST")
                writes.push_back(request);
        }
        return writes;
    }

    // Reads args at the time of the call, so a test changes args first and pushes afterwards.
    Result<ZoteroPushResult> push() const { return zotero_push_web(recording.web, args); }

    // Members are built in the order they are declared: recording takes fake, and args takes the
    // path of root, so neither pair may be swapped.
    quorval::testing::FakeZoteroWeb fake { "475425", "push-key-1" };
    quorval::testing::RecordingZoteroWeb recording;
    test::TempFolder root { "zotero-push" };
    // The blanks around the user id and key are deliberate input: the request path and headers are
    // later expected without them.
    ZoteroPushArgs args { .user_id = " 475425 ", .api_key = "\tpush-key-1 ", .items = {}, .root_path = root.path().string(),
        .paper_ids = {} };
};

TEST_F(ZoteroWebPush, SendsBatchesOfFiftyAndLinksEveryCreatedItem)
{
    add_papers(120);
    // 55 note texts on the first item: two note requests of 50 and 5.
    Json notes = Json::array({ "  ", 7, { { "note", " <p>object note</p> " } } });
    for (int i = 0; i < 54; ++i)
        notes.push_back("<p>note " + std::to_string(i) + "</p>");
    // The blank text and the number 7 yield no note, so the count is one object note plus 54
    // strings, 55 in all.
    args.items[0]["notes"] = notes;
    args.items[60]["notes"] = "not a list";

    auto const result = push();
    ASSERT_TRUE(result.has_value()) << result.error();
    // Only papers are counted as pushed: the 55 notes written along with them do not appear in the
    // 120.
    EXPECT_EQ(json::to_compact(zotero_push_result_json(*result)),
        R"({"ok":true,"pushed":120,"failed":0,"errors":[],"alreadyLinked":0})");

    auto const writes = item_writes();
    ASSERT_EQ(writes.size(), 5u);
    std::vector<std::size_t> sizes;
    for (auto const& write : writes) {
        EXPECT_EQ(write.path, "/users/475425/items");
        EXPECT_EQ(write.header("Zotero-API-Key"), "push-key-1");
        EXPECT_EQ(write.header("Zotero-API-Version"), "3");
        EXPECT_EQ(write.header("Content-Type"), "application/json");
        EXPECT_EQ(write.header("Authorization"), "") << "the key goes in its own header only";
        sizes.push_back(Json::parse(write.body).size());
    }
    // The first batch, its two note chunks, then the other batches.
    EXPECT_EQ(sizes, (std::vector<std::size_t> { 50, 50, 5, 50, 20 }));
    auto const first = Json::parse(writes[0].body);
    EXPECT_FALSE(first[0].contains("notes"));
    EXPECT_EQ(first[0], (Json { { "itemType", "journalArticle" }, { "title", "Paper 0" } }));
    // Write 3 is the second item batch, because the two note chunks went out before it. Paper 60
    // sits there at 60 - 50 = 10.
    EXPECT_FALSE(Json::parse(writes[3].body)[10].contains("notes")) << "a notes member that is no list is dropped";

    auto const keys = fake.written_keys();
    // 120 papers and 55 notes each got a key.
    ASSERT_EQ(keys.size(), 175u);
    auto const first_item = keys[0];
    auto const children = fake.child_keys(first_item);
    ASSERT_EQ(children.size(), 55u);
    EXPECT_EQ(fake.item_data(children[0])["note"], "<p>object note</p>");
    // The object note comes first among the children, which shifts the strings by one: child 54 is
    // note 53.
    EXPECT_EQ(fake.item_data(children[54])["note"], "<p>note 53</p>");
    EXPECT_EQ(fake.item_data(children[0])["itemType"], "note");

    for (std::size_t i = 0; i < 120; ++i) {
        SCOPED_TRACE(i);
        auto const link = read_zotero_link(root.path() / paper_id(i));
        ASSERT_TRUE(link.has_value());
        EXPECT_EQ(link->library, "users/475425");
        EXPECT_EQ(link->schema, 1u);
        EXPECT_FALSE(link->deleted_remote);
        EXPECT_TRUE(link->files.empty());
        // Following each link back to its title shows that positions are mapped per batch: paper
        // 60 must take the key at position 10 of the second batch, not of the first.
        EXPECT_EQ(fake.item_data(link->key)["title"], "Paper " + std::to_string(i));
    }

    // Pushed again, every paper is linked to this library already.
    fake.clear_requests();
    auto const again = push();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(json::to_compact(zotero_push_result_json(*again)),
        R"({"ok":true,"pushed":0,"failed":0,"errors":[],"alreadyLinked":120})");
    // The links written by the first push are enough to decide this, so the server is not
    // contacted.
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(ZoteroWebPush, SendsAgainPapersLinkedElsewhereOrDeletedInZotero)
{
    add_papers(3);
    auto group = new_zotero_link("groups/9", "GROUPKEY");
    ASSERT_TRUE(write_zotero_link(root.path() / "p000", group).has_value());
    auto gone = new_zotero_link("users/475425", "GONEKEY1");
    gone.deleted_remote = true;
    ASSERT_TRUE(write_zotero_link(root.path() / "p001", gone).has_value());
    ASSERT_TRUE(write_zotero_link(root.path() / "p002", new_zotero_link("users/475425", "LIVEKEY1")).has_value());

    auto const result = push();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->pushed, 2u);
    EXPECT_EQ(result->already_linked, 1u);
    ASSERT_EQ(item_writes().size(), 1u);
    // p002 has a live link in this library and is left out, so p000 and p001 travel at positions 0
    // and 1.
    EXPECT_EQ(Json::parse(item_writes()[0].body).size(), 2u);
    // The group link stays: a paper linked to a live item keeps its link.
    EXPECT_EQ(read_zotero_link(root.path() / "p000")->key, "GROUPKEY");
    // The deleted one is relinked to the new item.
    EXPECT_EQ(read_zotero_link(root.path() / "p001")->key, fake.written_keys()[1]);
}

TEST_F(ZoteroWebPush, WithoutARootOrMatchingIdsSendsEverythingAndLinksNothing)
{
    add_papers(2);
    ASSERT_TRUE(write_zotero_link(root.path() / "p000", new_zotero_link("users/475425", "LIVEKEY1")).has_value());
    // With no root there is no place to read or write links, and with one id too few the ids
    // cannot be paired with the items by position. In both cases p000 is sent again although it
    // has a live link.
    auto const without_root = [&] {
        auto copy = args;
        copy.root_path.clear();
        return copy;
    }();
    auto const fewer_ids = [&] {
        auto copy = args;
        copy.paper_ids.pop_back();
        return copy;
    }();
    for (auto const& variant : { without_root, fewer_ids }) {
        auto const result = zotero_push_web(recording.web, variant);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->pushed, 2u);
        EXPECT_EQ(result->already_linked, 0u);
        EXPECT_FALSE(fs::exists(root.path() / "p001" / "zotero.json"));
        // The existing link file must survive a push that does no linking.
        EXPECT_EQ(read_zotero_link(root.path() / "p000")->key, "LIVEKEY1");
    }
}

TEST_F(ZoteroWebPush, RefusesBlankCredentialsBeforeAnything)
{
    add_papers(1);
    struct Case {
        std::string user_id;
        std::string api_key;
        std::string_view error;
    };
    // The user id is checked before the key, so the first case, where both are blank, reports the
    // user id. An ideographic space counts as blank too.
    Case const cases[] = {
        { "  ", "", "user id is empty" },
        { "\u3000", "key", "user id is empty" },
        { "475425", " \n", "API key is empty" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.error);
        auto copy = args;
        copy.user_id = c.user_id;
        copy.api_key = c.api_key;
        auto const result = zotero_push_web(recording.web, copy);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error);
    }
    EXPECT_TRUE(fake.requests().empty());

    // Having nothing to send is a success with zero counts, and it causes no request either.
    args.items.clear();
    args.paper_ids.clear();
    auto const empty = push();
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, (ZoteroPushResult { .ok = true, .pushed = 0, .failed = 0, .errors = {}, .already_linked = 0 }));
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(ZoteroWebPush, CountsRefusedBatchesAndAnswersItCannotRead)
{
    // Three batches of 50, one for each case of the handler below.
    add_papers(150);
    // The server may run the handler on a thread other than the test's, hence the atomic counter.
    std::atomic<int> call { 0 };
    fake.on("POST", fake.user_path("/items"), [&](FakeRequest const&, httplib::Response& response) {
        switch (call++) {
        case 0: // Refused whole, with a long body that echoes the key.
            response.status = 500;
            response.set_content("push-key-1 " + std::string(300, 'e'), "text/plain");
            return;
        case 1: // Accepted without a JSON answer.
            response.status = 201;
            response.set_content("Created", "text/plain");
            return;
        default: // Refusals only, and no "successful" map.
            response.status = 200;
            response.set_content(R"({"failed": {"3": {"code": 400, "message": "bad date"}, "12": {"code": 413}}})",
                "application/json");
            return;
        }
    });
    auto const result = push();
    ASSERT_TRUE(result.has_value());
    // Failed is the 50 items of the refused batch plus the two entries of the failed map. Pushed
    // is 50 each for the second and third batch: without a successful map to count, an accepted
    // batch counts in full.
    EXPECT_EQ(result->failed, 52u);
    EXPECT_EQ(result->pushed, 100u);
    EXPECT_FALSE(result->ok);
    ASSERT_EQ(result->errors.size(), 3u);
    // The key is replaced before the text is cut. "[API key] " takes 10 of the 300 characters and
    // leaves room for 290; cutting first would have left 289.
    EXPECT_EQ(result->errors[0], "HTTP 500: [API key] " + std::string(290, 'e') + "\u2026");
    // "12" sorts before "3", so code 413 is reported first. Its missing message leaves nothing
    // after the colon.
    EXPECT_EQ(result->errors[1], "code 413: ");
    EXPECT_EQ(result->errors[2], "code 400: bad date");
    // p060 was in the batch answered without JSON. It counts as pushed, but no key is known for
    // it, so it gets no link.
    EXPECT_FALSE(fs::exists(root.path() / "p060" / "zotero.json"));
}

TEST_F(ZoteroWebPush, LinksOnlyThePositionsTheAnswerNamesAndSaysWhyOthersFail)
{
    add_papers(10);
    // An id that would lead out of the root. The item itself is still sent; the id is refused when
    // its link is to be written.
    args.paper_ids[5] = "../escape";
    test::write_text(root.path() / "p004" / "zotero.json" / "in-the-way", "x"); // A folder where the file goes.
    args.items[3]["notes"] = Json::array({ "for three" });
    auto const record = [](std::string key) {
        return Json { { "key", key }, { "version", 3 }, { "data", { { "itemType", "book" }, { "title", "T" } } } };
    };
    fake.on("POST", fake.user_path("/items"), [&](FakeRequest const& request, httplib::Response& response) {
        // Notes are posted to the same path as items, so the handler tells them apart by the type
        // of the first element.
        if (Json::parse(request.body)[0].value("itemType", "") == "note") {
            response.status = 403;
            response.set_content(std::string(250, 'n'), "text/plain");
            return;
        }
        Json answer;
        // None of the ten papers is linked yet, so positions equal paper numbers. "07" links p007
        // and "+3" links p003; "-1", "+" and "x" are no positions, and "10" is past the last index
        // 9. "2" has no data to read, "4" meets the folder in the way, and "5" has the refused id.
        answer["successful"] = { { "07", record("SEVEN777") }, { "+3", record("THREE333") }, { "-1", record("X") },
            { "+", record("X") }, { "x", record("X") }, { "10", record("X") }, { "2", { { "key", "NODATA" } } },
            { "4", record("FOUR4444") }, { "5", record("FIVE5555") } };
        // The number under "7" is no usable key, yet p007 is still linked from its record in the
        // successful map.
        answer["success"] = { { "3", "THREE333" }, { "7", 7 } };
        response.status = 200;
        response.set_content(answer.dump(), "application/json");
    });
    auto const result = push();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->pushed, 9u) << "every member of the map counts";
    // Keys that name no position in the batch are passed over without an error. The three link
    // errors follow the byte order of "2", "4" and "5", and the note error comes after them.
    ASSERT_EQ(result->errors.size(), 4u);
    EXPECT_EQ(result->errors[0], "link p002: unrecognised Zotero write response");
    EXPECT_TRUE(result->errors[1].starts_with("link p004: write zotero.json: ")) << result->errors[1];
    EXPECT_EQ(result->errors[2], "link ../escape: invalid paper id: \"../escape\"");
    // A refused note request is cut at 200 characters, where a refused item batch is cut at 300.
    EXPECT_EQ(result->errors[3], "notes HTTP 403: " + std::string(200, 'n') + "\u2026");
    EXPECT_EQ(read_zotero_link(root.path() / "p007")->key, "SEVEN777");
    EXPECT_EQ(read_zotero_link(root.path() / "p003")->key, "THREE333");
    // p002 had an unreadable record, and the others are not named by any usable key.
    for (auto const* none : { "p000", "p001", "p002", "p006", "p008", "p009" })
        EXPECT_FALSE(fs::exists(root.path() / none / "zotero.json")) << none;
    EXPECT_FALSE(fs::exists(root.path().parent_path() / "escape"));
    auto const writes = item_writes();
    // One item batch and one note request: p003 alone carries notes, and its parent is the key the
    // answer gave for position 3.
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(Json::parse(writes[1].body),
        Json::array({ { { "itemType", "note" }, { "parentItem", "THREE333" }, { "note", "for three" } } }));
}

TEST_F(ZoteroWebPush, ATransportFailureOnALaterBatchFailsTheCommand)
{
    add_papers(120);
    net::HttpClientOptions options;
    // Must stay well below the 1500 ms pause in the handler, so that the second call runs into the
    // timeout, and above the time a normal answer takes.
    options.timeout = std::chrono::milliseconds(800);
    auto web = recording.web;
    web.http = net::HttpClient(options);
    // The server answers the slow call after the test body has returned, so
    // the count it reads must outlive the body.
    auto const call = std::make_shared<std::atomic<int>>(0);
    fake.on("POST", fake.user_path("/items"), [call](FakeRequest const& request, httplib::Response& response) {
        // The counter goes up before the answer is built, so the first batch sees 1 and gets the
        // keys KEY1X0 to KEY1X49. The second call finds 1 here and sleeps.
        if ((*call)++ == 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        auto const items = Json::parse(request.body);
        Json successful = Json::object();
        for (std::size_t i = 0; i < items.size(); ++i) {
            successful[std::to_string(i)]
                = { { "key", "KEY" + std::to_string(call->load()) + "X" + std::to_string(i) }, { "version", 1 }, { "data", items[i] } };
        }
        response.status = 200;
        response.set_content(Json { { "successful", successful } }.dump(), "application/json");
    });
    auto const result = zotero_push_web(web, args);
    // Unlike an HTTP error status, which is counted while later batches go on, a failed transport
    // turns the whole result into an error.
    ASSERT_FALSE(result.has_value());
    EXPECT_FALSE(result.error().empty());
    EXPECT_EQ(result.error().find("push-key-1"), std::string::npos);
    // 120 papers make three batches, and the third is never sent.
    EXPECT_EQ(call->load(), 2) << "nothing is sent after the failure";
    // The first batch's links stay.
    EXPECT_EQ(read_zotero_link(root.path() / "p000")->key, "KEY1X0");
    EXPECT_EQ(read_zotero_link(root.path() / "p049")->key, "KEY1X49");
    // p050 is the first paper of the batch whose answer did not arrive in time.
    EXPECT_FALSE(fs::exists(root.path() / "p050" / "zotero.json"));
}

TEST_F(ZoteroWebPush, SendsTheKeyOnlyOverHttpsOrToLoopback)
{
    add_papers(1);
    auto web = recording.web;
    // The host is from a range reserved for documentation and is not loopback, so plain http to it
    // must be refused. The error names the https rule and not a failed connection.
    web.base_url = "http://192.0.2.1:9";
    auto const result = zotero_push_web(web, args);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "network: the Zotero Web API is reached over https only");
}

} // namespace
