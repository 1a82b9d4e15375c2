/*
 * Syncs single Zotero items that have no linked paper yet, on a real folder tree, and checks the
 * three possible ends: an entry for a linked paper, no entry, or an error. The fixture keeps the
 * state that a run shares between items, namely the dedup index, the summary counters and the
 * context that refers to the summary, so a test can sync twice and see what the first call left
 * behind. A match comes either from the index or, in the arXiv fixture, from an import refused
 * because the database already holds the paper. The link file is the last thing placed in a
 * matched folder, so a failure before it leaves the paper unlinked.
 */
#include "zotero/unlinked_item.h"

#include "base/clock.h"
#include "base/keyed_lock.h"
#include "base/runtime.h"
#include "db/index_db.h"
#include "fetch/arxiv_limiter.h"
#include "net/service_urls.h"
#include "imports/import_steps.h"
#include "support/temp_folder.h"
#include "support/text_files.h"
#include "zotero/dedup_index.h"
#include "zotero/field_views.h"
#include "zotero/link.h"
#include "zotero/model.h"
#include "zotero/tag_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorval::zotero::unlinked_item_test {
namespace {

namespace fs = std::filesystem;
using List = std::vector<std::string>;
using Links = std::map<std::string, ZoteroLinkedPaper>;

// The folder name doubles as the paper id, as the dedup index and the expected entries assume.
void write_paper(fs::path const& folder, std::string_view title = "Local Title")
{
    test::write_text(folder / "metadata.yaml",
        "id: \"" + folder.filename().string() + "\"\ntitle: \"" + std::string(title) + "\"\ndoi: \"10.1000/shared\"\n");
}

// The DOI differs from the one in write_paper and from the index key only in letter case, so a
// match on "10.1000/shared" also shows that the lookup ignores case.
ZoteroItem work_item(std::string key = "ITEM1")
{
    ZoteroItem item;
    item.key = std::move(key);
    item.library = "users/7";
    item.version = 9;
    item.item_type = "journalArticle";
    item.title = "Remote Title";
    item.doi = "10.1000/SHARED";
    item.date = "2021";
    item.tags = { "zt" };
    return item;
}

// The link exists only in memory. Since no zotero.json is written here, one found on disk later
// came from the sync under test.
ZoteroLinkedPaper linked_entry(fs::path const& root, std::string paper_id, std::string key)
{
    return { .paper_id = paper_id, .folder = root / paper_id, .link = new_zotero_link("users/7", std::move(key)) };
}

// The context refers to the other members, so it is declared after them and they are constructed
// first. Changing args in a test therefore takes effect at the next sync call without rebuilding
// the context.
class SyncUnlinkedItem : public ::testing::Test {
protected:
    Result<std::optional<ZoteroLinkedPaper>> sync(ZoteroItem const& item, Links const& links = {})
    {
        return sync_unlinked_zotero_item(ctx, index, links, item);
    }

    test::TempFolder root { "quorval-unlinked" };
    rt::ManualClock clock;
    ZoteroSyncArgs args;
    ZoteroSyncSummary summary;
    ZoteroDedupIndex index;
    rt::Runtime runtime { rt::Runtime::Options { .workers = 1 } };
    // Only the runtime and the folder locks are set; the tests that use these services need no
    // service address.
    imports::ImportServices no_network { .runtime = &runtime, .paper_folder_locks = std::make_shared<rt::KeyedLocks>() };
    ZoteroSyncContext ctx {
        .args = args, .summary = summary, .root = root.path(), .imports = &no_network, .clock = &clock
    };
};

TEST_F(SyncUnlinkedItem, ADuplicateOfAPaperLinkedToAnotherItemIsLeftAloneAndCounted)
{
    write_paper(root / "p1");
    index.by_doi["10.1000/shared"] = "p1";
    auto const before = test::read_tree(root.path());

    // The map is keyed by item key, but what matters is the paper in the entry: the index leads
    // ITEM1 to p1, and p1 already belongs to OTHER.
    auto const result = sync(work_item(), { { "OTHER", linked_entry(root.path(), "p1", "OTHER") } });
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, std::nullopt);
    EXPECT_EQ(summary.duplicates, 1u);
    EXPECT_EQ(summary.linked, 0u);
    EXPECT_TRUE(summary.changed_paper_ids.empty());
    // Comparing the whole tree also catches a stray tags.yaml or note, which the counters alone
    // would not show.
    EXPECT_EQ(test::read_tree(root.path()), before);
}

