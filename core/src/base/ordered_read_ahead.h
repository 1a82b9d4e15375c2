// Work on a run of items done ahead on threads of its own and handed back in
// order: the run's own thread keeps what must happen one item at a time and
// in order (naming files, reporting), while reading and rendering the next
// items overlap it on the other cores.
//
//     OrderedReadAhead<Prepared> ahead(papers.size(), read_ahead_workers(), 32,
//         [&](std::size_t i, std::size_t worker) { return prepare(papers[i], guards[worker]); });
//     for (std::size_t i = 0; i < papers.size(); ++i)
//         write(ahead.next());
//
// The object owns its threads: the destructor stops them and joins them, on
// every path out of the loop (an early return, an exception, a cancelled
// run), after each finishes the item it is on.
#pragma once

#include "base/check.h"
#include "base/cores.h"
#include "base/thread_name.h"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace quorval {

/// How many threads a run should give its read-ahead besides its own: one
/// less than the cores this process may run on, at least 1 and at most
/// `most`. A process pinned to two cores gets one.
[[nodiscard]] inline std::size_t read_ahead_workers(std::size_t most = 3)
{
    std::size_t const cores = usable_cores();
    return std::clamp<std::size_t>(cores > 1 ? cores - 1 : 1, 1, std::max<std::size_t>(1, most));
}

template <class T>
class OrderedReadAhead {
public:
    /// Calls `produce(i, worker)` for every i below `count` on up to
    /// `workers` threads, at most `ahead` items past the last one taken;
    /// `worker` tells the threads apart (below max(1, workers)), so each can
    /// keep state of its own. With no workers (or none that could be
    /// started) each item is produced by next() on the caller's thread, as
    /// worker 0. `produce` must not touch what the caller changes meanwhile.
    /// With `weight`, no item is started while the items made and not yet
    /// taken weigh `max_weight` or more (their bytes, say), so a run of large
    /// items holds about `max_weight` plus one item per thread.
    OrderedReadAhead(std::size_t count, std::size_t workers, std::size_t ahead,
        std::function<T(std::size_t item, std::size_t worker)> produce,
        std::function<std::size_t(T const&)> weight = {}, std::size_t max_weight = 0)
        : m_count(count)
        , m_produce(std::move(produce))
        , m_weight(std::move(weight))
        , m_max_weight(std::max<std::size_t>(1, max_weight))
        , m_slots(std::max<std::size_t>(1, ahead))
    {
        workers = std::min(workers, count);
        m_threads.reserve(workers);
        for (std::size_t i = 0; i < workers; ++i) {
            try {
                m_threads.emplace_back([this, i] { work(i); });
            } catch (std::system_error const&) {
                // Fewer threads than asked for: those started, or next()
                // itself when there are none, do the items.
                break;
            }
        }
    }
    OrderedReadAhead(OrderedReadAhead const&) = delete;
    OrderedReadAhead& operator=(OrderedReadAhead const&) = delete;
    ~OrderedReadAhead()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopped = true;
        }
        m_changed.notify_all();
        for (auto& thread : m_threads)
            thread.join();
    }

    /// The next item in order, once it is produced; what `produce` threw for
    /// it is thrown here. Call it at most `count` times.
    T next()
    {
        QV_CHECK(m_taken < m_count, "read-ahead asked past its last item");
        std::size_t const index = m_taken;
        if (m_threads.empty()) {
            ++m_taken;
            ++m_claimed;
            return m_produce(index, 0);
        }
        std::unique_lock lock(m_mutex);
        auto& slot = m_slots[index % m_slots.size()];
        m_changed.wait(lock, [&] { return slot.ready; });
        auto value = std::exchange(slot.value, std::nullopt);
        auto error = std::exchange(slot.error, nullptr);
        slot.ready = false;
        m_ready_weight -= std::exchange(slot.weight, 0);
        ++m_taken;
        lock.unlock();
        m_changed.notify_all();
        if (error)
            std::rethrow_exception(error);
        return std::move(*value);
    }

private:
    struct Slot {
        std::optional<T> value;
        std::exception_ptr error;
        std::size_t weight = 0;
        bool ready = false;
    };

    void work(std::size_t worker)
    {
        set_current_thread_name("read-ahead");
        std::unique_lock lock(m_mutex);
        for (;;) {
            // The item the caller waits for is always started: every item
            // before it is taken, so nothing made weighs anything.
            m_changed.wait(lock, [this] {
                return m_stopped || m_claimed >= m_count
                    || (m_claimed < m_taken + m_slots.size() && (!m_weight || m_ready_weight < m_max_weight));
            });
            if (m_stopped || m_claimed >= m_count)
                return;
            std::size_t const index = m_claimed++;
            lock.unlock();
            std::optional<T> value;
            std::exception_ptr error;
            std::size_t weight = 0;
            try {
                value.emplace(m_produce(index, worker));
                if (m_weight)
                    weight = m_weight(*value);
            } catch (...) {
                error = std::current_exception();
            }
            lock.lock();
            auto& slot = m_slots[index % m_slots.size()];
            slot.value = std::move(value);
            slot.error = std::move(error);
            slot.weight = weight;
            m_ready_weight += weight;
            slot.ready = true;
            m_changed.notify_all();
        }
    }

    std::size_t const m_count;
    std::function<T(std::size_t, std::size_t)> const m_produce;
    std::function<std::size_t(T const&)> const m_weight;
    std::size_t const m_max_weight;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Item i waits in slot i % size until it is taken; no item is claimed
    // before the one a whole ring ahead of it has been taken.
    std::vector<Slot> m_slots;
    std::size_t m_claimed = 0;
    std::size_t m_taken = 0;
    std::size_t m_ready_weight = 0;
    bool m_stopped = false;
    std::vector<std::thread> m_threads; // Last: they start once the members above exist.
};

} // namespace quorval
