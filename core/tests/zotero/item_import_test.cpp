#include "zotero/item_import.h"

#include "base/runtime.h"
#include "fetch/service_urls.h"
#include "imports/import_steps.h"
#include "support/temp_folder.h"
#include "support/text_files.h"
#include "zotero/dedup_index.h"
#include "zotero/library_import.h"
#include "zotero/model.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

using namespace quorval;
using namespace quorval::zotero;
namespace fs = std::filesystem;

namespace {

ZoteroItem standalone_file(std::optional<std::string> title, std::string file_name)
{
    ZoteroItem item;
    item.key = "STAND1";
    item.library = "users/1";
    item.item_type = "attachment";
    item.title = std::move(title);
    ZoteroAttachment attachment;
    attachment.key = "STAND1";
    attachment.filename = std::move(file_name);
    attachment.content_type = "application/pdf";
    attachment.source = MissingFile { "nowhere.pdf" };
    attachment.link_mode = ZoteroLinkMode::LinkedFile;
    item.attachments.push_back(std::move(attachment));
    return item;
}

} // namespace

TEST(ZoteroStandaloneTitle, TheFileNameGivesWayToARealTitle)
{
    struct Case {
        char const* name;
        std::optional<std::string> zotero_title;
        std::string file_name;
        std::string want;
    };
    Case const cases[] = {
        { "title only repeats the file", "My_Great-Paper", "my_great-paper.pdf", "my great paper" },
        { "title repeats the whole name", "MY_GREAT-PAPER.PDF", "my_great-paper.pdf", "my great paper" },
        { "a title of its own is kept", "Attention Is All You Need", "my_great-paper.pdf",
            "Attention Is All You Need" },
        { "the only dot starts the name", std::nullopt, ".pdf", ".pdf" },
        { "nothing at all", std::nullopt, "", "Untitled (zotero:STAND1)" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempFolder folder("quorval-standalone");
        std::string title;
        std::vector<std::string> authors;
        apply_standalone_file_title(folder.path(), standalone_file(c.zotero_title, c.file_name), title, authors);
        EXPECT_EQ(title, c.want);
    }
}

TEST(ZoteroNotesBlock, IsPutInTakenOutAndLeftAloneWhenUnchanged)
{
    test::TempFolder folder("quorval-notes-block");
    auto const notes = folder / "notes.md";
    test::write_text(notes, "Reading list\n\n");
    auto first = write_zotero_notes_block(folder.path(), "  A  ", KeepIfPresent::No);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_TRUE(*first);
    EXPECT_EQ(test::read_text(notes),
        "Reading list\n\n<!-- zotero-notes:start -->\n\n## Zotero notes\n\nA\n\n<!-- zotero-notes:end -->");
    auto const mtime = fs::last_write_time(notes);
    EXPECT_EQ(write_zotero_notes_block(folder.path(), "A", KeepIfPresent::No), Result<bool>(false));
    EXPECT_EQ(fs::last_write_time(notes), mtime);

    auto const block = zotero_notes_block("A");
    struct Removal {
        std::string before;
        std::string after;
    };
    Removal const removals[] = {
        { "x\n\n" + block + "\n\nmore", "x\n\nmore" },
        { block + "\n", "" },
        { "x " + block, "x\n" },
    };
    for (auto const& r : removals) {
        SCOPED_TRACE(r.before);
        test::write_text(notes, r.before);
        ASSERT_TRUE(write_zotero_notes_block(folder.path(), " \n", KeepIfPresent::No).has_value());
        EXPECT_EQ(test::read_text(notes), r.after);
    }
}

TEST(ZoteroNotesBlock, TextTheUserAlreadyHasIsNotRepeatedWhenAsked)
{
    test::TempFolder folder("quorval-notes-keep");
    auto const notes = folder / "notes.md";
    test::write_text(notes, "My notes\n\nA pasted note\n");
    EXPECT_EQ(write_zotero_notes_block(folder.path(), "A pasted note", KeepIfPresent::Yes), Result<bool>(false));
    EXPECT_EQ(test::read_text(notes), "My notes\n\nA pasted note\n");
    EXPECT_EQ(write_zotero_notes_block(folder.path(), "A pasted note", KeepIfPresent::No), Result<bool>(true));
}

TEST(ZoteroItemNotes, AnItemWithoutNotesWritesNothing)
{
    test::TempFolder folder("quorval-item-notes");
    ZoteroItem item;
    item.notes = { "<p>  </p>" };
    EXPECT_FALSE(write_zotero_item_notes(folder.path(), item));
    EXPECT_FALSE(fs::exists(folder / "notes.md"));
    item.notes = { "<p>First</p>", "", "<p>Second</p>" };
    EXPECT_TRUE(write_zotero_item_notes(folder.path(), item));
    EXPECT_NE(test::read_text(folder / "notes.md").find("First\n\n---\n\nSecond"), std::string::npos);
}

class ZoteroItemRoutes : public ::testing::Test {
protected:
    ZoteroItemImportEnv env() { return { .imports = &imports, .files = std::nullopt }; }

    test::TempFolder root { "quorval-item-routes" };
    rt::Runtime runtime { rt::Runtime::Options { .workers = 2 } };
    fetch::ServiceUrls urls;
    imports::ImportServices imports { &runtime, &urls };
};

TEST_F(ZoteroItemRoutes, AnArxivItemIsNeverMatchedByItsDoi)
{
    // Nothing listens there: the arXiv import fails, which shows the route taken.
    urls.set(fetch::Service::Arxiv, "http://127.0.0.1:1");
    urls.set(fetch::Service::ArxivExport, "http://127.0.0.1:1");
    fs::create_directories(root / "known-paper");
    ZoteroDedupIndex index;
    index.by_doi["10.1000/known"] = "known-paper";
    ZoteroItem item;
    item.key = "ARX1";
    item.item_type = "preprint";
    item.doi = "10.1000/KNOWN";
    item.url = "https://arxiv.org/abs/2101.00001v2";
    auto const outcome = import_zotero_item(root.path(), item, index, env());
    ASSERT_TRUE(std::holds_alternative<ZoteroItemFailed>(outcome));
    EXPECT_FALSE(fs::exists(root / "known-paper" / "tags.yaml"));

    item.url.reset();
    auto const matched = import_zotero_item(root.path(), item, index, env());
    ASSERT_TRUE(std::holds_alternative<ZoteroItemExisting>(matched));
    EXPECT_EQ(std::get<ZoteroItemExisting>(matched).paper_id, "known-paper");
}

TEST_F(ZoteroItemRoutes, ExtrasGoOnlyToAFolderOfThisUniverse)
{
    ZoteroItem item;
    item.key = "K1";
    for (auto const* id : { "gone", "../outside", "a/b", "" }) {
        SCOPED_TRACE(id);
        auto const outcome = attach_zotero_extras(root.path(), id, item, env());
        ASSERT_TRUE(std::holds_alternative<ZoteroItemFailed>(outcome));
        EXPECT_EQ(std::get<ZoteroItemFailed>(outcome).reason, "existing paper '" + std::string(id) + "' folder missing on disk");
    }
}

TEST_F(ZoteroItemRoutes, ANewPaperIsAUuidFolderWithItsRecordAndNotes)
{
    ZoteroItem item;
    item.key = "NEW1";
    item.library = "users/1";
    item.item_type = "journalArticle";
    item.title = "  A Study  ";
    item.tags = { "b", "a" };
    item.notes = { "<p>Read again</p>" };
    auto const outcome = import_zotero_item(root.path(), item, ZoteroDedupIndex {}, env());
    ASSERT_TRUE(std::holds_alternative<ZoteroItemImported>(outcome));
    auto const& imported = std::get<ZoteroItemImported>(outcome);
    EXPECT_EQ(imported.paper_id.size(), 36u);
    auto const folder = root / imported.paper_id;
    EXPECT_NE(test::read_text(folder / "metadata.yaml").find("A Study"), std::string::npos);
    EXPECT_TRUE(imported.notes_written);
    EXPECT_FALSE(imported.has_pdf);
    EXPECT_TRUE(fs::exists(folder / "tags.yaml"));
}

TEST(ZoteroWebLinkedFiles, OnlyFilesInsideTheBaseAttachmentFolderAreTaken)
{
    test::TempFolder home("quorval-zotero-home");
    auto const profile = home / ".zotero/zotero";
    auto const base = home / "Library";
    test::write_text(profile / "profiles.ini", "[Profile0]\nName=default\nIsRelative=1\nPath=p.default\nDefault=1\n");
    test::write_text(profile / "p.default" / "prefs.js",
        "user_pref(\"extensions.zotero.baseAttachmentPath\", \"" + base.string() + "\");\n");
    test::write_text(base / "Papers" / "x.pdf", "%PDF-1.4");
    test::write_text(home / "elsewhere.pdf", "%PDF-1.4");
    test::write_text(home / ".ssh" / "id_ed25519", "secret");
    fs::create_symlink(home / "elsewhere.pdf", base / "Papers" / "link.pdf");
    fs::create_symlink(home / ".ssh", base / "keys");

    auto const resolve = zotero_web_linked_file_resolver(
        fixed_environment({ { "HOME", home.path().string() } }));
    ASSERT_TRUE(resolve);
    EXPECT_EQ(resolve("attachments:Papers/x.pdf"), fs::canonical(base / "Papers" / "x.pdf"));
    EXPECT_EQ(resolve((base / "Papers" / "x.pdf").string()), fs::canonical(base / "Papers" / "x.pdf"));
    for (auto const& stored : { std::string("attachments:Papers/link.pdf"), std::string("attachments:keys/id_ed25519"),
             (home / "elsewhere.pdf").string(), (home / ".ssh" / "id_ed25519").string(),
             std::string("attachments:../elsewhere.pdf"), std::string("attachments:Papers") }) {
        SCOPED_TRACE(stored);
        EXPECT_EQ(resolve(stored), std::nullopt);
    }
}
