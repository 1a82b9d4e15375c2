/*
 * Runs whole Zotero sync passes against a fake web library and a temporary universe folder, then
 * checks the summary, the stored state and the files left behind. A test puts items in the fake,
 * calls sync(), changes one side and calls sync() again. What one pass hands to the next lies on
 * disk under the root, so the order matters: the incremental checks only mean something after a
 * first pass has stored a library version. Two tests need no fixture and cover the summary's JSON
 * and the limit on missing items.
 */
#include "zotero/sync_run.h"

#include "base/keyed_lock.h"
#include "base/runtime.h"
#include "fetch/arxiv_limiter.h"
#include "records/metadata_yaml.h"
#include "net/service_urls.h"
#include "imports/import_steps.h"
#include "support/temp_folder.h"
#include "support/text_files.h"
#include "tasks/task_registry.h"
#include "zotero/fake_zotero_web.h"
#include "zotero/link.h"
#include "zotero/sync_state.h"
#include "zotero/zotero_db_maker.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

using namespace quorval;
using namespace quorval::zotero;
using quorval::testing::FakeZoteroWeb;
using quorval::testing::RecordingZoteroWeb;
namespace fs = std::filesystem;
using SyncJson = FakeZoteroWeb::Json;

namespace {

// Only the title varies, so putting the same key again with another title counts as an edit of
// that item.
SyncJson sync_article(std::string const& title)
{
    return { { "itemType", "journalArticle" }, { "title", title }, { "date", "2021" },
        { "creators", SyncJson::array({ { { "creatorType", "author" }, { "firstName", "Ada" },
                          { "lastName", "Lovelace" } } }) } };
}

/// Every file under `root` but the index database, with its bytes.
std::map<std::string, std::string> sync_tree(fs::path const& root)
{
    std::map<std::string, std::string> files;
    for (auto const& entry : fs::recursive_directory_iterator(root)) {
        auto const relative = fs::relative(entry.path(), root).string();
        // The prefix test also skips files whose names merely begin that way, such as
        // index.db-wal.
        if (!entry.is_regular_file() || relative.starts_with(".orvantis/index.db"))
            continue;
        files[relative] = test::read_text(entry.path());
    }
    return files;
}

/// The paper folders that link `key`.
std::vector<std::string> papers_linking(fs::path const& root, std::string const& key)
{
    std::vector<std::string> papers;
    for (auto const& paper : collect_zotero_linked_papers(root)) {
        if (paper.link.key == key)
            papers.push_back(paper.paper_id);
    }
    return papers;
}

/// Gives the paper in `folder` a new title, as the user would.
void retitle_paper(fs::path const& folder, std::string title)
{
    // Goes through the parser and renderer, so the rest of the record is written back with the new
    // title. ASSERT_TRUE needs a function that returns void, and a failure leaves only this
    // helper, not the calling test.
    auto record = records::parse_metadata_yaml(test::read_text(folder / "metadata.yaml"));
    ASSERT_TRUE(record.has_value()) << record.error();
    record->title = std::move(title);
    test::write_text(folder / "metadata.yaml", records::render_metadata_yaml(*record));
}

class ZoteroSyncRun : public ::testing::Test {
protected:
    ZoteroSyncRun()
    {
        // Nothing listens there: an item that would need arXiv fails instead
        // of leaving this machine.
        urls.set(net::Service::Arxiv, "http://127.0.0.1:1");
        urls.set(net::Service::ArxivExport, "http://127.0.0.1:1");
        args.root_path = root.path().string();
        args.source = "web";
        args.user_id = fake.user_id();
        args.api_key = fake.api_key();
        args.mode = "pull";
    }

    // Built anew for each pass from pointers to fixture members, so the passes of one test share
    // both lock sets and a test can hold a lock itself. HOME names a folder the fixture does not
    // create, which keeps lookups through this environment away from the real home.
    ZoteroSyncServices services()
    {
        return { .tasks = nullptr,
            .events = nullptr,
            .imports = &imports,
            .web = &recording.web,
            .env = fixed_environment({ { "HOME", (root / ".no-home").string() } }),
            .busy = &busy,
            .state_writes = &state_writes,
            .clock = nullptr };
    }

