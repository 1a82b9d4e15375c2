/*
 * Runs the detection of changes in a Zotero web library against a fake service, checking both the
 * answer and the requests spent on it. A typical test fills the fake, takes its library version as
 * the starting mark, makes more changes and calls detect. Detection lists changed items, then
 * deletions, then collections, traces child records to the items that own them, and fetches those
 * items. A failed list query ends it with an error, while a failed fetch or owner lookup is noted
 * in the summary and marks the run incomplete. Scripted replies override the fake's own answers
 * one request at a time, so the number scripted also tests how often a request is retried.
 */
#include "zotero/web_changes.h"

#include "tasks/task_registry.h"
#include "zotero/fake_zotero_web.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace quorval;
using namespace quorval::zotero;
using quorval::testing::FakeZoteroWeb;
using quorval::testing::RecordingZoteroWeb;
using Reply = FakeZoteroWeb::Reply;
using Json = FakeZoteroWeb::Json;

namespace {

// nlohmann turns a braced list into an object when each element is a pair that starts with a
// string; otherwise it becomes an array.
Json changes_test_item(std::string const& title)
{
    return { { "itemType", "journalArticle" }, { "title", title } };
}

// Without a parent the attachment stands alone and counts as an item of its own.
Json changes_test_attachment(std::optional<std::string> const& parent)
{
    Json data = { { "itemType", "attachment" }, { "linkMode", "imported_file" }, { "contentType", "application/pdf" },
        { "filename", "paper.pdf" } };
    if (parent)
        data["parentItem"] = *parent;
    return data;
}

// The parent is the key of an attachment, not of an article, so finding the owning item takes two
// steps: annotation to attachment, then attachment to item.
Json changes_test_annotation(std::string const& parent)
{
    return { { "itemType", "annotation" }, { "parentItem", parent }, { "annotationType", "highlight" },
        { "annotationText", "marked" }, { "annotationSortIndex", "00001|000001|00001" } };
}

Json changes_test_note(std::optional<std::string> const& parent)
{
    Json data = { { "itemType", "note" }, { "note", "<p>a note</p>" } };
    if (parent)
        data["parentItem"] = *parent;
    return data;
}

// The attachment and annotation keys in the link let the detection find a child's owner without a
// request. The folder does not exist; these tests need only the link.
ZoteroLinkedPaper changes_test_link(std::string const& key, std::vector<std::string> attachments = {},
    std::vector<std::string> annotations = {})
{
    ZoteroLinkedPaper paper;
    paper.paper_id = "paper-" + key;
    paper.folder = "/nowhere/paper-" + key;
    paper.link.schema = 1;
    paper.link.library = "users/475425";
    paper.link.key = key;
    paper.link.attachments = std::move(attachments);
    for (auto const& annotation : annotations)
        paper.link.annotations[annotation] = "hash";
    return paper;
}

// The order is kept, so comparisons made with this also fix the order of the detected items.
std::vector<std::string> changes_test_keys(std::vector<ZoteroItem> const& items)
{
    std::vector<std::string> keys;
    for (auto const& item : items)
        keys.push_back(item.key);
    return keys;
}

// The run's side of a detection: a context on the fake, with a cancellable
// task, and every progress message kept.
class WebChanges : public ::testing::Test {
protected:
    WebChanges()
    {
        // Spaces around both: the detection must trim them.
        args.user_id = " " + fake.user_id() + " ";
        args.api_key = fake.api_key() + "\n";
        args.source = "web";
        // The fake now leaves trashed items out of its lists unless a request asks for them, so a
        // detection that forgot to ask would miss TRASHED1.
        fake.hide_trashed();
    }

    Result<ZoteroWebChanges> detect(std::uint64_t since, std::vector<ZoteroLinkedPaper> const& scanned = {})
    {
        // Requests from an earlier detection must not count. Replies scripted before the call stay
        // queued.
        fake.clear_requests();
        return detect_zotero_web_changes(ctx, since, scanned);
    }

