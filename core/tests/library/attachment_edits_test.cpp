/*
 * Exercises the attachment list of a paper folder, which lives in attachments.json next to the
 * files it names, by running real edits in a temporary folder. A test usually puts a list and its
 * files on disk, calls one edit, then compares the returned value with what a fresh read of the
 * file gives. The two can differ, because the writer renumbers entries and settles which one is
 * main after the edit has built its result. Edits take the shared lock table and listing does not.
 * Refused edits are checked for side effects too: the list, the paper's files and any would-be
 * copy must be as before.
 */
#include "library/attachment_edits.h"
#include "support/text_files.h"

#include "base/clock.h"
#include "base/keyed_lock.h"
#include "base/log_output.h"
#include "base/json.h"
#include "records/attachments.h"
#include "records/paper_folder_lock.h"
#include "support/run_as_nobody.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <latch>
#include <set>
#include <thread>

namespace {
// The table these tests' writers of paper folders meet in, as the program's
// writers meet in the services' one.
quorval::rt::KeyedLocks attachment_edits_folder_locks;
} // namespace

namespace {

using namespace quorval;
using namespace quorval::library;
using records::Attachment;
using records::AttachmentKind;
namespace fs = std::filesystem;

using test::read_text;

using test::write_text;

Attachment entry(std::string id, std::optional<std::string> path, bool is_main, std::uint32_t order)
{
    Attachment item;
    item.id = std::move(id);
    // Reads the path before the next statement moves it away. The url below likewise uses item.id,
    // since the id parameter has already been moved from.
    item.kind = path ? records::attachment_kind_from_extension(*path) : AttachmentKind::WebUrl;
    item.path = std::move(path);
    if (!item.path)
        item.url = "https://example.org/" + item.id;
    item.is_main = is_main;
    item.order = order;
    item.added_at = 100;
    return item;
}

// Gives each test its own temporary folder with an empty paper folder at universe/paper-1. The
// extra level leaves room for siblings such as "outside", which are beyond the paper folder yet
// still inside the temporary one.
class AttachmentEdits : public ::testing::Test {
protected:
    // Runs after the members below are initialised, so paper already holds its full path here.
    AttachmentEdits() { fs::create_directories(paper); }

    std::string folder() const { return paper.string(); }

    // Stores entries the way this program does (normalised), with their files.
    void store(std::vector<Attachment> items)
    {
        // Creates only files that are absent, so contents a test wrote beforehand survive. An
        // entry in a subfolder, such as "files/b.pdf", has its folder made by the test first.
        for (auto const& item : items) {
            if (item.path && !fs::exists(paper / *item.path))
                write_text(paper / *item.path, "file " + item.id);
        }
        // The write goes through the same lock table as the edits. An ASSERT leaves only this
        // function, not the calling test.
        ASSERT_TRUE(records::write_attachments_file_blocking(attachment_edits_folder_locks, paper,
            std::move(items)).has_value());
    }

    std::vector<Attachment> stored()
    {
        // Two levels can be empty: the read itself can fail, or it can succeed and hold no list.
        // Both record a test failure and yield an empty vector, because a function that returns a
        // value can use EXPECT but not ASSERT.
        auto read = records::read_attachments_file_blocking(paper);
        EXPECT_TRUE(read.has_value() && read->has_value());
        return read && *read ? (*read)->items : std::vector<Attachment> {};
    }

    // Folds id, main mark and order into one string per entry, in list order, so one comparison
    // covers all three. A main entry "A" at order 0 becomes "A*@0", and a plain "B" at order 1
    // becomes "B@1".
    static std::vector<std::string> ids(std::vector<Attachment> const& items)
    {
        std::vector<std::string> out;
        for (auto const& item : items)
            out.push_back(item.id + (item.is_main ? "*" : "") + "@" + std::to_string(item.order));
        return out;
    }

    // Writes a file to serve as the source of a copy and returns its path. It sits outside the
    // paper folder, so a test can tell the source from the copy made of it.
    fs::path local_file(std::string const& name, std::string const& text = "bytes")
    {
        fs::create_directories(folder_.path() / "outside");
        auto const path = folder_.path() / "outside" / name;
        write_text(path, text);
        return path;
    }