    ZoteroSyncSummary sync(tasks::Task* task = nullptr)
    {
        // Clearing both logs first makes fake.requests() and progress describe the latest pass
        // alone.
        fake.clear_requests();
        progress.clear();
        return zotero_sync_with_state(args, services(), [this](ZoteroProgress const& p) { progress.push_back(p); }, task);
    }

    SyncState state() const { return read_zotero_sync_state(root.path()); }

    FakeZoteroWeb fake;
    RecordingZoteroWeb recording { fake };
    test::TempFolder root { "quorval-sync-run" };
    rt::Runtime runtime { rt::Runtime::Options { .workers = 2 } };
    net::ServiceUrls urls;
    // Holds the addresses of runtime and urls, which are declared above it: members are destroyed
    // in reverse order, so both outlive it.
    imports::ImportServices imports { .runtime = &runtime,
        .urls = &urls,
        .arxiv_limiter = std::make_shared<fetch::ArxivRateLimiter>(),
        .paper_folder_locks = std::make_shared<rt::KeyedLocks>() };
    rt::KeyedLocks busy;
    rt::KeyedLocks state_writes;
    ZoteroSyncArgs args;
    std::vector<ZoteroProgress> progress;
};

TEST_F(ZoteroSyncRun, AFirstPassReadsEverythingAndAPassWithoutChangesAsksOnceAndWritesNothing)
{
    fake.put_item("ITEMAAAA", sync_article("First paper"));
    fake.put_item("ITEMBBBB", sync_article("Second paper"));
    fake.put_collection("COLLAAAA", "Reading");

    auto const first = sync();

    ASSERT_TRUE(first.ok) << first.error.value_or("");
    // No library version is stored yet, so the pass reads the whole library although args.full was
    // not set.
    EXPECT_TRUE(first.full);
    EXPECT_EQ(first.imported, 2u);
    EXPECT_EQ(first.checked, 2u);
    EXPECT_TRUE(first.failures.empty());
    EXPECT_EQ(first.papers.size(), 2u);
    ASSERT_EQ(first.collections.size(), 1u);
    EXPECT_EQ(first.collections[0].name, "Reading");
    EXPECT_EQ(papers_linking(root.path(), "ITEMAAAA").size(), 1u);
    auto const after_first = state();
    EXPECT_EQ(after_first.library, "users/" + fake.user_id());
    EXPECT_EQ(after_first.library_version, fake.library_version());
    EXPECT_EQ(after_first.known.size(), 2u);
    EXPECT_EQ(after_first.last_error, std::nullopt);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front().phase, "fetch");
    EXPECT_EQ(progress.back().phase, "done");

    auto const before = sync_tree(root.path());
    auto const second = sync();

    ASSERT_TRUE(second.ok) << second.error.value_or("");
    EXPECT_FALSE(second.full);
    EXPECT_EQ(second.checked, 0u);
    EXPECT_EQ(fake.requests().size(), 1u) << "only the version probe";
    auto after = sync_tree(root.path());
    // lastSync moves on every pass; nothing else may change.
    after.erase(".orvantis/zotero-sync.json");
    auto expected = before;
    expected.erase(".orvantis/zotero-sync.json");
    EXPECT_EQ(after, expected);
}

// The order is checked as well as the names, so the JSON type has to keep insertion order; one
// that sorts its keys would put annotationsChanged first. The changed ids go in as b, a and come
// out sorted.
TEST(ZoteroSyncSummaryJson, KeepsTheKeysInTheOrderTheFrontEndReads)
{
    ZoteroSyncSummary summary;
    summary.ok = true;
    summary.changed_paper_ids = { "b", "a" };
    summary.papers.push_back({ .paper_id = "a", .collections = { "C1" }, .added = { "C1" }, .removed = {} });
    auto const json = zotero_sync_summary_json(summary);
    std::vector<std::string> keys;
    for (auto const& [key, value] : json.items())
        keys.push_back(key);
    EXPECT_EQ(keys,
        (std::vector<std::string> { "ok", "error", "full", "checked", "updated", "pushed", "imported", "linked",
            "removedInZotero", "duplicates", "annotationsChanged", "notesUpdated", "pdfsAdded", "attachmentsAdded",
            "linkedFilesMissing", "conflicts", "failures", "changedPaperIds", "collections", "deletedCollections",
            "papers" }));
    EXPECT_EQ(json["error"], nullptr);
    EXPECT_EQ(json["changedPaperIds"].dump(), R"(["a","b"])");
    EXPECT_EQ(json["papers"].dump(), R"([{"paperId":"a","collections":["C1"],"added":["C1"],"removed":[]}])");
}

