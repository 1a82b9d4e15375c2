// A bounded queue for many senders and many receivers: the mailbox of an
// actor (one task that owns some state and serves requests in order).
// Sending waits only for room; a closed queue refuses new values, so a sender
// learns that the actor is gone and can skip it.
#pragma once

#include "base/check.h"
#include "base/clock.h"
#include "base/oneshot.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quorval::rt {

/// The outcome of Channel::try_send.
enum class TrySend {
    Sent,
    Full,   ///< No room; the value was not taken.
    Closed, ///< The channel is closed; the value was not taken.
};

/// A handle to a shared queue: copies of a Channel are the same queue, so a
/// copy can go to every sender and receiver. The queue lives until the last
/// copy is gone; it closes only through close().
template <class T>
class Channel {
public:
    /// `capacity` values fit before send() waits; at least 1.
    explicit Channel(std::size_t capacity)
        : m_state(std::make_shared<State>(capacity))
    {
        QV_CHECK(capacity > 0, "a channel needs room for one value");
    }

    /// Waits until there is room or the channel is closed. False when closed,
    /// before or during the wait; the value is then dropped.
    bool send(T value)
    {
        std::unique_lock lock(m_state->mutex);
        m_state->not_full.wait(lock, [&] { return m_state->closed || m_state->queue.size() < m_state->capacity; });
        if (m_state->closed)
            return false;
        m_state->queue.push_back(std::move(value));
        lock.unlock();
        m_state->not_empty.notify_one();
        return true;
    }

    /// Sends without waiting. On Full or Closed `value` is left as it was.
    TrySend try_send(T&& value)
    {
        std::unique_lock lock(m_state->mutex);
        if (m_state->closed)
            return TrySend::Closed;
        if (m_state->queue.size() >= m_state->capacity)
            return TrySend::Full;
        m_state->queue.push_back(std::move(value));
        lock.unlock();
        m_state->not_empty.notify_one();
        return TrySend::Sent;
    }
    TrySend try_send(T const& value)
    {
        T copy = value;
        return try_send(std::move(copy));
    }

    /// Waits for the next value. Values sent before close() are still handed
    /// out; nullopt once the channel is closed and empty.
    std::optional<T> recv()
    {
        std::unique_lock lock(m_state->mutex);
        m_state->not_empty.wait(lock, [&] { return m_state->closed || !m_state->queue.empty(); });
        return pop(lock);
    }

    /// The next value if one is queued, without waiting.
    std::optional<T> try_recv()
    {
        std::unique_lock lock(m_state->mutex);
        return pop(lock);
    }

    /// recv() that gives up when `clock` reaches now + `limit`: TimedOut then,
    /// Closed once the channel is closed and empty.
    std::expected<T, RecvError> recv_for(std::chrono::steady_clock::duration limit, Clock& clock)
    {
        auto expired = std::make_shared<bool>(false);
        // Arranged before taking the lock: the wake-up may run at once.
        auto wake = clock.wake_at(deadline_after(clock.now(), limit), [state = m_state, expired] {
            {
                std::lock_guard lock(state->mutex);
                *expired = true;
            }
            state->not_empty.notify_all();
        });
        std::unique_lock lock(m_state->mutex);
        m_state->not_empty.wait(lock, [&] { return m_state->closed || !m_state->queue.empty() || *expired; });
        auto value = pop(lock);
        bool const closed = m_state->closed;
        lock.unlock();
        wake.cancel();
        if (value)
            return std::move(*value);
        return std::unexpected(closed ? RecvError::Closed : RecvError::TimedOut);
    }

    /// Refuses further values and wakes every waiting sender and receiver.
    /// Idempotent.
    void close()
    {
        {
            std::lock_guard lock(m_state->mutex);
            m_state->closed = true;
        }
        m_state->not_full.notify_all();
        m_state->not_empty.notify_all();
    }

    bool is_closed() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->closed;
    }

    /// The number of values waiting to be received.
    std::size_t size() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->queue.size();
    }

private:
    struct State {
        explicit State(std::size_t room)
            : capacity(room)
        {
        }
        std::mutex mutex;
        std::condition_variable not_full;
        std::condition_variable not_empty;
        std::deque<T> queue;
        std::size_t capacity;
        bool closed = false;
    };

    // Called with the state's mutex held.
    std::optional<T> pop(std::unique_lock<std::mutex>&)
    {
        if (m_state->queue.empty())
            return std::nullopt;
        std::optional<T> value(std::move(m_state->queue.front()));
        m_state->queue.pop_front();
        m_state->not_full.notify_one();
        return value;
    }

    std::shared_ptr<State> m_state;
};

} // namespace quorval::rt
