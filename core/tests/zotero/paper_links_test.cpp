/*
 * Tests how a paper folder is tied to a Zotero item through its zotero.json: scanning a root for
 * linked folders, turning a paper id into a folder path, and linking a folder to an imported item.
 * The tests work in temporary folders and check the result by reading zotero.json back, as a link
 * or as raw text. Two builders supply the link already on disk and the incoming item; whether
 * their keys match, and whether the stored link is marked deleted, decides what linking does. Its
 * result is an error when the write fails, and otherwise a bool that tells whether the link
 * changed.
 */
#include "zotero/paper_links.h"

#include "base/clock.h"
#include "support/temp_folder.h"
#include "support/text_files.h"
#include "zotero/content_hash.h"
#include "zotero/field_views.h"
#include "zotero/model.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace quorval::zotero::paper_links_test {
namespace {

namespace fs = std::filesystem;
using List = std::vector<std::string>;

// The title goes between double quotes unescaped, so it must hold no quote or backslash. Its
// default differs from the item's "Remote Title", which keeps the local and remote field views
// apart.
void write_paper(fs::path const& folder, std::string_view title = "Local Title")
{
    test::write_text(folder / "metadata.yaml", "title: \"" + std::string(title) + "\"\nauthors:\n  - \"A. Author\"\n");
}

// Library, version 3 and hash "old" all differ from what links_item() would give, so a link that
// was rebuilt instead of kept shows up in a comparison.
ZoteroLink stored_link(std::string key, bool deleted_remote = false, List files = {})
{
    auto link = new_zotero_link("users/1", std::move(key));
    link.item_version = 3;
    link.remote_hash = "old";
    link.files = std::move(files);
    link.deleted_remote = deleted_remote;
    return link;
}

ZoteroItem links_item(std::string key = "ITEMB")
{
    ZoteroItem item;
    item.key = std::move(key);
    item.library = "users/42";
    item.version = 17;
    item.title = "Remote Title";
    item.creators = { { "author", "Mira", "Kovach", std::nullopt } };
    item.tags = { "zt" };
    item.collections = { "COL" };
    item.notes = { "<p>note</p>" };
    ZoteroAttachment pdf;
    pdf.key = "ATT1";
    pdf.content_type = "application/pdf";
    ZoteroAnnotation annotation;
    annotation.key = "ANN1";
    annotation.text = "hi";
    // Both assignments copy: the annotation must be complete before it goes into the PDF, and the
    // PDF before it goes into the item.
    pdf.annotations = { annotation };
    item.attachments = { pdf };
    return item;
}

TEST(ScanZoteroLinks, ListsLinkedPaperFoldersByName)
{
    test::TempFolder root("zotero-scan");
    // "b" is made before "a", so the expected order cannot come from the order of creation.
    for (auto const* name : { "b", "a", ".hidden", "no-metadata", "broken" }) {
        fs::create_directory(root / name);
        // `name` is a char pointer; without the string_view, == would compare addresses instead of
        // text.
        if (std::string_view(name) != "no-metadata")
            write_paper(root / name);
        // "no-metadata" and ".hidden" still get a valid link, so the first drops out only for its
        // missing metadata.yaml and the second only for its name.
        if (std::string_view(name) == "broken")
            test::write_text(root / name / "zotero.json", "{not json");
        else
            ASSERT_TRUE(write_zotero_link(root / name, stored_link("K")).has_value());
    }
    auto const papers = scan_zotero_links(root.path());
    ASSERT_EQ(papers.size(), 2U);
    EXPECT_EQ(papers[0].paper_id, "a");
    EXPECT_EQ(papers[0].folder, root / "a");
    EXPECT_EQ(papers[0].link.key, "K");
    EXPECT_EQ(papers[1].paper_id, "b");
    EXPECT_TRUE(scan_zotero_links(root / "missing").empty());
}

TEST(ZoteroPaperFolder, AcceptsOnlyPlainFolderNamesBelowTheRoot)
{
    test::TempFolder root("zotero-folder");
    // The folder has not been created: an id is accepted without one.
    auto const folder = zotero_paper_folder(root.path(), "paper-1");
    ASSERT_TRUE(folder.has_value()) << folder.error();
    EXPECT_EQ(*folder, root / "paper-1");
    EXPECT_EQ(zotero_paper_folder(root.path(), "../elsewhere").error(), "invalid paper id: \"../elsewhere\"");
    // "" and "." would name the root itself and ".." its parent. A backslash is refused too,
    // although POSIX allows it in a name.
    for (auto const* id : { "", ".", "..", "a/b", "a\\b" }) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(zotero_paper_folder(root.path(), id).has_value());
    }
    // The length 3 keeps the NUL in the string; without it the id would end up as the acceptable
    // "a".
    EXPECT_FALSE(zotero_paper_folder(root.path(), std::string("a\0b", 3)).has_value());
    fs::create_directory(root / "target");
    // The target is a real folder below the same root, so the refusal is about the link itself and
    // not about where it leads.
    fs::create_directory_symlink(root / "target", root / "linked");
    EXPECT_EQ(zotero_paper_folder(root.path(), "linked").error(),
        "paper folder is a symbolic link: " + (root / "linked").string());
}