TEST_F(SyncUnlinkedItem, AMatchedPaperWithoutALinkGetsTheItemsExtrasAndItsLink)
{
    auto const folder = root / "p1";
    write_paper(folder);
    test::write_text(folder / "tags.yaml", "tags:\n  - \"mine\"\n");
    test::write_text(folder / "notes.md", "My own notes\n");
    // The PDF lies outside the paper folder, and its copy is expected as p1.pdf, named after the
    // paper id and not after the attachment's file name.
    test::write_text(root / ".storage" / "paper.pdf", "%PDF-1.4\n%%EOF\n");
    index.by_doi["10.1000/shared"] = "p1";
    ctx.paper_collections["p1"] = { "COL1" };

    auto item = work_item();
    item.notes = { "<p>Zotero note</p>" };
    ZoteroAttachment pdf;
    pdf.key = "ATT1";
    pdf.content_type = "application/pdf";
    pdf.filename = "paper.pdf";
    pdf.source = LocalFile { root / ".storage" / "paper.pdf" };
    ZoteroAttachment web;
    web.key = "LNK1";
    web.link_mode = ZoteroLinkMode::LinkedUrl;
    web.source = WebLink { "https://example.org/paper" };
    item.attachments = { pdf, web };
    ZoteroAnnotation annotation;
    annotation.key = "ANN1";
    annotation.text = "A quoted line";
    annotation.kind = ZoteroAnnotationKind::Highlight;
    item.annotations = { annotation };

    auto const result = sync(item);
    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_TRUE(result->has_value());
    auto const& entry = **result;
    EXPECT_EQ(entry.paper_id, "p1");
    EXPECT_EQ(entry.folder, folder);

    // The returned entry must equal what a later run will read from disk, so the link is compared
    // after a round trip through the file.
    auto const stored = read_zotero_link(folder);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, entry.link);
    EXPECT_EQ(stored->library, "users/7");
    EXPECT_EQ(stored->key, "ITEM1");
    EXPECT_EQ(stored->item_version, 9u);
    EXPECT_EQ(stored->remote_hash, "");
    EXPECT_FALSE(stored->deleted_remote);
    // The manual clock is never advanced here, so the timestamp is its starting time.
    EXPECT_EQ(stored->synced_at, "2024-01-01T00:00:00+00:00");
    EXPECT_EQ(stored->base_local.title, "Local Title");
    // The local base is taken after the extras are merged: "mine" was in the folder and "zt" came
    // from the item. The remote base below has the item's title but no tags, even though the item
    // carries "zt".
    EXPECT_EQ(stored->base_local.tags, (List { "mine", "zt" }));
    EXPECT_EQ(stored->base_local.collections, List { "COL1" });
    EXPECT_EQ(stored->base_remote.title, "Remote Title");
    EXPECT_TRUE(stored->base_remote.tags.empty());
    EXPECT_EQ(stored->attachments, (List { "ATT1", "LNK1" }));
    EXPECT_EQ(stored->files, (List { "ATT1", "LNK1" }));
    // The hash covers the note's text without its markup: "<p>Zotero note</p>" hashes as "Zotero
    // note".
    EXPECT_EQ(stored->notes_hash, zotero_notes_hash("Zotero note"));
    EXPECT_EQ(stored->attachments_hash, zotero_attachments_hash(item));
    EXPECT_EQ(stored->annotations, zotero_annotation_map(item));

    EXPECT_EQ(test::read_text(folder / "p1.pdf"), "%PDF-1.4\n%%EOF\n");
    EXPECT_EQ(read_tags_yaml(folder), (List { "mine", "zt" }));
    auto const notes = test::read_text(folder / "notes.md");
    // The user's own text stays in front, and the synced part begins at a marker after a blank
    // line.
    EXPECT_TRUE(notes.starts_with("My own notes\n\n<!-- zotero-notes:start -->")) << notes;
    EXPECT_NE(notes.find("Zotero note"), std::string::npos) << notes;
    EXPECT_NE(notes.find("A quoted line"), std::string::npos) << notes;

    EXPECT_EQ(summary.linked, 1u);
    EXPECT_EQ(summary.imported, 0u);
    EXPECT_EQ(summary.pdfs_added, 1u);
    EXPECT_EQ(summary.attachments_added, 1u);
    EXPECT_EQ(summary.notes_updated, 1u);
    EXPECT_EQ(summary.annotations_changed, 1u);
    EXPECT_EQ(summary.changed_paper_ids, std::set<std::string> { "p1" });

    // A second item of the same run describing the same work now meets a
    // linked paper.
    auto const again = sync(work_item("ITEM2"), { { "ITEM1", entry } });
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(*again, std::nullopt);
    EXPECT_EQ(summary.duplicates, 1u);
    // The second item matched the same paper, but must not take over the link of the first.
    EXPECT_EQ(read_zotero_link(folder)->key, "ITEM1");
}