TEST_F(ZoteroSyncRun, RefusedStartsReportTheirErrorAndTheStateKeepsWhatItHad)
{
    fake.put_item("ITEMAAAA", sync_article("First paper"));
    ASSERT_TRUE(sync().ok);
    // The first pass gives the state something to lose. Each refusal below must store its message
    // as last_error and leave the library and its version alone, so that a later good pass can go
    // on from there.
    auto const stored = state();

    struct Case {
        char const* name;
        std::string source;
        std::string user_id;
        std::string data_dir;
        std::string error;
    };
    // Each row breaks one requirement. Source names are matched exactly, so Web is not web, and a
    // user id or data folder made of spaces counts as empty. The API key stays set, so the second
    // row fails by its user id alone.
    Case const cases[] = {
        { "source in capitals", "Web", fake.user_id(), "", "unknown Zotero source 'Web'" },
        { "user id of spaces", "web", "   ", "", "Zotero Web API user id and key are required." },
        { "no data folder", "local", "", " ", "No Zotero data folder is set." },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        args.source = c.source;
        args.user_id = c.user_id;
        args.data_dir = c.data_dir;
        auto const summary = sync();
        EXPECT_FALSE(summary.ok);
        EXPECT_EQ(summary.error, c.error);
        EXPECT_FALSE(summary.full);
        EXPECT_TRUE(summary.papers.empty());
        auto const now = state();
        EXPECT_EQ(now.library, stored.library);
        EXPECT_EQ(now.library_version, stored.library_version);
        EXPECT_EQ(now.last_error, c.error);
    }
}

TEST_F(ZoteroSyncRun, ASecondPassOnTheSameUniverseIsRefusedAndTouchesNothing)
{
    // Plays the part of a running pass by holding the busy lock under the same key, the root path
    // from args. It must stay in scope while sync() runs, or the pass would find the lock free.
    rt::KeyedLock const held(busy, args.root_path, std::try_to_lock);
    ASSERT_TRUE(held);

    auto const summary = sync();

    EXPECT_FALSE(summary.ok);
    EXPECT_EQ(summary.error, "A Zotero sync or import is already running for this universe.");
    EXPECT_TRUE(fake.requests().empty());
    // Unlike the refused starts above, this refusal stores no last_error: the root is new, and no
    // state file may appear.
    EXPECT_FALSE(fs::exists(zotero_sync_state_path(root.path())));
}

TEST_F(ZoteroSyncRun, IncrementalPassesFetchOnlyWhatChangedAndMarkTrashOnce)
{
    fake.put_item("ITEMAAAA", sync_article("First paper"));
    fake.put_item("ITEMBBBB", sync_article("Second paper"));
    ASSERT_TRUE(sync().ok);

    fake.put_item("ITEMAAAA", sync_article("First paper, revised"));
    auto trashed = sync_article("Second paper");
    trashed["deleted"] = 1;
    fake.put_item("ITEMBBBB", trashed);
    fake.put_item("ITEMCCCC", sync_article("Third paper"));

    auto const summary = sync();

    ASSERT_TRUE(summary.ok) << summary.error.value_or("");
    EXPECT_FALSE(summary.full);
    EXPECT_EQ(summary.removed_in_zotero, 1u);
    EXPECT_EQ(summary.imported, 1u);
    // Three items changed since the stored version, but the trashed one is counted under
    // removed_in_zotero instead, so 3 - 1 = 2.
    EXPECT_EQ(summary.checked, 2u) << "the changed linked item and the new one";
    auto const removed = papers_linking(root.path(), "ITEMBBBB");
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_TRUE(read_zotero_link(root / removed[0])->deleted_remote);
    EXPECT_TRUE(fs::exists(root / removed[0] / "metadata.yaml")) << "a paper is never deleted";
    EXPECT_EQ(summary.papers.size(), 2u) << "the removed paper is not listed";
    EXPECT_EQ(state().library_version, fake.library_version());

    // A further change gives this pass something to fetch, so it does not end at the version
    // probe.
    fake.put_item("ITEMCCCC", sync_article("Third paper, revised"));
    auto const again = sync();
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(again.removed_in_zotero, 0u) << "the trash is counted once";
}

