// A single-producer single-consumer ring of fixed capacity, the only way audio
// callbacks meet the rest of a voice session: neither end locks, waits or
// allocates once the ring exists, and a full ring refuses instead of blocking.
// Each end is held by exactly one thread; the ring lives until both ends go,
// and values still in it are destroyed with it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

namespace quorval::voice {

namespace spsc_detail {

// Keeps the producer's and the consumer's counters on cache lines of their
// own, so that the two threads do not slow each other down on every access.
inline constexpr std::size_t kSpscLine = 64;

template <typename T>
struct SpscCore {
    explicit SpscCore(std::size_t capacity)
        : slots(capacity + 1)
        , values(std::make_unique<T[]>(capacity + 1))
    {
    }

    // One slot stays empty so that "full" and "empty" differ: the ring is
    // empty when head == tail and full when tail is one slot behind head.
    std::size_t const slots;
    std::unique_ptr<T[]> const values;
    alignas(kSpscLine) std::atomic<std::size_t> head { 0 }; // next slot to read, written by the consumer
    alignas(kSpscLine) std::atomic<std::size_t> tail { 0 }; // next slot to write, written by the producer

    [[nodiscard]] std::size_t next(std::size_t index) const { return index + 1 == slots ? 0 : index + 1; }
};

} // namespace spsc_detail

/// The writing end. Empty (default-made or moved-from) ends refuse every value.
template <typename T>
class SpscProducer {
public:
    SpscProducer() = default;
    explicit SpscProducer(std::shared_ptr<spsc_detail::SpscCore<T>> core) : m_core(std::move(core)) {}

    /// Moves `value` in when there is room; when the ring is full, returns
    /// false and leaves `value` untouched, so the caller still owns it.
    bool try_push(T&& value)
    {
        if (!m_core)
            return false;
        auto& core = *m_core;
        std::size_t const tail = core.tail.load(std::memory_order_relaxed);
        std::size_t const next = core.next(tail);
        if (next == core.head.load(std::memory_order_acquire))
            return false;
        core.values[tail] = std::move(value);
        core.tail.store(next, std::memory_order_release);
        return true;
    }

    bool try_push(T const& value)
        requires std::is_trivially_copyable_v<T>
    {
        T copy = value;
        return try_push(std::move(copy));
    }

    /// Copies the longest prefix of `values` that fits; returns how many went in.
    std::size_t push_some(std::span<T const> values)
        requires std::is_trivially_copyable_v<T>
    {
        if (!m_core || values.empty())
            return 0;
        auto& core = *m_core;
        std::size_t tail = core.tail.load(std::memory_order_relaxed);
        std::size_t const head = core.head.load(std::memory_order_acquire);
        std::size_t const free = (head + core.slots - tail - 1) % core.slots;
        std::size_t const count = std::min(free, values.size());
        std::size_t const first = std::min(count, core.slots - tail);
        std::copy_n(values.data(), first, core.values.get() + tail);
        std::copy_n(values.data() + first, count - first, core.values.get());
        tail = (tail + count) % core.slots;
        core.tail.store(tail, std::memory_order_release);
        return count;
    }

    [[nodiscard]] std::size_t capacity() const { return m_core ? m_core->slots - 1 : 0; }
    [[nodiscard]] explicit operator bool() const { return m_core != nullptr; }

private:
    std::shared_ptr<spsc_detail::SpscCore<T>> m_core;
};

/// The reading end. Empty ends hold nothing.
template <typename T>
class SpscConsumer {
public:
    SpscConsumer() = default;
    explicit SpscConsumer(std::shared_ptr<spsc_detail::SpscCore<T>> core) : m_core(std::move(core)) {}

    /// Moves the oldest value out, or returns none when the ring is empty.
    std::optional<T> try_pop()
    {
        if (!m_core)
            return std::nullopt;
        auto& core = *m_core;
        std::size_t const head = core.head.load(std::memory_order_relaxed);
        if (head == core.tail.load(std::memory_order_acquire))
            return std::nullopt;
        std::optional<T> value { std::move(core.values[head]) };
        core.head.store(core.next(head), std::memory_order_release);
        return value;
    }

    /// Copies up to `out.size()` of the oldest values out; returns how many.
    std::size_t pop_some(std::span<T> out)
        requires std::is_trivially_copyable_v<T>
    {
        if (!m_core || out.empty())
            return 0;
        auto& core = *m_core;
        std::size_t head = core.head.load(std::memory_order_relaxed);
        std::size_t const tail = core.tail.load(std::memory_order_acquire);
        std::size_t const held = (tail + core.slots - head) % core.slots;
        std::size_t const count = std::min(held, out.size());
        std::size_t const first = std::min(count, core.slots - head);
        std::copy_n(core.values.get() + head, first, out.data());
        std::copy_n(core.values.get(), count - first, out.data() + first);
        head = (head + count) % core.slots;
        core.head.store(head, std::memory_order_release);
        return count;
    }

    /// How many values are waiting; exact on the consumer's own thread when
    /// the producer is idle, a lower bound otherwise.
    [[nodiscard]] std::size_t size() const
    {
        if (!m_core)
            return 0;
        std::size_t const head = m_core->head.load(std::memory_order_relaxed);
        std::size_t const tail = m_core->tail.load(std::memory_order_acquire);
        return (tail + m_core->slots - head) % m_core->slots;
    }

    [[nodiscard]] std::size_t capacity() const { return m_core ? m_core->slots - 1 : 0; }
    [[nodiscard]] explicit operator bool() const { return m_core != nullptr; }

private:
    std::shared_ptr<spsc_detail::SpscCore<T>> m_core;
};

template <typename T>
struct SpscEnds {
    SpscProducer<T> producer;
    SpscConsumer<T> consumer;
};

/// Makes a ring of `capacity` values; this is its only allocation. Values are
/// default-made slots that pushes move into and pops move out of, so T must
/// be default-constructible and move-assignable.
template <typename T>
[[nodiscard]] SpscEnds<T> make_spsc_ring(std::size_t capacity)
{
    static_assert(std::is_default_constructible_v<T> && std::is_move_assignable_v<T>);
    auto core = std::make_shared<spsc_detail::SpscCore<T>>(capacity);
    return SpscEnds<T> { SpscProducer<T>(core), SpscConsumer<T>(std::move(core)) };
}

} // namespace quorval::voice
