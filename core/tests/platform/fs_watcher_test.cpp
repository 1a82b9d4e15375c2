/*
 * Checks how raw file notifications become debounced batches, first on FsDebouncer alone and then
 * through DebouncedWatcher on real folders. The debouncer tests pass each time point in by hand,
 * so they never sleep and can probe a single millisecond. The folder tests start a watcher on a
 * temporary folder, change files there and wait on a Collector, whose handler stores batches from
 * the watcher's thread under a mutex and wakes the test. Tests that expect an event to be absent
 * first wait for another one that comes with it or later. The fixture drops its watchers and waits
 * for their threads before the temporary folder goes.
 */
#include "platform/fs_watcher.h"
#include "support/thread_joins.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>

using namespace quorval;
using namespace quorval::platform;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------
// Grouping, on a clock the test moves by hand

FsEvent modified(fs::path path)
{
    // The rename mode is filled in although this is no rename. Inputs and expected events come
    // from the same helper, so the two sides of a comparison agree on it.
    return FsEvent { FsEventKind::Modify, FsModifyKind::Data, FsRenameMode::Both, { std::move(path) }, false };
}

FsEvent created(fs::path path)
{
    return FsEvent { FsEventKind::Create, FsModifyKind::Any, FsRenameMode::Both, { std::move(path) }, false };
}

// Flattens in event order, for tests that care about paths and not kinds. An event with two paths,
// such as a full rename, adds both, so the result can be longer than the event list.
std::vector<fs::path> paths_of(std::vector<FsEvent> const& events)
{
    std::vector<fs::path> out;
    for (auto const& event : events)
        out.insert(out.end(), event.paths.begin(), event.paths.end());
    return out;
}

class DebouncerTest : public ::testing::Test {
protected:
    // Offsets count from one start taken when the fixture is built, so all times in a test share
    // an origin and the real clock's progress has no effect on the result.
    FsDebouncer::Clock::time_point at(std::chrono::milliseconds offset) const { return m_start + offset; }

    FsDebouncer debouncer { 250ms };

private:
    FsDebouncer::Clock::time_point m_start = FsDebouncer::Clock::now();
};

TEST_F(DebouncerTest, HandsOverAPathOnlyOnceItHasBeenQuietForTheTimeout)
{
    debouncer.add(modified("/u/a"), at(0ms));
    debouncer.add(modified("/u/a"), at(100ms));
    // 349 ms is only 249 ms after the second notification, one short of the 250 ms timeout.
    // Counted from the first it would be long enough, so this shows that a repeat restarts the
    // quiet time.
    EXPECT_FALSE(debouncer.take_ready(at(349ms)).has_value());
    // The result has two layers: the outer one is empty while nothing is due, the inner one holds
    // either events or errors. Both must be checked before the events are read with **batch.
    auto batch = debouncer.take_ready(at(350ms));
    ASSERT_TRUE(batch.has_value());
    ASSERT_TRUE(batch->has_value());
    // The two identical notifications of one write fold into one event.
    EXPECT_EQ(**batch, std::vector { modified("/u/a") });
    EXPECT_TRUE(debouncer.empty());
}

TEST_F(DebouncerTest, ABurstThatEndsWithinOneTimeoutIsOneBatchInTheOrderOfItsEvents)
{
    debouncer.add(modified("/u/b"), at(0ms));
    debouncer.add(created("/u/a"), at(200ms));
    debouncer.add(modified("/u/b"), at(210ms)); // Not the same as the event before it on its path.
    // The last event on /u/b is at 210 ms and on /u/a at 220 ms, so they go quiet at 460 ms and
    // 470 ms. The 465 ms probe below falls between the two.
    debouncer.add(modified("/u/a"), at(220ms));
    // /u/b settles first but waits for /u/a, which is still active.
    EXPECT_FALSE(debouncer.take_ready(at(465ms)).has_value());
    auto batch = debouncer.take_ready(at(470ms));
    ASSERT_TRUE(batch.has_value() && batch->has_value());
    // Four notifications give three events. The second one for /u/b equals the first on that path
    // and folds into it, even with an event for /u/a in between, and the batch keeps the order in
    // which the remaining events first came.
    EXPECT_EQ(**batch, (std::vector { modified("/u/b"), created("/u/a"), modified("/u/a") }));
}