TEST_F(ZoteroSyncRun, AnItemDeletedInTheUniverseIsNotImportedAgain)
{
    fake.put_item("ITEMAAAA", sync_article("First paper"));
    ASSERT_TRUE(sync().ok);
    auto const papers = papers_linking(root.path(), "ITEMAAAA");
    ASSERT_EQ(papers.size(), 1u);
    // The link went with the folder, so no paper names ITEMAAAA any more. The pass can tell a
    // deleted paper from a new item only by what earlier passes stored.
    fs::remove_all(root / papers[0]);

    // An incremental pass would not list the unchanged item, and the test would prove nothing; a
    // whole read offers it again.
    args.full = true;
    auto const summary = sync();

    ASSERT_TRUE(summary.ok) << summary.error.value_or("");
    EXPECT_EQ(summary.imported, 0u);
    EXPECT_TRUE(papers_linking(root.path(), "ITEMAAAA").empty());
}

TEST_F(ZoteroSyncRun, AFailingItemIsAskedForAgainWhileTheLibraryVersionMovesOn)
{
    fake.put_item("ITEMAAAA", sync_article("First paper"));
    ASSERT_TRUE(sync().ok);

    fake.put_item("ITEMBBBB", sync_article("Fails to fetch"));
    // Only the path of this single item answers 500, while the list read still works. The failure
    // therefore stays with the item and the pass ends with ok set.
    fake.script(fake.user_path("/items/ITEMBBBB"), FakeZoteroWeb::Reply::status_only(500), 20);
    auto const failing = sync();

    ASSERT_TRUE(failing.ok);
    ASSERT_EQ(failing.failures.size(), 1u);
    EXPECT_EQ(failing.failures[0].key, "ITEMBBBB");
    EXPECT_TRUE(failing.failures[0].reason.starts_with("fetch: ")) << failing.failures[0].reason;
    EXPECT_EQ(failing.failures[0].kind, ZoteroFailureKind::Fetch);
    auto const stored = state();
    // The version moves past the failed item's change, so a later incremental read would not list
    // it. The retry list is what brings it back; without that entry the item would stay out until
    // it changed again or a whole read ran.
    EXPECT_EQ(stored.library_version, fake.library_version());
    EXPECT_EQ(stored.retry, std::vector<std::string> { "ITEMBBBB" });

    // Nothing changed in Zotero since; the item is still asked for.
    fake.clear_scripts();
    auto const retried = sync();
    ASSERT_TRUE(retried.ok) << retried.error.value_or("");
    EXPECT_TRUE(retried.failures.empty());
    EXPECT_EQ(retried.imported, 1u);
    EXPECT_TRUE(state().retry.empty());
    EXPECT_EQ(papers_linking(root.path(), "ITEMBBBB").size(), 1u);
}

