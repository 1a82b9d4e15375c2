/*
 * Exercises what surrounds a Zotero run: one lock per library root, progress reports that go to a
 * sink and a task, and the path a task's cancel takes to web requests. The lock and progress tests
 * use only local objects. The web tests build a TaskWebBed, which points the Zotero service URL at
 * a fake server, then wrap its base context and its task in a ZoteroTaskWeb and send through
 * run.web(). Each of them cancels the task at a chosen moment, from a second thread, a sleep hook
 * or a server handler, and expects the error "cancelled".
 */
#include "zotero/run_support.h"

#include "base/json_write.h"
#include "base/keyed_lock.h"
#include "net/service_urls.h"
#include "support/temp_folder.h"
#include "tasks/task_registry.h"
#include "zotero/fake_zotero_web.h"
#include "zotero/files.h"
#include "zotero/web.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

using namespace quorval;
using namespace quorval::zotero;

TEST(ZoteroBusyRoots, OneRunARootUntilItsKeyGoes)
{
    rt::KeyedLocks roots;
    {
        // The optional lets the test destroy the first key at a chosen point, before the block
        // ends.
        std::optional<rt::KeyedLock> first;
        first.emplace(roots, "/u/lib", std::try_to_lock);
        ASSERT_TRUE(*first);
        EXPECT_FALSE(rt::KeyedLock(roots, "/u/lib", std::try_to_lock));
        // Keys are compared as exact text, so the trailing slash gives a second, independent lock.
        // Runs exclude each other only if they spell the root the same way.
        EXPECT_TRUE(rt::KeyedLock(roots, "/u/lib/", std::try_to_lock)) << "another spelling is another key";
        EXPECT_TRUE(rt::KeyedLock(roots, "/u/other", std::try_to_lock));
        // Ownership passes to moved, so resetting the emptied source must not unlock the root. The
        // lock goes when moved leaves the block, which the checks after it rely on.
        auto moved = std::move(*first);
        first.reset();
        EXPECT_TRUE(roots.busy("/u/lib")) << "the moved-from key releases nothing";
    }
    EXPECT_FALSE(roots.busy("/u/lib"));
    EXPECT_TRUE(rt::KeyedLock(roots, "/u/lib", std::try_to_lock));
}

TEST(ZoteroProgress, JsonMembersInOrder)
{
    // Comparing the whole compact string pins the member order as well as the values.
    EXPECT_EQ(json::to_compact(zotero_progress_json({ 7, "items", 2, 5, "A title" })),
        R"({"batchId":7,"phase":"items","completed":2,"total":5,"currentTitle":"A title"})");
    // A missing title is written as null, so the member is present in both cases.
    EXPECT_EQ(json::to_compact(zotero_progress_json({ 1, "done", 0, 0, std::nullopt })),
        R"({"batchId":1,"phase":"done","completed":0,"total":0,"currentTitle":null})");
}

TEST(ZoteroProgress, PhasesNameTheTaskMessageOfEachRun)
{
    struct Case {
        ZoteroRunKind kind;
        char const* phase;
        char const* message;
    };
    // The kind matters as well as the phase: "fetch" reads "Fetching library" for an import but
    // "Checking Zotero" for a sync, while "done" is the same for both.
    Case const cases[] = {
        { ZoteroRunKind::Import, "fetch", "Fetching library" },
        { ZoteroRunKind::Import, "items", "Importing items" },
        { ZoteroRunKind::Import, "collections", "Importing collections" },
        { ZoteroRunKind::Import, "done", "Finishing" },
        { ZoteroRunKind::Sync, "fetch", "Checking Zotero" },
        { ZoteroRunKind::Sync, "items", "Syncing items" },
        { ZoteroRunKind::Sync, "push", "Sending changes to Zotero" },
        { ZoteroRunKind::Sync, "done", "Finishing" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.phase);
        EXPECT_EQ(zotero_phase_message(c.kind, c.phase), c.message);
    }
}