    // Must stay declared before paper, whose initialiser calls folder_.path(); members are
    // initialised in declaration order.
    test::TempFolder folder_;
    fs::path paper = folder_.path() / "universe" / "paper-1";
    rt::ManualClock clock; // 2024-01-01 00:00:00 UTC.
};

TEST_F(AttachmentEdits, ListBuildsTheListFromTheFolderWithoutWritingIt)
{
    write_text(paper / "paper.pdf", "%PDF-");
    // The second round shows that the first left nothing behind: the list is again synthesized
    // from paper.pdf instead of being read from a stored file.
    for (int call = 0; call < 2; ++call) {
        auto const listing = list_attachments(folder(), clock);
        ASSERT_TRUE(listing.has_value()) << listing.error();
        EXPECT_TRUE(listing->synthesized);
        ASSERT_EQ(listing->items.size(), 1u);
        EXPECT_EQ(listing->items[0].path, "paper.pdf");
        EXPECT_FALSE(fs::exists(paper / "attachments.json"));
    }
}

TEST_F(AttachmentEdits, AFileThatDoesNotParseFailsReadsAndIsLeftAsItWas)
{
    write_text(paper / "attachments.json", "{ not json");
    auto const listing = list_attachments(folder(), clock);
    ASSERT_FALSE(listing.has_value());
    EXPECT_TRUE(listing.error().starts_with("parse attachments.json: ")) << listing.error();

    auto const added = add_attachment(attachment_edits_folder_locks, folder(), { .kind = AttachmentKind::WebUrl, .url = "https://x.org" }, clock);
    ASSERT_FALSE(added.has_value());
    // Adding has to read the list first, so it fails with the very error that listing gives.
    EXPECT_EQ(added.error(), listing.error());
    // A local file is not copied in when the list cannot be read.
    auto const file = local_file("slides.pdf");
    ASSERT_FALSE(add_attachment(attachment_edits_folder_locks, folder(), { .kind = AttachmentKind::Pdf,
        .local_path = file.string() }, clock));
    EXPECT_FALSE(fs::exists(paper / "slides.pdf"));
    EXPECT_EQ(read_text(paper / "attachments.json"), "{ not json");
}

TEST_F(AttachmentEdits, TheFirstAttachmentIsStoredAsMainAndReturnedAsBuilt)
{
    auto const added = add_attachment(attachment_edits_folder_locks, folder(),
        { .kind = AttachmentKind::WebUrl, .url = "  https://example.org/talk \n", .title = "  Talk  " }, clock);
    ASSERT_TRUE(added.has_value()) << added.error();
    // The returned value is the entry before the writer normalises the list, hence not main. The
    // writer then marks the sole entry as main, which is why the stored copy below differs while
    // the id is the same.
    EXPECT_FALSE(added->is_main);
    EXPECT_EQ(added->order, 0u);
    EXPECT_EQ(added->kind, AttachmentKind::WebUrl);
    EXPECT_EQ(added->url, "https://example.org/talk");
    EXPECT_EQ(added->title, "Talk");
    EXPECT_EQ(added->path, std::nullopt);
    EXPECT_EQ(added->added_at, 1704067200); // Seconds, not milliseconds.
    EXPECT_EQ(added->id.size(), 36u);
    auto const items = stored();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_TRUE(items[0].is_main);
    EXPECT_EQ(items[0].id, added->id);
}

TEST_F(AttachmentEdits, NewAttachmentsGoAfterTheMainOneOrFirstWhenMadeMain)
{
    store({ entry("M", "main.pdf", true, 0) });
    auto const x = add_attachment(attachment_edits_folder_locks, folder(), { .kind = AttachmentKind::WebUrl, .url = "https://x" }, clock);
    auto const y = add_attachment(attachment_edits_folder_locks, folder(), { .kind = AttachmentKind::WebUrl, .url = "https://y" }, clock);
    ASSERT_TRUE(x && y);
    // A new entry goes directly after the main one, not at the end. The list runs M, then M x,
    // then M y x, and the orders are renumbered from 0 each time.
    EXPECT_EQ(ids(stored()), (std::vector<std::string> { "M*@0", y->id + "@1", x->id + "@2" }));

    // With make_main the new entry takes position 0 and M loses its mark, while the others shift
    // down by one. The title is blank once trimmed, so it is stored as absent and not as an empty
    // string.
    auto const z = add_attachment(attachment_edits_folder_locks, folder(),
        { .kind = AttachmentKind::WebUrl, .url = "https://z", .title = "   ", .make_main = true }, clock);
    ASSERT_TRUE(z.has_value());
    EXPECT_EQ(z->title, std::nullopt);
    EXPECT_EQ(ids(stored()), (std::vector<std::string> { z->id + "*@0", "M@1", y->id + "@2", x->id + "@3" }));
}

TEST_F(AttachmentEdits, ALocalFileIsCopiedUnderAFreeNameWithTheKindOfItsExtension)
{
    // Neither file is in a list; they only occupy names on disk. With "notes.txt" and "notes
    // (1).txt" taken, the copy must become "notes (2).txt", which shows that the free name is
    // sought among the files themselves.
    write_text(paper / "notes.txt", "old");
    write_text(paper / "notes (1).txt", "older");
    auto const notes = local_file("notes.txt", "new notes");
    auto const added = add_attachment(attachment_edits_folder_locks, folder(), { .kind = AttachmentKind::Pdf,
        .local_path = notes.string() }, clock);
    ASSERT_TRUE(added.has_value()) << added.error();
    EXPECT_EQ(added->path, "notes (2).txt");
    // The request said Pdf, but the extension of the copied file decides the kind.
    EXPECT_EQ(added->kind, AttachmentKind::Text);
    EXPECT_EQ(added->mime_type, std::nullopt);
    EXPECT_EQ(read_text(paper / "notes (2).txt"), "new notes");
    // The source is copied, not moved, so it has to remain readable under its old path.
    EXPECT_EQ(read_text(notes), "new notes");

    auto const slides = local_file("slides.PPTX");
    // Covers two tolerances at once: the space before the path is trimmed before the path is
    // judged absolute, and the extension is matched regardless of case.
    auto const pptx = add_attachment(attachment_edits_folder_locks, folder(), { .kind = AttachmentKind::Pdf, .local_path = " " + slides.string() }, clock);
    ASSERT_TRUE(pptx.has_value()) << pptx.error();
    EXPECT_EQ(pptx->kind, AttachmentKind::Pptx);
}

TEST_F(AttachmentEdits, AddRefusesWhatItCannotStore)
{
    (void)local_file("a.pdf");
    struct Case {
        std::string folder;
        NewAttachment request;
        std::string want;
    };
    std::string const missing = (folder_.path() / "no-such-paper").string();
    // The rows also pin the order of the checks. A missing folder is reported even when the url is
    // missing or the path is relative, and a blank url is reported without regard to the relative
    // local_path beside it. The last two rows name existing directories, "/" and one ending in
    // "..", which give no name to store a copy under.
    Case const cases[] = {
        { missing, { .kind = AttachmentKind::WebUrl }, "paper folder not found: " + missing },
        { missing, { .kind = AttachmentKind::Pdf, .local_path = "relative.pdf" }, "paper folder not found: " + missing },
        { folder(), { .kind = AttachmentKind::WebUrl, .url = " \t ", .local_path = "relative" },
            "url is required for kind=web_url" },
        { folder(), { .kind = AttachmentKind::Pdf }, "local_path is required for local-file kinds" },
        { folder(), { .kind = AttachmentKind::Pdf, .local_path = "  " }, "local_path is required for local-file kinds" },
        { folder(), { .kind = AttachmentKind::Pdf, .local_path = "outside/a.pdf" }, "local_path must be an absolute path" },
        { folder(), { .kind = AttachmentKind::Image, .local_path = " /no/such/file.png " }, "file not found: /no/such/file.png" },
        { folder(), { .kind = AttachmentKind::Other, .local_path = "/" }, "local_path has no filename" },
        { folder(), { .kind = AttachmentKind::Other, .local_path = (folder_.path() / "outside/..").string() },
            "local_path has no filename" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.want);
        auto const added = add_attachment(attachment_edits_folder_locks, c.folder, c.request, clock);
        ASSERT_FALSE(added.has_value());
        EXPECT_EQ(added.error(), c.want);
    }
    // None of the refusals may leave a list behind, not even an empty one.
    EXPECT_FALSE(fs::exists(paper / "attachments.json"));
}

TEST_F(AttachmentEdits, RenameTrimsTheTitleOrRemovesIt)
{
    auto a = entry("A", "a.pdf", true, 0);
    a.title = "Old";
    store({ a, entry("B", std::nullopt, false, 1) });
    auto renamed = rename_attachment(attachment_edits_folder_locks, folder(), "B", "  Slides ", clock);
    ASSERT_TRUE(renamed.has_value());
    // Renaming returns the whole list, and B is its second entry.
    EXPECT_EQ((*renamed)[1].title, "Slides");
    // The title mixes ASCII spaces with U+3000, the ideographic space. Trimming must cover Unicode
    // white space for the result to be empty and the title to be removed.
    renamed = rename_attachment(attachment_edits_folder_locks, folder(), "A", " \u3000 ", clock);
    ASSERT_TRUE(renamed.has_value());
    EXPECT_EQ(stored()[0].title, std::nullopt);
    // Ids are compared exactly: "a" does not find the entry "A".
    EXPECT_EQ(rename_attachment(attachment_edits_folder_locks, folder(), "a", std::nullopt, clock).error(), "attachment not found: a");
}

TEST_F(AttachmentEdits, ReorderStoresTheGivenOrderOrRefusesAListThatDoesNotNameEachEntryOnce)
{
    store({ entry("A", "a.pdf", true, 0), entry("B", "b.pdf", false, 1), entry("C", std::nullopt, false, 2) });
    // Kept as raw text, so that the later comparison would also notice a rewrite that changed
    // nothing but the formatting.
    auto const before = read_text(paper / "attachments.json");
    struct Case {
        std::vector<std::string> ids;
        std::string want;
    };
    // The length is checked first. { A, B, A } has the right length of 3, so it gets as far as the
    // ids, where the second A counts as unknown because an id can be used only once. That also
    // means C cannot be dropped silently.
    Case const refusals[] = {
        { { "A", "B" }, "ordered_ids length (2) doesn't match attachment count (3)" },
        { {}, "ordered_ids length (0) doesn't match attachment count (3)" },
        { { "A", "B", "A" }, "unknown id in reorder: A" },
        { { "A", "B", "c" }, "unknown id in reorder: c" },
    };
    for (auto const& c : refusals) {
        SCOPED_TRACE(c.want);
        auto const reordered = reorder_attachments(attachment_edits_folder_locks, folder(), c.ids, clock);
        ASSERT_FALSE(reordered.has_value());
        EXPECT_EQ(reordered.error(), c.want);
    }
    EXPECT_EQ(read_text(paper / "attachments.json"), before);

    auto const reordered = reorder_attachments(attachment_edits_folder_locks, folder(), { "C", "A", "B" }, clock);
    ASSERT_TRUE(reordered.has_value());
    // Reordering changes positions only: A keeps its main mark although C now comes first. Here
    // the returned list already carries the stored numbering.
    EXPECT_EQ(ids(*reordered), (std::vector<std::string> { "C@0", "A*@1", "B@2" }));
    EXPECT_EQ(ids(stored()), (std::vector<std::string> { "C@0", "A*@1", "B@2" }));
}

TEST_F(AttachmentEdits, SetMainMakesOneEntryTheOnlyMainOne)
{
    store({ entry("A", "a.pdf", true, 0), entry("B", "b.pdf", false, 1) });
    // An unknown id must fail before the current main entry loses its mark, as the next line
    // confirms.
    EXPECT_EQ(set_main_attachment(attachment_edits_folder_locks, folder(), "Z", clock).error(), "attachment not found: Z");
    EXPECT_EQ(ids(stored()), (std::vector<std::string> { "A*@0", "B@1" }));
    auto const changed = set_main_attachment(attachment_edits_folder_locks, folder(), "B", clock);
    ASSERT_TRUE(changed.has_value());
    // Only the mark moves. Unlike adding with make_main, this leaves B at position 1.
    EXPECT_EQ(ids(*changed), (std::vector<std::string> { "A@0", "B*@1" }));
    EXPECT_EQ(ids(stored()), (std::vector<std::string> { "A@0", "B*@1" }));
}

TEST_F(AttachmentEdits, RemovingTheMainEntryDeletesItsFileAndTheWriterPicksANewMain)
{
    store({ entry("A", "a.pdf", true, 0), entry("B", "b.pdf", false, 1) });
    auto const remaining = remove_attachment(attachment_edits_folder_locks, folder(), "A", clock);
    ASSERT_TRUE(remaining.has_value()) << remaining.error();
    // The returned list is the one left after the removal, before the writer's pass: B still has
    // order 1 and no mark. On disk the writer has closed the gap and made B main, giving "B*@0".
    EXPECT_EQ(ids(*remaining), (std::vector<std::string> { "B@1" }));
    EXPECT_EQ(ids(stored()), (std::vector<std::string> { "B*@0" }));
    EXPECT_FALSE(fs::exists(paper / "a.pdf"));
    EXPECT_TRUE(fs::exists(paper / "b.pdf"));
}

TEST_F(AttachmentEdits, RemovingAnEntryWhoseFileIsGoneSucceedsWithAWarning)
{
    store({ entry("A", "a.pdf", true, 0), entry("B", "b.pdf", false, 1) });
    // The file disappears behind the list's back, so the later deletion has nothing to delete. The
    // entry must go all the same, or it could not be removed at all.
    fs::remove(paper / "b.pdf");
    // Has to exist before the removal, since the warning is logged during that call.
    log::ScopedCapture capture;
    ASSERT_TRUE(remove_attachment(attachment_edits_folder_locks, folder(), "B", clock).has_value());
    auto const warnings = capture.sink().find("attachments_remove: failed to delete file (sidecar updated regardless)",
        kAttachmentsLogTarget);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(*warnings[0].field("path"), (paper / "b.pdf").string());
    EXPECT_EQ(*warnings[0].field("error"), "No such file or directory (os error 2)");
}

TEST_F(AttachmentEdits, AListThatCannotBeStoredKeepsTheFileOfTheRemovedEntry)
{
    // The file could be deleted (its folder is writable), the list cannot be written.
    fs::create_directory(paper / "files");
    store({ entry("A", "a.pdf", true, 0), entry("B", "files/b.pdf", false, 1) });
    auto const before = read_text(paper / "attachments.json");
    // Mode 0500 lets the paper folder be read and searched but takes no new or removed names. The
    // subfolder "files" keeps its own mode, so only the order of steps, list first and file
    // second, protects b.pdf.
    ASSERT_EQ(::chmod(paper.c_str(), 0500), 0);
    Result<std::vector<Attachment>> removed;
    {
        // Root is not held back by mode bits, so the removal runs within this object's scope. The
        // block closes before the mode is restored, and the result is declared outside it to be
        // checked afterwards.
        test::RunAsNobody nobody(folder_.path());
        ASSERT_EQ(nobody.error(), "");
        removed = remove_attachment(attachment_edits_folder_locks, folder(), "B", clock);
    }
    ::chmod(paper.c_str(), 0700);
    ASSERT_FALSE(removed.has_value());
    EXPECT_TRUE(removed.error().starts_with("write attachments.json: Permission denied")) << removed.error();
    // The entry still names its file, and the file is still there.
    EXPECT_EQ(read_text(paper / "attachments.json"), before);
    EXPECT_TRUE(fs::exists(paper / "files/b.pdf"));
}

TEST_F(AttachmentEdits, NothingOutsideThePaperFolderIsEverDeleted)
{
    auto const victim = local_file("victim.pdf", "keep me");
    // Makes "linked/victim.pdf" look like a path inside the paper folder while it resolves to the
    // victim outside. Checking the text of the path alone would not tell them apart.
    fs::create_directory_symlink(victim.parent_path(), paper / "linked");
    auto const outside = paper.parent_path() / "sibling.pdf";
    write_text(outside, "keep me too");
    // Written by hand: this program never stores such paths.
    write_text(paper / "attachments.json", R"({"version": 1, "items": [
        {"id": "abs", "kind": "pdf", "path": ")" + victim.string() + R"(", "isMain": true, "order": 0, "addedAt": 1},
        {"id": "up", "kind": "pdf", "path": "../sibling.pdf", "isMain": false, "order": 1, "addedAt": 1},
        {"id": "via-link", "kind": "pdf", "path": "linked/victim.pdf", "isMain": false, "order": 2, "addedAt": 1},
        {"id": "shared-1", "kind": "pdf", "path": "shared.pdf", "isMain": false, "order": 3, "addedAt": 1},
        {"id": "shared-2", "kind": "pdf", "path": "./shared.pdf", "isMain": false, "order": 4, "addedAt": 1}]})");
    write_text(paper / "shared.pdf", "used twice");
    // Both entries may go, but their files must stay: one is reached through the link, the other
    // is still named by shared-2. That entry spells it "./shared.pdf", so the paths have to be
    // compared by what they name, not letter by letter.
    for (auto const* id : { "via-link", "shared-1" }) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(remove_attachment(attachment_edits_folder_locks, folder(), id, clock).has_value());
    }
    // The list was written twice since, and these entries are still refused.
    for (auto const* id : { "abs", "up" }) {
        // A path that is absolute or climbs out with ".." refuses the whole removal, so the entry
        // stays too. This differs from via-link, whose entry was dropped.
        SCOPED_TRACE(id);
        EXPECT_FALSE(remove_attachment(attachment_edits_folder_locks, folder(), id, clock).has_value());
    }
    EXPECT_EQ(read_text(victim), "keep me");
    EXPECT_EQ(read_text(outside), "keep me too");
    EXPECT_EQ(read_text(paper / "shared.pdf"), "used twice"); // shared-2 still names it.
    // Two of the five entries are gone, and the orders 0, 1 and 4 have been closed up to 0, 1 and
    // 2.
    EXPECT_EQ(ids(stored()), (std::vector<std::string> { "abs*@0", "up@1", "shared-2@2" }));
    auto const text = read_text(paper / "attachments.json");
    // Rewriting the list must carry these paths over unchanged. If they were dropped or cleaned up
    // on the way, the entries would no longer be recognised as leading outside.
    EXPECT_NE(text.find("\"path\": \"../sibling.pdf\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"path\": \"" + victim.string() + "\""), std::string::npos) << text;
}

