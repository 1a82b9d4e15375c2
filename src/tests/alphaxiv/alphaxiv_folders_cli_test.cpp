// The alphaXiv library's commands through quorval-cli against the loopback
// fake of alphaXiv: not connected (the sentence, nothing sent; a removal
// without a folder refused before anything), and with a pasted key the
// folder list, one paper with its folders and notes, and the edits, whose
// success makes the next folder feed ask alphaXiv again.
#include "alphaxiv/folders.h"
#include "alphaxiv/tool_calls.h"
#include "support/alphaxiv_fake.h"
#include "support/temp_home.h"
#include "tests/support/cli_session.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace quorval {
namespace {

using AxFolderCliJson = nlohmann::json;

// Tools, paper pages and arXiv all resolve to the one fake, so its request list shows whether
// anything was sent to any of them, and its /abs/ route decides what a paper page answers.
std::string ax_folder_cli_env(testing::AlphaxivFake const& fake)
{
    auto const base = fake.base_url();
    return "QUORVAL_SECRETS=memory QUORVAL_SERVICE_URLS='"
        + AxFolderCliJson { { "alphaxiv", base }, { "alphaxiv_site", base }, { "arxiv_export", base } }.dump() + "'";
}

// The second folder has no type and no papers member, and the first has no parent_id, so the test
// sees what is filled in for each. Membership is given apart from the folders' own paper lists,
// and x.saved appears in both.
constexpr char kAxFolderCliLibrary[] = R"({
    "folders":[
      {"folder_id":"f1","name":"Reading","type":"reading","paper_count":1,
       "papers":[{"universal_paper_id":"x.saved","title":"Saved paper"}]},
      {"folder_id":"f2","name":"Sub","parent_id":"f1","paper_count":0}],
    "paper_membership":[{"paper_id":"x.saved","in_folders":[{"folder_id":"f1"}]}]})";

TEST(AlphaxivFoldersCli, NotConnectedSendsNothing)
{
    test::TempHome home;
    testing::AlphaxivFake fake;
    test::CliSession cli(ax_folder_cli_env(fake));

    std::string const not_connected(alphaxiv::kNotConnectedMessage);
    EXPECT_EQ(cli.error("alphaxiv_folders", AxFolderCliJson::object()), not_connected);
    EXPECT_EQ(cli.error("alphaxiv_paper", { { "args", { { "paperId", "x" } } } }), not_connected);
    EXPECT_EQ(cli.error("alphaxiv_save_papers", { { "change", { { "paperIds", { "x" } } } } }), not_connected);
    // A folderId left out and one that is null are treated alike. The answer is the folder
    // sentence although no account exists, so this check runs before the account check.
    for (auto const& change : { AxFolderCliJson { { "paperIds", { "x" } } },
             AxFolderCliJson { { "paperIds", { "x" } }, { "folderId", nullptr } } })
        EXPECT_EQ(cli.error("alphaxiv_remove_papers", { { "change", change } }), alphaxiv::kSayWhichFolderMessage);
    EXPECT_TRUE(cli.error("alphaxiv_paper", { { "args", AxFolderCliJson::object() } })
                    .starts_with("invalid args `args` for command `alphaxiv_paper`: missing field `paperId`"));
    // A single string is not accepted where a list of paper ids is expected. As no account exists
    // here, the argument error also shows that reading comes first.
    EXPECT_TRUE(cli.error("alphaxiv_save_papers", { { "change", { { "paperIds", "x" } } } })
                    .starts_with("invalid args `change` for command `alphaxiv_save_papers`"));
    EXPECT_TRUE(fake.server().requests().empty());
}

