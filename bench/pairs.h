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
#include <type_traits>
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

    /// b / a for each round: for a figure whose anchor is its numerator, such
    /// as a rate worked out from the times.
    [[nodiscard]] std::vector<double> inverse_ratios() const
    {
        std::vector<double> out;
        for (std::size_t i = 0; i < a_ms.size() && i < b_ms.size(); ++i)
            out.push_back(a_ms[i] > 0 ? b_ms[i] / a_ms[i] : 0);
        return out;
    }
};

/// What each side of a pair saw when one run gives more than a time (its
/// processor time, a size, a rate), taken in the same alternating order as
/// run_pairs.
template <typename Sample>
struct SamplePairs {
    std::vector<Sample> a;
    std::vector<Sample> b;

    /// figure(a) / figure(b) for each round; 0 where the anchor's figure is 0.
    template <typename Figure>
    [[nodiscard]] std::vector<double> ratios(Figure const& figure) const
    {
        std::vector<double> out;
        for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
            double const under = figure(b[i]);
            out.push_back(under > 0 ? figure(a[i]) / under : 0);
        }
        return out;
    }

    /// figure over one side's samples, for its median.
    template <typename Figure>
    [[nodiscard]] static std::vector<double> figures(std::vector<Sample> const& side, Figure const& figure)
    {
        std::vector<double> out;
        out.reserve(side.size());
        for (auto const& sample : side)
            out.push_back(figure(sample));
        return out;
    }
};

/// A side that runs `run` `times` times in a row, for work too short to time
/// alone: the ratio of two such sides is the ratio per call.
inline std::function<void()> batch_of(int times, std::function<void()> run)
{
    return [times, run = std::move(run)] {
        for (int i = 0; i < times; ++i)
            run();
    };
}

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

/// Runs `a` and `b` as run_pairs does, each call answering its own sample.
template <typename RunA, typename RunB>
auto run_sample_pairs(int warmup, int rounds, RunA&& a, RunB&& b) -> SamplePairs<std::invoke_result_t<RunA&>>
{
    static_assert(std::is_same_v<std::invoke_result_t<RunA&>, std::invoke_result_t<RunB&>>,
        "both sides of a pair give the same kind of sample");
    for (int i = 0; i < warmup; ++i) {
        (void)a();
        (void)b();
    }
    SamplePairs<std::invoke_result_t<RunA&>> samples;
    for (int round = 0; round < rounds; ++round) {
        if (round % 2 == 0) {
            samples.a.push_back(a());
            samples.b.push_back(b());
        } else {
            samples.b.push_back(b());
            samples.a.push_back(a());
        }
    }
    return samples;
}

/// Which way a ratio's aim points: a cost should stay under it, a
/// throughput over it.
enum class AimIs : bool { AtMost, AtLeast };

/// "<what>: ratio median 1.23 x (range 1.10 - 1.40, 15 pairs)"; an aim above
/// 0 adds whether the median meets it.
inline void print_ratios(char const* what, std::vector<double> const& ratios, double aim = 0, AimIs aim_is = AimIs::AtMost)
{
    if (ratios.empty()) {
        std::printf("%s: no pairs\n", what);
        return;
    }
    auto const [low, high] = std::ranges::minmax(ratios);
    double const middle = median(ratios);
    std::printf("%s: ratio median %.3g x (range %.3g - %.3g, %zu pairs)", what, middle, low, high, ratios.size());
    if (aim > 0) {
        bool const met = aim_is == AimIs::AtMost ? middle <= aim : middle >= aim;
        std::printf("  aim %s %.2f x: %s", aim_is == AimIs::AtMost ? "<=" : ">=", aim, met ? "met" : "MISSED");
    }
    std::printf("\n");
}

/// Both sides' medians in milliseconds, then the ratios as print_ratios.
inline void print_pairs(char const* what, char const* a_name, char const* b_name, PairTimes const& times,
    double aim = 0, AimIs aim_is = AimIs::AtMost)
{
    std::printf("%s: %s median %.3f ms, %s median %.3f ms\n", what, a_name, median(times.a_ms), b_name,
        median(times.b_ms));
    print_ratios(what, times.ratios(), aim, aim_is);
}

} // namespace quorval::bench
