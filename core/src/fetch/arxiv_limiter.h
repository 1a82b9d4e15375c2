// The one pace for every request the program sends arXiv: at most one every
// five seconds, whoever asks (imports, attaching a record, search and feeds).
// arXiv asks its API users for that pace and answers faster callers with 429
// or "Rate exceeded.", so the program keeps to it rather than retrying.
#pragma once

#include "base/clock.h"

#include <chrono>
#include <mutex>
#include <optional>

namespace quorval::fetch {

/// The spacing between two arXiv requests.
inline constexpr std::chrono::seconds kArxivRequestInterval { 5 };

/// A cell-rate limiter with a burst of one: a request may start at once when
/// the previous permitted start lies at least one interval back; otherwise it
/// waits until then. Starts are handed out in the order callers arrive, and
/// the waiting happens outside the lock, so one waiting caller holds nobody
/// else up beyond their own turn. Safe to use from several threads.
class ArxivRateLimiter {
public:
    explicit ArxivRateLimiter(std::chrono::steady_clock::duration interval = kArxivRequestInterval);
    ArxivRateLimiter(ArxivRateLimiter const&) = delete;
    ArxivRateLimiter& operator=(ArxivRateLimiter const&) = delete;

    /// Blocks the calling thread until a request may start by `clock`, and
    /// takes that start. Every caller of one limiter must hand it the same
    /// clock: times of two clocks cannot be compared.
    void wait_turn(rt::Clock& clock);
    /// The same, but a cancel that `subscribe` reports ends the wait early;
    /// the start stays taken, so later callers keep their spacing.
    void wait_turn(rt::Clock& clock, rt::CancelSubscription const& subscribe);

    /// The start the next caller would get at the earliest; nothing before
    /// the first request.
    [[nodiscard]] std::optional<rt::SteadyTime> next_start() const;

private:
    std::chrono::steady_clock::duration const m_interval;
    mutable std::mutex m_mutex;
    std::optional<rt::SteadyTime> m_next_start;
};

/// A limiter and the clock its callers wait on, handed to the arXiv clients
/// together. Production code passes the services' one limiter and the
/// runtime's clock; tests a limiter of their own and a ManualClock.
struct ArxivPacing {
    ArxivRateLimiter& limiter;
    rt::Clock& clock;

    void wait_turn() const { limiter.wait_turn(clock); }
    void wait_turn(rt::CancelSubscription const& subscribe) const { limiter.wait_turn(clock, subscribe); }
};

} // namespace quorval::fetch
