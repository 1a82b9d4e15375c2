// The resamplers against a literal, one-output-at-a-time rendering of their
// arithmetic: whatever shortcuts the converters take (shared weights, outputs
// side by side), every sample must come out with the same bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <span>
#include <vector>

#include "voice/resample.h"

namespace quorval::voice {
namespace {

// Converts a double to a count without leaving the range where the cast is defined. NaN, zero and
// negative values give 0, values from 2^64 up give the largest size_t, and the rest lose their
// fraction, so 25.9 gives 25.
std::size_t reference_count_of(double value)
{
    // Written as a negation so that NaN, for which every comparison is false, also returns 0.
    if (!(value > 0.0))
        return 0;
    if (value >= 18446744073709551616.0)
        return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(value);
}

// Samples one side of a Blackman-windowed sinc, perSample entries to each input sample, so
// table[j] holds the kernel at distance j / perSample. The kernel is symmetric, so callers look it
// up by absolute distance. Entries at or past halfWidth stay zero.
std::vector<float> reference_table(double cutoff, double halfWidth, double perSample, std::size_t length)
{
    std::vector<float> table(length, 0.0f);
    double const h = 2.0 * cutoff;
    for (std::size_t j = 0; j < length; ++j) {
        double const x = static_cast<double>(j) / perSample;
        if (x >= halfWidth)
            continue;
        double const xh = x * h;
        // The product runs as (pi * x) * h. Reusing xh would round differently and could change
        // the last bit of an entry. At x = 0 the limit 1 replaces 0 / 0.
        double const sinc = xh == 0.0 ? 1.0 : std::sin(std::numbers::pi * x * h) / (std::numbers::pi * x * h);
        double const window = 0.42 + 0.5 * std::cos(std::numbers::pi * x / halfWidth)
            + 0.08 * std::cos(2.0 * std::numbers::pi * x / halfWidth);
        table[j] = static_cast<float>(h * sinc * window);
    }
    return table;
}

// Interpolates linearly between two neighbouring entries: scaled 2.25 gives table[2] plus a
// quarter of the way to table[3]. The fraction is narrowed to float before the multiplication,
// which is part of the arithmetic being compared.
float reference_kernel_at(std::vector<float> const& table, double scaled)
{
    auto const whole = static_cast<std::int64_t>(scaled);
    auto const j = static_cast<std::size_t>(whole);
    // The last entry has no right-hand neighbour to interpolate towards, so lookups there and
    // beyond count as outside the kernel.
    if (j + 1 >= table.size())
        return 0.0f;
    auto const fraction = static_cast<float>(scaled - static_cast<double>(whole));
    return table[j] + (table[j + 1] - table[j]) * fraction;
}

// The streaming converter, one output at a time.
struct ReferenceStream {
    // The history holds input that a coming output may still need. The position is the centre of
    // the next output, counted in input samples from history[0].
    std::vector<float> history, table;
    double step = 1, position = 0, halfWidth = 0;

    ReferenceStream(std::uint32_t inputRate, std::uint32_t outputRate)
    {
        double const in = std::max<std::uint32_t>(inputRate, 1);
        double const out = std::max<std::uint32_t>(outputRate, 1);
        // The cut-off is 95 percent of half the lower rate, as a fraction of the input rate. For
        // 48000 to 16000 it is 0.1583, which makes the half width 8 / 0.3167 = 25.26 input
        // samples.
        double const cutoff = std::min(out / in, 1.0) * 0.5 * 0.95;
        halfWidth = 8.0 / (2.0 * cutoff);
        table = reference_table(cutoff, halfWidth, 128.0, reference_count_of(std::ceil(halfWidth * 128.0)) + 2);
        std::size_t const lead = reference_count_of(std::ceil(halfWidth));
        // Silence stands in front of the stream, 26 zeros for a half width of 25.26, so the first
        // output is centred on the first real sample and its left-hand taps have something to
        // read.
        history.assign(lead, 0.0f);
        position = static_cast<double>(lead);
        step = in / out;
    }