    /// How many requests went to exactly `rest` under the user's path.
    std::size_t requests_to(std::string const& rest) const
    {
        // The path excludes the query, and the match is exact: "/items/ARTICLE1" does not count
        // towards "/items", while a list query with parameters does.
        auto const requests = fake.requests();
        return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(),
            [&](FakeZoteroWeb::Request const& request) { return request.path == fake.user_path(rest); }));
    }

    FakeZoteroWeb fake;
    RecordingZoteroWeb recording { fake };
    ZoteroSyncArgs args;
    ZoteroSyncSummary summary;
    tasks::TaskRegistry registry;
    // A real cancellable task, so a test can cancel it through the registry by the guard's id, and
    // the detection sees that through the context.
    tasks::TaskGuard guard = registry.start_task({ .kind = "sync.zotero", .label = "sync", .cancellable = true }, nullptr);
    std::vector<ZoteroProgress> progress;
    std::function<void(ZoteroProgress const&)> on_progress;
    // Declared last because it refers to the members above, which must be constructed first.
    ZoteroSyncContext ctx { .args = args,
        .summary = summary,
        .web = &recording.web,
        .task = &guard.task(),
        .progress =
            [this](ZoteroProgress const& message) {
                progress.push_back(message);
                // Calling an empty std::function throws, and only the cancellation test sets this
                // hook.
                if (on_progress)
                    on_progress(message);
            },
        .batch_id = 7 };
};

TEST_F(WebChanges, ProbeReadsTheLibraryVersionFromOneVersionsRequest)
{
    fake.put_item("ARTICLE1", changes_test_item("One"));
    fake.put_item("ARTICLE2", changes_test_item("Two"));

    auto const version = probe_zotero_library_version(recording.web, args.user_id, args.api_key);

    ASSERT_TRUE(version.has_value()) << version.error();
    EXPECT_EQ(*version, fake.library_version());
    auto const requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The version is taken from a response header, so the body is kept as small as possible with a
    // limit of one.
    EXPECT_EQ(requests[0].target, fake.user_path("/items?limit=1&format=versions"));
    // An empty text here means that the header was not sent. The probe has no earlier version to
    // compare with, so its request is unconditional.
    EXPECT_EQ(requests[0].header("If-Modified-Since-Version"), "");
}

