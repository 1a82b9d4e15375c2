// A one-value channel: one side sends a single value, the other waits for it,
// with a deadline, or has a callback run when it arrives.
//
//     auto [tx, rx] = rt::oneshot<int>();
//     runtime.spawn([tx = std::move(tx)]() mutable { tx.send(42); });
//     std::optional<int> value = rx.wait();
#pragma once

#include "base/clock.h"

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quorval::rt {

/// Why a receive gave no value.
enum class RecvError {
    Closed,   ///< The sender is gone without sending (or the value was taken before).
    TimedOut, ///< The deadline passed first.
};

namespace detail {

template <class T>
struct OneShotState {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<T> value;
    bool sender_done = false;    // Sent, or dropped without sending.
    bool receiver_gone = false;
    std::move_only_function<void(std::optional<T>)> on_ready;
};

} // namespace detail

template <class T>
class OneShotSender {
public:
    OneShotSender() = default;
    explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state)
        : m_state(std::move(state))
    {
    }
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&& other) noexcept
    {
        if (this != &other) {
            close();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    ~OneShotSender() { close(); }

    /// Hands `value` to the receiver. False when the receiver is gone or a
    /// value was sent before; the value is then dropped. A callback set with
    /// on_ready runs here, on the sending thread.
    bool send(T value)
    {
        auto state = std::exchange(m_state, nullptr);
        if (!state)
            return false;
        std::unique_lock lock(state->mutex);
        state->sender_done = true;
        if (state->receiver_gone)
            return false;
        if (auto callback = std::exchange(state->on_ready, nullptr)) {
            lock.unlock();
            callback(std::optional<T>(std::move(value)));
            return true;
        }
        state->value.emplace(std::move(value));
        lock.unlock();
        state->changed.notify_all();
        return true;
    }

    /// True when the receiver is gone, so the work that would produce the value can stop.
    bool is_closed() const
    {
        if (!m_state)
            return true;
        std::lock_guard lock(m_state->mutex);
        return m_state->receiver_gone;
    }

private:
    // Dropping the sender without sending closes the channel: waiters wake
    // with nothing and a callback runs with nullopt.
    void close()
    {
        auto state = std::exchange(m_state, nullptr);
        if (!state)
            return;
        std::unique_lock lock(state->mutex);
        state->sender_done = true;
        auto callback = std::exchange(state->on_ready, nullptr);
        lock.unlock();
        state->changed.notify_all();
        if (callback)
            callback(std::nullopt);
    }

    std::shared_ptr<detail::OneShotState<T>> m_state;
};

template <class T>
class OneShotReceiver {
public:
    OneShotReceiver() = default;
    explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state)
        : m_state(std::move(state))
    {
    }
    OneShotReceiver(OneShotReceiver&&) noexcept = default;
    OneShotReceiver& operator=(OneShotReceiver&& other) noexcept
    {
        if (this != &other) {
            release();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    ~OneShotReceiver() { release(); }

    /// Blocks until the value arrives; nullopt when the sender is gone without
    /// sending. The value is taken: a second wait gives nullopt.
    std::optional<T> wait()
    {
        if (!m_state)
            return std::nullopt;
        std::unique_lock lock(m_state->mutex);
        m_state->changed.wait(lock, [&] { return m_state->value.has_value() || m_state->sender_done; });
        return take(lock);
    }

    /// Waits at most `limit` on `clock` (a ManualClock times out only when
    /// advanced past the deadline).
    std::expected<T, RecvError> wait_for(std::chrono::steady_clock::duration limit, Clock& clock)
    {
        if (!m_state)
            return std::unexpected(RecvError::Closed);
        auto const deadline = deadline_after(clock.now(), limit);
        auto expired = std::make_shared<bool>(false);
        // Arranged before taking the lock: the wake-up may run at once.
        auto wake = clock.wake_at(deadline, [state = m_state, expired] {
            {
                std::lock_guard lock(state->mutex);
                *expired = true;
            }
            state->changed.notify_all();
        });
        std::unique_lock lock(m_state->mutex);
        m_state->changed.wait(lock, [&] { return m_state->value.has_value() || m_state->sender_done || *expired; });
        bool const ready = m_state->value.has_value() || m_state->sender_done;
        lock.unlock();
        wake.cancel();
        if (!ready)
            return std::unexpected(RecvError::TimedOut);
        lock.lock();
        if (auto value = take(lock))
            return std::move(*value);
        return std::unexpected(RecvError::Closed);
    }

    /// wait_for on the real clock.
    std::expected<T, RecvError> wait_for(std::chrono::steady_clock::duration limit)
    {
        return wait_for(limit, *system_clock());
    }

    /// Consumes the receiver: `callback` runs once with the value, or with
    /// nullopt when the sender is dropped without sending. It runs at once on
    /// this thread when the outcome is already known, else on the sender's thread.
    void on_ready(std::move_only_function<void(std::optional<T>)> callback) &&
    {
        auto state = std::exchange(m_state, nullptr);
        if (!state) {
            callback(std::nullopt);
            return;
        }
        std::unique_lock lock(state->mutex);
        if (!state->value && !state->sender_done) {
            state->on_ready = std::move(callback);
            return;
        }
        auto value = std::exchange(state->value, std::nullopt);
        // The value is consumed here; the sender must still see a live receiver.
        lock.unlock();
        callback(std::move(value));
    }

private:
    std::optional<T> take(std::unique_lock<std::mutex>&)
    {
        return std::exchange(m_state->value, std::nullopt);
    }

    void release()
    {
        auto state = std::exchange(m_state, nullptr);
        if (!state)
            return;
        std::optional<T> dropped;
        std::lock_guard lock(state->mutex);
        state->receiver_gone = true;
        dropped = std::exchange(state->value, std::nullopt);
    }

    std::shared_ptr<detail::OneShotState<T>> m_state;
};

/// Names the pair's types: OneShot<T>::Sender and OneShot<T>::Receiver.
template <class T>
struct OneShot {
    using Sender = OneShotSender<T>;
    using Receiver = OneShotReceiver<T>;
};

/// A connected sender and receiver.
template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot()
{
    auto state = std::make_shared<detail::OneShotState<T>>();
    return { OneShotSender<T>(state), OneShotReceiver<T>(state) };
}

} // namespace quorval::rt