    void process(std::span<float const> block, std::vector<float>& output)
    {
        history.insert(history.end(), block.begin(), block.end());
        std::size_t const n = history.size();
        // An output is made only when its rightmost tap already lies in the history. The rest wait
        // for the next block.
        while (std::floor(position + halfWidth) < static_cast<double>(n)) {
            std::size_t const lo = reference_count_of(std::ceil(position - halfWidth));
            std::size_t const hi = reference_count_of(std::floor(position + halfWidth));
            float y = 0.0f;
            // Float addition is not associative, so the taps are summed from the oldest to the
            // newest. Another order may change the last bits.
            for (std::size_t k = lo; k <= hi; ++k)
                y += history[k] * reference_kernel_at(table, std::abs(position - static_cast<double>(k)) * 128.0);
            output.push_back(y);
            position += step;
        }
        // Everything left of the next output's first tap is dropped, and the position moves back
        // by the same count, so the distances to the remaining samples are unchanged.
        std::size_t const consumed = std::min(n, reference_count_of(std::ceil(position - halfWidth)));
        history.erase(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(consumed));
        position -= static_cast<double>(consumed);
    }
};

// The one-block converter, one output at a time.
std::vector<float> reference_sinc(std::span<float const> input, std::uint32_t sourceRate, std::uint32_t targetRate)
{
    double const ratio = static_cast<double>(targetRate) / static_cast<double>(sourceRate);
    double const cutoff = std::min(ratio, 1.0) * 0.5 * 0.95;
    double const halfWidth = 16.0 / (2.0 * cutoff);
    auto const table = reference_table(cutoff, halfWidth, 256.0, reference_count_of(std::ceil(halfWidth * 256.0)) + 2);
    std::size_t const n = input.size();
    // The length is rounded, with halves going up: 1000 samples from 24000 to 44100 give 1837.5
    // and so 1838 outputs.
    std::vector<float> output(reference_count_of(std::round(static_cast<double>(n) * ratio)), 0.0f);
    for (std::size_t i = 0; i < output.size(); ++i) {
        double const centre = static_cast<double>(i) / ratio;
        // Near the start the difference is negative and becomes 0, so taps before the block are
        // left out and the sum is not rescaled for them.
        std::size_t const first = reference_count_of(std::ceil(centre - halfWidth));
        // With empty input n - 1 would wrap around, but the output is then empty too and this loop
        // body does not run.
        std::size_t const last = std::min(n - 1, reference_count_of(std::floor(centre + halfWidth)));
        float sum = 0.0f;
        for (std::size_t k = first; k <= last; ++k)
            sum += input[k] * reference_kernel_at(table, std::abs(centre - static_cast<double>(k)) * 256.0);
        output[i] = sum;
    }
    return output;
}

// Noise with bursts of silence, full-scale steps and tiny values, so that
// signed zeros, cancellation and denormal-adjacent products all occur.
std::vector<float> reference_input(std::mt19937& random, std::size_t n)
{
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    // Twenty equally likely kinds: four special ones at 5 percent each, and plain noise for the
    // remaining 80 percent.
    std::uniform_int_distribution<int> kind(0, 19);
    std::vector<float> samples(n);
    for (auto& sample : samples) {
        switch (kind(random)) {
        case 0: sample = 0.0f; break;
        case 1: sample = -0.0f; break;
        case 2: sample = 1.0f; break;
        case 3: sample = uniform(random) * 1e-30f; break;
        default: sample = uniform(random);
        }
    }
    return samples;
}

// Exact comparison, telling -0 from +0.
void expect_same_bits(std::vector<float> const& actual, std::vector<float> const& expected, char const* what)
{
    // A fatal assertion returns from this helper only, so the calling test carries on with its
    // next checks.
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (std::size_t i = 0; i < actual.size(); ++i)
        ASSERT_EQ(std::bit_cast<std::uint32_t>(actual[i]), std::bit_cast<std::uint32_t>(expected[i]))
            << what << " output " << i << ": " << actual[i] << " against " << expected[i];
}

struct RatePair {
    std::uint32_t in, out;
};

// No pair has equal rates: the converters copy their input there, while the references would still
// filter it.
constexpr RatePair kReferenceRates[] = {
    { 48000, 16000 }, { 44100, 16000 }, { 16000, 48000 }, { 24000, 48000 }, { 24000, 44100 }, { 22050, 16000 },
    { 48000, 24000 }, { 32000, 16000 }, { 8000, 16000 }, { 16000, 8000 }, { 11025, 16000 }, { 96000, 16000 },
    { 7, 3 }, { 3, 7 },
};

TEST(ResamplerBits, StreamingMatchesTheLiteralSumForAnyBlockSplit)
{
    std::mt19937 random(20240611);
    for (auto const [in, out] : kReferenceRates) {
        for (int run = 0; run < 3; ++run) {
            auto const input = reference_input(random, 20000 + random() % 3000);
            // Random block sizes, with empty blocks, single samples and long runs.
            std::uniform_int_distribution<std::size_t> size(0, run == 0 ? 3 : run == 1 ? 700 : 5000);
            // Both converters receive identical blocks, because the position is a running sum and
            // the point where it is shifted back can affect its rounding.
            ReferenceStream reference(in, out);
            Resampler fast(in, out);
            std::vector<float> expected, actual;
            for (std::size_t at = 0; at < input.size();) {
                std::size_t const take = std::min(size(random), input.size() - at);
                auto const block = std::span<float const>(input).subspan(at, take);
                reference.process(block, expected);
                fast.process(block, actual);
                at += take;
            }
            SCOPED_TRACE(::testing::Message() << in << " to " << out << ", run " << run);
            expect_same_bits(actual, expected, "streaming");
            // Position and history length are compared exactly as well, so a difference in carried
            // state shows even before it reaches a sample.
            EXPECT_EQ(fast.position(), reference.position);
            EXPECT_EQ(fast.history_length(), reference.history.size());
        }
    }
}

TEST(ResamplerBits, OneBlockMatchesTheLiteralSum)
{
    std::mt19937 random(77);
    for (auto const [in, out] : kReferenceRates) {
        // Lengths around the kernel's reach, so that blocks shorter than one
        // kernel, and outputs seeing both edges (same fraction, same taps,
        // different centres), are covered.
        for (std::size_t n : { 1, 5, 20, 33, 40, 60, 97, 1000, 24001 }) {
            auto const input = reference_input(random, n);
            SCOPED_TRACE(::testing::Message() << in << " to " << out << ", " << n << " samples");
            expect_same_bits(resample_sinc(input, in, out), reference_sinc(input, in, out), "one block");
        }
    }
}

} // namespace
} // namespace quorval::voice