TEST_F(ZoteroSyncRun, ACancelledPassKeepsTheLibraryVersion)
{
    fake.put_item("ITEMAAAA", sync_article("First paper"));
    ASSERT_TRUE(sync().ok);
    auto const version = state().library_version;
    fake.put_item("ITEMBBBB", sync_article("Second paper"));
    fake.put_item("ITEMCCCC", sync_article("Third paper"));

    tasks::TaskRegistry registry;
    auto guard = registry.start_task({ .kind = "sync.zotero", .label = "sync", .cancellable = true }, nullptr);
    // Cancelled before the pass starts, so the outcome does not depend on timing. The guard stays
    // in scope because the pass is given its task by address.
    registry.cancel_task(guard.id());
    auto const summary = sync(&guard.task());

    ASSERT_TRUE(summary.ok);
    EXPECT_EQ(summary.imported, 0u);
    // Had the version moved, the next pass would take ITEMBBBB and ITEMCCCC as already seen and
    // skip them.
    EXPECT_EQ(state().library_version, version);
    auto const next = sync();
    EXPECT_EQ(next.imported, 2u) << "the next pass asks for the same changes";
}

TEST(ZoteroMissingGuard, MissingItemsAreTakenForDeletionsOnlyWhenFewEnough)
{
    struct Case {
        std::size_t missing;
        std::size_t active;
        bool trips;
    };
    // The rows fit two conditions that must both hold: more than five missing, and more than half
    // of the active links. 6 of 11 trips since 12 > 11, 6 of 12 is exactly half and does not, and
    // 7 of 13 trips since 14 > 13. 5 of 5 does not pass the first limit although everything is
    // missing.
    Case const cases[] = { { 6, 11, true }, { 6, 12, false }, { 5, 5, false }, { 0, 0, false }, { 7, 13, true } };
    for (auto const& c : cases)
        EXPECT_EQ(zotero_missing_guard_trips(c.missing, c.active), c.trips) << c.missing << " of " << c.active;
}

TEST_F(ZoteroSyncRun, AWholeReadThatLacksMostLinkedItemsMarksNoneRemoved)
{
    for (int i = 0; i < 8; ++i)
        fake.put_item("ITEM000" + std::to_string(i), sync_article("Paper " + std::to_string(i)));
    ASSERT_TRUE(sync().ok);
    // Seven of the eight linked items go, which is above both limits of the guard: more than five
    // and more than half.
    for (int i = 0; i < 7; ++i)
        fake.delete_item("ITEM000" + std::to_string(i));
    // The deletions are not reported: a whole read is all the pass has.
    fake.clear_deleted();

    // Absence only tells something in a whole read; an incremental read leaves out unchanged items
    // too.
    args.full = true;
    auto const summary = sync();

    ASSERT_TRUE(summary.ok) << summary.error.value_or("");
    EXPECT_EQ(summary.removed_in_zotero, 0u);
    ASSERT_EQ(summary.failures.size(), 1u);
    // The failure concerns the library and not one item, so its key is empty.
    EXPECT_EQ(summary.failures[0].key, "");
    EXPECT_EQ(summary.failures[0].reason,
        "7 linked items are missing from Zotero; not treating them as deleted. Check the Zotero account or data "
        "folder.");
}

TEST_F(ZoteroSyncRun, TheSecondFolderLinkingOneItemIsIgnored)
{
    fake.put_item("ITEMAAAA", sync_article("First paper"));
    ASSERT_TRUE(sync().ok);
    auto const papers = papers_linking(root.path(), "ITEMAAAA");
    ASSERT_EQ(papers.size(), 1u);
    // A copy of the folder sorts after the original.
    fs::copy(root / papers[0], root / (papers[0] + "z"), fs::copy_options::recursive);

    // The copy carries the same link, so both folders name ITEMAAAA. The one that sorts first
    // wins, and the other is not listed either.
    auto const summary = sync();

    ASSERT_TRUE(summary.ok);
    EXPECT_EQ(summary.papers.size(), 1u);
    EXPECT_EQ(summary.papers[0].paper_id, papers[0]);
}

