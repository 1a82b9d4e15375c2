/*
 * Exercises ChunkPool through its visible results: the addresses take returns and the total that
 * kept_bytes reports. Blocks go out through take and come back through give_back with the size
 * they were asked for, which the pool rounds up to find the real block size. The tests cover that
 * rounding, the cap on kept memory, reuse by size, closing, and use from several threads at once.
 */
#include <gtest/gtest.h>

#include "html/chunk_pool.h"

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

using namespace quorval::html;

namespace {

constexpr std::size_t kChunk = ChunkPool::kChunkBytes;

TEST(ChunkPool, RoundsBlocksUpToAChunkTimesAPowerOfTwo)
{
    struct Case {
        std::size_t bytes;
        std::size_t want;
    };
    constexpr Case kCases[] = {
        { 0, kChunk },
        { 1, kChunk },
        { kChunk, kChunk },
        { kChunk + 1, 2 * kChunk },
        { 3 * kChunk, 4 * kChunk },
        { 5 * kChunk - 7, 8 * kChunk },
    };
    for (auto const& c : kCases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(ChunkPool::block_bytes(c.bytes), c.want);
    }
    // No power-of-two multiple of a chunk that holds this many bytes fits in size_t, so the
    // rounding must throw rather than wrap to a small size.
    EXPECT_THROW((void)ChunkPool::block_bytes(~std::size_t { 0 }), std::bad_alloc);
}

TEST(ChunkPool, ReusesWhatWasGivenBackAndKeepsNoMoreThanItsCap)
{
    ChunkPool pool(3 * kChunk);
    void* const a = pool.take(100);
    void* const b = pool.take(kChunk);
    void* const c = pool.take(kChunk);
    void* const d = pool.take(10);
    std::memset(a, 1, kChunk); // Every block is a whole chunk, whatever was asked.
    pool.give_back(a, 100);
    pool.give_back(b, kChunk);
    pool.give_back(c, kChunk);
    EXPECT_EQ(pool.kept_bytes(), 3 * kChunk);
    pool.give_back(d, 10); // Past the cap: freed.
    EXPECT_EQ(pool.kept_bytes(), 3 * kChunk);

    // All three are taken before one goes back, so they must be the three kept blocks. The order
    // they come out in is left open, hence the search below.
    std::vector<void*> const kept = { pool.take(1), pool.take(1), pool.take(1) };
    EXPECT_EQ(pool.kept_bytes(), 0u);
    for (void* block : { a, b, c }) {
        EXPECT_NE(std::find(kept.begin(), kept.end(), block), kept.end());
    }
    for (void* block : kept) {
        pool.give_back(block, 1);
    }
}

TEST(ChunkPool, ReusesALargeBlockOnlyForItsOwnSize)
{
    ChunkPool pool(16 * kChunk);
    void* const large = pool.take(3 * kChunk);
    pool.give_back(large, 3 * kChunk);
    // The count uses the rounded size: a request for 3 chunks occupies 4.
    EXPECT_EQ(pool.kept_bytes(), 4 * kChunk);

    void* const chunk = pool.take(kChunk);
    EXPECT_NE(chunk, large);
    // 5 chunks round up to 8, which the kept block of 4 cannot hold.
    void* const larger = pool.take(5 * kChunk);
    EXPECT_NE(larger, large);
    void* const same = pool.take(4 * kChunk);
    EXPECT_EQ(same, large);
    EXPECT_EQ(pool.kept_bytes(), 0u);
    pool.give_back(chunk, kChunk);
    pool.give_back(larger, 5 * kChunk);
    pool.give_back(same, 4 * kChunk);
    // 1 + 8 + 4 chunks, still under the cap of 16.
    EXPECT_EQ(pool.kept_bytes(), 13 * kChunk);
}

TEST(ChunkPool, KeepsNothingOnceClosed)
{
    ChunkPool pool(4 * kChunk);
    void* const block = pool.take(1);
    // The first block is still out, so this take gets a second one, and giving it back leaves
    // exactly one chunk kept.
    pool.give_back(pool.take(1), 1);
    EXPECT_EQ(pool.kept_bytes(), kChunk);
    pool.close();
    EXPECT_EQ(pool.kept_bytes(), 0u);
    // A block taken before close may still come back afterwards; it just isn't kept.
    pool.give_back(block, 1);
    EXPECT_EQ(pool.kept_bytes(), 0u);
}

TEST(ChunkPool, ThreadsShareItWithinTheCap)
{
    ChunkPool pool(8 * kChunk);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&pool, t] {
            for (int round = 0; round < 200; ++round) {
                // Rounds 0, 3, 6 and so on use two-chunk blocks, so threads mix both sizes. At
                // most 4 threads * 3 blocks * 2 chunks = 24 chunks are out at once, well over the
                // cap of 8.
                std::size_t const bytes = (round % 3 == 0) ? 2 * kChunk : kChunk;
                std::vector<unsigned char*> blocks;
                for (int i = 0; i < 3; ++i) {
                    auto* block = static_cast<unsigned char*>(pool.take(bytes));
                    // A block is this thread's alone until it is given back.
                    std::memset(block, t, bytes);
                    blocks.push_back(block);
                }
                for (unsigned char* block : blocks) {
                    // Threads fill with different values, so a block handed to two of them at once
                    // could show the wrong number here.
                    EXPECT_EQ(block[0], t);
                    EXPECT_EQ(block[bytes - 1], t);
                    pool.give_back(block, bytes);
                }
                // Other threads change the total meanwhile, so only the upper bound can be
                // checked.
                EXPECT_LE(pool.kept_bytes(), 8 * kChunk);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_LE(pool.kept_bytes(), 8 * kChunk);
}

} // namespace

#if defined(__SANITIZE_ADDRESS__)
// Kept blocks are poisoned, so a read of a page's memory after the page is
// gone is still caught though the memory was never freed.
TEST(ChunkPoolDeathTest, ReadingAKeptBlockIsCaughtUnderAddressSanitizer)
{
    ChunkPool pool(4 * kChunk);
    // Volatile keeps the compiler from dropping the read below, whose result is discarded.
    auto* block = static_cast<char volatile*>(pool.take(1));
    block[10] = 'x';
    pool.give_back(const_cast<char*>(block), 1);
    EXPECT_DEATH((void)block[10], "use-after-poison");
}
#endif
