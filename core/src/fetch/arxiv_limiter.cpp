#include "fetch/arxiv_limiter.h"

#include <algorithm>

namespace quorval::fetch {

ArxivRateLimiter::ArxivRateLimiter(std::chrono::steady_clock::duration interval)
    : m_interval(interval)
{
}

void ArxivRateLimiter::wait_turn(rt::Clock& clock)
{
    wait_turn(clock, {});
}

void ArxivRateLimiter::wait_turn(rt::Clock& clock, rt::CancelSubscription const& subscribe)
{
    rt::SteadyTime now;
    rt::SteadyTime start;
    {
        std::lock_guard lock(m_mutex);
        now = clock.now();
        start = m_next_start ? std::max(now, *m_next_start) : now;
        m_next_start = rt::deadline_after(start, m_interval);
    }
    // The start is taken before the wait, so callers that arrive meanwhile
    // queue up behind it instead of racing for the same moment.
    if (start > now)
        rt::wait_until_or_cancel(clock, start, subscribe);
}

std::optional<rt::SteadyTime> ArxivRateLimiter::next_start() const
{
    std::lock_guard lock(m_mutex);
    return m_next_start;
}

} // namespace quorval::fetch