TEST(ZoteroProgress, EveryMessageReachesTheSinkButACancelledTaskIsLeftAlone)
{
    tasks::TaskRegistry registry;
    auto guard = registry.start_task({ .kind = "import.zotero", .label = "x", .cancellable = true }, nullptr);
    std::vector<ZoteroProgress> seen;
    auto const sink = [&](ZoteroProgress const& progress) { seen.push_back(progress); };

    emit_zotero_progress(sink, &guard.task(), ZoteroRunKind::Import, { 1, "items", 3, 10, "T" });
    // A lambda, because each check needs a fresh snapshot; a stored one would not show later
    // reports.
    auto const progress = [&] { return guard.task().snapshot().progress.value_or(tasks::TaskProgress {}); };
    EXPECT_EQ(progress().message, "Importing items");
    EXPECT_EQ(progress().completed, 3u);

    // A total of 0 means there is no count: the message changes, but the 3 from the items phase
    // stays.
    emit_zotero_progress(sink, &guard.task(), ZoteroRunKind::Import, { 1, "collections", 0, 0, std::nullopt });
    EXPECT_EQ(progress().message, "Importing collections");
    EXPECT_EQ(progress().completed, 3u) << "a phase without a count leaves the progress";

    // From here the task shows its cancelling message. The "done" report of 10 out of 10 must
    // change neither that message nor the 3, yet the sink still receives it as its third report.
    ASSERT_TRUE(registry.cancel_task(guard.id()));
    emit_zotero_progress(sink, &guard.task(), ZoteroRunKind::Import, { 1, "done", 10, 10, std::nullopt });
    EXPECT_EQ(progress().message, "Cancelling\u2026");
    EXPECT_EQ(progress().completed, 3u);
    EXPECT_EQ(seen.size(), 3u);
    // With a null task the report goes to the sink alone.
    emit_zotero_progress(sink, nullptr, ZoteroRunKind::Sync, { 1, "fetch", 0, 0, std::nullopt });
    EXPECT_EQ(seen.size(), 4u);
}

namespace {

using quorval::testing::FakeZoteroWeb;

/// A Web API context made as the program makes one, for a run with a task.
struct TaskWebBed {
    // Members are initialised before this body runs, so the fake server already has its address
    // here.
    TaskWebBed()
    {
        urls.set(net::Service::Zotero, fake.base_url());
    }
    // Makes a new context on each call, not yet tied to the task; ZoteroTaskWeb adds that link.
    ZoteroWeb base() const { return make_zotero_web(urls, net::HttpClient()); }
    void cancel() { registry.cancel_task(guard.id()); }

    // Declared before guard, whose initialiser uses it and which must be destroyed first.
    tasks::TaskRegistry registry;
    tasks::TaskGuard guard = registry.start_task(
        { .kind = "import.zotero", .label = "Importing", .cancellable = true }, nullptr);
    net::ServiceUrls urls;
    // Last, so its server stops before anything its handlers use goes.
    FakeZoteroWeb fake;
};

} // namespace

TEST(ZoteroTaskWeb, CancellingTheTaskEndsAnHourLongServerWaitAtOnce)
{
    TaskWebBed bed;
    bed.fake.script(bed.fake.user_path("/items/top"), FakeZoteroWeb::Reply::status_only(429, { { "Retry-After", "3600" } }));
    ZoteroTaskWeb const run(bed.base(), &bed.guard.task());
    auto const started = std::chrono::steady_clock::now();
    std::thread canceller([&] {
        // Waits up to about two seconds for the request to arrive, then 100 ms more, so that the
        // cancel lands inside the Retry-After wait and not before the request.
        for (int i = 0; i < 2000 && bed.fake.requests().empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        bed.cancel();
    });
    auto const response = zotero_web_send(run.web(), "GET",
        bed.fake.base_url() + bed.fake.user_path("/items/top?format=json"), bed.fake.api_key());
    // Joined before the assertions: a failing ASSERT returns at once, and destroying a thread that
    // is still joinable terminates the program.
    canceller.join();
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error(), "cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_EQ(bed.fake.requests().size(), 1u);
}

TEST(ZoteroTaskWeb, ACancelDuringAnInjectedWaitEndsTheRunWithoutAnotherRequest)
{
    TaskWebBed bed;
    bed.fake.script(bed.fake.user_path("/items/top"), FakeZoteroWeb::Reply::status_only(429, { { "Retry-After", "3600" } }));
    auto web = bed.base();
    std::vector<std::chrono::milliseconds> waits;
    // A clock that lets every wait pass at once, with the user cancelling
    // during the first: the run must see the cancel as soon as it returns.
    web.waiting.sleep = [&](std::chrono::milliseconds duration) {
        waits.push_back(duration);
        bed.cancel();
        // True reports a wait that ran its course, so the run has to learn of the cancel from the
        // task and not from this result.
        return true;
    };
    ZoteroTaskWeb const run(std::move(web), &bed.guard.task());
    auto const response = zotero_web_send(run.web(), "GET",
        bed.fake.base_url() + bed.fake.user_path("/items/top?format=json"), bed.fake.api_key());
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error(), "cancelled");
    EXPECT_EQ(waits.size(), 1u) << "no wait after the cancelled one";
    EXPECT_EQ(bed.fake.requests().size(), 1u);
}