TEST_F(WebChanges, ProbeFailsOnABadStatusOrAMissingVersion)
{
    struct Case {
        char const* name;
        Reply reply;
        char const* error;
    };
    // In "12a" the whole value must be a number; reading only its leading digits would accept 12
    // as a version.
    Case const cases[] = {
        { "refused", Reply::status_only(403), "GET /items (version) failed: HTTP 403" },
        { "no header", Reply::status_only(200), "Zotero response carried no Last-Modified-Version" },
        { "not a number", Reply::status_only(200, { { "Last-Modified-Version", "12a" } }),
            "Zotero response carried no Last-Modified-Version" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each reply is scripted once. A retry after the 403 would get the fake's normal answer
        // and succeed, so the expected error also shows that a 403 is not retried.
        fake.script(fake.user_path("/items"), c.reply);
        auto const version = probe_zotero_library_version(recording.web, args.user_id, args.api_key);
        ASSERT_FALSE(version.has_value());
        EXPECT_EQ(version.error(), c.error);
    }
}

TEST_F(WebChanges, ChildrenFoldOntoTheirItemsAndEachItemIsFetchedOnce)
{
    fake.put_item("ARTICLE1", changes_test_item("One"));
    fake.put_item("PDFA0001", changes_test_attachment("ARTICLE1"));
    fake.put_item("ARTICLE3", changes_test_item("Three"));
    fake.put_item("PDFB0001", changes_test_attachment("ARTICLE3"));
    fake.put_item("BOOK0001", changes_test_item("Book"));
    // The five records above are older than this mark. ARTICLE3, its PDF and BOOK0001 are not
    // changed again below, so they come in only through their children.
    auto const since = fake.library_version();

    fake.put_item("ARTICLE1", changes_test_item("One, changed"));
    fake.put_item("NOTE0001", changes_test_note("ARTICLE1"));
    // Storing the same content again still raises the version, so the item and two of its children
    // are changed at once and must lead to a single fetch.
    fake.put_item("PDFA0001", changes_test_attachment("ARTICLE1"));
    fake.put_item("NOTE0002", changes_test_note(std::nullopt));          // Standalone: ignored.
    fake.put_item("ANNOT002", changes_test_annotation("PDFB0001"));      // Owner known from the link.
    fake.put_item("PDFC0001", changes_test_attachment("BOOK0001"));
    fake.put_item("ANNOT003", changes_test_annotation("PDFC0001"));      // Owner known from the answer.
    fake.put_item("STAND001", changes_test_attachment(std::nullopt));    // Fetched as itself.
    auto trashed = changes_test_item("Trashed");
    // Being in the trash differs from being deleted: the item is still fetched and returned with
    // its deleted flag set, and it does not appear in the deleted list.
    trashed["deleted"] = 1;
    fake.put_item("TRASHED1", trashed);

    // PDFB0001 itself has not changed, so the link is what leads from ANNOT002 to ARTICLE3 without
    // a lookup.
    auto const changes = detect(since, { changes_test_link("ARTICLE3", { "PDFB0001" }) });

    ASSERT_TRUE(changes.has_value()) << changes.error();
    EXPECT_EQ(changes_test_keys(changes->items),
        (std::vector<std::string> { "ARTICLE1", "ARTICLE3", "BOOK0001", "STAND001", "TRASHED1" }));
    EXPECT_TRUE(changes->deleted.empty());
    EXPECT_FALSE(changes->collections.has_value()) << "no collection changed";
    EXPECT_TRUE(summary.failures.empty());
    EXPECT_FALSE(ctx.incomplete);

    auto const& article = changes->items[0];
    EXPECT_EQ(article.title, "One, changed");
    EXPECT_EQ(article.notes, std::vector<std::string> { "<p>a note</p>" });
    ASSERT_EQ(article.attachments.size(), 1u);
    EXPECT_EQ(article.attachments[0].key, "PDFA0001");
    EXPECT_TRUE(changes->items[4].deleted) << "the trash is asked for";
    // ARTICLE3 did not change, yet it is fetched whole, so the new annotation arrives inside its
    // attachment.
    ASSERT_EQ(changes->items[1].attachments.size(), 1u);
    EXPECT_EQ(changes->items[1].attachments[0].annotations.size(), 1u);

    for (auto const* key : { "ARTICLE1", "ARTICLE3", "BOOK0001", "STAND001", "TRASHED1" }) {
        SCOPED_TRACE(key);
        EXPECT_EQ(requests_to(std::string("/items/") + key), 1u);
    }
    // Children are never fetched by their own key; they come with the item that owns them.
    for (auto const* key : { "PDFA0001", "PDFB0001", "PDFC0001", "NOTE0001", "NOTE0002" }) {
        SCOPED_TRACE(key);
        EXPECT_EQ(requests_to(std::string("/items/") + key), 0u);
    }

    auto const requests = fake.requests();
    // The first three requests are the list queries, in a fixed order; owners and items follow.
    ASSERT_GE(requests.size(), 3u);
    auto const since_text = std::to_string(since);
    EXPECT_EQ(requests[0].target,
        fake.user_path("/items?since=" + since_text + "&includeTrashed=1&format=json&limit=100&start=0"));
    // The mark is sent both as a filter and as a condition. The condition lets the service answer
    // 304 when nothing has changed.
    EXPECT_EQ(requests[0].header("If-Modified-Since-Version"), since_text);
    EXPECT_EQ(requests[1].target, fake.user_path("/deleted?since=" + since_text));
    EXPECT_EQ(requests[2].target, fake.user_path("/collections?since=" + since_text + "&format=keys"));

    std::vector<ZoteroProgress> want;
    // A message goes out before each fetch, so completed runs from 0 to 4 and a final "5 of 5" is
    // never sent.
    for (std::uint64_t i = 0; i < 5; ++i)
        want.push_back({ .batch_id = 7, .phase = "fetch", .completed = i, .total = 5, .current_title = std::nullopt });
    EXPECT_EQ(progress, want);
}

TEST_F(WebChanges, NotModifiedStillReadsDeletionsAndCollections)
{
    fake.put_item("LINKED01", changes_test_item("Linked"));
    fake.put_collection("COLL0001", "Gone");
    fake.put_collection("COLL0002", "Kept");
    auto const since = fake.library_version();
    fake.delete_item("LINKED01");
    fake.delete_collection("COLL0001");
    // A 304 speaks only for the list of changed items. Stopping there would miss the two deletions
    // above.
    fake.script(fake.user_path("/items"), Reply::status_only(304));

    auto const changes = detect(since, { changes_test_link("LINKED01") });

    ASSERT_TRUE(changes.has_value()) << changes.error();
    EXPECT_TRUE(changes->items.empty());
    EXPECT_EQ(changes->deleted, std::vector<std::string> { "LINKED01" });
    EXPECT_EQ(summary.deleted_collections, std::vector<std::string> { "COLL0001" });
    ASSERT_TRUE(changes->collections.has_value());
    // The list is the full current state, not a difference: COLL0002 is in it although it did not
    // change after the mark.
    ASSERT_EQ(changes->collections->size(), 1u);
    EXPECT_EQ(changes->collections->front().key, "COLL0002");
    EXPECT_EQ(changes->collections->front().name, "Kept");
    // A deleted collection means reading them all, without asking which changed.
    for (auto const& target : fake.targets())
        EXPECT_EQ(target.find("/collections?since="), std::string::npos) << target;
    // The deletion list is enough to mark a linked item, so no request is spent on it.
    EXPECT_EQ(requests_to("/items/LINKED01"), 0u);
}

TEST_F(WebChanges, NothingChangedCostsThreeRequests)
{
    fake.put_item("ARTICLE1", changes_test_item("One"));
    fake.put_collection("COLL0001", "Kept");

    // The mark is the current version, so nothing is newer than it.
    auto const changes = detect(fake.library_version(), { changes_test_link("ARTICLE1") });

    ASSERT_TRUE(changes.has_value()) << changes.error();
    EXPECT_TRUE(changes->items.empty());
    EXPECT_TRUE(changes->deleted.empty());
    EXPECT_FALSE(changes->collections.has_value());
    EXPECT_TRUE(summary.deleted_collections.empty());
    // The minimum for a run without changes: changed items, deletions and changed collections, one
    // request each.
    EXPECT_EQ(fake.requests().size(), 3u);
    EXPECT_TRUE(progress.empty());
}

TEST_F(WebChanges, DeletionsMarkLinkedItemsAndRefetchTheOwnersOfDeletedChildren)
{
    fake.put_item("LINKED01", changes_test_item("Deleted"));
    fake.put_item("PDFL0001", changes_test_attachment("LINKED01"));
    fake.put_item("LINKED02", changes_test_item("Lost an annotation"));
    fake.put_item("PDFL0002", changes_test_attachment("LINKED02"));
    fake.put_item("ANNL0002", changes_test_annotation("PDFL0002"));
    fake.put_item("LINKED03", changes_test_item("Lost an attachment"));
    fake.put_item("PDFL0003", changes_test_attachment("LINKED03"));
    fake.put_item("UNLINKED", changes_test_item("Unlinked"));
    fake.put_item("PDFU0001", changes_test_attachment("UNLINKED"));
    fake.put_item("STRANGER", changes_test_item("Nobody links this"));
    // Whatever happens to these records below is newer than the mark; the parent relations were
    // set up before it.
    auto const since = fake.library_version();

    fake.put_item("ANNL0001", changes_test_annotation("PDFL0001")); // Changed, but its item goes.
    fake.delete_item("LINKED01");
    fake.delete_item("ANNL0002");
    fake.delete_item("PDFL0003");
    fake.put_item("PDFU0001", changes_test_attachment("UNLINKED")); // Changed, then its item goes.
    fake.delete_item("UNLINKED");
    fake.delete_item("STRANGER");

    // A deletion is known only by its key, so the links must say whose child it was: PDFL0003
    // leads to LINKED03, and ANNL0002 leads to LINKED02 through the annotation keys. Both items
    // still exist and are fetched again to show the loss.
    auto const changes = detect(since,
        { changes_test_link("LINKED01", { "PDFL0001" }), changes_test_link("LINKED02", { "PDFL0002" }, { "ANNL0002" }),
            changes_test_link("LINKED03", { "PDFL0003" }) });

    ASSERT_TRUE(changes.has_value()) << changes.error();
    EXPECT_EQ(changes_test_keys(changes->items), (std::vector<std::string> { "LINKED02", "LINKED03" }));
    // LINKED01 is known from its link. UNLINKED has none and is reached through its changed PDF,
    // then reported because its fetch finds nothing. STRANGER has neither a link nor a changed
    // child, so its deletion concerns nobody.
    EXPECT_EQ(changes->deleted, (std::vector<std::string> { "LINKED01", "UNLINKED" }));
    EXPECT_EQ(requests_to("/items/LINKED01"), 0u) << "a deleted linked item is never fetched";
    EXPECT_EQ(requests_to("/items/UNLINKED"), 1u) << "an unlinked one is fetched and found missing";
    EXPECT_EQ(requests_to("/items/STRANGER"), 0u);
    // An item found missing is an answer, not a failure, so the run still counts as complete.
    EXPECT_FALSE(ctx.incomplete);
}

TEST_F(WebChanges, AnAnnotationOfAnUnknownAttachmentAsksZoteroForItsOwnerOnce)
{
    fake.put_item("ITEMX001", changes_test_item("Owner"));
    fake.put_item("PEXIST01", changes_test_attachment("ITEMX001"));
    auto const since = fake.library_version();
    fake.put_item("ANNOT001", changes_test_annotation("PGONE001")); // Its attachment is unknown to Zotero.
    fake.put_item("ANNOT002", changes_test_annotation("PEXIST01"));
    fake.put_item("ANNOT003", changes_test_annotation("PEXIST01"));
    fake.put_item("ANNOT004", changes_test_annotation("PFAIL001"));
    fake.put_item("ANNOT005", changes_test_annotation("PFAIL001"));
    // Four replies are one attempt and three retries. With fewer, a later attempt would reach the
    // fake's own answer and the lookup would end differently.
    fake.script(fake.user_path("/items/PFAIL001"), Reply::status_only(500), 4);

    auto const changes = detect(since);

    ASSERT_TRUE(changes.has_value()) << changes.error();
    EXPECT_EQ(changes_test_keys(changes->items), std::vector<std::string> { "ITEMX001" });
    // The 404 made the attachment key the changed key; its fetch then found
    // it missing too.
    EXPECT_EQ(changes->deleted, std::vector<std::string> { "PGONE001" });
    // The first request is the owner lookup and the second is the fetch of the same key taken as
    // an item.
    EXPECT_EQ(requests_to("/items/PGONE001"), 2u);
    EXPECT_EQ(requests_to("/items/PEXIST01"), 1u) << "two annotations of one attachment, one lookup";
    EXPECT_EQ(requests_to("/items/PFAIL001"), 4u) << "one lookup and its three retries";
    // Three waits belong to PFAIL001 alone, two seconds before each retry. The 404 for PGONE001
    // causes none.
    EXPECT_EQ(recording.sleeps(), (std::vector<std::chrono::milliseconds>(3, std::chrono::seconds(2))));
    EXPECT_TRUE(ctx.incomplete);
    // The failed lookup is remembered as well: both annotations get a failure of their own, but
    // the second does not repeat the four requests.
    std::vector<ZoteroFailure> const want {
        { .key = "ANNOT004", .title = std::nullopt, .reason = "resolve annotation: GET /items/PFAIL001 failed: HTTP 500" },
        { .key = "ANNOT005", .title = std::nullopt, .reason = "resolve annotation: GET /items/PFAIL001 failed: HTTP 500" },
    };
    EXPECT_EQ(summary.failures, want);
}

TEST_F(WebChanges, OnlyAnEmptyCollectionsAnswerSparesTheCollectionRead)
{
    // An empty reply list leaves the fake's own answer in place. The 404 and the repeated 500
    // leave it unknown whether something changed, so the full list must be read then too.
    struct Case {
        char const* name;
        std::vector<Reply> replies; // For the collections path, in order.
        bool collection_changed;
        bool read_all;
    };
    Case const cases[] = {
        { "nothing changed", {}, false, false },
        { "white space", { Reply { .status = 200, .headers = {}, .body = " \n\t", .library_answer = false } }, false, false },
        { "a collection changed", {}, true, true },
        { "not found", { Reply::status_only(404) }, false, true },
        { "server error", std::vector<Reply>(4, Reply::status_only(500)), false, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A separate fake for each case, so collections and versions do not carry over. This
        // context also has no task and no progress callback, so the detection must work without
        // them.
        FakeZoteroWeb local;
        RecordingZoteroWeb web { local };
        ZoteroSyncArgs run_args { .root_path = "/u", .source = "web", .user_id = local.user_id(), .api_key = local.api_key() };
        ZoteroSyncSummary run_summary;
        ZoteroSyncContext run { .args = run_args, .summary = run_summary, .web = &web.web };
        local.put_collection("COLL0001", "First");
        auto const since = local.library_version();
        if (c.collection_changed)
            local.put_collection("COLL0002", "Second", "COLL0001");
        for (auto const& reply : c.replies)
            local.script(local.user_path("/collections"), reply);

        auto const changes = detect_zotero_web_changes(run, since, {});

        ASSERT_TRUE(changes.has_value()) << changes.error();
        EXPECT_TRUE(run_summary.failures.empty());
        // A failed question about changed collections is made good by the full read, so it leaves
        // no trace in the summary.
        EXPECT_FALSE(run.incomplete);
        if (!c.read_all) {
            // No value means "unchanged, keep what you have", which differs from an empty list,
            // where the library has no collections.
            EXPECT_FALSE(changes->collections.has_value());
            continue;
        }
        ASSERT_TRUE(changes->collections.has_value());
        // The full read returns COLL0001 too, although only COLL0002 is newer than the mark.
        ASSERT_EQ(changes->collections->size(), c.collection_changed ? 2u : 1u);
        if (c.collection_changed) {
            EXPECT_EQ(changes->collections->back().parent_key, "COLL0001");
        }
        EXPECT_EQ(local.targets().back(), local.user_path("/collections?format=json&limit=100&start=0"));
    }
}

TEST_F(WebChanges, CancellingBetweenFetchesKeepsWhatWasFetched)
{
    auto const since = fake.library_version();
    for (auto const* key : { "ARTICLE1", "ARTICLE2", "ARTICLE3" })
        fake.put_item(key, changes_test_item(key));
    on_progress = [&](ZoteroProgress const& message) {
        // The message with completed == 1 precedes the second fetch. Cancelling there does not
        // stop that fetch; the task is checked again before the third, so two items are kept and
        // ARTICLE3 is never requested.
        if (message.completed == 1) {
            ASSERT_TRUE(registry.cancel_task(guard.id()));
        }
    };

    auto const changes = detect(since);

    ASSERT_TRUE(changes.has_value()) << changes.error();
    EXPECT_EQ(changes_test_keys(changes->items), (std::vector<std::string> { "ARTICLE1", "ARTICLE2" }));
    // Cancelling is not an error, but the caller must be able to tell that changes after the mark
    // are still unread.
    EXPECT_TRUE(ctx.incomplete);
    EXPECT_TRUE(summary.failures.empty());
    EXPECT_EQ(requests_to("/items/ARTICLE3"), 0u);
}

TEST_F(WebChanges, AnItemThatCannotBeFetchedFailsAloneAndARateLimitIsWaitedOut)
{
    auto const since = fake.library_version();
    fake.put_item("ARTICLE1", changes_test_item("Broken"));
    fake.put_item("ARTICLE2", changes_test_item("Slow"));
    // The four replies use up the first attempt and its three retries, so ARTICLE1 fails for good
    // while ARTICLE2 is still fetched.
    fake.script(fake.user_path("/items/ARTICLE1"), Reply::status_only(500), 4);
    // Scripted once: after the wait that the reply asks for, the next attempt gets the normal
    // answer.
    fake.script(fake.user_path("/items/ARTICLE2"), Reply::status_only(429, { { "Retry-After", "7" } }));

    auto const changes = detect(since, { changes_test_link("ARTICLE1") });

    ASSERT_TRUE(changes.has_value()) << changes.error();
    EXPECT_EQ(changes_test_keys(changes->items), std::vector<std::string> { "ARTICLE2" });
    EXPECT_TRUE(ctx.incomplete);
    // A linked item that could not be fetched is reported as a failure and not as deleted, since a
    // 500 says nothing about whether it still exists.
    std::vector<ZoteroFailure> const want {
        { .key = "ARTICLE1", .title = std::nullopt, .reason = "fetch: GET /items/ARTICLE1 failed: HTTP 500",
            .kind = ZoteroFailureKind::Fetch },
    };
    EXPECT_EQ(summary.failures, want);
    auto const sleeps = recording.sleeps();
    // One wait takes its seven seconds from Retry-After; the three others are the fixed two
    // seconds between the retries of ARTICLE1.
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), std::chrono::seconds(7)), 1);
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), std::chrono::seconds(2)), 3);
}

