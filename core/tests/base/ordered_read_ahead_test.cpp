// The read-ahead of a run: items come back in order whatever thread made
// them, never more than the window past the last one taken, each thread with
// its own worker number; a failure reaches the taker of its item, and a run
// that stops early stops its threads.
#include "base/ordered_read_ahead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using quorval::OrderedReadAhead;

struct ReadAheadCase {
    std::size_t count;
    std::size_t workers;
    std::size_t ahead;
};

constexpr ReadAheadCase kReadAheadCases[] = {
    { 2000, 3, 4 },
    { 500, 1, 1 },  // One slot: each item waits to be taken before the next.
    { 300, 0, 8 },  // No threads: next() makes each item itself.
    { 3, 8, 16 },   // More threads than items.
    { 64, 2, 0 },   // A window of 0 still holds one item.
    { 0, 3, 4 },
};

TEST(OrderedReadAhead, HandsItemsBackInOrderWithinTheWindow)
{
    for (auto const& c : kReadAheadCases) {
        SCOPED_TRACE("count " + std::to_string(c.count) + ", workers " + std::to_string(c.workers) + ", ahead "
            + std::to_string(c.ahead));
        std::size_t const window = std::max<std::size_t>(1, c.ahead);
        std::size_t const worker_numbers = std::max<std::size_t>(1, c.workers);
        std::atomic<std::size_t> taken { 0 };
        std::atomic<std::size_t> past_window { 0 };
        std::atomic<std::size_t> bad_worker { 0 };
        std::mutex owners_mutex;
        std::vector<std::set<std::thread::id>> owners(worker_numbers);
        {
            OrderedReadAhead<std::string> ahead(c.count, c.workers, c.ahead, [&](std::size_t item, std::size_t worker) {
                if (item + 1 > taken.load() + window)
                    ++past_window;
                if (worker >= worker_numbers) {
                    ++bad_worker;
                } else {
                    std::lock_guard lock(owners_mutex);
                    owners[worker].insert(std::this_thread::get_id());
                }
                return "item " + std::to_string(item);
            });
            for (std::size_t i = 0; i < c.count; ++i) {
                // Counted before the call, so the count is never behind the
                // one the threads go by.
                ++taken;
                ASSERT_EQ(ahead.next(), "item " + std::to_string(i));
            }
        }
        EXPECT_EQ(past_window.load(), 0u) << "an item was made before the one a window ahead was taken";
        EXPECT_EQ(bad_worker.load(), 0u);
        for (auto const& threads : owners)
            EXPECT_LE(threads.size(), 1u) << "two threads shared a worker number";
    }
}

TEST(OrderedReadAhead, AFailureReachesTheTakerOfItsItemOnly)
{
    for (std::size_t const workers : { 0u, 2u }) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        OrderedReadAhead<int> ahead(6, workers, 4, [](std::size_t item, std::size_t) {
            if (item == 2)
                throw std::runtime_error("item 2 failed");
            return static_cast<int>(item) * 10;
        });
        EXPECT_EQ(ahead.next(), 0);
        EXPECT_EQ(ahead.next(), 10);
        EXPECT_THROW((void)ahead.next(), std::runtime_error);
        EXPECT_EQ(ahead.next(), 30);
        EXPECT_EQ(ahead.next(), 40);
        EXPECT_EQ(ahead.next(), 50);
    }
}

TEST(OrderedReadAhead, StoppingEarlyStopsTheThreadsWithinTheWindow)
{
    constexpr std::size_t kWindow = 5;
    std::atomic<std::size_t> made { 0 };
    {
        OrderedReadAhead<std::size_t> ahead(100'000, 3, kWindow, [&](std::size_t item, std::size_t) {
            ++made;
            return item;
        });
        EXPECT_EQ(ahead.next(), 0u);
        EXPECT_EQ(ahead.next(), 1u);
        // A cancelled run leaves here; the destructor must not wait for the
        // rest of the items.
    }
    EXPECT_LE(made.load(), 2 + kWindow);
}

TEST(OrderedReadAhead, LargeItemsWaitUntilTheMadeOnesWeighLessThanTheBound)
{
    // Items of 1 to 10 units against a bound of 12 units, on three threads:
    // what is made and not taken never weighs more than the bound plus one
    // item per thread, however wide the window (64 items, up to 350 units).
    constexpr std::size_t kBound = 12;
    constexpr std::size_t kWorkers = 3;
    std::mutex mutex;
    std::size_t held = 0;
    std::size_t most_held = 0;
    {
        OrderedReadAhead<std::string> ahead(
            400, kWorkers, 64,
            [&](std::size_t item, std::size_t) {
                std::string value(1 + item % 10, 'x');
                std::lock_guard lock(mutex);
                held += value.size();
                most_held = std::max(most_held, held);
                return value;
            },
            [](std::string const& value) { return value.size(); }, kBound);
        for (std::size_t i = 0; i < 400; ++i) {
            auto const value = ahead.next();
            ASSERT_EQ(value.size(), 1 + i % 10);
            std::lock_guard lock(mutex);
            held -= value.size();
        }
    }
    // One more item for the one just taken, which this count lets go of
    // only after next() has.
    EXPECT_LE(most_held, kBound - 1 + (kWorkers + 1) * 10);
}

TEST(OrderedReadAhead, WorkersAreOneLessThanTheCoresWithinTheBounds)
{
    auto const workers = quorval::read_ahead_workers();
    EXPECT_GE(workers, 1u);
    EXPECT_LE(workers, 3u);
    EXPECT_EQ(quorval::read_ahead_workers(1), 1u);
    EXPECT_EQ(quorval::read_ahead_workers(0), 1u);
}

} // namespace