TEST_F(DebouncerTest, APathThatKeepsChangingDoesNotHoldBackTheSettledOnes)
{
    debouncer.add(modified("/u/quiet"), at(0ms));
    // Runs up to and including 1000 ms, so /u/busy goes quiet at 1250 ms. Its first event shares
    // the 0 ms mark with /u/quiet, yet the two end up in different batches.
    for (auto t = 0ms; t <= 1000ms; t += 100ms)
        debouncer.add(modified("/u/busy"), at(t));
    // Settled at 250 ms, handed over one timeout later at the latest.
    EXPECT_FALSE(debouncer.take_ready(at(499ms)).has_value());
    // /u/quiet settles at 250 ms and may be held back for one more timeout, which makes 500 ms the
    // first moment it must come out without /u/busy.
    auto batch = debouncer.take_ready(at(500ms));
    ASSERT_TRUE(batch.has_value() && batch->has_value());
    EXPECT_EQ(paths_of(**batch), std::vector<fs::path> { "/u/quiet" });
    EXPECT_FALSE(debouncer.empty());
    auto rest = debouncer.take_ready(at(1250ms));
    ASSERT_TRUE(rest.has_value() && rest->has_value());
    // The eleven equal notifications have folded into one, or the path would be listed eleven
    // times.
    EXPECT_EQ(paths_of(**rest), std::vector<fs::path> { "/u/busy" });
}

TEST_F(DebouncerTest, ErrorsComeAtOnceAndOnTheirOwn)
{
    debouncer.add(modified("/u/a"), at(0ms));
    debouncer.add_error(FsWatchError { "limit reached", "/u/deep" });
    // One millisecond after the event, far from its timeout: errors skip the quiet time. They also
    // come without the waiting event, which must survive this call and is taken at 250 ms below.
    auto errors = debouncer.take_ready(at(1ms));
    ASSERT_TRUE(errors.has_value());
    ASSERT_FALSE(errors->has_value());
    EXPECT_EQ(errors->error(), (std::vector { FsWatchError { "limit reached", "/u/deep" } }));
    auto events = debouncer.take_ready(at(250ms));
    ASSERT_TRUE(events.has_value() && events->has_value());
    EXPECT_EQ(paths_of(**events), std::vector<fs::path> { "/u/a" });
}

TEST_F(DebouncerTest, ARenameIsKeptUnderItsNewPath)
{
    FsEvent const rename { FsEventKind::Modify, FsModifyKind::Rename, FsRenameMode::Both, { "/u/old", "/u/new" }, false };
    debouncer.add(rename, at(0ms));
    debouncer.add(modified("/u/new"), at(200ms));
    // The rename itself is 300 ms old here, but the change to /u/new came at 200 ms, so the new
    // path stays active until 450 ms.
    EXPECT_FALSE(debouncer.take_ready(at(300ms)).has_value());
    auto batch = debouncer.take_ready(at(450ms));
    ASSERT_TRUE(batch.has_value() && batch->has_value());
    // Both events have the kind Modify, yet they differ in modify kind and paths, so they don't
    // fold. The rename stays first, which lets a receiver learn the new name before the change to
    // it.
    EXPECT_EQ(**batch, (std::vector { rename, modified("/u/new") }));
}

// ---------------------------------------------------------------------------
// Real folders

// Collects what a handler receives; shared with the handler so it outlives
// the watcher's thread.
class Collector {
public:
    FsEventHandler handler()
    {
        // Captures the shared state and not `this`. A Collector is a local of the test body, while
        // the fixture drops its watchers later, in its destructor, so a batch may still arrive
        // after the Collector is gone.
        return [self = m_self](FsEventBatch const& batch) {
            {
                std::lock_guard lock(self->mutex);
                self->batches.push_back(batch);
            }
            // Notifies after the lock is released, so the woken test doesn't run straight into a
            // mutex that is still held.
            self->cv.notify_all();
        };
    }

    // Returns a copy, so the caller can search it without the lock while more batches arrive.
    // Error batches are left out. Batches are only ever appended, so an event that wait_for() has
    // found is also in a later copy.
    std::vector<FsEvent> events() const
    {
        std::lock_guard lock(m_self->mutex);
        std::vector<FsEvent> out;
        for (auto const& batch : m_self->batches) {
            if (batch.has_value())
                out.insert(out.end(), batch->begin(), batch->end());
        }
        return out;
    }

    std::size_t batch_count() const
    {
        std::lock_guard lock(m_self->mutex);
        return m_self->batches.size();
    }