TEST_F(WebChanges, PagingStopsAtTheTotalAnEmptyPageOrAMissingTotal)
{
    auto const since = fake.library_version();
    auto const first = fake.put_item("ARTICLE1", changes_test_item("One"));
    auto const second = fake.put_item("ARTICLE2", changes_test_item("Two"));
    // The total is sent only when one is given, which allows a page without any total. An empty
    // list of records becomes "[]", a valid page with nothing on it.
    auto const page = [](std::vector<Json> records, std::optional<int> total) {
        Reply reply { .status = 200, .headers = {}, .body = Json(records).dump(), .library_answer = false };
        if (total)
            reply.headers.push_back({ "Total-Results", std::to_string(*total) });
        return reply;
    };
    struct Case {
        char const* name;
        std::vector<Reply> pages;
        std::vector<std::string> fetched;
    };
    // With a total of 5 and one record received, the next page starts at 1; when that is empty,
    // reading ends although 1 is less than 5, or it would never stop. Without a total, one page is
    // taken as the whole list. A 304 after the first page ends the reading and keeps what came
    // before.
    Case const cases[] = {
        { "empty page under a larger total", { page({ first }, 5), page({}, 5) }, { "ARTICLE1" } },
        { "total reached", { page({ first }, 2), page({ second }, 2) }, { "ARTICLE1", "ARTICLE2" } },
        { "no total", { page({ first, second }, std::nullopt) }, { "ARTICLE1", "ARTICLE2" } },
        { "not modified on a later page", { page({ first }, 2), Reply::status_only(304) }, { "ARTICLE1" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto const& reply : c.pages)
            fake.script(fake.user_path("/items"), reply);

        auto const changes = detect(since);

        ASSERT_TRUE(changes.has_value()) << changes.error();
        EXPECT_EQ(changes_test_keys(changes->items), c.fetched);
        std::vector<FakeZoteroWeb::Request> pages;
        for (auto const& request : fake.requests()) {
            if (request.path == fake.user_path("/items"))
                pages.push_back(request);
        }
        // Scripted pages queue up on the shared fake. One left unread would be served to the next
        // case, so the count must match exactly.
        ASSERT_EQ(pages.size(), c.pages.size());
        for (std::size_t i = 0; i < pages.size(); ++i) {
            EXPECT_EQ(pages[i].header("If-Modified-Since-Version"), std::to_string(since));
            // The start moves by the number of records received and not by the limit of 100; the
            // cases with a second page got one record on the first.
            EXPECT_EQ(pages[i].param("start"), i == 0 ? "0" : "1");
        }
    }
}

TEST_F(WebChanges, FailuresOfTheListQueriesEndTheDetection)
{
    struct Case {
        char const* name;
        char const* path;
        std::vector<Reply> replies;
        char const* error; // Exact, or the start when it ends in ": ".
    };
    auto const body = [](std::string text) {
        return Reply { .status = 200, .headers = {}, .body = std::move(text), .library_answer = false };
    };
    // The 503 must be scripted four times because it is retried, while a single 403 is final. In
    // the last case the 404 on the changed collections is tolerated and leads to the full read,
    // and it is the 403 on that read which ends the detection.
    Case const cases[] = {
        { "changed items refused", "/items", std::vector<Reply>(4, Reply::status_only(503)),
            "GET /items?since=SINCE failed: HTTP 503" },
        { "changed items unreadable", "/items", { body("[{\"key\":\"X\"}]") }, "parse changed items item: " },
        { "changed items not a list", "/items", { body("{") }, "parse changed items: " },
        { "deletions refused", "/deleted", { Reply::status_only(403) }, "GET /deleted failed: HTTP 403" },
        { "deletions unreadable", "/deleted", { body("{\"items\":null}") }, "parse /deleted: " },
        { "collections refused", "/collections", { Reply::status_only(404), Reply::status_only(403) },
            "GET /collections failed: HTTP 403" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const since = std::to_string(fake.library_version());
        for (auto const& reply : c.replies)
            fake.script(fake.user_path(c.path), reply);

        auto const changes = detect(fake.library_version());

        ASSERT_FALSE(changes.has_value());
        std::string want = c.error;
        // The version is known only at run time, so the table holds a placeholder of five letters
        // that is replaced by the number here.
        if (auto const at = want.find("SINCE"); at != std::string::npos)
            want.replace(at, 5, since);
        // After this prefix comes the parser's own wording, which the test leaves open.
        if (want.ends_with(": ")) {
            EXPECT_TRUE(changes.error().starts_with(want)) << changes.error();
        } else {
            EXPECT_EQ(changes.error(), want);
        }
    }
}

} // namespace
