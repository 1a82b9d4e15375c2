// The attachment commands through the dispatcher: their argument records,
// their result records and one change of each kind on a paper folder.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "support/temp_home.h"
#include "support/text_files.h"
#include "tests/support/command_fixture.h"

using namespace quorval;
namespace fs = std::filesystem;

namespace {

using test::read_text;
using test::write_text;

// Works on one paper folder, universe/paper-1, inside a temporary home. The runtime and the bind,
// hold_open and call helpers come from CommandFixture. The folder starts empty, so a test that
// needs a file in it writes that file itself.
class LibraryAttachmentsTest : public test::CommandFixture {
protected:
    LibraryAttachmentsTest()
    {
        auto services = test::make_test_services(runtime);
        // Replaced before bind receives the services, so that addedAt is a known number: the start
        // of 2024 is 1704067200 in Unix seconds.
        services.clock = std::make_shared<rt::ManualClock>(); // 2024-01-01 00:00:00 UTC.
        bind(services);
        fs::create_directories(paper);
        // The universe root is the folder above the paper, so the parent is what gets held open.
        hold_open(paper.parent_path());
    }

    // The changing commands take their record under a single "args" key. attachments_list does
    // not: it reads folderPath from the top level, so its calls skip this helper.
    Json args(Json record) { return Json { { "args", std::move(record) } }; }

