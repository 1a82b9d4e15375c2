#include <gtest/gtest.h>

#include "base/guarded.h"

#include <thread>
#include <vector>

namespace {

// Appends from several threads at once: with the lock held for each closure
// no append is lost and the vector never sees two writers.
TEST(Guarded, ClosuresFromManyThreadsNeverOverlap)
{
    quorval::Guarded<std::vector<int>> values;
    constexpr int kThreads = 8;
    constexpr int kEach = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&values, t] {
            for (int i = 0; i < kEach; ++i)
                values.with([&](std::vector<int>& v) { v.push_back(t); });
        });
    }
    for (auto& thread : threads)
        thread.join();

    auto const& read_only = values;
    EXPECT_EQ(read_only.with([](std::vector<int> const& v) { return v.size(); }), std::size_t { kThreads * kEach });
}

} // namespace