    /// Waits until some event satisfies `match`.
    bool wait_for(std::function<bool(FsEvent const&)> const& match, std::chrono::milliseconds limit = 5s)
    {
        std::unique_lock lock(m_self->mutex);
        // The predicate runs before the first sleep and goes through all batches so far, so an
        // event that came before the call counts too. `match` runs with the mutex held and must
        // not call back into the Collector, which would lock it twice.
        return m_self->cv.wait_for(lock, limit, [&] {
            for (auto const& batch : m_self->batches) {
                if (batch.has_value() && std::any_of(batch->begin(), batch->end(), match))
                    return true;
            }
            return false;
        });
    }

private:
    struct Shared {
        mutable std::mutex mutex;
        std::condition_variable cv;
        std::vector<FsEventBatch> batches;
    };
    std::shared_ptr<Shared> m_self = std::make_shared<Shared>();
};

std::function<bool(FsEvent const&)> event_of(FsEventKind kind, fs::path const& path)
{
    // Captures by value because callers pass temporaries such as root / "a.txt"; a reference would
    // dangle by the time the predicate runs.
    return [=](FsEvent const& event) {
        return event.kind == kind && std::find(event.paths.begin(), event.paths.end(), path) != event.paths.end();
    };
}


// Takes an event of any kind and finds the path on either side of a rename. Used where the kind is
// open or is checked afterwards.
std::function<bool(FsEvent const&)> event_on(fs::path const& path)
{
    return [=](FsEvent const& event) {
        return std::find(event.paths.begin(), event.paths.end(), path) != event.paths.end();
    };
}

