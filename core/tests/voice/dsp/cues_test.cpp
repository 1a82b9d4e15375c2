// The cue sounds: their lengths follow the tone table at any rate, every tone
// starts from silence, and overlapping tones add sample by sample.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <span>
#include <cstdint>
#include <vector>

#include "voice/cues.h"

namespace quorval::voice {
namespace {

TEST(CueSounds, LengthsFollowTheToneTablePlusTwentyMillisecondsOfTail)
{
    struct Case {
        std::uint32_t rate;
        std::array<std::size_t, kCueCount> lengths; // listening, thinking, done, error, wake
    };
    for (auto const& c : {
             Case { 48000, { 11280, 8640, 11760, 16800, 17280 } },
             Case { 24000, { 5640, 4320, 5880, 8400, 8640 } },
             Case { 0, { 1, 1, 1, 1, 1 } }, // a rate of 0 renders at 1 Hz
         }) {
        std::array<std::uint8_t, kCueCount> const ids { 0, 1, 2, 3, 4 };
        auto const table = render_cue_table(ids, c.rate);
        ASSERT_EQ(table.size(), kCueCount);
        for (std::size_t id = 0; id < kCueCount; ++id) {
            EXPECT_EQ(table[id].size(), c.lengths[id]) << "cue " << id << " at " << c.rate << " Hz";
            EXPECT_EQ(table[id], render_cue(static_cast<std::uint8_t>(id), c.rate)) << "cue " << id;
        }
    }
}

TEST(CueSounds, TableKeepsTheOrderOfTheIdsAskedFor)
{
    std::array<std::uint8_t, 3> const ids { 4, 1, 4 };
    auto const table = render_cue_table(ids, 16000);
    ASSERT_EQ(table.size(), 3u);
    EXPECT_EQ(table[0], render_cue(4, 16000));
    EXPECT_EQ(table[1], render_cue(1, 16000));
    EXPECT_EQ(table[2], table[0]);
}

TEST(CueSounds, ListeningTonesOverlapBySevenHundredTwentySamplesAndAdd)
{
    auto const tones = cue_tones(0);
    ASSERT_EQ(tones.size(), 2u);
    auto const cue = render_cue(0, 48000);
    auto const first = render_tones(tones.subspan(0, 1), 48000);
    CueTone second = tones[1];
    second.startSeconds = 0; // the second tone alone, from its own start
    auto const secondAlone = render_tones(std::span<CueTone const>(&second, 1), 48000);

    // The first tone covers 0 to 4799; the second starts at 4080 and lasts 6240.
    std::size_t const secondStart = 4080, firstEnd = 4800, secondEnd = 4080 + 6240;
    ASSERT_EQ(cue.size(), 11280u);
    for (std::size_t i = 0; i < cue.size(); ++i) {
        float expected = 0.0f;
        if (i < firstEnd)
            expected += first[i];
        if (i >= secondStart && i < secondEnd)
            expected += secondAlone[i - secondStart];
        ASSERT_EQ(cue[i], expected) << "sample " << i;
    }
    EXPECT_EQ(firstEnd - secondStart, 720u);
    EXPECT_NE(first[secondStart + 100], 0.0f) << "the first tone still sounds inside the overlap";
    EXPECT_NE(secondAlone[100], 0.0f);
    EXPECT_EQ(first[firstEnd], 0.0f) << "a tone is cut off after its width";
}

TEST(CueSounds, EveryToneStartsFromSilenceAndRisesOverTwelveMilliseconds)
{
    for (std::uint8_t id = 0; id < kCueCount; ++id) {
        for (auto const& tone : cue_tones(id)) {
            CueTone alone = tone;
            alone.startSeconds = 0;
            auto const samples = render_tones(std::span<CueTone const>(&alone, 1), 48000);
            EXPECT_EQ(samples[0], 0.0f) << "cue " << int(id);
            // Inside the 576-sample attack the level never exceeds the linear ramp.
            for (std::size_t j = 1; j < 576; j += 25)
                EXPECT_LE(std::abs(samples[j]), alone.amplitude * static_cast<float>(j) / 576.0f + 1e-7f)
                    << "cue " << int(id) << " sample " << j;
        }
        EXPECT_EQ(render_cue(id, 48000)[0], 0.0f);
    }
}

} // namespace
} // namespace quorval::voice