// The same item is synced twice, first with the import of new items off and then on, so the first
// half also shows that a skipped item leaves nothing behind that would disturb the later import.
TEST_F(SyncUnlinkedItem, AnUnmatchedItemBecomesANewLinkedPaperOnlyWhenNewItemsAreImported)
{
    auto item = work_item();
    // Nothing is in the index, and without a DOI the title is what the new paper can be found by
    // afterwards.
    item.doi.reset();
    item.title = "A Fresh Work";
    ZoteroAttachment web;
    web.key = "LNK1";
    web.link_mode = ZoteroLinkMode::LinkedUrl;
    web.source = WebLink { "https://example.org/fresh" };
    ZoteroAttachment gone;
    gone.key = "GONE1";
    gone.link_mode = ZoteroLinkMode::LinkedFile;
    gone.filename = "gone.pdf";
    // A linked file that is not on disk does not fail the import. It is counted in
    // linked_files_missing and left out of the link's files, unlike the web link.
    gone.source = MissingFile { "/nowhere/gone.pdf" };
    item.attachments = { web, gone };

    args.import_new = false;
    auto const left = sync(item);
    ASSERT_TRUE(left.has_value()) << left.error();
    EXPECT_EQ(*left, std::nullopt);
    EXPECT_TRUE(test::read_tree(root.path()).empty());
    EXPECT_EQ(summary.imported, 0u);
    // The missing file is not counted yet: a skipped item is dropped before its attachments are
    // looked at.
    EXPECT_EQ(summary.linked_files_missing, 0u);

    args.import_new = true;
    auto const result = sync(item);
    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_TRUE(result->has_value());
    auto const& entry = **result;
    // The id is generated during the import, so only its length can be checked; the later checks
    // take the id from the entry.
    EXPECT_EQ(entry.paper_id.size(), 36u);
    EXPECT_EQ(entry.folder, root / entry.paper_id);
    EXPECT_NE(test::read_text(entry.folder / "metadata.yaml").find("A Fresh Work"), std::string::npos);
    auto const stored = read_zotero_link(entry.folder);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, entry.link);
    EXPECT_EQ(stored->remote_hash, "");
    EXPECT_EQ(stored->files, List { "LNK1" });

    EXPECT_EQ(summary.imported, 1u);
    EXPECT_EQ(summary.linked, 0u);
    EXPECT_EQ(summary.pdfs_added, 0u);
    // The web link is in the stored files, yet the counter stays at 0: what arrives with a new
    // paper is covered by imported, while the matched paper above did count an added attachment.
    EXPECT_EQ(summary.attachments_added, 0u);
    EXPECT_EQ(summary.linked_files_missing, 1u);
    EXPECT_EQ(summary.changed_paper_ids, std::set<std::string> { entry.paper_id });
    // The new paper must enter the run's index at once. Otherwise a second item with this title in
    // the same run would be imported as another paper.
    EXPECT_EQ(zotero_dedup_index_get_title(index, item), entry.paper_id);
}

TEST_F(SyncUnlinkedItem, AMatchWhoseRecordCannotBeReadGetsNoLink)
{
    // Both cases have an existing folder, so the match itself holds; only the record inside cannot
    // be used. The bytes FF and FE never occur in valid UTF-8.
    struct Case {
        char const* name;
        std::optional<std::string> metadata; // None: no metadata.yaml at all.
    };
    Case const cases[] = {
        { "not UTF-8", std::string("title: \"\xff\xfe\"\n") },
        { "missing", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The ids become "paper-bytes" and "paper-none". The index entry is pointed at the new
        // folder on each pass, so the cases do not share files.
        auto const id = std::string("paper-") + (c.metadata ? "bytes" : "none");
        auto const folder = root / id;
        fs::create_directories(folder);
        if (c.metadata)
            test::write_text(folder / "metadata.yaml", *c.metadata);
        index.by_doi["10.1000/shared"] = id;

        auto const result = sync(work_item());
        ASSERT_FALSE(result.has_value());
        // The link records the local title as part of its base, and that title comes from
        // metadata.yaml, so no link is written when the record cannot be read.
        EXPECT_EQ(result.error(), "paper metadata.yaml is unreadable");
        EXPECT_FALSE(fs::exists(folder / "zotero.json"));
        // What was placed before the link stays.
        EXPECT_EQ(read_tags_yaml(folder), List { "zt" });
    }
    // Both cases share one summary, so this covers the two failures together.
    EXPECT_EQ(summary.linked, 0u);
}

TEST_F(SyncUnlinkedItem, AMatchWhoseFolderIsGoneFailsAndWritesNothing)
{
    index.by_doi["10.1000/shared"] = "gone";
    auto item = work_item();
    // The item brings a tag and a note, so the empty tree below shows that the folder is checked
    // before any extra is written. Writing first could bring back a folder that holds no paper.
    item.notes = { "<p>note</p>" };
    auto const result = sync(item);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "existing paper 'gone' folder missing on disk");
    EXPECT_FALSE(fs::exists(root / "gone"));
    EXPECT_TRUE(test::read_tree(root.path()).empty());
    EXPECT_EQ(summary.linked, 0u);
    EXPECT_TRUE(summary.changed_paper_ids.empty());
}

