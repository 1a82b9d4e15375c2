// The speaker mixer, block by block: clips and their events, generations and
// the fade of a stopped reply, ducking, cues on top, the queues' limits, and
// a render path that never allocates.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "voice/cues.h"
#include "voice/mixer.h"
#include "voice/dsp/counted_allocations.h"


namespace quorval::voice {
namespace {

// Each test builds a MixerRig, pushes clips, markers and cue ids into the session ends, and calls
// render on the same thread, so a block's effects can be checked as soon as it returns. Output
// samples come back from render, while events and spent entries wait in queues that the test
// drains afterwards. The generation, the ducking flag, the pending count and the last audible time
// travel through the shared atomics. Expected event times are computed by mixer_test_time from the
// block's start plus latency. Pushes made between two renders are met by the later one, so their
// order decides which block sees them.
constexpr double kNsAt48k = 1e9 / 48000.0;

// Works in double and truncates to whole nanoseconds, because the tests compare times for
// equality. Sample 2 after 21,000,000 lies 41,666.67 ns later and gives 21,041,666. Index 0 gives
// t0 back.
std::uint64_t mixer_test_time(std::uint64_t t0, std::size_t index)
{
    return static_cast<std::uint64_t>(static_cast<double>(t0) + static_cast<double>(index) * kNsAt48k);
}

// One mixer with the session's ends of its queues.
struct MixerRig {
    // The mixer sits in an optional because it can be built only once the queues exist. Both get
    // the same rate, and the rig keeps the session ends that the mixer's ends talk to.
    explicit MixerRig(std::vector<std::vector<float>> cues = {}, std::uint32_t rate = 48000)
    {
        auto queues = make_mixer_queues(rate);
        session = std::move(queues.session);
        mixer.emplace(shared, rate, std::move(cues), std::move(queues.mixer));
    }

    // Counts the clip before pushing it, so a consumer can never count off a clip that was not yet
    // counted. A full queue takes the count back and returns false, which leaves pendingClips as
    // it was.
    bool queue_clip(std::vector<float> samples, std::uint32_t segmentId, std::uint32_t generation)
    {
        shared->pendingClips.fetch_add(1);
        if (session.clips.try_push(MixerClip::clip(std::move(samples), segmentId, generation)))
            return true;
        shared->pendingClips.fetch_sub(1);
        return false;
    }
    // A marker is not added to pendingClips. The ASSERT leaves only this helper when the push
    // fails, not the calling test.
    void queue_end(std::uint32_t generation) { ASSERT_TRUE(session.clips.try_push(MixerClip::end_marker(generation))); }

    std::vector<float> render(std::size_t n, std::uint64_t startNs = 0, std::uint64_t latencyNs = 0)
    {
        // The fill of -5 lies outside the clamped range of -1 to 1, so a sample that render failed
        // to write shows up in the comparison.
        std::vector<float> out(n, -5.0f);
        mixer->render(out, startNs, latencyNs);
        return out;
    }

    // Empties the event queue, so a second call returns just the events that arrived since the
    // first.
    std::vector<MixerEvent> events()
    {
        std::vector<MixerEvent> all;
        while (auto e = session.events.try_pop())
            all.push_back(*e);
        return all;
    }
    // Pops and drops the spent entries, so it also empties the queue. The count includes markers
    // as well as clips.
    std::size_t recycled()
    {
        std::size_t count = 0;
        while (session.recycle.try_pop())
            ++count;
        return count;
    }