TEST_F(AttachmentEdits, RemoveAndReplaceRefuseAnEntryThatNamesThePapersOwnFiles)
{
    // As a collaborator's commit could leave attachments.json.
    auto const own = paper / "metadata.yaml";
    // The same few files in several spellings: plain, with a "./" prefix and other letter case,
    // inside a subfolder, out of the folder and back in, and absolute. A check on the bare file
    // name or the exact text would miss some of them.
    std::string const cases[] = {
        "metadata.yaml", "notes.md", "./Notes.md", "attachments.json", "source/main.tex", ".orvantis/index.db",
        "../paper-1/metadata.yaml", own.string(),
    };
    auto const replacement = local_file("new.pdf");
    for (auto const& path : cases) {
        SCOPED_TRACE(path);
        // The files and the list are written anew in each round, because the rename at the end of
        // a round rewrites attachments.json.
        for (auto const* name : { "metadata.yaml", "notes.md", "Notes.md", "source/main.tex", ".orvantis/index.db" })
            write_text(paper / name, std::string("own ") + name);
        write_text(paper / "a.pdf", "a");
        // Building the list as a Json value escapes the path properly, and dump() gives the exact
        // text to compare with later. A is the main entry, so X is an ordinary one.
        Json const list = { { "version", 1 },
            { "items", Json::array({ { { "id", "A" }, { "kind", "pdf" }, { "path", "a.pdf" }, { "isMain", true },
                                         { "order", 0 }, { "addedAt", 1 } },
                           { { "id", "X" }, { "kind", "other" }, { "path", path }, { "isMain", false },
                               { "order", 1 }, { "addedAt", 1 } } }) } };
        write_text(paper / "attachments.json", list.dump());

        EXPECT_FALSE(remove_attachment(attachment_edits_folder_locks, folder(), "X", clock).has_value());
        EXPECT_FALSE(replace_attachment_file(attachment_edits_folder_locks, folder(), "X", replacement.string(), clock).has_value());

        for (auto const* name : { "metadata.yaml", "notes.md", "Notes.md", "source/main.tex", ".orvantis/index.db" })
            EXPECT_EQ(read_text(paper / name), std::string("own ") + name) << name;
        EXPECT_FALSE(fs::exists(paper / "new.pdf")); // Nothing copied in either.
        // Equal text means that neither refusal rewrote the list, even in its formatting.
        EXPECT_EQ(read_text(paper / "attachments.json"), list.dump());
        auto const listing = list_attachments(folder(), clock);
        ASSERT_TRUE(listing.has_value());
        EXPECT_EQ(ids(listing->items), (std::vector<std::string> { "A*@0", "X@1" })); // Still listed.
        // The entry's other changes go on as before.
        EXPECT_TRUE(rename_attachment(attachment_edits_folder_locks, folder(), "X", "Mine", clock).has_value());
    }

    write_text(paper / "attachments.json", R"({"version": 1, "items": [
        {"id": "X", "kind": "other", "path": "notes.md", "isMain": true, "order": 0, "addedAt": 1},
        {"id": "Y", "kind": "other", "path": "../paper-1/notes.md", "isMain": false, "order": 1, "addedAt": 1}]})");
    // The two messages separate the reasons. X names notes.md directly and is told that it is the
    // paper's own file. Y reaches the same notes.md through "../paper-1/", and is told that its
    // path leads outside, although it would resolve back into the folder.
    EXPECT_EQ(remove_attachment(attachment_edits_folder_locks, folder(), "X", clock).error(),
        "The attachment \"X\" was not removed: its path \"notes.md\" names one of the paper folder's own files, "
        "which an attachment change never deletes. Correct the entry in attachments.json by hand.");
    EXPECT_EQ(replace_attachment_file(attachment_edits_folder_locks, folder(), "Y", replacement.string(), clock).error(),
        "The attachment \"Y\" was not replaced: its path in attachments.json leads outside the paper folder. "
        "Correct the entry in attachments.json by hand.");
}