TEST(ZoteroTaskWeb, APageLoopThatNeverEndsStopsOnCancel)
{
    TaskWebBed bed;
    bed.fake.put_item("AAAA1111", { { "itemType", "journalArticle" }, { "title", "Loop" } });
    auto const page = "[" + bed.fake.item_record("AAAA1111").dump() + "]";
    auto const pages = std::make_shared<std::atomic<int>>(0);
    bed.fake.on("GET", bed.fake.user_path("/items/top"), [&bed, page, pages](FakeZoteroWeb::Request const&, httplib::Response& response) {
        // Counts from 1, so the cancel comes while the third request is being answered, and the
        // final count of 3 proves that no fourth was sent.
        int const seen = ++*pages;
        if (seen == 3) {
            bed.cancel();
            // This answer must not reach the loop: the cancel has already ended the request.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        // Both headers promise more pages on every answer, so they give the loop no reason to
        // stop.
        response.set_header("Total-Results", "1000000");
        response.set_header("Link", "<" + bed.fake.base_url() + "/next>; rel=\"next\"");
        // Bounded, so a loop deaf to the cancel ends the test instead of hanging it.
        response.set_content(seen < 200 ? page : std::string("[]"), "application/json");
    });
    ZoteroTaskWeb const run(bed.base(), &bed.guard.task());
    auto const library = fetch_zotero_web_library(run.web(), bed.fake.user_id(), bed.fake.api_key());
    ASSERT_FALSE(library.has_value());
    EXPECT_EQ(library.error(), "cancelled");
    EXPECT_EQ(pages->load(), 3);
}

TEST(ZoteroTaskWeb, CancellingAbortsASlowDownload)
{
    TaskWebBed bed;
    // Set once the first bytes are written, so the cancel interrupts a body already under way.
    auto const sending = std::make_shared<std::atomic<bool>>(false);
    bed.fake.on("GET", bed.fake.user_path("/items/ATT1/file"), [sending](FakeZoteroWeb::Request const&, httplib::Response& response) {
        response.set_chunked_content_provider("application/pdf", [sending](std::size_t offset, httplib::DataSink& sink) {
            if (offset == 0 && !sink.write("%PDF-", 5))
                return false;
            *sending = true;
            // Ten seconds of a byte every 20 ms unless the client goes away.
            for (int i = 0; i < 500; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                // A failed write means the client has gone, and returning false ends the response
                // early.
                if (!sink.write("x", 1))
                    return false;
            }
            sink.done();
            return true;
        });
    });
    ZoteroTaskWeb const run(bed.base(), &bed.guard.task());
    test::TempFolder folder("quorval-zotero-slow-download");
    ZoteroAttachment attachment;
    attachment.key = "ATT1";
    attachment.link_mode = ZoteroLinkMode::ImportedFile;
    attachment.filename = "paper.pdf";
    attachment.source = RemoteFile {};
    // Holds a pointer into run, which therefore has to outlive it.
    ZoteroFileAccess const access { .web = &run.web(), .user_id = bed.fake.user_id(), .api_key = bed.fake.api_key() };
    std::thread canceller([&] {
        // Gives up after about five seconds and cancels anyway, so the thread always ends.
        for (int i = 0; i < 5000 && !*sending; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        bed.cancel();
    });
    auto const started = std::chrono::steady_clock::now();
    auto const placed = place_zotero_attachment_file(attachment, folder / "paper.pdf", access, RequirePdf::No);
    canceller.join();
    ASSERT_FALSE(placed.has_value());
    EXPECT_EQ(placed.error(), "cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    // A cancelled download must leave no partial file under the final name.
    EXPECT_FALSE(std::filesystem::exists(folder / "paper.pdf"));
}
