#include <gtest/gtest.h>

#include "base/error.h"
#include "db/index_db.h"
#include "support/index_fixture.h"
#include "support/thread_joins.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace quorval;
using namespace quorval::db;
using namespace quorval::db::test;
namespace fs = std::filesystem;

namespace {

constexpr char kIndexThreadName[] = "qv-index-db";

IndexResult<void> insert_note(IndexDb& db, std::string const& text)
{
    return db.call([&](Connection& c) -> IndexResult<void> {
        QV_TRY(c.exec("CREATE TABLE IF NOT EXISTS close_notes (text TEXT)"));
        auto insert = QV_TRY(c.prepare("INSERT INTO close_notes VALUES (?)"));
        QV_TRY(insert.bind(1, text));
        QV_TRY(insert.step());
        return {};
    });
}

std::string note_count(IndexDb& db)
{
    auto count = db.call([](Connection& c) -> IndexResult<std::string> {
        return value_of(c, "SELECT COUNT(*) FROM close_notes");
    });
    return count.value_or("<failed>");
}

// Makes the connection thread slow to end, so that only a join (not a thread
// that was merely told to stop) counts it in g_slow_exits_done.
void make_index_thread_slow_to_end(IndexDb& db)
{
    ASSERT_TRUE(db.call([](Connection&) -> IndexResult<void> {
        quorval::test::make_this_thread_slow_to_end();
        return {};
    }));
}

struct CloserCase {
    char const* name;
    std::function<void(fs::path const& root)> close;
};

TEST(CloseIndexDb, JoinsTheThreadAndTheNextOpenStartsAfreshOnTheSameData)
{
    CloserCase const cases[] = {
        { "the root as opened", [](fs::path const& root) { close_index_db(root); } },
        { "another spelling of the root", [](fs::path const& root) { close_index_db(root.string() + "/./"); } },
        { "every root at exit", [](fs::path const&) { close_all_index_dbs(); } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        int const threads_before = quorval::test::threads_named(kIndexThreadName);
        auto first = open_index_db(folder.path());
        ASSERT_TRUE(first.has_value()) << first.error().text();
        auto old = *first;
        ASSERT_TRUE(insert_note(*old, "kept"));
        make_index_thread_slow_to_end(*old);
        int const joins_before = quorval::test::g_slow_exits_done.load();

        c.close(folder.path());
        EXPECT_EQ(quorval::test::g_slow_exits_done.load(), joins_before + 1);
        EXPECT_TRUE(quorval::test::threads_named_at_most(kIndexThreadName, threads_before));
        // A handle kept across the close no longer reaches the connection.
        EXPECT_EQ(insert_note(*old, "late").error().text(), "ConnectionClosed");

        auto reopened = open_index_db(folder.path());
        ASSERT_TRUE(reopened.has_value()) << reopened.error().text();
        EXPECT_NE(reopened->get(), old.get());
        EXPECT_EQ(note_count(**reopened), "1");
        close_index_db(folder.path());
    }
}

TEST(CloseIndexDb, ARootWithNoConnectionIsLeftAsItIs)
{
    TempFolder folder;
    auto opened = open_index_db(folder.path());
    ASSERT_TRUE(opened.has_value());
    fs::create_directory(folder.path() / "sub");
    close_index_db(folder.path() / "other");
    close_index_db(folder.path() / "sub" / ".."); // ".." makes another key.
    auto again = open_index_db(folder.path());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->get(), opened->get());
    close_index_db(folder.path());
}

TEST(CloseIndexDb, WorkHandedOverBeforeTheCloseStillRuns)
{
    TempFolder folder;
    auto opened = open_index_db(folder.path());
    ASSERT_TRUE(opened.has_value());
    auto db = *opened;
    ASSERT_TRUE(insert_note(*db, "first"));

    // The thread is held in a closure while writers queue up behind it and
    // the close comes in; the writers' closures must all run before it ends.
    std::atomic<bool> release = false;
    std::thread holder([&] {
        (void)db->call([&](Connection&) -> IndexResult<void> {
            while (!release.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return {};
        });
    });
    constexpr int kWriters = 4;
    std::atomic<int> entered = 0;
    std::vector<IndexResult<void>> answers(kWriters);
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i) {
        writers.emplace_back([&, i] {
            ++entered;
            answers[i] = insert_note(*db, "queued " + std::to_string(i));
        });
    }
    while (entered.load() < kWriters)
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // Lets them reach the queue.
    std::thread closer([&] { close_index_db(folder.path()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release = true;
    closer.join();
    holder.join();
    for (auto& writer : writers)
        writer.join();

    int answered = 0;
    for (auto const& answer : answers)
        answered += answer.has_value() ? 1 : 0;
    EXPECT_EQ(answered, kWriters);
    auto reopened = open_index_db(folder.path());
    ASSERT_TRUE(reopened.has_value());
    // Every write that was answered is on disk: the close lost nothing.
    EXPECT_EQ(note_count(**reopened), std::to_string(1 + answered));
    close_index_db(folder.path());
}

// The thread cannot join itself when its connection ends inside one of its
// own closures; it is joined at the next open or close instead.
TEST(CloseIndexDb, AConnectionEndedOnItsOwnThreadIsJoinedLater)
{
    struct SelfEndCase {
        char const* name;
        bool through_registry;
    };
    SelfEndCase const cases[] = {
        { "the last handle dies in a closure", false },
        { "the universe is closed from a closure", true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        std::shared_ptr<IndexDb> handle;
        if (c.through_registry) {
            auto opened = open_index_db(folder.path());
            ASSERT_TRUE(opened.has_value());
            handle = *opened;
        } else {
            auto opened = IndexDb::open(folder.path() / "index.db", JournalMode::Wal);
            ASSERT_TRUE(opened.has_value());
            handle = *opened;
        }
        make_index_thread_slow_to_end(*handle);
        int const joins_before = quorval::test::g_slow_exits_done.load();

        auto* raw = handle.get();
        std::thread caller([&, held = std::move(handle)]() mutable {
            auto ended = raw->call([&](Connection&) -> IndexResult<void> {
                if (c.through_registry)
                    close_index_db(folder.path());
                held.reset(); // The last handle: the IndexDb is destroyed on its own thread.
                return {};
            });
            EXPECT_TRUE(ended.has_value());
        });
        caller.join();

        // Only a join counts the slow exit; a detached thread would not be waited for.
        close_all_index_dbs();
        EXPECT_EQ(quorval::test::g_slow_exits_done.load(), joins_before + 1);
        EXPECT_TRUE(quorval::test::threads_named_at_most(kIndexThreadName, 0));
    }
}

} // namespace