TEST(LinkImportedZoteroItem, WritesANewLinkWithTheItemsHashesAndFreshBases)
{
    test::TempFolder folder("zotero-link-new");
    write_paper(folder.path());
    test::write_text(folder / "tags.yaml", "tags: [mine]\n");
    auto const item = links_item();
    // The clock is never moved, so synced_at must be its starting time.
    rt::ManualClock clock;
    List const files { "paper.pdf" };
    auto const written = link_imported_zotero_item(folder.path(), item, files, clock);
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_TRUE(*written);

    auto const link = read_zotero_link(folder.path());
    ASSERT_TRUE(link.has_value());
    auto const remote = zotero_remote_field_view(item);
    auto const local = zotero_local_field_view(folder.path(), {});
    ASSERT_TRUE(local.has_value());
    ZoteroLink want = new_zotero_link("users/42", "ITEMB");
    want.item_version = 17;
    want.base_local = *local;
    want.base_remote = remote;
    // The item has the tag "zt" and the collection "COL", but a fresh remote base records neither.
    want.base_remote.tags.clear();
    want.base_remote.collections.clear();
    want.annotations = { { "ANN1", zotero_annotation_hash(item.attachments[0].annotations[0]) } };
    // The item's note is "<p>note</p>"; its hash is taken over the text without the markup.
    want.notes_hash = zotero_content_hash({ "note" });
    want.attachments = { "ATT1" };
    want.attachments_hash = zotero_attachments_hash(item);
    // Uses the full `remote`, not want.base_remote, whose tags and collections were cleared above.
    want.remote_hash = zotero_remote_hash(remote, want.notes_hash, want.attachments_hash, want.annotations);
    want.files = files;
    want.synced_at = "2024-01-01T00:00:00+00:00";
    EXPECT_EQ(*link, want);
    EXPECT_EQ(link->base_local.tags, List { "mine" });
    EXPECT_TRUE(link->base_local.collections.empty());

    // The same call again changes nothing.
    auto const again = link_imported_zotero_item(folder.path(), item, files, clock);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_FALSE(*again);
}

TEST(LinkImportedZoteroItem, ALinkToTheSameItemOnlyGainsNewFiles)
{
    test::TempFolder folder("zotero-link-files");
    write_paper(folder.path());
    // Only the key matches the item: the stored library is "users/1" and the item's "users/42".
    // Version 3 and hash "old" must survive, as this path merges files and refreshes nothing.
    auto const existing = stored_link("ITEMB", false, { "a.pdf" });
    ASSERT_TRUE(write_zotero_link(folder.path(), existing).has_value());
    auto const before = test::read_text(folder / "zotero.json");

    auto const unchanged = link_imported_zotero_item(folder.path(), links_item(), List { "a.pdf" });
    ASSERT_TRUE(unchanged.has_value()) << unchanged.error();
    EXPECT_FALSE(*unchanged);
    EXPECT_EQ(test::read_text(folder / "zotero.json"), before);

    // Stored { a } and incoming { a, b, b } must give { a, b }: known names and repeats are
    // dropped.
    auto const added = link_imported_zotero_item(folder.path(), links_item(), List { "a.pdf", "b.pdf", "b.pdf" });
    ASSERT_TRUE(added.has_value()) << added.error();
    EXPECT_TRUE(*added);
    auto const link = read_zotero_link(folder.path());
    ASSERT_TRUE(link.has_value());
    auto want = existing;
    want.files = { "a.pdf", "b.pdf" };
    EXPECT_TRUE(link->same_content(want));
}

TEST(LinkImportedZoteroItem, KeepsALiveLinkAndReplacesOneZoteroDeleted)
{
    test::TempFolder live("zotero-link-live");
    write_paper(live.path());
    ASSERT_TRUE(write_zotero_link(live.path(), stored_link("ITEMA")).has_value());
    auto const before = test::read_text(live / "zotero.json");
    // A live link to another item is no error, but nothing is taken over, not even "x.pdf".
    auto const kept = link_imported_zotero_item(live.path(), links_item("ITEMB"), List { "x.pdf" });
    ASSERT_TRUE(kept.has_value()) << kept.error();
    EXPECT_FALSE(*kept);
    EXPECT_EQ(test::read_text(live / "zotero.json"), before);

    test::TempFolder gone("zotero-link-gone");
    write_paper(gone.path());
    // The same stored key with deleted_remote set: now ITEMB may take the folder, with version 17
    // and the flag cleared.
    ASSERT_TRUE(write_zotero_link(gone.path(), stored_link("ITEMA", true)).has_value());
    auto const relinked = link_imported_zotero_item(gone.path(), links_item("ITEMB"), List {});
    ASSERT_TRUE(relinked.has_value()) << relinked.error();
    EXPECT_TRUE(*relinked);
    auto const link = read_zotero_link(gone.path());
    ASSERT_TRUE(link.has_value());
    EXPECT_EQ(link->key, "ITEMB");
    EXPECT_FALSE(link->deleted_remote);
    EXPECT_EQ(link->item_version, 17U);
}

// Without write_paper() there is no metadata.yaml; that gives false, not an error.
TEST(LinkImportedZoteroItem, AnUnreadablePaperRecordWritesNothing)
{
    test::TempFolder folder("zotero-link-unreadable");
    auto const written = link_imported_zotero_item(folder.path(), links_item(), List { "a.pdf" });
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_FALSE(*written);
    EXPECT_FALSE(fs::exists(folder / "zotero.json"));
}

TEST(LinkImportedZoteroItem, AFailedWriteIsTheLinkWritersError)
{
    test::TempFolder folder("zotero-link-fails");
    write_paper(folder.path());
    fs::create_directory(folder / "zotero.json");
    // A folder with content stands where the file must go, so the write cannot succeed.
    test::write_text(folder / "zotero.json" / "inside", "x");
    auto const written = link_imported_zotero_item(folder.path(), links_item(), List {});
    ASSERT_FALSE(written.has_value());
    EXPECT_TRUE(written.error().starts_with("write zotero.json: ")) << written.error();
}

} // namespace
} // namespace quorval::zotero::paper_links_test