TEST_F(ZoteroSyncRun, SwitchingTheSourceStartsTheStateOver)
{
    QV_NEED_SHARED_FIXTURE(test::ZoteroDbMaker::schema_folder());
    auto const data = root / ".zotero-data";
    fs::create_directories(data);
    test::ZoteroDbMaker db;
    db.create(data / "zotero.sqlite");
    auto const item = db.add_item("journalArticle", "LOCALAAA", { { "title", "A local paper" } });
    auto const collection = db.add_collection("LCOLLAAA", "Local reading");
    db.add_to_collection(collection, item);
    // Closed first, so that the pass opens a finished database.
    db.close();
    args.source = "local";
    args.data_dir = data.string();
    auto const local = sync();
    ASSERT_TRUE(local.ok) << local.error.value_or("");
    EXPECT_TRUE(local.full);
    EXPECT_EQ(local.imported, 1u);
    EXPECT_EQ(state().library, "local");

    fake.put_item("ITEMAAAA", sync_article("A web paper"));
    args.source = "web";
    auto const web = sync();
    ASSERT_TRUE(web.ok) << web.error.value_or("");
    // The version stored for the local library says nothing about the web one, so it cannot serve
    // as a starting point. The pass is full although args.full was never set.
    EXPECT_TRUE(web.full) << "a new source reads everything";
    auto const stored = state();
    EXPECT_EQ(stored.source, "web");
    EXPECT_EQ(stored.library_version, fake.library_version());
    EXPECT_TRUE(std::ranges::none_of(stored.collections, [](auto const& c) { return c.key == "LCOLLAAA"; }));
}

TEST_F(ZoteroSyncRun, TwoWayPassesSendLocalEditsEvenWhenZoteroHasNoChanges)
{
    fake.put_item("ITEMAAAA", sync_article("First paper"));
    fake.put_item("ITEMBBBB", sync_article("Second paper"));
    ASSERT_TRUE(sync().ok);
    auto const papers = papers_linking(root.path(), "ITEMAAAA");
    ASSERT_EQ(papers.size(), 1u);
    // One of the two papers is edited and nothing changes in the fake, so the push can only come
    // from looking at the local files.
    retitle_paper(root / papers[0], "First paper, as I call it");

    args.mode = "two_way";
    auto const summary = sync();

    ASSERT_TRUE(summary.ok) << summary.error.value_or("");
    EXPECT_FALSE(summary.full);
    EXPECT_EQ(summary.pushed, 1u);
    EXPECT_TRUE(summary.failures.empty());
    EXPECT_EQ(fake.item_data("ITEMAAAA")["title"], "First paper, as I call it");
    std::vector<std::string> methods;
    for (auto const& request : fake.requests())
        methods.push_back(request.method + " " + request.path);
    // The order counts: the item is read again before it is written. ITEMBBBB does not appear,
    // since its paper has no edit to send.
    EXPECT_EQ(methods,
        (std::vector<std::string> { "GET " + fake.user_path("/items"), "GET " + fake.user_path("/items/ITEMAAAA"),
            "GET " + fake.user_path("/items/ITEMAAAA/children"), "PATCH " + fake.user_path("/items/ITEMAAAA") }))
        << "the probe, the one edited paper's item read again, its write";
    // The write raised the library version, and the link takes over that number. With the old one,
    // the next pass could read its own write as a change made in Zotero.
    EXPECT_EQ(read_zotero_link(root / papers[0])->item_version, fake.library_version());

    // The pass's own write is not taken for a change in Zotero.
    args.mode = "pull";
    auto const after = sync();
    ASSERT_TRUE(after.ok);
    EXPECT_EQ(after.updated, 0u);
    EXPECT_EQ(after.pushed, 0u);
}

TEST_F(ZoteroSyncRun, PullPassesNeverWriteToZotero)
{
    fake.put_item("ITEMAAAA", sync_article("First paper"));
    ASSERT_TRUE(sync().ok);
    auto const papers = papers_linking(root.path(), "ITEMAAAA");
    ASSERT_EQ(papers.size(), 1u);
    // Both sides get a new title, so a pass that pushed would have something to send. The test
    // settles only that nothing is sent, not which title wins.
    retitle_paper(root / papers[0], "Mine");
    fake.put_item("ITEMAAAA", sync_article("Theirs"));

    auto const summary = sync();

    ASSERT_TRUE(summary.ok) << summary.error.value_or("");
    EXPECT_EQ(summary.pushed, 0u);
    // Checking the requests themselves also catches a write that the pushed count leaves out.
    for (auto const& request : fake.requests())
        EXPECT_EQ(request.method, "GET") << request.target;
}

} // namespace
