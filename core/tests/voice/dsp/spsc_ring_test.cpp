// The single-producer single-consumer ring: exact capacity, refusals that
// leave the value with the caller, bulk copies across the wrap, and two
// threads passing values through it in order.
#include <gtest/gtest.h>

#include <cstddef>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "voice/spsc_ring.h"

namespace quorval::voice {
namespace {

TEST(SpscRing, HoldsExactlyItsCapacityAndAFullRingLeavesTheValueWithTheCaller)
{
    // Vectors are used as values because a moved-from vector would normally show up as empty,
    // which makes an unwanted move visible.
    auto ring = make_spsc_ring<std::vector<int>>(3);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(ring.producer.try_push(std::vector<int> { i }));
    std::vector<int> refused { 1, 2, 3 };
    // std::move is only a cast. The value is lost only if try_push moves out of it, and the same
    // vector is pushed again below once a slot is free.
    EXPECT_FALSE(ring.producer.try_push(std::move(refused)));
    EXPECT_EQ(refused, (std::vector<int> { 1, 2, 3 })) << "a refused value is not moved from";
    EXPECT_EQ(ring.consumer.size(), 3u);
    EXPECT_EQ(*ring.consumer.try_pop(), std::vector<int> { 0 });
    EXPECT_TRUE(ring.producer.try_push(std::move(refused)));
    EXPECT_EQ(*ring.consumer.try_pop(), std::vector<int> { 1 });
    EXPECT_EQ(*ring.consumer.try_pop(), std::vector<int> { 2 });
    EXPECT_EQ(*ring.consumer.try_pop(), (std::vector<int> { 1, 2, 3 }));
    EXPECT_FALSE(ring.consumer.try_pop());
}

TEST(SpscRing, BulkCopiesTakeTheLongestPrefixThatFitsAcrossTheWrap)
{
    struct Step {
        std::size_t push; // values offered
        std::size_t pushed;
        std::size_t pop; // room offered
        std::size_t popped;
    };
    // Capacity 5: the later steps wrap around the end of the storage.
    std::vector<Step> const steps {
        { 3, 3, 2, 2 }, { 4, 4, 0, 0 }, { 2, 0, 3, 3 }, { 7, 3, 10, 5 }, { 0, 0, 1, 0 }, { 5, 5, 5, 5 },
    };
    // The ring holds 1 value after the first step and 5 after the second, so the third push is
    // refused whole. Popping 3 then leaves 2, and only 3 of the next 7 values fit.
    auto ring = make_spsc_ring<float>(5);
    float next_in = 0, next_out = 0;
    for (auto const& step : steps) {
        std::vector<float> in(step.push);
        std::iota(in.begin(), in.end(), next_in);
        EXPECT_EQ(ring.producer.push_some(in), step.pushed);
        // Counts accepted values only, so the refused tail is offered again by the next step and
        // the sequence has no gaps.
        next_in += static_cast<float>(step.pushed);
        std::vector<float> out(step.pop, -1.0f);
        // Fatal on a mismatch, because the loop below uses step.popped as the number of valid
        // values in out.
        ASSERT_EQ(ring.consumer.pop_some(out), step.popped);
        for (std::size_t i = 0; i < step.popped; ++i)
            ASSERT_EQ(out[i], next_out++) << "values leave in the order they came";
    }
    EXPECT_EQ(ring.consumer.size(), 0u);
}

TEST(SpscRing, EmptyEndsRefuseAndHoldNothing)
{
    // Default-constructed ends belong to no ring, and their calls must still be answered.
    SpscProducer<float> producer;
    SpscConsumer<float> consumer;
    float const value = 1;
    EXPECT_FALSE(producer.try_push(value));
    EXPECT_FALSE(consumer.try_pop());
    EXPECT_EQ(consumer.size(), 0u);
}

TEST(SpscRing, TwoThreadsPassEveryValueInOrder)
{
    auto ring = make_spsc_ring<std::size_t>(7);
    constexpr std::size_t count = 200'000;
    std::thread producer([&] {
        // The index advances only after a successful push, so a value refused by the full ring is
        // built again and retried.
        for (std::size_t i = 0; i < count;) {
            std::size_t value = i;
            if (ring.producer.try_push(std::move(value)))
                ++i;
            else
                std::this_thread::yield();
        }
    });
    std::size_t expected = 0;
    // Order is recorded rather than asserted in the loop. Leaving early would destroy a thread
    // that is still joinable, which ends the program, so the consumer drains all values and joins
    // first.
    bool ordered = true;
    while (expected < count) {
        if (auto value = ring.consumer.try_pop()) {
            ordered = ordered && *value == expected;
            ++expected;
        } else {
            std::this_thread::yield();
        }
    }
    producer.join();
    EXPECT_TRUE(ordered);
}

} // namespace
} // namespace quorval::voice
