// Memory kept between HTML parses. A large page makes gumbo allocate some
// hundred megabytes of small blocks; handing that back to the kernel after
// each page and faulting it in again on the next costs more than the parse
// itself, so the parser takes its memory in large blocks from this pool and
// gives them back when it is done, and the pool keeps them, within a cap, for
// the next page.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

namespace quorval::html {

/// A store of large memory blocks shared by threads (one lock). Blocks come
/// in sizes of kChunkBytes times a power of two.
class ChunkPool {
public:
    static constexpr std::size_t kChunkBytes = std::size_t { 1 } << 20;
    /// What the shared pool keeps at most.
    static constexpr std::size_t kSharedMaxKeptBytes = std::size_t { 256 } << 20;

    explicit ChunkPool(std::size_t max_kept_bytes);
    ChunkPool(ChunkPool const&) = delete;
    ChunkPool& operator=(ChunkPool const&) = delete;
    /// Frees the kept blocks. Blocks still taken must be given back before.
    ~ChunkPool();

    /// The pool of the parser. It lives until the program ends; at exit its
    /// kept blocks are freed, and blocks given back later are freed at once.
    static ChunkPool& shared();

    /// The size of the block `take(bytes)` gives: at least one chunk, else
    /// `bytes` rounded up to a chunk times a power of two.
    [[nodiscard]] static std::size_t block_bytes(std::size_t bytes);

    /// A block of `block_bytes(bytes)` bytes, aligned for any scalar type,
    /// its contents unspecified: a kept one of that size if there is one,
    /// else a new one. Throws std::bad_alloc.
    [[nodiscard]] void* take(std::size_t bytes);
    /// Returns a block that `take(bytes)` gave, with the same `bytes`. It is
    /// kept if that keeps the pool within its cap, else freed.
    void give_back(void* block, std::size_t bytes) noexcept;

    /// Frees every kept block and keeps none from now on.
    void close() noexcept;

    [[nodiscard]] std::size_t kept_bytes() const;

private:
    struct Block {
        void* data;
        std::size_t bytes;
    };

    mutable std::mutex m_mutex;
    std::size_t m_max_kept_bytes;
    std::size_t m_kept_bytes = 0;
    // Kept blocks of one chunk, the common case, apart from the larger ones,
    // which are few: the cap holds at most a few hundred blocks.
    std::vector<void*> m_chunks;
    std::vector<Block> m_large;
};

} // namespace quorval::html
