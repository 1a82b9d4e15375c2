// WebRTC's echo canceller as the voice session uses it: a far-end signal
// played back to the microphone 50 ms later at half its level is removed
// once the canceller has adapted, and blocks of the wrong size are refused.
#include <gtest/gtest.h>

#include "voice/echo_canceller.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quorval::voice {
namespace {

constexpr std::size_t kEchoTestRate = 16000;
constexpr std::size_t kEchoTestDelaySamples = kEchoTestRate / 20; // 50 ms

// Noise with a slow, speech-like swell, so the canceller sees every band.
std::vector<float> echo_test_far_end(std::size_t samples)
{
    std::vector<float> far(samples);
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < samples; ++i) {
        state = state * 1664525u + 1013904223u;
        double const noise = static_cast<double>(state >> 8) / 8388608.0 - 1.0;
        double const swell = 0.6 + 0.4 * std::sin(2.0 * 3.141592653589793 * 3.0 * static_cast<double>(i) / kEchoTestRate);
        far[i] = static_cast<float>(0.3 * swell * noise);
    }
    return far;
}

double echo_test_energy(std::vector<float> const& samples, std::size_t from)
{
    double sum = 0;
    for (std::size_t i = from; i < samples.size(); ++i)
        sum += static_cast<double>(samples[i]) * samples[i];
    return sum;
}

TEST(WebrtcEchoCanceller, RemovesADelayedEchoOnceAdapted)
{
    auto canceller = make_webrtc_echo_canceller();
    ASSERT_TRUE(canceller.has_value()) << canceller.error();
    auto& aec = **canceller;
    aec.set_stream_delay_ms(50);

    std::size_t const total = 8 * kEchoTestRate;
    auto const far = echo_test_far_end(total);
    std::vector<float> near(total, 0.0F);
    for (std::size_t i = kEchoTestDelaySamples; i < total; ++i)
        near[i] = 0.5F * far[i - kEchoTestDelaySamples];

    std::vector<float> out(total, 0.0F);
    for (std::size_t at = 0; at + kEchoBlockSamples <= total; at += kEchoBlockSamples) {
        ASSERT_TRUE(aec.analyze_render(std::span<float const>(far).subspan(at, kEchoBlockSamples)));
        ASSERT_TRUE(aec.process_capture(std::span<float const>(near).subspan(at, kEchoBlockSamples),
            std::span<float>(out).subspan(at, kEchoBlockSamples)));
    }
    // After five seconds of adaptation, the last three seconds.
    std::size_t const judged = 5 * kEchoTestRate;
    double const suppression_db = 10.0 * std::log10(echo_test_energy(near, judged) / echo_test_energy(out, judged));
    // The library removed about 25 dB here; 10 dB leaves a safe margin.
    EXPECT_GE(suppression_db, 10.0);
    // Its own statistic agrees once it has one.
    auto const erle = aec.erle();
    ASSERT_TRUE(erle.has_value());
    EXPECT_GE(*erle, 10.0);
}

TEST(WebrtcEchoCanceller, RefusesBlocksOfAnotherSizeAndHasNoStatisticBeforeAnyAudio)
{
    auto canceller = make_webrtc_echo_canceller();
    ASSERT_TRUE(canceller.has_value()) << canceller.error();
    auto& aec = **canceller;
    EXPECT_EQ(aec.erle(), std::nullopt);

    std::vector<float> const short_block(kEchoBlockSamples - 1, 0.1F);
    std::vector<float> const block(kEchoBlockSamples, 0.1F);
    std::vector<float> out(kEchoBlockSamples);
    std::vector<float> long_out(kEchoBlockSamples + 1);
    EXPECT_FALSE(aec.analyze_render(short_block));
    EXPECT_FALSE(aec.process_capture(short_block, std::span<float>(out).first(kEchoBlockSamples - 1)));
    EXPECT_FALSE(aec.process_capture(block, long_out));
    EXPECT_TRUE(aec.analyze_render(block));
    EXPECT_TRUE(aec.process_capture(block, out));
}

} // namespace
} // namespace quorval::voice