    // Declared ahead of the mixer, so it exists when the constructor body hands it over and is
    // released by the rig after the mixer is gone.
    std::shared_ptr<MixerShared> shared = std::make_shared<MixerShared>();
    MixerSessionEnds session;
    std::optional<SpeakerMixer> mixer;
};

MixerEvent started(std::uint64_t t, std::uint32_t id) { return { t, id, MixerEventKind::Started }; }
MixerEvent finished(std::uint64_t t, std::uint32_t id) { return { t, id, MixerEventKind::Finished }; }
// A drained event belongs to no segment, so its id is 0.
MixerEvent drained(std::uint64_t t) { return { t, 0, MixerEventKind::Drained }; }

// The fade length is cut to a whole sample and is at least 1: 44100 Hz gives 352.8 and so 352,
// while 100 Hz gives 0.8 and is raised to 1.
TEST(SpeakerMixer, FadeIsEightMillisecondsAndGainSmoothsWithAnEightMillisecondConstant)
{
    struct Case {
        std::uint32_t rate;
        std::uint32_t fade;
    };
    for (auto const& c : { Case { 48000, 384 }, Case { 8000, 64 }, Case { 44100, 352 }, Case { 100, 1 }, Case { 0, 1 } }) {
        MixerRig rig({}, c.rate);
        EXPECT_EQ(rig.mixer->fade_length(), c.fade) << c.rate;
        // A rate of 0 counts as 1 Hz here too, which keeps the division in the exponent finite.
        double const r = c.rate == 0 ? 1.0 : c.rate;
        EXPECT_FLOAT_EQ(rig.mixer->smoothing(), static_cast<float>(1.0 - std::exp(-1.0 / (0.008 * r)))) << c.rate;
    }
    EXPECT_FLOAT_EQ(MixerRig().mixer->smoothing(), static_cast<float>(1.0 - std::exp(-1.0 / 384.0)));
}

TEST(SpeakerMixer, ClipsPlayInOrderWithStartAndFinishTimedAtTheirSamples)
{
    MixerRig rig;
    ASSERT_TRUE(rig.queue_clip({ 0.25f, 0.5f, 0.75f }, 7, 0));
    ASSERT_TRUE(rig.queue_clip({ -0.5f, -0.25f }, 8, 0));
    rig.queue_end(0);
    // Times refer to when a sample is heard, so the latency is added to the block's start: t0 is
    // 21,000,000.
    std::uint64_t const start = 1'000'000, latency = 20'000'000, t0 = start + latency;
    auto const out = rig.render(8, start, latency);
    // Each clip starts on the sample after the previous one's last.
    EXPECT_EQ(out, (std::vector<float> { 0.25f, 0.5f, 0.75f, -0.5f, -0.25f, 0.0f, 0.0f, 0.0f }));
    // The clips cover samples 0 to 2 and 3 to 4. A finish carries the time of the clip's last
    // sample, whereas the drain carries that of the sample after it, index 5.
    EXPECT_EQ(rig.events(),
        (std::vector<MixerEvent> { started(t0, 7), finished(mixer_test_time(t0, 2), 7), started(mixer_test_time(t0, 3), 8),
            finished(mixer_test_time(t0, 4), 8), drained(mixer_test_time(t0, 5)) }));
    EXPECT_EQ(rig.shared->pendingClips.load(), 0u);
    EXPECT_FALSE(rig.shared->playing.load());
    EXPECT_EQ(rig.shared->lastAudibleNs.load(), mixer_test_time(t0, 4));
    EXPECT_EQ(rig.recycled(), 3u) << "both clips and the marker leave through the recycle queue";

    // The echo reference holds exactly what was played.
    std::vector<float> reference(16);
    // The buffer is larger than the 8 samples rendered, so surplus reference samples would show.
    // The pop runs before the resize, which trims the buffer to the number popped.
    reference.resize(rig.session.reference.pop_some(reference));
    EXPECT_EQ(reference, out);
}

TEST(SpeakerMixer, NewGenerationFadesThePlayingClipOverTheFadeLength)
{
    MixerRig rig;
    ASSERT_TRUE(rig.queue_clip(std::vector<float>(48000, 0.5f), 3, 0));
    ASSERT_TRUE(rig.queue_clip(std::vector<float>(480, 0.5f), 4, 0)); // voided, never heard
    rig.render(100);
    EXPECT_EQ(rig.events(), std::vector<MixerEvent> { started(0, 3) });
    EXPECT_TRUE(rig.shared->playing.load());

    rig.shared->generation.store(1);
    rig.shared->ducked.store(true); // kept: the ducking ends only with the faded clip
    std::uint64_t const t0 = 5'000'000;
    auto const out = rig.render(1000, t0);
    // Repeats the mixer's float arithmetic step by step, since the samples are compared exactly.
    // The gain moves before it is applied, and the fade multiplies the ducked level. The fade
    // factor runs from 384/384 at sample 0 to 1/384 at sample 383, so silence begins at 384.
    float gain = 1.0f;
    for (std::size_t i = 0; i < 384; ++i) {
        gain = gain + (0.18f - gain) * rig.mixer->smoothing();
        float const faded = 0.5f * (static_cast<float>(384 - i) / 384.0f);
        ASSERT_EQ(out[i], gain * faded) << "sample " << i;
    }
    EXPECT_GT(out[0], 0.49f) << "the first faded sample keeps full level";
    for (std::size_t i = 384; i < out.size(); ++i)
        ASSERT_EQ(out[i], 0.0f) << "sample " << i;
    // The clip that was cut short still reports its finish, at the last faded sample. The voided
    // clip 4 gives no event, and without a marker there is no drain.
    EXPECT_EQ(rig.events(), std::vector<MixerEvent> { finished(mixer_test_time(t0, 383), 3) });
    EXPECT_EQ(rig.shared->pendingClips.load(), 0u) << "the faded clip and the stale one both count off";
    EXPECT_FALSE(rig.shared->ducked.load());
    EXPECT_FALSE(rig.shared->playing.load());
    EXPECT_EQ(rig.recycled(), 2u);
    EXPECT_EQ(rig.shared->lastAudibleNs.load(), mixer_test_time(t0, 383));
}

TEST(SpeakerMixer, EntriesTakenWhileIdle)
{
    struct Case {
        char const* name;
        std::vector<MixerClip> entries;
        // Stored directly into pendingClips, because the entries bypass queue_clip. A marker that
        // was wrongly counted off would leave a value other than 0.
        std::uint64_t clipsCounted; // clips (not markers) the producer counted
        std::vector<MixerEvent> events;
        std::uint64_t pendingAfter;
    };
    std::uint32_t const current = 5;
    std::vector<Case> cases;
    cases.push_back({ "a clip of an older generation is discarded", {}, 1, {}, 0 });
    // Entries are moved in after the case is built, because a braced list would copy its elements.
    cases.back().entries.push_back(MixerClip::clip({ 0.5f, 0.5f }, 1, 4));
    cases.push_back({ "an empty clip is discarded even when current", {}, 1, {}, 0 });
    cases.back().entries.push_back(MixerClip::clip({}, 2, current));
    cases.push_back({ "a marker of the current generation drains", {}, 0, { drained(0) }, 0 });
    cases.back().entries.push_back(MixerClip::end_marker(current));
    cases.push_back({ "a marker of an older generation says nothing", {}, 0, {}, 0 });
    cases.back().entries.push_back(MixerClip::end_marker(4));
    // The two stale clips take no samples, so segment 9 starts at 0, finishes at 1 and the drain
    // falls on 2. The stale marker in between must not cause a drain of its own.
    cases.push_back({ "stale clips before a current one cost it nothing", {}, 3,
        { started(0, 9), finished(mixer_test_time(0, 1), 9), drained(mixer_test_time(0, 2)) }, 0 });
    cases.back().entries.push_back(MixerClip::clip({ 0.5f }, 1, 3));
    cases.back().entries.push_back(MixerClip::clip({ 0.5f }, 1, 4));
    cases.back().entries.push_back(MixerClip::clip({ 0.5f, 0.5f }, 9, current));
    cases.back().entries.push_back(MixerClip::end_marker(4));
    cases.back().entries.push_back(MixerClip::end_marker(current));

    for (auto& c : cases) {
        MixerRig rig;
        rig.shared->generation.store(current);
        // Without this block the generation change would fall into the same render as the entries
        // under test.
        rig.render(1); // the mixer sees the generation
        rig.shared->pendingClips.store(c.clipsCounted);
        std::size_t const count = c.entries.size();
        for (auto& entry : c.entries)
            ASSERT_TRUE(rig.session.clips.try_push(std::move(entry))) << c.name;
        rig.render(16);
        EXPECT_EQ(rig.events(), c.events) << c.name;
        EXPECT_EQ(rig.shared->pendingClips.load(), c.pendingAfter) << c.name;
        // Discarded entries must come back through the recycle queue just like played ones.
        EXPECT_EQ(rig.recycled(), count) << c.name;
    }
}

// With no clip to fade, the ducking ends in the block that notices the new generation. While a
// clip is fading it lasts until the fade is over.
TEST(SpeakerMixer, NewGenerationWhileIdleClearsTheDucking)
{
    MixerRig rig;
    rig.shared->ducked.store(true);
    rig.render(10);
    EXPECT_TRUE(rig.shared->ducked.load()) << "the same generation keeps it";
    rig.shared->generation.store(1);
    rig.render(10);
    EXPECT_FALSE(rig.shared->ducked.load());
}

TEST(SpeakerMixer, DuckingMovesTheReplyGainTowardPointEighteenAndBack)
{
    // The clip's level of 1.0 makes the reply's output equal to the gain, and its 96000 samples
    // outlast both blocks. The cue is exactly one block long, so the second block contains the
    // reply alone.
    MixerRig rig({ std::vector<float>(4800, 0.25f) });
    ASSERT_TRUE(rig.queue_clip(std::vector<float>(96000, 1.0f), 1, 0));
    rig.shared->ducked.store(true);
    std::uint8_t const cue = 0;
    ASSERT_TRUE(rig.session.cues.try_push(cue));
    auto const ducked = rig.render(4800);
    float const c = rig.mixer->smoothing();
    // The reply at about 0.998 plus the cue's 0.25 exceeds full scale, so the first sample is
    // clamped to 1.0. By sample 383 the sum is about 0.73 and the cue can simply be subtracted.
    EXPECT_EQ(ducked[0], std::min(1.0f, (1.0f + (0.18f - 1.0f) * c) * 1.0f + 0.25f));
    // One time constant (384 samples) goes about 63 % of the way.
    EXPECT_NEAR(ducked[383] - 0.25f, 0.18f + 0.82f * std::exp(-1.0f), 0.002f);
    // After ten time constants the reply sits at 0.18, the cue on top undimmed.
    EXPECT_NEAR(ducked[4799], 0.18f + 0.25f, 1e-4f);
    EXPECT_NEAR(rig.mixer->gain(), 0.18f, 1e-4f);

    rig.shared->ducked.store(false);
    auto const back = rig.render(4800);
    // The gain climbs from 0.18 with the same constant, reaching about 0.70 after 384 samples.
    EXPECT_NEAR(back[383], 1.0f - 0.82f * std::exp(-1.0f), 0.002f);
    EXPECT_NEAR(back[4799], 1.0f, 1e-4f);
}

TEST(SpeakerMixer, CuesGoOnTopAreClampedAndTheLastRequestWins)
{
    std::vector<std::vector<float>> const cues { { 0.5f, 0.5f, 0.5f }, { -0.5f, -0.5f }, { 0.125f } };
    struct Case {
        char const* name;
        // A level of 0 means that no clip is queued.
        float clip;
        std::vector<std::uint8_t> requests;
        std::vector<float> out;
    };
    for (auto const& c : std::vector<Case> {
             { "0.9 and a cue of 0.5 clamp to 1.0", 0.9f, { 0 }, { 1.0f, 1.0f, 1.0f, 0.9f } },
             { "-0.9 and a cue of -0.5 clamp to -1.0", -0.9f, { 1 }, { -1.0f, -1.0f, -0.9f, -0.9f } },
             { "the second request replaces the first", 0.0f, { 0, 2 }, { 0.125f, 0.0f, 0.0f, 0.0f } },
             { "ids past the table are ignored", 0.0f, { 2, 5, 200 }, { 0.125f, 0.0f, 0.0f, 0.0f } },
             { "a cue plays without any clip", 0.0f, { 1 }, { -0.5f, -0.5f, 0.0f, 0.0f } },
         }) {
        MixerRig rig(cues);
        if (c.clip != 0.0f) {
            ASSERT_TRUE(rig.queue_clip(std::vector<float>(100, c.clip), 1, 0));
        }
        // The requests are all waiting before the single render, so the last valid id wins. Ids 5
        // and 200 come after 2 yet do not silence it.
        for (auto const id : c.requests)
            ASSERT_TRUE(rig.session.cues.try_push(id));
        EXPECT_EQ(rig.render(4), c.out) << c.name;
    }
}

TEST(SpeakerMixer, CueRestartsOnRequestAndIgnoresAGenerationChange)
{
    MixerRig rig({ { 0.1f, 0.2f, 0.3f, 0.4f } });
    std::uint8_t const id = 0;
    ASSERT_TRUE(rig.session.cues.try_push(id));
    EXPECT_EQ(rig.render(2), (std::vector<float> { 0.1f, 0.2f }));
    // The cue goes on at its third sample, so its position survives both the block boundary and
    // the new generation. The next request arrives with 0.4 still unplayed and starts over at 0.1.
    rig.shared->generation.store(9);
    EXPECT_EQ(rig.render(1), std::vector<float> { 0.3f });
    ASSERT_TRUE(rig.session.cues.try_push(id));
    EXPECT_EQ(rig.render(3), (std::vector<float> { 0.1f, 0.2f, 0.3f }));
}

TEST(SpeakerMixer, LastAudibleTimeFollowsTheLastNonZeroClipSample)
{
    MixerRig rig({ { 0.5f, 0.5f } });
    std::vector<float> clip(960, 0.0f);
    clip[100] = 0.5f;
    clip[300] = -0.25f;
    ASSERT_TRUE(rig.queue_clip(clip, 1, 0));
    std::uint64_t const start = 3'000'000'000, latency = 40'000'000;
    rig.render(480, start, latency);
    // Sample 300 is the last one in the block that is not zero, 6.25 ms after the first sample is
    // heard.
    EXPECT_EQ(rig.shared->lastAudibleNs.load(), mixer_test_time(start + latency, 300));

    // A silent stretch of the clip, and a cue, leave it where it was.
    std::uint8_t const cue = 0;
    ASSERT_TRUE(rig.session.cues.try_push(cue));
    // This block starts 10 ms later, the length of 480 samples, and plays the clip's silent second
    // half.
    rig.render(480, start + 10'000'000, latency);
    EXPECT_EQ(rig.shared->lastAudibleNs.load(), mixer_test_time(start + latency, 300));
}

TEST(SpeakerMixer, ClipQueueHoldsSixteenAndTheMixerPlaysThemAll)
{
    MixerRig rig;
    for (std::uint32_t i = 0; i < 16; ++i)
        ASSERT_TRUE(rig.queue_clip({ 0.5f }, i + 1, 0)) << i;
    EXPECT_FALSE(rig.queue_clip({ 0.5f }, 17, 0)) << "the seventeenth does not fit";
    // The refused clip has taken its count back, so 16 remain rather than 17.
    EXPECT_EQ(rig.shared->pendingClips.load(), 16u);
    auto const out = rig.render(20);
    EXPECT_EQ(std::count(out.begin(), out.end(), 0.5f), 16);
    auto const events = rig.events();
    // Sixteen starts and sixteen finishes fit in one block, and no drain follows because no marker
    // was queued.
    ASSERT_EQ(events.size(), 32u);
    EXPECT_EQ(events.back(), finished(mixer_test_time(0, 15), 16));
    EXPECT_EQ(rig.shared->pendingClips.load(), 0u);
}

TEST(SpeakerMixer, FullQueuesDropWithoutStoppingTheMixer)
{
    MixerRig rig;
    // 200 one-sample clips: 400 events for a queue of 256, 200 entries for a
    // recycle queue of 64; more reference samples than the ring holds.
    std::uint32_t queued = 0;
    for (int block = 0; block < 20; ++block) {
        // Fills the queue until it refuses, up to 16 clips a block, so the 200 clips need 13 of
        // the 20 blocks. The number advances only on success, so a refused clip is tried again
        // with the same id.
        while (queued < 200 && rig.queue_clip({ 0.5f }, queued + 1, 0))
            ++queued;
        rig.render(48000);
    }
    EXPECT_EQ(queued, 200u);
    EXPECT_EQ(rig.shared->pendingClips.load(), 0u);
    // Nothing was drained during the blocks, so each queue holds exactly its capacity. The pending
    // count still reaches 0, since it does not depend on room in the other queues.
    EXPECT_EQ(rig.events().size(), 256u);
    EXPECT_EQ(rig.recycled(), 64u);
    EXPECT_EQ(rig.session.reference.size(), 48000u);
}

TEST(SpeakerMixer, RenderingAllocatesNothing)
{
    std::vector<std::uint8_t> const ids { 0, 1, 2, 3, 4 };
    MixerRig rig(render_cue_table(ids, 48000));
    // The clips and the output buffer are allocated before counting starts, and the clips are
    // later moved, not copied, into the queue.
    std::vector<std::vector<float>> clips;
    for (std::uint32_t i = 0; i < 10; ++i)
        clips.emplace_back(1000 + 37 * i, 0.3f);
    std::vector<float> out(480);
    std::size_t next = 0;
    // Counting also covers the pushes in the loop, so the loop holds no gtest checks, which could
    // allocate themselves.
    testing::counting_allocations = true;
    testing::allocations_counted = 0;
    for (int block = 0; block < 200; ++block) {
        if (block % 20 == 0 && next < clips.size()) {
            rig.shared->pendingClips.fetch_add(1);
            (void)rig.session.clips.try_push(MixerClip::clip(std::move(clips[next]), next + 1, 0));
            (void)rig.session.clips.try_push(MixerClip::end_marker(0));
            ++next;
        }
        // The ids run from 0 to 5, and 5 lies past the table of five cues, as at block 35, so the
        // ignored request is exercised too.
        if (block % 7 == 0)
            (void)rig.session.cues.try_push(static_cast<std::uint8_t>(block % 6));
        // The clips pushed at blocks 160 and 180 still carry generation 0, so from here on the
        // discarding of stale entries is measured as well.
        if (block == 150)
            rig.shared->generation.store(1);
        rig.shared->ducked.store(block % 3 == 0);
        rig.mixer->render(out, static_cast<std::uint64_t>(block) * 10'000'000, 5'000'000);
    }
    // Must be off before events() below, whose vector allocates.
    testing::counting_allocations = false;
    EXPECT_EQ(testing::allocations_counted, 0u);
    // Keeps the zero above from passing on a mixer that played nothing. The eight clips queued
    // before block 150 give a start, a finish and a drain each, 24 events.
    EXPECT_GT(rig.events().size(), 10u) << "the blocks did play clips";
}

} // namespace
} // namespace quorval::voice
