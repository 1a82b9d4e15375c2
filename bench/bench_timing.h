// Timing helpers the benchmarks that time by hand share: a steady-clock
// stopwatch, the span between two stamps, and the median and percentiles of
// a list of samples.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace quorval::bench {

using Clock = std::chrono::steady_clock;

inline double ms_between(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

/// Runs from its construction (or the last restart()).
class Stopwatch {
public:
    void restart() { m_started = Clock::now(); }
    [[nodiscard]] Clock::time_point started() const { return m_started; }
    [[nodiscard]] double ms() const { return ms_between(m_started, Clock::now()); }
    [[nodiscard]] double us() const { return ms() * 1000.0; }

private:
    Clock::time_point m_started = Clock::now();
};

/// The middle sample, or the mean of the two middle ones for an even count;
/// 0 for no samples.
inline double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::ranges::sort(values);
    auto const mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

/// The sample below which `fraction` (0 to 1) of the samples lie, by rank
/// (no interpolation); 0 for no samples.
inline double percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    std::ranges::sort(values);
    auto const rank = static_cast<std::size_t>(fraction * static_cast<double>(values.size()));
    return values[std::min(values.size() - 1, rank)];
}

} // namespace quorval::bench
