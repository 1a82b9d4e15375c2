#include "voice/resample.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>

// The kernels are computed in double precision and stored as floats; the
// sums are single precision in increasing input order. The file is compiled
// without fused multiply-adds, so a conversion gives the same samples on
// every machine.

namespace quorval {

namespace {

// A double-to-count conversion that truncates and saturates: NaN and
// negative values give 0, values past the range the largest count.
std::size_t resample_count_of(double value)
{
    if (!(value > 0.0))
        return 0;
    if (value >= 18446744073709551616.0) // 2^64
        return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(value);
}

// Blackman-windowed sinc with cut-off `cutoff` (cycles per input sample),
// reaching zero at `halfWidth`, sampled at `perSample` entries per input
// sample; `length` entries.
std::vector<float> resample_kernel_table(double cutoff, double halfWidth, double perSample, std::size_t length)
{
    std::vector<float> table(length, 0.0f);
    double const h = 2.0 * cutoff;
    for (std::size_t j = 0; j < length; ++j) {
        double const x = static_cast<double>(j) / perSample;
        if (x >= halfWidth)
            continue; // beyond the window: 0
        double const xh = x * h;
        double const sinc = xh == 0.0 ? 1.0 : std::sin(std::numbers::pi * x * h) / (std::numbers::pi * x * h);
        double const window = 0.42 + 0.5 * std::cos(std::numbers::pi * x / halfWidth)
            + 0.08 * std::cos(2.0 * std::numbers::pi * x / halfWidth);
        table[j] = static_cast<float>(h * sinc * window);
    }
    return table;
}

// The kernel at a distance of `scaled` table steps (distance × entries per
// sample, at least 0), interpolated linearly between neighbouring entries;
// 0 past the table. The distance never exceeds the half width by more than a
// sample, so the truncation to int64 is in range and equals the floor.
// Input indices as doubles, through the signed type (see below); indices
// stay far below 2^53, so the value is exact.
inline double resample_index(std::size_t k)
{
    return static_cast<double>(static_cast<std::int64_t>(k));
}

inline float resample_kernel_at(float const* table, std::size_t length, double scaled)
{
    auto const whole = static_cast<std::int64_t>(scaled);
    auto const j = static_cast<std::size_t>(whole);
    if (j + 1 >= length)
        return 0.0f;
    // Through the signed type: a signed conversion is one instruction, an
    // unsigned one a branchy sequence, and the value is the same.
    auto const fraction = static_cast<float>(scaled - static_cast<double>(whole));
    return table[j] + (table[j + 1] - table[j]) * fraction;
}

constexpr double kStreamTableSteps = 128.0; // entries per input sample, streaming
constexpr double kBlockTableSteps = 256.0;  // entries per input sample, one block

} // namespace

Resampler::Resampler(std::uint32_t inputRate, std::uint32_t outputRate)
{
    double const in = std::max<std::uint32_t>(inputRate, 1);
    double const out = std::max<std::uint32_t>(outputRate, 1);
    double const cutoff = std::min(out / in, 1.0) * 0.5 * 0.95;
    // Eight zero crossings of the sinc on each side of the centre.
    m_halfWidth = 8.0 / (2.0 * cutoff);
    std::size_t const length = resample_count_of(std::ceil(m_halfWidth * kStreamTableSteps)) + 2;
    m_table = resample_kernel_table(cutoff, m_halfWidth, kStreamTableSteps, length);
    // The history starts with silence as long as the kernel's reach, and the
    // first output sits at its end, so output 0 lines up with input 0.
    std::size_t const lead = resample_count_of(std::ceil(m_halfWidth));
    m_history.assign(lead, 0.0f);
    m_position = static_cast<double>(lead);
    m_step = in / out;
    m_passThrough = in == out;
}

void Resampler::process(std::span<float const> block, std::vector<float>& output)
{
    if (m_passThrough) {
        output.insert(output.end(), block.begin(), block.end());
        return;
    }
    m_history.insert(m_history.end(), block.begin(), block.end());
    std::size_t const n = m_history.size();
    auto const count = static_cast<double>(n);
    float const* history = m_history.data();
    float const* table = m_table.data();
    std::size_t const length = m_table.size();
    double position = m_position;
    while (std::floor(position + m_halfWidth) < count) {
        std::size_t const lo = resample_count_of(std::ceil(position - m_halfWidth));
        std::size_t const hi = resample_count_of(std::floor(position + m_halfWidth));
        float y = 0.0f;
        for (std::size_t k = lo; k <= hi; ++k) {
            double const d = std::abs(position - resample_index(k));
            y += history[k] * resample_kernel_at(table, length, d * kStreamTableSteps);
        }
        output.push_back(y);
        position += m_step;
    }
    // Input left of the next output's reach is no longer needed.
    std::size_t const consumed = std::min(n, resample_count_of(std::ceil(position - m_halfWidth)));
    if (consumed > 0) {
        m_history.erase(m_history.begin(), m_history.begin() + static_cast<std::ptrdiff_t>(consumed));
        position -= static_cast<double>(consumed);
    }
    m_position = position;
}

namespace {

struct SincPlan {
    double ratio = 1;
    double cutoff = 0;
    double halfWidth = 0;
    std::size_t tableLength = 0;
};

SincPlan sinc_plan(std::uint32_t sourceRate, std::uint32_t targetRate)
{
    SincPlan plan;
    plan.ratio = static_cast<double>(targetRate) / static_cast<double>(sourceRate);
    plan.cutoff = std::min(plan.ratio, 1.0) * 0.5 * 0.95;
    // Sixteen zero crossings on each side of the centre.
    plan.halfWidth = 16.0 / (2.0 * plan.cutoff);
    std::size_t const steps = resample_count_of(std::ceil(plan.halfWidth * kBlockTableSteps));
    plan.tableLength = steps > std::numeric_limits<std::size_t>::max() - 2 ? steps : steps + 2;
    return plan;
}

} // namespace

std::size_t resample_sinc_table_length(std::uint32_t sourceRate, std::uint32_t targetRate)
{
    if (sourceRate == 0 || targetRate == 0 || sourceRate == targetRate)
        return 0;
    return sinc_plan(sourceRate, targetRate).tableLength;
}

std::vector<float> resample_sinc(std::span<float const> input, std::uint32_t sourceRate, std::uint32_t targetRate)
{
    if (input.empty())
        return {};
    if (sourceRate == 0 || targetRate == 0 || sourceRate == targetRate)
        return std::vector<float>(input.begin(), input.end());
    SincPlan const plan = sinc_plan(sourceRate, targetRate);
    std::vector<float> const table = resample_kernel_table(plan.cutoff, plan.halfWidth, kBlockTableSteps,
        plan.tableLength);
    std::size_t const n = input.size();
    // Halves round away from zero.
    std::vector<float> output(resample_count_of(std::round(static_cast<double>(n) * plan.ratio)), 0.0f);
    float const* samples = input.data();
    for (std::size_t i = 0; i < output.size(); ++i) {
        double const centre = static_cast<double>(i) / plan.ratio;
        std::size_t const first = resample_count_of(std::ceil(centre - plan.halfWidth));
        std::size_t const last = std::min(n - 1, resample_count_of(std::floor(centre + plan.halfWidth)));
        float sum = 0.0f;
        for (std::size_t k = first; k <= last; ++k) {
            double const d = std::abs(centre - resample_index(k));
            sum += samples[k] * resample_kernel_at(table.data(), table.size(), d * kBlockTableSteps);
        }
        output[i] = sum; // 0 when first > last: no input within reach
    }
    return output;
}

} // namespace quorval
