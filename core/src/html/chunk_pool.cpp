#include "html/chunk_pool.h"

#include <bit>
#include <cstdlib>
#include <limits>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define QV_CHUNK_POOL_POISON(data, bytes) ASAN_POISON_MEMORY_REGION((data), (bytes))
#define QV_CHUNK_POOL_UNPOISON(data, bytes) ASAN_UNPOISON_MEMORY_REGION((data), (bytes))
#else
#define QV_CHUNK_POOL_POISON(data, bytes) ((void)(data), (void)(bytes))
#define QV_CHUNK_POOL_UNPOISON(data, bytes) ((void)(data), (void)(bytes))
#endif

namespace quorval::html {

namespace {

// The shared pool lives in static storage and is closed, not destroyed, when
// the program ends: close() frees every kept block and the lists that held
// them, and a Document held in a static that gives its memory back after that
// finds a closed pool (which frees at once) rather than a dead one.
union SharedChunkPool {
    ChunkPool pool;
    SharedChunkPool()
        : pool(ChunkPool::kSharedMaxKeptBytes)
    {
    }
    ~SharedChunkPool() { pool.close(); }
};

} // namespace

ChunkPool::ChunkPool(std::size_t max_kept_bytes)
    : m_max_kept_bytes(max_kept_bytes)
{
    // Reserved now, so that keeping a block never allocates.
    m_chunks.reserve(max_kept_bytes / kChunkBytes);
    m_large.reserve(max_kept_bytes / (2 * kChunkBytes));
}

ChunkPool::~ChunkPool()
{
    close();
}

ChunkPool& ChunkPool::shared()
{
    static SharedChunkPool shared;
    return shared.pool;
}

std::size_t ChunkPool::block_bytes(std::size_t bytes)
{
    if (bytes <= kChunkBytes) {
        return kChunkBytes;
    }
    std::size_t const chunks = bytes / kChunkBytes + (bytes % kChunkBytes != 0 ? 1 : 0);
    if (chunks > (std::size_t { 1 } << (std::numeric_limits<std::size_t>::digits - 21))) {
        throw std::bad_alloc(); // Past any address space.
    }
    return std::bit_ceil(chunks) * kChunkBytes;
}

void* ChunkPool::take(std::size_t bytes)
{
    std::size_t const want = block_bytes(bytes);
    {
        std::lock_guard const lock(m_mutex);
        void* found = nullptr;
        std::size_t found_bytes = 0;
        if (want == kChunkBytes && !m_chunks.empty()) {
            found = m_chunks.back();
            found_bytes = kChunkBytes;
            m_chunks.pop_back();
        } else if (want > kChunkBytes) {
            // Only an exact fit: a block must come back under the size it
            // was taken with, and pages of one kind mostly ask for one size.
            for (Block& kept : m_large) {
                if (kept.bytes == want) {
                    found = kept.data;
                    found_bytes = kept.bytes;
                    kept = m_large.back();
                    m_large.pop_back();
                    break;
                }
            }
        }
        if (found != nullptr) {
            m_kept_bytes -= found_bytes;
            QV_CHUNK_POOL_UNPOISON(found, found_bytes);
            return found;
        }
    }
    void* block = std::malloc(want);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}

void ChunkPool::give_back(void* block, std::size_t bytes) noexcept
{
    if (block == nullptr) {
        return;
    }
    std::size_t const size = block_bytes(bytes);
    {
        std::lock_guard const lock(m_mutex);
        if (m_kept_bytes + size <= m_max_kept_bytes) {
            if (size == kChunkBytes) {
                m_chunks.push_back(block);
            } else {
                m_large.push_back({ block, size });
            }
            m_kept_bytes += size;
            QV_CHUNK_POOL_POISON(block, size);
            return;
        }
    }
    std::free(block);
}

void ChunkPool::close() noexcept
{
    std::vector<void*> chunks;
    std::vector<Block> large;
    {
        std::lock_guard const lock(m_mutex);
        chunks.swap(m_chunks);
        large.swap(m_large);
        m_kept_bytes = 0;
        m_max_kept_bytes = 0;
    }
    for (void* chunk : chunks) {
        QV_CHUNK_POOL_UNPOISON(chunk, kChunkBytes);
        std::free(chunk);
    }
    for (Block const& block : large) {
        QV_CHUNK_POOL_UNPOISON(block.data, block.bytes);
        std::free(block.data);
    }
}

std::size_t ChunkPool::kept_bytes() const
{
    std::lock_guard const lock(m_mutex);
    return m_kept_bytes;
}

} // namespace quorval::html