void write_file(fs::path const& path, std::string_view text)
{
    // Truncates an existing file. The stream closes on return, so the text has been written out
    // before the test goes on to its next step.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

class WatcherTest : public ::testing::Test {
protected:
    ~WatcherTest() override
    {
        // Dropping a watcher doesn't wait for its handler, so the threads are waited for
        // separately. Both steps run before the members are destroyed, which keeps the temporary
        // folder in place until the threads have ended.
        watchers.clear();
        EXPECT_TRUE(wait_for_watcher_threads(5s));
    }

    // Short times keep the tests quick; the waits below allow for slow machines.
    DebouncedWatcher& start(fs::path const& folder, Recursive recursive, Collector& collector)
    {
        auto watcher = DebouncedWatcher::create(40ms, 10ms, collector.handler());
        // EXPECT and not ASSERT, since ASSERT returns without a value and this method returns a
        // reference. The streamed error() is evaluated only if the check fails.
        EXPECT_TRUE(watcher.has_value()) << watcher.error();
        auto watched = (*watcher)->watch(folder, recursive);
        EXPECT_TRUE(watched.has_value()) << watched.error();
        watchers.push_back(std::move(*watcher));
        // Refers to the watcher itself, not to the vector's slot, so it stays valid when later
        // calls make the vector grow. It ends when the watcher is erased or cleared.
        return *watchers.back();
    }

    test::TempFolder temp { "qv-fs-watcher" };
    fs::path root = temp.path();
    std::vector<std::unique_ptr<DebouncedWatcher>> watchers;
};

TEST_F(WatcherTest, AMissingFolderFailsWithTheSystemsText)
{
    Collector collector;
    auto watcher = DebouncedWatcher::create(40ms, 10ms, collector.handler());
    ASSERT_TRUE(watcher.has_value()) << watcher.error();
    auto watched = (*watcher)->watch(root / "absent", Recursive::Yes);
    ASSERT_FALSE(watched.has_value());
    EXPECT_EQ(watched.error(), "No such file or directory (os error 2)");
}

TEST_F(WatcherTest, ReportsCreationChangeAndRemovalWithAbsolutePaths)
{
    Collector collector;
    start(root, Recursive::No, collector);
    auto const file = root / "a.txt";
    write_file(file, "one");
    // Waits for each change to be reported before making the next one, so the file is still there
    // while its creation and its change are handled.
    ASSERT_TRUE(collector.wait_for(event_of(FsEventKind::Create, file)));
    write_file(file, "two");
    ASSERT_TRUE(collector.wait_for([&](FsEvent const& e) {
        return e.kind == FsEventKind::Modify && e.modify == FsModifyKind::Data && e.paths == std::vector { file };
    }));
    fs::remove(file);
    ASSERT_TRUE(collector.wait_for(event_of(FsEventKind::Remove, file)));
}

TEST_F(WatcherTest, ARenameIsOneEventWithTheOldAndTheNewPath)
{
    // Made before the watch starts, so that the rename is the only change it has to report.
    write_file(root / "old.txt", "x");
    fs::create_directory(root / "sub");
    Collector collector;
    start(root, Recursive::Yes, collector);
    fs::rename(root / "old.txt", root / "sub" / "new.txt");
    ASSERT_TRUE(collector.wait_for(event_on(root / "sub" / "new.txt")));
    auto const events = collector.events();
    // Can't reach the end, as the wait above has seen such an event. It takes the first event that
    // names the new path, so a rename split into a removal and a creation would fail the checks on
    // kind and paths.
    auto const rename = std::find_if(events.begin(), events.end(), event_on(root / "sub" / "new.txt"));
    EXPECT_EQ(rename->kind, FsEventKind::Modify);
    EXPECT_EQ(rename->modify, FsModifyKind::Rename);
    EXPECT_EQ(rename->rename, FsRenameMode::Both);
    EXPECT_EQ(rename->paths, (std::vector<fs::path> { root / "old.txt", root / "sub" / "new.txt" }));
}

TEST_F(WatcherTest, ARecursiveWatchCoversFoldersMadeAfterItStarted)
{
    Collector collector;
    start(root, Recursive::Yes, collector);
    // Made in one go: the file may exist before the new folders are watched.
    fs::create_directories(root / "new" / "deeper");
    write_file(root / "new" / "deeper" / "first.txt", "x");
    // Accepts any kind for the first file, which may predate the watch on its folder. For the
    // second one the folder is known to be watched, so a proper Create is required.
    ASSERT_TRUE(collector.wait_for(event_on(root / "new" / "deeper" / "first.txt")));
    write_file(root / "new" / "deeper" / "second.txt", "x");
    EXPECT_TRUE(collector.wait_for(event_of(FsEventKind::Create, root / "new" / "deeper" / "second.txt")));
}

TEST_F(WatcherTest, FoldersRenamedOrMovedInAreWatchedUnderTheirNewPaths)
{
    fs::create_directories(root / "inside" / "a");
    fs::create_directories(root / "watched");
    Collector collector;
    start(root / "watched", Recursive::Yes, collector);
    fs::create_directories(root / "watched" / "before");
    // Makes sure the new folder is known under its first name before it is renamed; the test is
    // about updating that name.
    ASSERT_TRUE(collector.wait_for(event_of(FsEventKind::Create, root / "watched" / "before")));

    fs::rename(root / "watched" / "before", root / "watched" / "after");
    // Comes from outside the watched folder and brings a subfolder along. Nothing reports that
    // subfolder by itself, so the whole tree has to be picked up for y.txt to be seen.
    fs::rename(root / "inside", root / "watched" / "moved-in");
    write_file(root / "watched" / "after" / "x.txt", "x");
    write_file(root / "watched" / "moved-in" / "a" / "y.txt", "y");
    EXPECT_TRUE(collector.wait_for(event_of(FsEventKind::Create, root / "watched" / "after" / "x.txt")));
    EXPECT_TRUE(collector.wait_for(event_of(FsEventKind::Create, root / "watched" / "moved-in" / "a" / "y.txt")));
    auto const events = collector.events();
    EXPECT_FALSE(std::any_of(events.begin(), events.end(), event_on(root / "watched" / "before" / "x.txt")));
}

TEST_F(WatcherTest, AFolderMovedOutIsReportedByItsOldPathAndNoLongerWatched)
{
    fs::create_directories(root / "watched" / "leaving" / "inner");
    Collector collector;
    start(root / "watched", Recursive::Yes, collector);
    fs::rename(root / "watched" / "leaving", root / "gone");
    ASSERT_TRUE(collector.wait_for(event_on(root / "watched" / "leaving")));
    auto const events = collector.events();
    auto const moved = std::find_if(events.begin(), events.end(), event_on(root / "watched" / "leaving"));
    EXPECT_EQ(moved->modify, FsModifyKind::Rename);
    // The new place lies outside the watched folder, so only the old half of the rename is known:
    // mode From and a single path.
    EXPECT_EQ(moved->rename, FsRenameMode::From);
    EXPECT_EQ(moved->paths, std::vector<fs::path> { root / "watched" / "leaving" });

    write_file(root / "gone" / "inner" / "x.txt", "x");
    write_file(root / "watched" / "marker.txt", "x");
    ASSERT_TRUE(collector.wait_for(event_on(root / "watched" / "marker.txt")));
    auto const later = collector.events();
    // Compares file names and not full paths, because a watch left on the moved folder could
    // report x.txt under the old path. The marker was written after x.txt, so by now such an event
    // would have arrived.
    EXPECT_FALSE(std::any_of(later.begin(), later.end(), [](FsEvent const& e) {
        return std::any_of(e.paths.begin(), e.paths.end(), [](fs::path const& p) { return p.filename() == "x.txt"; });
    }));
}

TEST_F(WatcherTest, ANonRecursiveWatchSeesOnlyTheEntriesOfItsFolder)
{
    fs::create_directory(root / "sub");
    Collector collector;
    start(root, Recursive::No, collector);
    write_file(root / "sub" / "inner.txt", "x");
    // Written after the inner file: once it is seen, the inner one would have been too.
    write_file(root / "outer.txt", "x");
    ASSERT_TRUE(collector.wait_for(event_on(root / "outer.txt")));
    auto const events = collector.events();
    EXPECT_FALSE(std::any_of(events.begin(), events.end(), event_on(root / "sub" / "inner.txt")));
}

TEST_F(WatcherTest, WatchersOfOneFolderAreIndependent)
{
    Collector first;
    Collector second;
    start(root, Recursive::Yes, first);
    start(root, Recursive::Yes, second);
    write_file(root / "both.txt", "x");
    ASSERT_TRUE(first.wait_for(event_on(root / "both.txt")));
    ASSERT_TRUE(second.wait_for(event_on(root / "both.txt")));

    watchers.erase(watchers.begin());
    write_file(root / "second-only.txt", "x");
    EXPECT_TRUE(second.wait_for(event_on(root / "second-only.txt")));
    // Has to wait out its whole limit when all is well, hence the short 200 ms. The second watcher
    // has already reported the file at this point.
    EXPECT_FALSE(first.wait_for(event_on(root / "second-only.txt"), 200ms));
}

TEST_F(WatcherTest, DroppingAWatcherDoesNotWaitForItsRunningHandler)
{
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::once_flag once;
    auto watcher = DebouncedWatcher::create(20ms, 5ms, [&entered, &once, released](FsEventBatch const&) {
        // The handler may run for more than one batch, and setting a promise twice throws, so only
        // the first run signals.
        std::call_once(once, [&] { entered.set_value(); });
        released.wait();
    });
    ASSERT_TRUE(watcher.has_value()) << watcher.error();
    ASSERT_TRUE((*watcher)->watch(root, Recursive::No).has_value());
    write_file(root / "x.txt", "x");
    ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);

    // Drops the watcher on another thread, so a destructor that blocks shows up as a timeout and
    // not as a hung test. The check is an EXPECT so that release is still set on failure; the
    // future's own destructor waits for the task.
    auto dropped = std::async(std::launch::async, [w = std::move(*watcher)]() mutable { w.reset(); });
    EXPECT_EQ(dropped.wait_for(5s), std::future_status::ready);
    release.set_value();
    // The handler holds references to `entered` and `once`, so its thread must be done before
    // these locals go.
    EXPECT_TRUE(wait_for_watcher_threads(5s));
}

