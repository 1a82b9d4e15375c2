#include "base/keyed_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quorval;
using namespace std::chrono_literals;

TEST(KeyedLocksTest, HoldersOfOneKeyTakeTurnsAndTheTableEmptiesAfterwards)
{
    rt::KeyedLocks table;
    constexpr int kThreads = 16;
    // A read-change-write with a pause in the middle: two holders at once
    // would lose an increment nearly every time.
    int count = 0;
    std::atomic<int> inside = 0;
    std::atomic<int> most_inside = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            rt::KeyedLock const lock(table, "paper");
            auto const now_inside = ++inside;
            if (now_inside > most_inside)
                most_inside = now_inside;
            auto const value = count;
            std::this_thread::sleep_for(200us);
            count = value + 1;
            --inside;
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(count, kThreads);
    EXPECT_EQ(most_inside, 1);
    EXPECT_EQ(table.entries(), 0u);
}

TEST(KeyedLocksTest, AnotherKeyOrAnotherTableIsNotHeldUpAndTheHolderMayTakeItsKeyAgain)
{
    rt::KeyedLocks table;
    rt::KeyedLocks other_table;
    std::optional<rt::KeyedLock> outer;
    outer.emplace(table, "a");
    {
        rt::KeyedLock const inner(table, "a"); // Would wait forever if not re-entrant.
        EXPECT_EQ(table.entries(), 1u);
    }
    auto other_key = std::async(std::launch::async, [&] { rt::KeyedLock const lock(table, "b"); });
    EXPECT_EQ(other_key.wait_for(10s), std::future_status::ready);
    auto same_key_elsewhere = std::async(std::launch::async, [&] { rt::KeyedLock const lock(other_table, "a"); });
    EXPECT_EQ(same_key_elsewhere.wait_for(10s), std::future_status::ready);

    std::atomic<bool> entered = false;
    auto same = std::async(std::launch::async, [&] {
        rt::KeyedLock const lock(table, "a");
        entered = true;
    });
    EXPECT_EQ(same.wait_for(100ms), std::future_status::timeout);
    EXPECT_FALSE(entered);
    EXPECT_TRUE(table.busy("a"));
    outer.reset();
    EXPECT_EQ(same.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(entered);
    EXPECT_EQ(table.entries(), 0u);
    EXPECT_EQ(other_table.entries(), 0u);
}

TEST(KeyedLocksTest, TryRefusesWhileTheKeyIsHeldOrWaitedForAndTakesItOnceFree)
{
    rt::KeyedLocks table;
    std::optional<rt::KeyedLock> first;
    first.emplace(table, "root", std::try_to_lock);
    ASSERT_TRUE(*first);
    {
        // Refused from the holding thread too: a busy set runs one job per key.
        rt::KeyedLock const again(table, "root", std::try_to_lock);
        EXPECT_FALSE(again);
        rt::KeyedLock const other(table, "other", std::try_to_lock);
        EXPECT_TRUE(other);
        EXPECT_EQ(table.entries(), 2u);
    }
    EXPECT_EQ(table.entries(), 1u); // The refused try leaves nothing behind.

    // The next holder, who waited for its turn, is refused the same way.
    std::promise<void> waiting;
    std::promise<void> release;
    auto waiter = std::async(std::launch::async, [&] {
        rt::KeyedLock const lock(table, "root");
        waiting.set_value();
        release.get_future().wait();
    });
    first.reset();
    waiting.get_future().wait();
    EXPECT_FALSE(rt::KeyedLock(table, "root", std::try_to_lock));
    release.set_value();
    waiter.get();

    EXPECT_EQ(table.entries(), 0u);
    EXPECT_FALSE(table.busy("root"));

    // A claim moves with its job to the thread that finishes it and is
    // released there.
    rt::KeyedLock claim(table, "root", std::try_to_lock);
    ASSERT_TRUE(claim);
    std::thread([held = std::move(claim)] { EXPECT_TRUE(held); }).join();
    EXPECT_FALSE(claim);
    EXPECT_EQ(table.entries(), 0u);
    auto const waited = std::async(std::launch::async, [&] { rt::KeyedLock const lock(table, "root"); });
    EXPECT_EQ(waited.wait_for(10s), std::future_status::ready);
}

} // namespace