TEST_F(AttachmentEdits, ChangesMadeAtOnceAllKeepTheirEffect)
{
    // Each change reads the whole list and writes it back: without the
    // folder's lock forty adds at once kept only a handful of entries, and
    // two copies of "slides.pdf" could both be stored as "slides.pdf".
    constexpr int kChanges = 40;
    auto const slides = local_file("slides.pdf", "slides");
    // Runs change(0) to change(39), each on its own thread. The latch holds every thread until all
    // forty have arrived, so the calls overlap as much as possible. Joining before the return
    // keeps the latch and the callable, both captured by reference, alive for the threads; i is
    // captured by value because the loop goes on changing it.
    auto const at_once = [](auto&& change) {
        std::latch start(kChanges);
        std::vector<std::thread> threads;
        for (int i = 0; i < kChanges; ++i) {
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                change(i);
            });
        }
        for (auto& thread : threads)
            thread.join();
    };

    // Sized in advance, so each thread writes an element of its own and the vector needs no lock.
    std::vector<std::string> added_ids(kChanges);
    at_once([&](int i) {
        // Even numbers add links and odd ones add copies of the same slides.pdf: twenty of each,
        // with the copies competing for one name.
        auto const added = i % 2 == 0
            ? add_attachment(attachment_edits_folder_locks, folder(), { .kind = AttachmentKind::WebUrl, .url = "https://example.org/" + std::to_string(i) }, clock)
            : add_attachment(attachment_edits_folder_locks, folder(), { .kind = AttachmentKind::Pdf,
                .local_path = slides.string() }, clock);
        ASSERT_TRUE(added.has_value()) << added.error();
        added_ids[static_cast<std::size_t>(i)] = added->id;
    });
    auto items = stored();
    ASSERT_EQ(items.size(), std::size_t(kChanges));
    std::set<std::string> paths;
    for (auto const& item : items) {
        if (!item.path)
            continue;
        // Checks that the name in the list leads to a complete copy, not merely that some name was
        // stored.
        EXPECT_EQ(read_text(paper / *item.path), "slides") << *item.path;
        paths.insert(*item.path);
    }
    EXPECT_EQ(paths.size(), std::size_t(kChanges / 2)); // Each copy under a name of its own.

    at_once([&](int i) {
        auto const& id = added_ids[static_cast<std::size_t>(i)];
        // Renames the even entries, which are links, and removes the odd ones, which are files.
        // Both calls return the whole list, so they fit one expression.
        auto const renamed = i % 2 == 0 ? rename_attachment(attachment_edits_folder_locks, folder(), id, "Title " + std::to_string(i), clock)
                                        : remove_attachment(attachment_edits_folder_locks, folder(), id, clock);
        ASSERT_TRUE(renamed.has_value()) << renamed.error();
    });
    items = stored();
    ASSERT_EQ(items.size(), std::size_t(kChanges / 2));
    for (auto const& item : items) {
        // The order of the entries depends on which thread came first, so the index is recovered
        // from the id. An entry with id added_ids[6] must be titled "Title 6".
        auto const i = std::ranges::find(added_ids, item.id) - added_ids.begin();
        EXPECT_EQ(item.title, "Title " + std::to_string(i));
    }
    // The paths collected earlier all belonged to odd entries, so every one of those files must be
    // gone.
    for (auto const& path : paths)
        EXPECT_FALSE(fs::exists(paper / path)) << path;
    // The table holds a folder's lock only while it is in use; once all threads are joined, none
    // may be left over.
    EXPECT_EQ(attachment_edits_folder_locks.entries(), 0u);
}