TEST_F(WatcherTest, StoppingJoinsTheReaderWhileItWaitsAndEveryWatcherThread)
{
    test::g_slow_exits_done = 0;
    std::promise<void> handled;
    std::once_flag once;
    auto watcher = DebouncedWatcher::create(20ms, 5ms, [&](FsEventBatch const&) {
        // Marks the thread before signalling, so it is sure to be marked when the test moves on to
        // stop it.
        test::make_this_thread_slow_to_end();
        std::call_once(once, [&] { handled.set_value(); });
    });
    ASSERT_TRUE(watcher.has_value()) << watcher.error();
    ASSERT_TRUE((*watcher)->watch(root, Recursive::No).has_value());
    write_file(root / "x.txt", "x");
    ASSERT_EQ(handled.get_future().wait_for(5s), std::future_status::ready);
    watcher->reset();

    // The reader sits in poll() with nothing to read.
    ASSERT_EQ(test::threads_named("qv-inotify"), 1);
    auto const stop_began = std::chrono::steady_clock::now();
    EXPECT_TRUE(stop_watcher_threads(5s));
    // Well below the 5 s limit given to the stop, so the reader must be woken from its wait and
    // not merely be given up on when the time runs out.
    EXPECT_LT(std::chrono::steady_clock::now() - stop_began, 2s);
    EXPECT_TRUE(test::threads_named_at_most("qv-inotify", 0));
    EXPECT_TRUE(test::threads_named_at_most("qv-fs-watcher", 0));
    EXPECT_EQ(test::g_slow_exits_done, 1); // Joined, not just told to end.

    // A watcher made afterwards starts the reader again and hears changes.
    Collector collector;
    start(root, Recursive::No, collector);
    write_file(root / "after.txt", "x");
    EXPECT_TRUE(collector.wait_for(event_on(root / "after.txt")));
}

} // namespace
