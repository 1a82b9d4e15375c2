// Paired measurement, which the benchmarks that compare against an anchor
// share: A and B run alternately after a warm-up, each round in the opposite
// order to the one before, so drift and the machine's other load hit both
// alike; what is reported is the median and range of the per-pair ratios,
// with the load average at the start, since a loaded machine moves absolute
// times far more than ratios.
#pragma once

#include "bench_timing.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace quorval::bench {

/// The first line of /proc/loadavg ("1.20 0.95 0.80 2/300 1234"), or a note
/// that it could not be read.
inline std::string load_average()
{
    std::FILE* file = std::fopen("/proc/loadavg", "r");
    if (file == nullptr)
        return "unknown";
    char line[128] = {};
    bool const read = std::fgets(line, sizeof line, file) != nullptr;
    std::fclose(file);
    if (!read)
        return "unknown";
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

/// Prints the load average, to be called once before the first measurement.
inline void print_load_average(char const* bench)
{
    std::printf("%s: load average at start %s\n", bench, load_average().c_str());
}

struct PairTimes {
    std::vector<double> a_ms;
    std::vector<double> b_ms;

    /// a / b for each round.
    [[nodiscard]] std::vector<double> ratios() const
    {
        std::vector<double> out;
        for (std::size_t i = 0; i < a_ms.size() && i < b_ms.size(); ++i)
            out.push_back(b_ms[i] > 0 ? a_ms[i] / b_ms[i] : 0);
        return out;
    }
};

/// Runs `a` and `b` `warmup` times each untimed, then `rounds` timed pairs,
/// A first in even rounds and B first in odd ones. Each callable does one
/// whole measured run.
inline PairTimes run_pairs(int warmup, int rounds, std::function<void()> const& a, std::function<void()> const& b)
{
    for (int i = 0; i < warmup; ++i) {
        a();
        b();
    }
    PairTimes times;
    auto const timed = [](std::function<void()> const& run) {
        Stopwatch watch;
        run();
        return watch.ms();
    };
    for (int round = 0; round < rounds; ++round) {
        if (round % 2 == 0) {
            times.a_ms.push_back(timed(a));
            times.b_ms.push_back(timed(b));
        } else {
            times.b_ms.push_back(timed(b));
            times.a_ms.push_back(timed(a));
        }
    }
    return times;
}

/// run_pairs for sides that time themselves, each call answering the
/// milliseconds of its measured part: what a side must prepare untimed (new
/// files to commit) stays out of the figure.
inline PairTimes run_timed_pairs(
    int warmup, int rounds, std::function<double()> const& a, std::function<double()> const& b)
{
    for (int i = 0; i < warmup; ++i) {
        (void)a();
        (void)b();
    }
    PairTimes times;
    for (int round = 0; round < rounds; ++round) {
        if (round % 2 == 0) {
            times.a_ms.push_back(a());
            times.b_ms.push_back(b());
        } else {
            times.b_ms.push_back(b());
            times.a_ms.push_back(a());
        }
    }
    return times;
}

/// "<what>: ratio median 1.23 x (range 1.10 - 1.40, 15 pairs)"; an aim above
/// 0 adds whether the median meets it.
inline void print_ratios(char const* what, std::vector<double> const& ratios, double aim = 0)
{
    if (ratios.empty()) {
        std::printf("%s: no pairs\n", what);
        return;
    }
    auto const [low, high] = std::ranges::minmax(ratios);
    double const middle = median(ratios);
    std::printf("%s: ratio median %.3g x (range %.3g - %.3g, %zu pairs)", what, middle, low, high, ratios.size());
    if (aim > 0)
        std::printf("  aim <= %.2f x: %s", aim, middle <= aim ? "met" : "MISSED");
    std::printf("\n");
}

/// Both sides' medians in milliseconds, then the ratios as print_ratios.
inline void print_pairs(char const* what, char const* a_name, char const* b_name, PairTimes const& times,
    double aim = 0)
{
    std::printf("%s: %s median %.3f ms, %s median %.3f ms\n", what, a_name, median(times.a_ms), b_name,
        median(times.b_ms));
    print_ratios(what, times.ratios(), aim);
}

} // namespace quorval::bench