TEST_F(AttachmentEdits, ReplacingAFileOfTheSameNameStoresTheNewOneBesideItAndDeletesTheOld)
{
    store({ entry("A", "paper.pdf", true, 0) });
    auto const newer = local_file("paper.pdf", "version 2");
    auto const changed = replace_attachment_file(attachment_edits_folder_locks, folder(), "A", newer.string(), clock);
    ASSERT_TRUE(changed.has_value()) << changed.error();
    // The old paper.pdf is still there when the new file is copied in, so the copy has to take the
    // next free name. Copying first means that a failed copy would not cost the entry its only
    // file.
    EXPECT_EQ(changed->path, "paper (1).pdf");
    EXPECT_EQ(changed->mime_type, std::nullopt);
    EXPECT_TRUE(changed->is_main);
    EXPECT_FALSE(fs::exists(paper / "paper.pdf"));
    EXPECT_EQ(read_text(paper / "paper (1).pdf"), "version 2");
    EXPECT_EQ(stored()[0].path, "paper (1).pdf");
}

// Replacing gives the link a path and a kind taken from the extension, Image for ".PNG", while its
// url and its position in the list stay.
TEST_F(AttachmentEdits, ReplacingALinkMakesItAFileThatKeepsItsAddress)
{
    store({ entry("A", "a.pdf", true, 0), entry("L", std::nullopt, false, 1) });
    auto const image = local_file("figure.PNG");
    auto const changed = replace_attachment_file(attachment_edits_folder_locks, folder(), "L", image.string(), clock);
    ASSERT_TRUE(changed.has_value()) << changed.error();
    EXPECT_EQ(changed->kind, AttachmentKind::Image);
    EXPECT_EQ(changed->path, "figure.PNG");
    EXPECT_EQ(changed->url, "https://example.org/L");
    EXPECT_EQ(changed->order, 1u);
}

