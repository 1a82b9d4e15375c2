/*
 * Follows a Zotero item on its way to becoming a paper: the title and notes it brings, the choice
 * between an existing paper and a new one, the lookup of linked files and the way a new folder
 * appears. The first tests call single helpers on a temporary folder. The route tests share a
 * fixture that wires up the import services and keeps web files off by default. The last one adds
 * a fake web library and copies the universe in the middle of an import, then imports again in
 * that copy.
 */
#include "zotero/item_import.h"

#include "base/runtime.h"
#include "fetch/arxiv_limiter.h"
#include "net/service_urls.h"
#include "imports/import_steps.h"
#include "support/temp_folder.h"
#include "support/text_files.h"
#include "zotero/dedup_index.h"
#include "zotero/fake_zotero_web.h"
#include "zotero/paper_links.h"
#include "zotero/library_import.h"
#include "zotero/model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

using namespace quorval;
using namespace quorval::zotero;
namespace fs = std::filesystem;

namespace {

// Item and attachment share one key because the file is itself the library entry. The source is
// missing on purpose: the title has to come from the names, not from a PDF.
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

// A title that merely repeats the file name, in any letter case and with or without the extension,
// is replaced by a readable form: "my_great-paper.pdf" loses its extension, and underscore and
// hyphen become spaces. In ".pdf" the dot starts the name, so nothing is cut off. With no name at
// all, the item's key supplies the title.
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
        // Both start empty and are filled in by the call.
        std::string title;
        std::vector<std::string> authors;
        apply_standalone_file_title(folder.path(), standalone_file(c.zotero_title, c.file_name), title, authors);
        EXPECT_EQ(title, c.want);
    }
}

// Covers the life of the marked block in notes.md: it is appended behind the user's text, left
// untouched when its content is the same, and cut out when the notes are blank.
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
    // An equal time after the second call shows that the file was not written again, which the
    // returned false alone would not prove. "A" matches the earlier "  A  " because notes are
    // trimmed.
    auto const mtime = fs::last_write_time(notes);
    EXPECT_EQ(write_zotero_notes_block(folder.path(), "A", KeepIfPresent::No), Result<bool>(false));
    EXPECT_EQ(fs::last_write_time(notes), mtime);

    auto const block = zotero_notes_block("A");
    struct Removal {
        std::string before;
        std::string after;
    };
    // Taking the block out also tidies its surroundings: text on both sides ends up one blank line
    // apart, a file that held just the block becomes empty, and a blank left before the block
    // gives way to a line end.
    Removal const removals[] = {
        { "x\n\n" + block + "\n\nmore", "x\n\nmore" },
        { block + "\n", "" },
        { "x " + block, "x\n" },
    };
    for (auto const& r : removals) {
        SCOPED_TRACE(r.before);
        test::write_text(notes, r.before);
        // Notes made of whitespace are the request to remove the block.
        ASSERT_TRUE(write_zotero_notes_block(folder.path(), " \n", KeepIfPresent::No).has_value());
        EXPECT_EQ(test::read_text(notes), r.after);
    }
}

// With Yes, text found anywhere in the user's own notes stops the write. With No the block is
// added even though this repeats the text.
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
    // The markup holds nothing but blanks, so the note counts as empty and no file is created.
    item.notes = { "<p>  </p>" };
    EXPECT_FALSE(write_zotero_item_notes(folder.path(), item));
    EXPECT_FALSE(fs::exists(folder / "notes.md"));
    // The empty note in the middle is dropped before joining, so one separator stands between
    // First and Second, not two.
    item.notes = { "<p>First</p>", "", "<p>Second</p>" };
    EXPECT_TRUE(write_zotero_item_notes(folder.path(), item));
    EXPECT_NE(test::read_text(folder / "notes.md").find("First\n\n---\n\nSecond"), std::string::npos);
}

// Supplies what an import needs to run in a temporary universe. The services point at runtime and
// urls, so those two are declared first and destroyed last.
class ZoteroItemRoutes : public ::testing::Test {
protected:
    // The result points into the fixture. Without file access, remote attachments cannot be
    // fetched; a test that needs them sets files itself.
    ZoteroItemImportEnv env() { return { .imports = &imports, .files = std::nullopt }; }

    test::TempFolder root { "quorval-item-routes" };
    rt::Runtime runtime { rt::Runtime::Options { .workers = 2 } };
    net::ServiceUrls urls;
    imports::ImportServices imports { .runtime = &runtime,
        .urls = &urls,
        .arxiv_limiter = std::make_shared<fetch::ArxivRateLimiter>(),
        .paper_folder_locks = std::make_shared<rt::KeyedLocks>() };
};