    // Declaration order matters: paper is derived from home, and folder from paper, before the
    // constructor body runs.
    test::TempHome home;
    fs::path paper = home.root() / "universe" / "paper-1";
    std::string folder = paper.string();
};

TEST_F(LibraryAttachmentsTest, ArgumentRecordsAreReadByKeyOrPositionWithTheReadersMessages)
{
    // One refused call: the record goes under "args", and want is the reason that follows the
    // common prefix added by wrap.
    struct Case {
        char const* command;
        Json record;
        std::string want;
    };
    auto const wrap = [](std::string const& command, std::string const& reason) {
        return "invalid args `args` for command `" + command + "`: " + reason;
    };
    // Missing fields are reported one at a time in member order: a record with only a url lacks
    // both folderPath and kind, and the message names folderPath. Positional records have a length
    // rule at both ends: one element is too short for attachments_add, seven is too long for its
    // six members. An explicit null for makeMain is refused as a wrong type, although the member
    // may be left out.
    Case const cases[] = {
        { "attachments_add", { { "folderPath", folder }, { "url", "https://x" } }, "missing field `kind`" },
        { "attachments_add", { { "url", "https://x" } }, "missing field `folderPath`" },
        { "attachments_add", { { "folderPath", folder }, { "kind", "web_url" }, { "makeMain", nullptr } },
            "invalid type: null, expected a boolean" },
        { "attachments_add", { { "folderPath", folder }, { "kind", "PDF" } },
            "unknown variant `PDF`, expected one of `pdf`, `web_url`, `image`, `docx`, `spreadsheet`, `epub`, "
            "`pptx`, `text`, `markdown`, `latex`, `other`" },
        { "attachments_add", { { "folderPath", 5 }, { "kind", "pdf" } }, "invalid type: integer `5`, expected a string" },
        { "attachments_add", Json::array({ folder }), "invalid length 1, expected struct AttachmentAddArgs with 6 elements" },
        { "attachments_add", Json::array({ folder, "web_url", "u", nullptr, nullptr, false, 1 }),
            "invalid length 7, expected fewer elements in array" },
        { "attachments_add", nullptr, "invalid type: null, expected struct AttachmentAddArgs" },
        { "attachments_remove", Json::array({ folder }), "invalid length 1, expected struct AttachmentIdArgs with 2 elements" },
        { "attachments_set_main", { { "folderPath", folder } }, "missing field `attachmentId`" },
        { "attachments_rename", "x", "invalid type: string \"x\", expected struct AttachmentRenameArgs" },
        { "attachments_reorder", { { "folderPath", folder }, { "orderedIds", nullptr } },
            "invalid type: null, expected a sequence" },
        { "attachments_reorder", { { "folderPath", folder }, { "orderedIds", { "a", 1 } } },
            "invalid type: integer `1`, expected a string" },
        { "attachments_reorder", { { "folderPath", folder } }, "missing field `orderedIds`" },
        { "attachments_replace_file", Json::array({ folder, "id" }),
            "invalid length 2, expected struct AttachmentReplaceFileArgs with 3 elements" },
        { "attachments_replace_file", { { "folderPath", folder }, { "attachmentId", "a" } }, "missing field `localPath`" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.record.dump());
        EXPECT_EQ(call(c.command, args(c.record)), failure(wrap(c.command, c.want)));
    }
    // Here the missing key is a direct argument of the command, so the message names `folderPath`
    // and not `args`.
    EXPECT_EQ(call("attachments_list", "{}"),
        failure("invalid args `folderPath` for command `attachments_list`: command attachments_list missing required key folderPath"));
    // None of the refused calls may have got as far as writing the list.
    EXPECT_FALSE(fs::exists(paper / "attachments.json"));
}

// With no attachments.json, the list is made from the files found in the folder and flagged as
// synthesized. The lone PDF becomes the main entry, and the last check shows that reading did not
// save the result.
TEST_F(LibraryAttachmentsTest, ListingAFolderWithoutTheFileBuildsTheListAndWritesNothing)
{
    write_text(paper / "paper.pdf", "%PDF-");
    auto const [ok, value] = call("attachments_list", Json { { "folderPath", folder } });
    ASSERT_TRUE(ok) << value.dump();
    EXPECT_EQ(value["synthesized"], true);
    ASSERT_EQ(value["items"].size(), 1u);
    EXPECT_EQ(value["items"][0]["path"], "paper.pdf");
    EXPECT_EQ(value["items"][0]["isMain"], true);
    EXPECT_FALSE(fs::exists(paper / "attachments.json"));
}

TEST_F(LibraryAttachmentsTest, ALinkAddedInTheShortArrayFormIsAnsweredAsBuiltAndListedAsStored)
{
    // Two trailing members left off: no title, makeMain false.
    auto const [ok, added] = call("attachments_add", args(Json::array({ folder, "web_url", " https://example.org " })));
    ASSERT_TRUE(ok) << added.dump();
    ASSERT_TRUE(added["id"].is_string());
    // The id is generated by the command, so it is read back and put into the expected record.
    auto const id = added["id"].get<std::string>();
    // Comparing the dumped text checks the key order as well as the values. The url has lost its
    // surrounding blanks, and absent members are written as null instead of being dropped.
    EXPECT_EQ(added.dump(), Json({ { "id", id }, { "kind", "web_url" }, { "path", nullptr }, { "url", "https://example.org" },
                                     { "title", nullptr }, { "isMain", false }, { "order", 0 }, { "mimeType", nullptr },
                                     { "addedAt", 1704067200 } }).dump());

    auto const [listed, list] = call("attachments_list", Json { { "folderPath", folder } });
    ASSERT_TRUE(listed);
    // The add has stored a list, so this answer comes from the file and is no longer synthesized.
    EXPECT_EQ(list["synthesized"], false);
    ASSERT_EQ(list["items"].size(), 1u);
    EXPECT_EQ(list["items"][0]["isMain"], true); // The only entry is stored as the main one.
    // Pins "items" as the first key of the answer, ahead of "synthesized".
    EXPECT_EQ(list.begin().key(), "items");
}

// The steps build on each other: a PDF and a link are added, then reordered, given a new main
// entry, renamed, replaced and removed. Moving a step changes what the later ones expect.
TEST_F(LibraryAttachmentsTest, EachChangeAnswersTheListItBuilt)
{
    // The source lies outside the paper folder, and the answered path is the bare file name within
    // it.
    auto const slides = home.root() / "elsewhere" / "slides.pdf";
    write_text(slides, "slides");
    auto const [added_ok, added] = call("attachments_add",
        args({ { "folderPath", folder }, { "kind", "pdf" }, { "localPath", slides.string() }, { "title", " Slides " },
            { "makeMain", true } }));
    ASSERT_TRUE(added_ok) << added.dump();
    EXPECT_EQ(added["path"], "slides.pdf");
    EXPECT_EQ(added["title"], "Slides");
    auto const file_id = added["id"].get<std::string>();
    auto const [link_ok, link] = call("attachments_add",
        args({ { "folderPath", folder }, { "kind", "web_url" }, { "url", "https://x.org" } }));
    ASSERT_TRUE(link_ok);
    auto const link_id = link["id"].get<std::string>();

    // Shortens a list to its ids in order, with "*" after the main one, so a single comparison
    // checks both order and main flag.
    auto ids_of = [](Json const& list) {
        std::vector<std::string> out;
        for (auto const& item : list)
            out.push_back(item["id"].get<std::string>() + (item["isMain"].get<bool>() ? "*" : ""));
        return out;
    };
    // The link moves to the front, but the star stays with the file: order and main flag are
    // independent.
    auto [ok, list] = call("attachments_reorder", args({ { "folderPath", folder }, { "orderedIds", { link_id, file_id } } }));
    ASSERT_TRUE(ok) << list.dump();
    EXPECT_EQ(ids_of(list), (std::vector<std::string> { link_id, file_id + "*" }));

    // The ids must match the attachments in number, so an empty list against two entries is
    // refused. In this case list holds the error text, not an array.
    std::tie(ok, list) = call("attachments_reorder", args({ { "folderPath", folder }, { "orderedIds", Json::array() } }));
    EXPECT_EQ(list, "ordered_ids length (0) doesn't match attachment count (2)");

    // Moves the star without touching the order set by the reorder above.
    std::tie(ok, list) = call("attachments_set_main", args(Json::array({ folder, link_id })));
    ASSERT_TRUE(ok) << list.dump();
    EXPECT_EQ(ids_of(list), (std::vector<std::string> { link_id + "*", file_id }));

    // The title is left off the positional form, which clears "Slides" to null. The file is now
    // the second entry, hence list[1].
    std::tie(ok, list) = call("attachments_rename", args(Json::array({ folder, file_id })));
    ASSERT_TRUE(ok) << list.dump();
    EXPECT_EQ(list[1]["title"], nullptr);

    auto const newer = home.root() / "elsewhere" / "slides-v2.pdf";
    write_text(newer, "v2");
    // The entry keeps its id but points to the new file, and the old copy is deleted from the
    // folder.
    auto [replaced_ok, replaced] = call("attachments_replace_file",
        args({ { "folderPath", folder }, { "attachmentId", file_id }, { "localPath", newer.string() } }));
    ASSERT_TRUE(replaced_ok) << replaced.dump();
    EXPECT_EQ(replaced["path"], "slides-v2.pdf");
    EXPECT_FALSE(fs::exists(paper / "slides.pdf"));

    // Removing the entry deletes its file from the paper folder too. The link was already the main
    // one and stays so.
    std::tie(ok, list) = call("attachments_remove", args({ { "folderPath", folder }, { "attachmentId", file_id } }));
    ASSERT_TRUE(ok) << list.dump();
    EXPECT_EQ(ids_of(list), (std::vector<std::string> { link_id + "*" }));
    EXPECT_FALSE(fs::exists(paper / "slides-v2.pdf"));

    // The id is gone after the first removal, so repeating the call is an error and not a silent
    // success.
    EXPECT_EQ(call("attachments_remove", args({ { "folderPath", folder }, { "attachmentId", file_id } })),
        failure("attachment not found: " + file_id));
}

TEST_F(LibraryAttachmentsTest, TheUsersKeysAreNeverCopiedIntoAPaperFolder)
{
    auto const key = home.root() / "home" / ".ssh" / "id_ed25519";
    write_text(key, "PRIVATE KEY");
    EXPECT_EQ(call("attachments_add", args({ { "folderPath", folder }, { "kind", "other" }, { "localPath", key.string() } })),
        failure("access denied: path is a protected credential location"));
    // Counts the folder's entries: zero means that neither a copy of the key nor an
    // attachments.json was left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(paper), fs::directory_iterator()), 0);
}

} // namespace
