// Both resamplers: output counts, kernel reach, DC gain, and the streaming
// converter's independence from how its input is split into blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numeric>
#include <span>
#include <vector>

#include "voice/resample.h"

namespace quorval::voice {
namespace {

// Speech-like test input: two tones and a little deterministic noise.
std::vector<float> resample_test_signal(std::size_t n, double rate)
{
    std::vector<float> samples(n);
    std::uint32_t noise = 12345;
    for (std::size_t i = 0; i < n; ++i) {
        // The unsigned product wraps modulo 2^32, which gives the same sequence on every run. The
        // upper 24 bits are scaled to between -0.5 and 0.5 and then by 0.05, so the noise stays
        // within 0.025 of zero.
        noise = noise * 1664525u + 1013904223u;
        double const t = static_cast<double>(i) / rate;
        samples[i] = static_cast<float>(0.4 * std::sin(2 * 3.141592653589793 * 440 * t)
            + 0.3 * std::sin(2 * 3.141592653589793 * 3100 * t) + 0.05 * (static_cast<double>(noise >> 8) / 16777216.0 - 0.5));
    }
    return samples;
}

// Feeds the input in the listed block sizes, starting the list again when it runs out and trimming
// the last block to what is left. The list needs at least one size above zero: with zeros alone
// the loop would not end, and an empty list would divide by zero.
std::vector<float> resample_in_blocks(Resampler& resampler, std::span<float const> input,
    std::vector<std::size_t> const& blocks)
{
    std::vector<float> output;
    std::size_t at = 0;
    for (std::size_t i = 0; at < input.size(); ++i) {
        std::size_t const size = std::min(blocks[i % blocks.size()], input.size() - at);
        resampler.process(input.subspan(at, size), output);
        at += size;
    }
    return output;
}

TEST(StreamingResampler, KernelReachAndTableFollowTheLowerNyquistFrequency)
{
    struct Case {
        std::uint32_t in, out;
        double halfWidth;
        std::size_t history, table;
    };
    // The half width is 8 / 0.95 = 8.42 input samples for a rising rate and grows by in / out for
    // a falling one. The history is that rounded up, and the table is ceil(half width * 128) + 2,
    // so 8.42 gives 1078 + 2 = 1080.
    for (auto const& c : {
             Case { 48000, 16000, 25.263157894736842, 26, 3236 },
             Case { 16000, 48000, 8.421052631578947, 9, 1080 },
             Case { 44100, 16000, 23.210526315789476, 24, 2973 },
             Case { 0, 16000, 8.421052631578947, 9, 1080 }, // 0 Hz is 1 Hz: a rising rate
         }) {
        Resampler const r(c.in, c.out);
        EXPECT_NEAR(r.half_width(), c.halfWidth, 1e-9) << c.in << " to " << c.out;
        EXPECT_EQ(r.history_length(), c.history) << c.in << " to " << c.out;
        // A fresh converter holds only leading silence, and its position just past that silence
        // centres the first output on the first sample to arrive.
        EXPECT_EQ(r.position(), static_cast<double>(c.history)) << c.in << " to " << c.out;
        EXPECT_EQ(r.table_length(), c.table) << c.in << " to " << c.out;
    }
}

TEST(StreamingResampler, OutputIsTheSameWhateverTheBlockSplit)
{
    auto const input = resample_test_signal(48000, 48000);
    // The step is exactly 3, so the position stays a whole number however the input is split. That
    // is why the outputs can be compared for equality.
    Resampler whole(48000, 16000);
    std::vector<float> expected;
    whole.process(input, expected);
    // Output m needs input up to index 3m + 25, which must be below 48000. The largest such m is
    // 15991, so the last 8 of the 16000 outputs still wait for input.
    ASSERT_EQ(expected.size(), 15992u);

    for (auto const& blocks : std::vector<std::vector<std::size_t>> {
             { 1 }, { 480 }, { 441 }, { 4096 }, { 7, 0, 1013, 3, 26, 25, 0, 2 }, { 47999, 1 } }) {
        Resampler split(48000, 16000);
        auto const output = resample_in_blocks(split, input, blocks);
        ASSERT_EQ(output.size(), expected.size()) << "first block " << blocks[0];
        EXPECT_EQ(output, expected) << "first block " << blocks[0];
        // Only about one kernel reach of input is held back.
        EXPECT_LE(split.history_length(), 2 * 26u + blocks[0]);
    }
}

TEST(StreamingResampler, SplitsAgreeWithinRoundingWhenTheStepIsNotWhole)
{
    // The position then accumulates a fraction, whose last bits depend on
    // how far it has grown; the values agree to rounding.
    auto const input = resample_test_signal(44100, 44100);
    // The step is 2.75625, which has no exact binary form, so each addition to the position may
    // round.
    Resampler whole(44100, 16000);
    std::vector<float> expected;
    whole.process(input, expected);
    Resampler split(44100, 16000);
    auto const output = resample_in_blocks(split, input, { 441 });
    ASSERT_EQ(output.size(), expected.size());
    for (std::size_t i = 0; i < output.size(); ++i)
        ASSERT_NEAR(output[i], expected[i], 1e-6f) << i;
}

TEST(StreamingResampler, ConstantInputStaysAtOneOnceTheKernelIsFull)
{
    for (auto const& [in, out] : std::vector<std::pair<std::uint32_t, std::uint32_t>> {
             { 48000, 16000 }, { 44100, 16000 }, { 16000, 48000 }, { 22050, 16000 } }) {
        Resampler r(in, out);
        std::vector<float> const ones(in, 1.0f);
        std::vector<float> output;
        r.process(ones, output);
        // Output m is centred m * step input samples after the first real one.
        double const step = static_cast<double>(in) / out;
        ASSERT_GT(output.size(), 0u);
        std::size_t checked = 0;
        for (std::size_t m = 0; m < output.size(); ++m) {
            // The kernel's left side still reaches into the leading silence here. For 48000 to
            // 16000 this skips outputs 0 to 8, since 8 * 3 = 24 is below 25.26 and 9 * 3 = 27 is
            // not.
            if (static_cast<double>(m) * step < r.half_width())
                continue;
            ASSERT_NEAR(output[m], 1.0f, 0.0002f) << in << " to " << out << " output " << m;
            ++checked;
        }
        // Without this count the loop could skip every output and still pass.
        EXPECT_GT(checked, output.size() * 9 / 10);
        // Before the kernel fills, the silence in front pulls the first output down.
        EXPECT_GT(std::abs(output[0] - 1.0f), 0.02f) << in << " to " << out;
    }
}

TEST(StreamingResampler, EqualRatesCopyAndEmptyBlocksChangeNothing)
{
    auto const input = resample_test_signal(1000, 16000);
    // The pair 0 and 1 belongs here because 0 Hz is taken as 1 Hz, which makes the two rates
    // equal.
    for (auto const& [in, out] : std::vector<std::pair<std::uint32_t, std::uint32_t>> {
             { 16000, 16000 }, { 0, 1 }, { 0, 0 }, { 48000, 48000 } }) {
        Resampler r(in, out);
        std::vector<float> output { 7.0f }; // not cleared
        r.process(input, output);
        ASSERT_EQ(output.size(), input.size() + 1);
        // The leading 7 is left out of the comparison: process appends to the vector it is given.
        EXPECT_EQ(std::vector<float>(output.begin() + 1, output.end()), input) << in << " to " << out;
    }

    // The converter is stopped in mid-stream, with history held back, so that an empty block has
    // state it could disturb.
    Resampler r(48000, 16000);
    std::vector<float> output;
    r.process(std::span<float const>(input).first(500), output);
    auto const produced = output.size();
    auto const position = r.position();
    auto const history = r.history_length();
    r.process({}, output);
    EXPECT_EQ(output.size(), produced);
    EXPECT_EQ(r.position(), position);
    EXPECT_EQ(r.history_length(), history);
}

TEST(StreamingResampler, ZeroHertzBehavesAsOneHertz)
{
    auto const input = resample_test_signal(300, 16000);
    Resampler zero(0, 3), one(1, 3);
    std::vector<float> a, b;
    zero.process(input, a);
    one.process(input, b);
    // Two empty outputs would compare equal and prove nothing.
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a, b);
}

TEST(SincResampler, OutputLengthIsTheInputLengthScaledAndRounded)
{
    struct Case {
        std::size_t n;
        std::uint32_t from, to;
        std::size_t length;
    };
    for (auto const& c : {
             Case { 1000, 24000, 48000, 2000 },
             Case { 1000, 24000, 44100, 1838 }, // 1837.5 rounds up
             Case { 1000, 48000, 24000, 500 },
             Case { 0, 24000, 48000, 0 },
             Case { 0, 0, 48000, 0 },
         }) {
        std::vector<float> const input(c.n, 0.25f);
        EXPECT_EQ(resample_sinc(input, c.from, c.to).size(), c.length) << c.n << " " << c.from << " to " << c.to;
    }
}

// A rate of 0 on either side makes the one-block converter return its input, unlike the streaming
// one, which takes 0 Hz as 1 Hz.
TEST(SincResampler, EqualRatesOrZeroHertzCopy)
{
    auto const input = resample_test_signal(257, 24000);
    for (auto const& [from, to] : std::vector<std::pair<std::uint32_t, std::uint32_t>> {
             { 24000, 24000 }, { 0, 48000 }, { 24000, 0 }, { 0, 0 } })
        EXPECT_EQ(resample_sinc(input, from, to), input) << from << " to " << to;
}

TEST(SincResampler, TableReachesSixteenZeroCrossings)
{
    EXPECT_EQ(resample_sinc_table_length(24000, 48000), 4314u); // ceil(4311.58) + 2
    EXPECT_EQ(resample_sinc_table_length(48000, 24000), 8626u); // half width 33.68 input samples
    // Equal rates are copied, so they need no table.
    EXPECT_EQ(resample_sinc_table_length(24000, 24000), 0u);
}

TEST(SincResampler, ConstantInputStaysAtOneAwayFromTheBlockEdges)
{
    std::size_t const n = 2400;
    std::vector<float> const ones(n, 1.0f);
    for (auto const& [from, to] : std::vector<std::pair<std::uint32_t, std::uint32_t>> {
             { 24000, 48000 }, { 24000, 44100 }, { 48000, 24000 }, { 24000, 16000 } }) {
        auto const output = resample_sinc(ones, from, to);
        double const ratio = static_cast<double>(to) / from;
        // Repeats the converter's half width, 16.84 input samples for a rising rate, and has to
        // change along with it.
        double const halfWidth = 16.0 / (2.0 * std::min(ratio, 1.0) * 0.5 * 0.95);
        std::size_t checked = 0;
        for (std::size_t i = 0; i < output.size(); ++i) {
            double const centre = static_cast<double>(i) / ratio;
            // Leaves out outputs whose kernel crosses either end of the block, where missing
            // samples count as silence. When doubling, centres from 16.84 to 2382.16 remain.
            if (centre < halfWidth || centre > static_cast<double>(n - 1) - halfWidth)
                continue;
            ASSERT_NEAR(output[i], 1.0f, 0.001f) << from << " to " << to << " output " << i;
            ++checked;
        }
        EXPECT_GT(checked, output.size() / 2);
    }
    // Doubling: the first outputs see silence before the block.
    auto const doubled = resample_sinc(ones, 24000, 48000);
    // The taps sum to about 1 and the centre one is 0.95, so each side holds 0.025. Output 0 sees
    // the centre and the right side: 0.975.
    EXPECT_NEAR(doubled[0], 0.975f, 0.0015f);
    // Output 1 is centred halfway between inputs 0 and 1. The taps from input 1 onwards give half
    // the sum, 0.5, and the one at input 0 adds about 0.632.
    EXPECT_NEAR(doubled[1], 1.132f, 0.0015f);
}

TEST(SincResampler, OutputZeroIsCentredOnInputZero)
{
    std::vector<float> impulse(100, 0.0f);
    impulse[0] = 1.0f;
    // The kernel's centre is twice the cut-off.
    EXPECT_EQ(resample_sinc(impulse, 24000, 48000)[0], 0.95f);
    // Halving the rate halves the cut-off to 0.2375 of the input rate, so the centre tap falls
    // from 0.95 to 0.475.
    EXPECT_EQ(resample_sinc(impulse, 48000, 24000)[0], 0.475f);
}

} // namespace
} // namespace quorval::voice
