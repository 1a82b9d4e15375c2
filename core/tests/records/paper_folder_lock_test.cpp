#include "records/paper_folder_lock.h"

#include "base/runtime.h"
#include "support/temp_folder.h"
#include "support/text_files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quorval;
using records::PaperFolderLock;
namespace fs = std::filesystem;

using test::read_text;
using test::write_text;

class PaperFolderLockTest : public ::testing::Test {
protected:
    PaperFolderLockTest()
    {
        fs::create_directories(paper);
        write_text(paper / "count", "0");
    }

    // The read-change-write the lock exists for, with a pause in the middle
    // so that an unserialised pair would lose an increment nearly every time.
    void increment()
    {
        auto const value = std::stoi(read_text(paper / "count"));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        write_text(paper / "count", std::to_string(value + 1));
    }

    // The table of these tests alone, as the program's writers have the
    // services' one: it starts empty and must be empty again afterwards.
    rt::KeyedLocks locks;
    test::TempFolder folder_;
    fs::path universe = folder_.path() / "universe";
    fs::path paper = universe / "paper-1";
};

TEST_F(PaperFolderLockTest, PathsNamingOneFolderShareOneKey)
{
    fs::create_directory_symlink(paper, folder_.path() / "shortcut");
    fs::create_directories(universe / "paper-2");
    auto const want = records::paper_folder_lock_key(paper);
    EXPECT_EQ(want, fs::canonical(paper).string());
    struct Case {
        fs::path path;
        bool same;
    };
    Case const cases[] = {
        { paper.string() + "/", true },
        { universe / "." / "paper-1", true },
        { universe / "paper-2" / ".." / "paper-1", true },
        { folder_.path() / "shortcut", true },
        { fs::relative(paper, fs::current_path()), true },
        { universe / "paper-2", false },
        { universe / "paper-10", false }, // Does not exist: its own key all the same.
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path.string());
        EXPECT_EQ(records::paper_folder_lock_key(c.path) == want, c.same);
    }
    EXPECT_EQ(records::paper_folder_lock_key(universe / "gone" / ".." / "new" / ""),
        fs::canonical(universe).string() + "/new");
}

TEST_F(PaperFolderLockTest, EditsUnderTheLockAllKeepTheirChangeAndTheTableEmptiesAfterwards)
{
    constexpr int kThreads = 24;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // Half of them reach the folder through another spelling of its path.
        auto const path = i % 2 == 0 ? paper : universe / "." / "paper-1" / "";
        threads.emplace_back([this, path] {
            PaperFolderLock const lock(locks, path);
            increment();
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(read_text(paper / "count"), std::to_string(kThreads));
    EXPECT_EQ(locks.entries(), 0u);
}

TEST_F(PaperFolderLockTest, TheHolderMayTakeItAgainAndAnotherFolderIsNotHeldUp)
{
    fs::create_directories(universe / "paper-2");
    std::optional<PaperFolderLock> outer;
    outer.emplace(locks, paper);
    {
        PaperFolderLock const inner(locks, universe / "paper-1"); // Would wait forever if not re-entrant.
        EXPECT_EQ(locks.entries(), 1u);
    }

    auto other = std::async(std::launch::async, [&] { PaperFolderLock const lock(locks, universe / "paper-2"); });
    EXPECT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);

    // The inner hold is gone, the outer one still keeps others out.
    std::atomic<bool> entered = false;
    auto same = std::async(std::launch::async, [&] {
        PaperFolderLock const lock(locks, paper);
        entered = true;
    });
    EXPECT_EQ(same.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_FALSE(entered);
    outer.reset();
    EXPECT_EQ(same.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(entered);
    EXPECT_EQ(locks.entries(), 0u);
}

TEST_F(PaperFolderLockTest, LockedEditsOnTheBlockingPoolAreSerialisedToo)
{
    constexpr int kEdits = 24;
    std::atomic<int> done = 0;
    {
        rt::Runtime runtime(rt::Runtime::Options { .workers = 1 });
        for (int i = 0; i < kEdits; ++i) {
            records::spawn_locked_folder_edit(runtime, locks, paper, [this, &done] {
                increment();
                ++done;
            });
        }
        runtime.shutdown(); // Lets the queued edits run to their end.
    }
    EXPECT_EQ(done, kEdits);
    EXPECT_EQ(read_text(paper / "count"), std::to_string(kEdits));
    EXPECT_EQ(locks.entries(), 0u);
}

} // namespace
