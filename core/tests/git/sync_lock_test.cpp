#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "git/sync_lock.h"

using namespace quorval::git;
using namespace std::chrono_literals;

namespace {

TEST(SyncLock, ServesWaitersInTheOrderTheyArrived)
{
    SyncLocks locks;
    auto lock = locks.for_root("/u");
    EXPECT_EQ(locks.for_root("/u"), lock);
    EXPECT_NE(locks.for_root("/u/"), lock);

    std::mutex order_mutex;
    std::vector<int> order;
    lock->lock();
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&, i] {
            std::lock_guard held(*lock);
            std::lock_guard record(order_mutex);
            order.push_back(i);
        });
        // Each waiter takes its place in the queue before the next arrives.
        while (lock->waiting() != static_cast<std::uint64_t>(i) + 1)
            std::this_thread::sleep_for(1ms);
    }
    lock->unlock();
    waiters.clear();
    EXPECT_EQ(order, (std::vector<int> { 0, 1, 2, 3 }));
}

} // namespace
