// alphaXiv's library against the loopback fake of the MCP endpoint: the
// folder list, one paper's folders and notes (both asked, the notes' failure
// no failure), the notes' clean-up, and the edits with the one feed-cache
// prefix they drop.
#include "alphaxiv/folders.h"

#include "alphaxiv/credentials.h"
#include "alphaxiv/tool_calls.h"
#include "base/json_record.h"
#include "mcp/alphaxiv_test_bed.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace quorval::alphaxiv {
namespace {

using namespace std::chrono_literals;
using AxFolderJson = nlohmann::ordered_json;

// Each row pairs the tool's text with the notes kept from it, where nullopt means no notes at all.
// The "no notes" sentence is matched by its beginning after the trim, so the row with leading
// blanks and no paper id gives nullopt too.
TEST(AlphaxivPaperNotes, CleanUpTheToolsText)
{
    struct Case {
        char const* answer;
        std::optional<std::string> notes;
    };
    // A heading is cut only when the trimmed text starts with it and a line break follows. In the
    // "Attention" row everything up to the first line break goes, leaving two points, while in the
    // last row the same words stand on the second line and the text is kept whole.
    Case const cases[] = {
        { "", std::nullopt },
        { " \n\t ", std::nullopt },
        { "The user has no notes on 2401.01234.", std::nullopt },
        { "  The user has no notes", std::nullopt },
        { "The user's notes on \"Attention\" (2401.01234):\n- point one\n- point two\n", "- point one\n- point two" },
        // The trim comes first: a heading followed only by blanks has no line
        // break left and is answered whole.
        { "The user's notes on 2401.01234:\n   \n", "The user's notes on 2401.01234:" },
        { "The user's notes on 2401.01234: short", "The user's notes on 2401.01234: short" },
        { "  my own words\n", "my own words" },
        { "Notes:\nThe user's notes on x\nmore", "Notes:\nThe user's notes on x\nmore" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(paper_notes_text(c.answer), c.notes) << c.answer;
}

class AlphaxivFolders : public ::testing::Test {
protected:
    // Each test starts with an API key in place, stored through the context that the member
    // initializers have already made.
    AlphaxivFolders() { context->store_alphaxiv_credentials(ApiKeyCredentials { "ak_1" }); }

    // The sample holds the awkward cases: a folder without an id, and f2 with no type, no
    // paper_count and one listed paper. The membership names f2 before f1, the reverse of the
    // folder list, so a test can tell which order an answer follows.
    static AxFolderJson library()
    {
        return AxFolderJson::parse(R"({
            "folders":[
              {"folder_id":"f1","name":"Reading","type":"reading","paper_count":2},
              {"name":"no id"},
              {"folder_id":"f2","name":"Sub","parent_id":"f1","papers":[{"universal_paper_id":"a"}]}],
            "paper_membership":[
              {"paper_id":"2401.01234","in_folders":[{"folder_id":"f2"},{"folder_id":"f1"}]}]})");
    }
    // Putting and getting read the same manual clock, which no test here advances. With the
    // 3600-second age limit, an entry that is gone was therefore dropped and did not expire.
    void cache(std::string key) { bed.feeds->put(std::move(key), discovery::FeedResult {}, bed.clock->now()); }
    bool cached(std::string const& key) const { return bed.feeds->get(key, 3600s, bed.clock->now()).has_value(); }

    // The bed must stand before the context, whose initializer calls it. Members are destroyed in
    // reverse order, so the context also lets go before the runtime it points to in the bed.
    AlphaxivTestBed bed;
    std::shared_ptr<AlphaxivContext> context = bed.fresh_context();
};

TEST_F(AlphaxivFolders, TheFolderListKeepsTheAnswersOrderAndSkipsWhatDoesNotRead)
{
    bed.fake.tool_json("list_library", library());
    auto const folders = alphaxiv_folder_list(*context);
    ASSERT_TRUE(folders.has_value()) << folders.error();
    // A missing type becomes "custom" and a missing parent becomes null. The count comes from
    // paper_count alone: f2 lists one paper but reports 0.
    EXPECT_EQ(json::encode(*folders).dump(),
        R"([{"id":"f1","name":"Reading","kind":"reading","parentId":null,"paperCount":2},)"
        R"({"id":"f2","name":"Sub","kind":"custom","parentId":"f1","paperCount":0}])");
    EXPECT_EQ(bed.fake.tool_arguments("list_library"), std::vector<AxFolderJson> { AxFolderJson::object() });

    // An object without a folders list is read as an empty library, while text that is not JSON is
    // an error naming the tool.
    bed.fake.tool_json("list_library", { { "items", 1 } });
    EXPECT_TRUE(alphaxiv_folder_list(*context)->empty());
    bed.fake.tool_text("list_library", "Your library is empty.");
    EXPECT_EQ(alphaxiv_folder_list(*context).error(), "alphaXiv sent an unexpected reply to list_library.");
}

TEST_F(AlphaxivFolders, APaperIsLookedUpByItsTrimmedIdWithItsNotes)
{
    bed.fake.tool_json("list_library", library());
    bed.fake.tool_text("get_paper_notes", "The user's notes on Attention:\n- keep\n");
    // The blanks around the id must be gone from the address and from both requests, so one
    // trimmed value serves all three.
    auto const info = alphaxiv_paper_info(context, "https://www.alphaxiv.org", " \n2401.01234\t ");
    ASSERT_TRUE(info.has_value()) << info.error();
    // The folders keep the library's order, f1 then f2, but savedIn keeps the membership's order,
    // f2 then f1.
    EXPECT_EQ(json::encode(*info).dump(),
        R"({"paperId":"2401.01234","url":"https://www.alphaxiv.org/abs/2401.01234","folders":[)"
        R"({"id":"f1","name":"Reading","kind":"reading","parentId":null,"paperCount":2},)"
        R"({"id":"f2","name":"Sub","kind":"custom","parentId":"f1","paperCount":0}],)"
        R"("savedIn":["f2","f1"],"notes":"- keep"})");
    // The two tools take the id under different names and shapes: a list for the library, a single
    // string for the notes.
    EXPECT_EQ(bed.fake.tool_arguments("list_library").front().dump(), R"({"paper_ids_or_urls":["2401.01234"]})");
    EXPECT_EQ(bed.fake.tool_arguments("get_paper_notes").front().dump(), R"({"paper_id_or_url":"2401.01234"})");
}

TEST_F(AlphaxivFolders, TheNotesFailingIsNoFailureButTheLookupFailingIs)
{
    bed.fake.tool_json("list_library", library());
    bed.fake.tool_status("get_paper_notes", 500);
    // The HTTP 500 for the notes leaves only that field empty; the folders and the saved ids still
    // come through.
    auto const info = alphaxiv_paper_info(context, "https://s", "2401.01234");
    ASSERT_TRUE(info.has_value()) << info.error();
    EXPECT_EQ(info->notes, std::nullopt);
    EXPECT_EQ(info->folders.size(), 2u);
    EXPECT_EQ(info->saved_in, (std::vector<std::string> { "f2", "f1" }));

    // Only the first membership entry counts.
    auto later = library();
    // The first entry has no in_folders, so the result is empty; a reader that went on to the
    // second entry would report f1.
    later["paper_membership"] = AxFolderJson::parse(R"([{"paper_id":"x"},{"in_folders":[{"folder_id":"f1"}]}])");
    bed.fake.tool_json("list_library", later);
    bed.fake.tool_text("get_paper_notes", "The user has no notes on this paper.");
    auto const none = alphaxiv_paper_info(context, "https://s", "x");
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->saved_in.empty());
    EXPECT_EQ(none->notes, std::nullopt);

    // The notes answer well from here on, so both errors below can come only from the library
    // lookup.
    bed.fake.tool_text("get_paper_notes", "fine notes");
    bed.fake.tool_text("list_library", "not json");
    EXPECT_EQ(alphaxiv_paper_info(context, "https://s", "x").error(), "alphaXiv sent an unexpected reply to list_library.");
    // The last argument marks the tool's answer as an error, and its text then becomes the message
    // after the "alphaXiv: " prefix.
    bed.fake.tool_text("list_library", "gone", true);
    EXPECT_EQ(alphaxiv_paper_info(context, "https://s", "x").error(), "alphaXiv: gone");
}

TEST_F(AlphaxivFolders, EditsSendTheirArgumentsAndDropOnlyTheFolderFeeds)
{
    bed.fake.tool_text("save_papers_to_folder", "Saved 2 papers.");
    bed.fake.tool_text("remove_papers_from_folder", "Removed 1 paper.");
    // Two folder feeds show that the whole prefix is dropped and not one folder's key; the other
    // two keys must outlive every edit.
    cache("alphaxiv:folder:f1:30");
    cache("alphaxiv:folder:f2:10");
    cache("alphaxiv:hot:30");
    cache("hf:Week:2024-01-17:30");

    // A failure touches nothing.
    bed.fake.tool_status("save_papers_to_folder", 500);
    EXPECT_EQ(alphaxiv_save_papers(*context, { "a" }, std::nullopt).error(),
        "alphaXiv: The server answered with HTTP 500.");
    EXPECT_TRUE(cached("alphaxiv:folder:f1:30"));

    bed.fake.tool_text("save_papers_to_folder", "Saved 2 papers.");
    EXPECT_EQ(alphaxiv_save_papers(*context, { "b", "a" }, std::nullopt), Result<std::string>("Saved 2 papers."));
    // Without a folder the folder_id key is left out, not sent as null, and the papers keep the
    // order they were given in.
    EXPECT_EQ(bed.fake.tool_arguments("save_papers_to_folder").back().dump(), R"({"paper_ids_or_urls":["b","a"]})");
    EXPECT_FALSE(cached("alphaxiv:folder:f1:30"));
    EXPECT_FALSE(cached("alphaxiv:folder:f2:10"));
    EXPECT_TRUE(cached("alphaxiv:hot:30"));
    EXPECT_TRUE(cached("hf:Week:2024-01-17:30"));

    EXPECT_EQ(alphaxiv_save_papers(*context, { "a" }, "f1"), Result<std::string>("Saved 2 papers."));
    EXPECT_EQ(bed.fake.tool_arguments("save_papers_to_folder").back().dump(),
        R"({"folder_id":"f1","paper_ids_or_urls":["a"]})");

    // The message count is taken first because the saves above have already sent some. An
    // unchanged count shows that a removal without a folder is refused before any request.
    auto const before = bed.fake.mcp_messages().size();
    EXPECT_EQ(alphaxiv_remove_papers(*context, { "a" }, std::nullopt).error(), kSayWhichFolderMessage);
    EXPECT_EQ(bed.fake.mcp_messages().size(), before);

    // The first successful save dropped this entry, so it has to be put back for the removal's own
    // drop to be visible.
    cache("alphaxiv:folder:f1:30");
    EXPECT_EQ(alphaxiv_remove_papers(*context, { "a" }, "f1"), Result<std::string>("Removed 1 paper."));
    EXPECT_EQ(bed.fake.tool_arguments("remove_papers_from_folder").back().dump(),
        R"({"folder_id":"f1","paper_ids_or_urls":["a"]})");
    EXPECT_FALSE(cached("alphaxiv:folder:f1:30"));
    EXPECT_TRUE(cached("alphaxiv:hot:30"));
}

TEST_F(AlphaxivFolders, WithoutAnAccountNothingIsSent)
{
    // Storing nullopt takes away the key that the fixture's constructor put in.
    context->store_alphaxiv_credentials(std::nullopt);
    EXPECT_EQ(alphaxiv_folder_list(*context).error(), kNotConnectedMessage);
    EXPECT_EQ(alphaxiv_paper_info(context, "https://s", "x").error(), kNotConnectedMessage);
    EXPECT_EQ(alphaxiv_save_papers(*context, { "a" }, "f").error(), kNotConnectedMessage);
    EXPECT_EQ(alphaxiv_remove_papers(*context, { "a" }, "f").error(), kNotConnectedMessage);
    EXPECT_TRUE(bed.fake.mcp_messages().empty());
}

} // namespace
} // namespace quorval::alphaxiv