// The same item runs twice against the same index. With an arXiv address the arXiv route wins over
// the matching DOI; once the address is gone, the DOI finds the known paper.
TEST_F(ZoteroItemRoutes, AnArxivItemIsNeverMatchedByItsDoi)
{
    // Nothing listens there: the arXiv import fails, which shows the route taken.
    urls.set(net::Service::Arxiv, "http://127.0.0.1:1");
    urls.set(net::Service::ArxivExport, "http://127.0.0.1:1");
    fs::create_directories(root / "known-paper");
    ZoteroDedupIndex index;
    // The index key is in lower case and the item's DOI is not, so the second half also shows that
    // the lookup ignores letter case.
    index.by_doi["10.1000/known"] = "known-paper";
    ZoteroItem item;
    item.key = "ARX1";
    item.item_type = "preprint";
    item.doi = "10.1000/KNOWN";
    item.url = "https://arxiv.org/abs/2101.00001v2";
    auto const outcome = import_zotero_item(root.path(), item, index, env());
    ASSERT_TRUE(std::holds_alternative<ZoteroItemFailed>(outcome));
    // The known paper must not have been given the item's tags on the way to the failure.
    EXPECT_FALSE(fs::exists(root / "known-paper" / "tags.yaml"));

    item.url.reset();
    auto const matched = import_zotero_item(root.path(), item, index, env());
    ASSERT_TRUE(std::holds_alternative<ZoteroItemExisting>(matched));
    EXPECT_EQ(std::get<ZoteroItemExisting>(matched).paper_id, "known-paper");
}

// An id has to be the plain name of a folder in this universe. "gone" is merely absent, the next
// two would lead elsewhere, and the empty id would mean the root itself, which does exist. All end
// in the same reason.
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

// With no DOI, no url and an empty index there is nothing to match, so a new folder is made from
// the item alone.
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
    // The text form of a UUID: 32 hex digits and 4 hyphens.
    EXPECT_EQ(imported.paper_id.size(), 36u);
    auto const folder = root / imported.paper_id;
    EXPECT_NE(test::read_text(folder / "metadata.yaml").find("A Study"), std::string::npos);
    EXPECT_TRUE(imported.notes_written);
    EXPECT_FALSE(imported.has_pdf);
    EXPECT_TRUE(fs::exists(folder / "tags.yaml"));
}

// A stored path may be relative, behind "attachments:", or absolute. Either way it must lead to a
// regular file whose real place is inside the base folder named in the Zotero preferences.
TEST(ZoteroWebLinkedFiles, OnlyFilesInsideTheBaseAttachmentFolderAreTaken)
{
    test::TempFolder home("quorval-zotero-home");
    auto const profile = home / ".zotero/zotero";
    auto const base = home / "Library";
    // IsRelative=1 makes the profile path count from the folder of this file, which is why
    // prefs.js goes into p.default next to it.
    test::write_text(profile / "profiles.ini", "[Profile0]\nName=default\nIsRelative=1\nPath=p.default\nDefault=1\n");
    test::write_text(profile / "p.default" / "prefs.js",
        "user_pref(\"extensions.zotero.baseAttachmentPath\", \"" + base.string() + "\");\n");
    test::write_text(base / "Papers" / "x.pdf", "%PDF-1.4");
    test::write_text(home / "elsewhere.pdf", "%PDF-1.4");
    test::write_text(home / ".ssh" / "id_ed25519", "secret");
    // This link and the next lie inside the base folder but lead out of it, so comparing the
    // written paths would accept them; the resolved target has to be compared.
    fs::create_symlink(home / "elsewhere.pdf", base / "Papers" / "link.pdf");
    fs::create_symlink(home / ".ssh", base / "keys");

    auto const resolve = zotero_web_linked_file_resolver(
        fixed_environment({ { "HOME", home.path().string() } }));
    ASSERT_TRUE(resolve);
    // The expected path is canonical too, since the temporary folder may itself be reached through
    // a link.
    EXPECT_EQ(resolve("attachments:Papers/x.pdf"), fs::canonical(base / "Papers" / "x.pdf"));
    EXPECT_EQ(resolve((base / "Papers" / "x.pdf").string()), fs::canonical(base / "Papers" / "x.pdf"));
    // Two links that lead out, two absolute paths outside, a climb with "..", and lastly a folder
    // inside the base, which is refused because it is not a file.
    for (auto const& stored : { std::string("attachments:Papers/link.pdf"), std::string("attachments:keys/id_ed25519"),
             (home / "elsewhere.pdf").string(), (home / ".ssh" / "id_ed25519").string(),
             std::string("attachments:../elsewhere.pdf"), std::string("attachments:Papers") }) {
        SCOPED_TRACE(stored);
        EXPECT_EQ(resolve(stored), std::nullopt);
    }
}