TEST_F(AttachmentEdits, ReplaceRefusesBeforeCopyingAnything)
{
    store({ entry("A", "a.pdf", true, 0) });
    auto const file = local_file("b.pdf");
    std::string const missing = (folder_.path() / "gone").string();
    // Each row pairs the folder and the local path with the expected error. The id is "A", which
    // exists, so the refusal can only come from those two arguments.
    std::pair<std::pair<std::string, std::string>, std::string> const cases[] = {
        { { missing, file.string() }, "paper folder not found: " + missing },
        { { folder(), " " }, "local_path is empty" },
        { { folder(), "b.pdf" }, "local_path must be an absolute path" },
        { { folder(), "/nowhere/b.pdf" }, "file not found: /nowhere/b.pdf" },
    };
    for (auto const& [args, want] : cases) {
        SCOPED_TRACE(want);
        auto const changed = replace_attachment_file(attachment_edits_folder_locks, args.first, "A", args.second, clock);
        ASSERT_FALSE(changed.has_value());
        EXPECT_EQ(changed.error(), want);
    }
    // Here the folder and the file are both valid and only the id is unknown. The entry must be
    // looked up before the copy, or b.pdf would be left in the folder with no entry naming it.
    EXPECT_EQ(replace_attachment_file(attachment_edits_folder_locks, folder(), "Z", file.string(), clock).error(), "attachment not found: Z");
    EXPECT_FALSE(fs::exists(paper / "b.pdf"));
}

} // namespace