TEST(AlphaxivFoldersCli, TheLibraryAPaperAndTheEditsThatRefreshTheFolderFeed)
{
    test::TempHome home;
    testing::AlphaxivFake fake;
    // The library is sent as text that holds JSON, so the program has to parse the text to find
    // the folders.
    fake.tool_text("list_library", kAxFolderCliLibrary);
    // The notes tool fails at first and is given an answer later, so the same paper is seen both
    // without and with notes.
    fake.tool_status("get_paper_notes", 500);
    fake.tool_text("save_papers_to_folder", "Saved 1 paper to Reading.");
    fake.tool_text("remove_papers_from_folder", "Removed 1 paper from Reading.");
    // Every paper page is missing, so the title "Saved paper" in the feed below can only come from
    // the library.
    fake.server().route_prefix("GET", "/abs/", [](httplib::Request const&, httplib::Response& response) {
        response.status = 404;
    });
    test::CliSession cli(ax_folder_cli_env(fake));
    ASSERT_EQ(cli.ok("alphaxiv_use_api_key", { { "key", "ak_library" } })["method"], "apiKey");

    // Folders keep the library's order. A missing type reads as "custom" and a missing parent as
    // null, which shows in f2 and f1 respectively.
    EXPECT_EQ(cli.ok("alphaxiv_folders"), AxFolderCliJson::parse(R"([
        {"id":"f1","name":"Reading","kind":"reading","parentId":null,"paperCount":1},
        {"id":"f2","name":"Sub","kind":"custom","parentId":"f1","paperCount":0}])"));

    // The notes failing leaves them null, the rest whole.
    auto const paper = cli.ok("alphaxiv_paper", { { "args", { { "paperId", "  x.saved\n" } } } });
    // The blanks and the line break around the id are removed before it is used, so the address
    // and the notes request carry plain x.saved.
    EXPECT_EQ(paper["paperId"], "x.saved");
    EXPECT_EQ(paper["url"], fake.base_url() + "/abs/x.saved");
    // The folders are the whole library, not just those holding the paper; savedIn narrows them to
    // f1 through the membership list.
    EXPECT_EQ(paper["folders"].size(), 2u);
    EXPECT_EQ(paper["savedIn"], AxFolderCliJson({ "f1" }));
    EXPECT_EQ(paper["notes"], nullptr);
    EXPECT_EQ(fake.tool_arguments("get_paper_notes").back().dump(), R"({"paper_id_or_url":"x.saved"})");
    fake.tool_text("get_paper_notes", "The user's notes on Saved paper:\n- reread section 3");
    // The heading line of the tool's text is dropped and the list under it is kept.
    EXPECT_EQ(cli.ok("alphaxiv_paper", { { "args", { { "paperId", "x.saved" } } } })["notes"], "- reread section 3");

    // One set of arguments serves every feed request below, so they all use the same cache entry
    // and a new library call can only mean that the entry was dropped.
    auto const feed_args = AxFolderCliJson { { "args", { { "list", { { "kind", "Folder" }, { "id", "f1" } } } } } };
    auto const folder = cli.ok("alphaxiv_feed", feed_args);
    ASSERT_EQ(folder["items"].size(), 1u);
    EXPECT_EQ(folder["items"][0]["hit"]["title"], "Saved paper");
    EXPECT_EQ(cli.ok("alphaxiv_feed", feed_args), folder);
    // Counted once the folder is cached, so the later differences leave out the calls made by the
    // folder list, the paper and the first feed.
    auto const library_calls = fake.tool_arguments("list_library").size();

    // Without a folderId the request to the tool has no folder_id member at all, and the command
    // answers with the tool's own text.
    EXPECT_EQ(cli.ok("alphaxiv_save_papers", { { "change", { { "paperIds", { "x.new", "x.saved" } } } } }),
        "Saved 1 paper to Reading.");
    EXPECT_EQ(fake.tool_arguments("save_papers_to_folder").back().dump(), R"({"paper_ids_or_urls":["x.new","x.saved"]})");
    EXPECT_TRUE(cli.ok("alphaxiv_feed", feed_args).is_object());
    // Exactly one more library call: the save makes the next feed ask again, and the save itself
    // does not read the library.
    EXPECT_EQ(fake.tool_arguments("list_library").size(), library_calls + 1);

    EXPECT_EQ(cli.ok("alphaxiv_remove_papers", { { "change", { { "paperIds", { "x.saved" } }, { "folderId", "f1" } } } }),
        "Removed 1 paper from Reading.");
    EXPECT_EQ(fake.tool_arguments("remove_papers_from_folder").back().dump(),
        R"({"folder_id":"f1","paper_ids_or_urls":["x.saved"]})");
    EXPECT_TRUE(cli.ok("alphaxiv_feed", feed_args).is_object());
    // The removal has the same effect, which brings the total to two above the baseline.
    EXPECT_EQ(fake.tool_arguments("list_library").size(), library_calls + 2);

    // The last argument marks the reply as a tool error, so its text comes back as the command's
    // error behind "alphaXiv: ".
    fake.tool_text("save_papers_to_folder", "No such folder.", true);
    EXPECT_EQ(cli.error("alphaxiv_save_papers", { { "change", { { "paperIds", { "x" } }, { "folderId", "zz" } } } }),
        "alphaXiv: No such folder.");
    EXPECT_EQ(cli.ok("alphaxiv_feed", feed_args).is_object(), true);
    // The count has not moved since the removal, so an edit that failed leaves the cached folder
    // in place.
    EXPECT_EQ(fake.tool_arguments("list_library").size(), library_calls + 2);
}

} // namespace
} // namespace quorval
