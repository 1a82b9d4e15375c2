// The energy detector on frames of exactly known pre-emphasised level.
#include "voice/vad.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

namespace quorval::voice {
namespace {

// Builds frames whose pre-emphasised samples all have magnitude 10^(dB/20),
// continuing from the detector's last sample, so the detector measures
// exactly that level.
class EnergyFeeder {
public:
    float feed(float level_db)
    {
        std::vector<float> frame(512);
        float const magnitude = level_db <= -200.0F ? 0.0F : std::pow(10.0F, level_db / 20.0F);
        float previous = m_last;
        for (std::size_t n = 0; n < frame.size(); ++n) {
            float const emphasised = (n % 2 == 0) ? magnitude : -magnitude;
            frame[n] = emphasised + 0.95F * previous;
            previous = frame[n];
        }
        m_last = frame.back();
        return vad.process(frame);
    }
    void reset()
    {
        vad.reset();
        m_last = 0.0F;
    }

    EnergyVad vad;

private:
    float m_last = 0.0F;
};

TEST(EnergyVad, ScoresLoudnessAndDistanceAboveTheFloor)
{
    struct Case {
        char const* name;
        std::vector<float> before; // Levels that set the floor first.
        float level;
        float probability;
        float floor_after;
    };
    constexpr float silence = -1000.0F;
    Case const cases[] = {
        { "digital silence", {}, silence, 0.0F, -70.0F },
        { "first frame sets the floor", {}, -40.0F, 0.0F, -40.0F },
        { "loud over a low floor", { -60.0F }, -20.0F, 1.0F, -59.95F },
        { "less than 5 dB above the floor", { -60.0F }, -56.0F, 0.0F, -59.95F },
        { "below -62 dB whatever the floor", { -70.0F }, -63.0F, 0.0F, -69.95F },
        // a = 0.5 gives s(a) = 0.5; b is past 1.
        { "half loudness", { -70.0F }, -56.0F, 0.5F, -69.95F },
        // a = 1; b = (-50 + 61.95 - 5) / 8 = 0.86875, s(b) = 0.952838.
        { "near the top of the floor score", { -62.0F }, -50.0F, 0.952838F, -61.95F },
        { "floor drops at once", { -40.0F }, -65.0F, 0.0F, -65.0F },
        { "floor never below -70 dB", { -40.0F }, -90.0F, 0.0F, -70.0F },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EnergyFeeder feeder;
        for (float level : c.before)
            feeder.feed(level);
        EXPECT_NEAR(feeder.feed(c.level), c.probability, 2e-5F);
        EXPECT_NEAR(feeder.vad.noise_floor_db(), c.floor_after, 2e-3F);
    }
}

TEST(EnergyVad, FloorRisesByAtMostAFiftiethOfADecibelPerFrame)
{
    EnergyFeeder feeder;
    feeder.feed(-65.0F);
    for (int i = 1; i <= 40; ++i) {
        feeder.feed(-30.0F);
        EXPECT_NEAR(feeder.vad.noise_floor_db(), -65.0F + 0.05F * static_cast<float>(i), 2e-3F) << "frame " << i;
    }
    // A rise smaller than the step is taken whole.
    EnergyFeeder close;
    close.feed(-65.0F);
    close.feed(-64.98F);
    EXPECT_NEAR(close.vad.noise_floor_db(), -64.98F, 2e-3F);
}

TEST(EnergyVad, ResetForgetsTheLastSampleButKeepsTheFloor)
{
    EnergyFeeder feeder;
    feeder.feed(-70.0F);
    feeder.feed(-6.0F); // Ends on a large sample.
    float const floor = feeder.vad.noise_floor_db();
    feeder.reset();
    EXPECT_TRUE(feeder.vad.initialized());
    EXPECT_FLOAT_EQ(feeder.vad.noise_floor_db(), floor);
    // Built for a previous sample of 0: exact only when reset cleared it.
    EXPECT_NEAR(feeder.feed(-56.0F), 0.5F, 2e-5F);

    // A frame that is not a number counts as silence and leaves the floor usable.
    EnergyVad fresh;
    std::vector<float> const broken(512, std::nanf(""));
    EXPECT_EQ(feeder.vad.process(broken), 0.0F);
    EXPECT_TRUE(std::isfinite(feeder.vad.noise_floor_db()));
    // Nor does a sum that overflows, on the first frame or later.
    std::vector<float> const huge(512, 3e38F);
    for (EnergyVad* vad : { &feeder.vad, &fresh }) {
        float const p = vad->process(huge);
        EXPECT_TRUE(p >= 0.0F && p <= 1.0F) << p;
        EXPECT_TRUE(std::isfinite(vad->noise_floor_db()));
        float const after = vad->process(std::vector<float>(512, 0.01F));
        EXPECT_TRUE(after >= 0.0F && after <= 1.0F) << after;
    }

    EnergyVad vad;
    EXPECT_EQ(vad.kind(), VadKind::energy);
    EXPECT_EQ(vad_kind_name(vad.kind()), "energy");
    EXPECT_EQ(vad.process({}), 0.0F); // An empty frame is silence.
}

} // namespace
} // namespace quorval::voice