// Adds an index database that knows a paper by its arXiv id, while the run's own dedup index
// starts empty. The runtime declared here hides the one in the base class, and the services below
// use this one.
class SyncUnlinkedArxivItem : public SyncUnlinkedItem {
protected:
    void SetUp() override
    {
        // Nothing listens there: a request would fail the import.
        urls.set(net::Service::Arxiv, "http://127.0.0.1:1");
        urls.set(net::Service::ArxivExport, "http://127.0.0.1:1");
        // The base class built the context with its own services, so it must be redirected here
        // before the first sync.
        ctx.imports = &imports;
        auto db = db::open_index_db(root.path());
        ASSERT_TRUE(db.has_value()) << db.error().text();
        // The database row has the arXiv id, but neither it nor the metadata.yaml written below
        // puts anything into the dedup index. The paper can therefore be found only when the
        // import is refused.
        auto done = (*db)->call([](db::Connection& c) {
            return c.exec("INSERT INTO papers (id, folder_path, arxiv_id, title) VALUES "
                          "('p1', 'p1', '2101.00001', 'Local Title')");
        });
        ASSERT_TRUE(done.has_value()) << done.error().text();
        write_paper(root / "p1");
    }

    static ZoteroItem arxiv_item()
    {
        auto item = work_item();
        // Without the DOI, the URL is what identifies the work. Its "v2" must be dropped for it to
        // equal the stored "2101.00001".
        item.doi.reset();
        item.url = "https://arxiv.org/abs/2101.00001v2";
        return item;
    }

    rt::Runtime runtime { rt::Runtime::Options { .workers = 1 } };
    net::ServiceUrls urls;
    imports::ImportServices imports { .runtime = &runtime,
        .urls = &urls,
        .arxiv_limiter = std::make_shared<fetch::ArxivRateLimiter>(),
        .paper_folder_locks = std::make_shared<rt::KeyedLocks>() };
};

TEST_F(SyncUnlinkedArxivItem, AnAlreadyImportedRefusalLinksThePaperItNames)
{
    // The run's index does not know the paper the universe index holds.
    auto const taken = sync(arxiv_item(), { { "OTHER", linked_entry(root.path(), "p1", "OTHER") } });
    ASSERT_TRUE(taken.has_value()) << taken.error();
    EXPECT_EQ(*taken, std::nullopt);
    EXPECT_EQ(summary.duplicates, 1u);
    // A match learnt from the refusal obeys the same rule as one from the index: a paper linked to
    // another item gets neither a link nor tags.
    EXPECT_FALSE(fs::exists(root / "p1" / "zotero.json"));
    EXPECT_FALSE(fs::exists(root / "p1" / "tags.yaml"));

    // The same item again, now with no links passed in, so p1 counts as free and receives the
    // link.
    auto const result = sync(arxiv_item());
    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ((*result)->paper_id, "p1");
    EXPECT_EQ(read_zotero_link(root / "p1")->key, "ITEM1");
    EXPECT_EQ(read_tags_yaml(root / "p1"), List { "zt" });
    EXPECT_EQ(summary.linked, 1u);
    EXPECT_EQ(summary.imported, 0u);
    // The paper named by the refusal is now in the run's index, so a later item with this arXiv id
    // can be matched there.
    EXPECT_EQ(zotero_dedup_index_get_arxiv(index, "2101.00001"), "p1");
}

} // namespace
} // namespace quorval::zotero::unlinked_item_test
