// Cooperative cancellation: work checks a token, or registers a callback,
// and stops by itself when someone cancels it.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>

namespace quorval::rt {

/// Ends a callback registered with CancellationToken::on_cancel when it is
/// destroyed. If the callback is running on another thread at that moment,
/// the destructor waits for it to return.
class CancelRegistration {
public:
    CancelRegistration() = default;
    CancelRegistration(CancelRegistration&&) noexcept = default;
    CancelRegistration& operator=(CancelRegistration&&) noexcept = default;
    ~CancelRegistration();

private:
    friend class CancellationToken;
    using Callback = std::stop_callback<std::function<void()>>;
    explicit CancelRegistration(std::unique_ptr<Callback> callback);
    std::unique_ptr<Callback> m_callback;
};

/// Shared cancellation state: copies of a token are the same token.
class CancellationToken {
public:
    CancellationToken() = default;

    /// Marks the token cancelled and runs the registered callbacks on this
    /// thread. Only the first call has an effect.
    void cancel();
    bool is_cancelled() const;

    /// Runs `callback` once when the token is cancelled; at once, on this
    /// thread, when it already is. Keep the registration for as long as the
    /// callback may run.
    [[nodiscard]] CancelRegistration on_cancel(std::function<void()> callback) const;

    /// For std::jthread and std::condition_variable_any waits.
    std::stop_token stop_token() const { return m_source.get_token(); }

private:
    std::stop_source m_source;
};

} // namespace quorval::rt