namespace {

/// The entries of `root` other than the index's own folder.
std::vector<std::string> universe_entries(fs::path const& root)
{
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator(root)) {
        auto name = entry.path().filename().string();
        if (name != ".orvantis")
            names.push_back(std::move(name));
    }
    // A directory is listed in no fixed order, so the names are sorted before they are compared.
    std::ranges::sort(names);
    return names;
}

} // namespace

// A new paper is built under a staging name and gets its final name once whole. The test copies
// the universe while the files are in place but the import is unfinished, then lets the next run
// start from that copy.
TEST_F(ZoteroItemRoutes, AKilledImportLeavesNoHalfPaperAndTheNextMakesOneWholePaper)
{
    quorval::testing::FakeZoteroWeb fake;
    fake.put_item("ATT1", { { "itemType", "attachment" }, { "linkMode", "imported_file" } });
    fake.put_file("ATT1", "%PDF-1.4 body");
    quorval::testing::RecordingZoteroWeb web(fake);
    ZoteroItem item;
    item.key = "WHOLE1";
    item.library = "users/1";
    item.item_type = "journalArticle";
    item.title = "Whole Paper";
    ZoteroAttachment attachment;
    attachment.key = "ATT1";
    attachment.link_mode = ZoteroLinkMode::ImportedFile;
    attachment.content_type = "application/pdf";
    attachment.filename = "whole.pdf";
    attachment.source = RemoteFile {};
    item.attachments.push_back(attachment);

    // What a kill -9 right after the PDF arrived leaves on disk: a copy of
    // the universe taken at that moment.
    test::TempFolder killed("quorval-zotero-killed");
    auto import_env = env();
    import_env.files = ZoteroFileAccess { .web = &web.web, .user_id = fake.user_id(), .api_key = fake.api_key() };
    import_env.link_new_papers = LinkNewPaper::Yes;
    // Runs inside the import, so the copy catches the state between placing the files and
    // finishing the paper. The import in root itself goes on and succeeds.
    import_env.after_files_placed = [&](fs::path const&) {
        fs::copy(root.path(), killed.path(), fs::copy_options::recursive);
    };
    auto const first = import_zotero_item(root.path(), item, ZoteroDedupIndex {}, import_env);
    ASSERT_TRUE(std::holds_alternative<ZoteroItemImported>(first));
    auto const left = universe_entries(killed.path());
    // One entry, under the staging prefix, and the link scan does not take it for a paper.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left.front().starts_with(kZoteroStagingPrefix)) << left.front();
    EXPECT_TRUE(scan_zotero_links(killed.path()).empty());

    // The next run in the killed universe clears the leftover and makes the paper once, whole.
    remove_zotero_staging_leftovers(killed.path());
    // Cleared because the hook would otherwise copy root into killed again in the middle of the
    // second import.
    import_env.after_files_placed = {};
    auto const next = import_zotero_item(killed.path(), item, ZoteroDedupIndex {}, import_env);
    ASSERT_TRUE(std::holds_alternative<ZoteroItemImported>(next));
    auto const& paper_id = std::get<ZoteroItemImported>(next).paper_id;
    // The new paper as sole entry shows both that the leftover is gone and that no second copy was
    // made.
    EXPECT_EQ(universe_entries(killed.path()), std::vector<std::string> { paper_id });
    auto const folder = killed / paper_id;
    EXPECT_TRUE(fs::exists(folder / "metadata.yaml"));
    EXPECT_EQ(test::read_text(folder / (paper_id + ".pdf")), "%PDF-1.4 body");
    // The link comes from LinkNewPaper::Yes and lets a later scan connect this folder with the
    // item's key.
    auto const linked = scan_zotero_links(killed.path());
    ASSERT_EQ(linked.size(), 1u);
    EXPECT_EQ(linked.front().link.key, "WHOLE1");
    EXPECT_EQ(linked.front().paper_id, paper_id);
}
