// The utterance detector on scripted speech probabilities. Each block fed is
// one whole 512-sample frame, so every frame's level and echo flag are
// exactly those of its block.
#include "voice/utterance_detector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <string>
#include <vector>

namespace quorval::voice {
namespace {

// Answers the probabilities it is given, one per frame, then 0.
class ScriptedVad final : public VoiceActivityDetector {
public:
    // Stores only the address. DetectorHarness passes its m_script before that member is
    // constructed, so reading the queue here would be undefined behaviour.
    explicit ScriptedVad(std::deque<float>& script)
        : m_script(&script)
    {
    }
    VadKind kind() const override { return VadKind::energy; }
    // Ignores the samples, so a test can pair any probability with any loudness. Each call uses up
    // one scripted value, which keeps the script in step with the frames.
    float process(std::span<float const>) override
    {
        if (m_script->empty())
            return 0.0F;
        float const p = m_script->front();
        m_script->pop_front();
        return p;
    }
    // Leaves the script alone, so a reset by the detector can't lose values that are still queued.
    void reset() override { }

private:
    std::deque<float>* m_script;
};

// All samples of a block share one value, so its RMS level is that value: 20 * log10(0.1) = -20.
constexpr float kSpeechAmplitude = 0.1F;   // -20 dBFS: above the near-end speech floor.
constexpr float kQuietAmplitude = 0.001F;  // -60 dBFS: below it.
constexpr float kEchoAt50Db = 0.00316228F; // -50 dBFS.

// A frame's samples: its amplitude, marked with its index a millionth at a
// time, so tests can see where an utterance's samples came from.
float scripted_frame_value(float amplitude, int frame)
{
    // Frame 10 at 0.1 gives 0.100001. Neighbouring frames differ by about 13 float steps at this
    // amplitude, more than the 4 that EXPECT_FLOAT_EQ forgives, while 100 frames shift the level
    // by less than 0.001 dB.
    return amplitude * (1.0F + 1e-6F * static_cast<float>(frame));
}

// The default amplitude is loud enough for speech, so a test that sets only the probability is
// deciding by the probability alone.
struct ScriptedFrame {
    float probability = 0.0F;
    float amplitude = kSpeechAmplitude;
    bool echo = false;
};

// Drives one detector frame by frame and numbers the frames from 0. The detector's voice activity
// source points into this object's queue, so a harness must stay where it was built.
class DetectorHarness {
public:
    explicit DetectorHarness(UtteranceSettings settings)
        : detector(settings, std::make_unique<ScriptedVad>(m_script))
    {
    }

    // Feeds one frame; returns the actions it produced.
    std::vector<SessionAction> feed(ScriptedFrame frame)
    {
        // Queued before feed_block, because the detector asks for the probability during that
        // call; an empty queue would answer 0.
        m_script.push_back(frame.probability);
        std::vector<float> block(512, scripted_frame_value(frame.amplitude, frames_fed));
        // Counted before the block is fed, so once feed returns, the frame just fed has index
        // frames_fed - 1.
        ++frames_fed;
        std::vector<SessionAction> actions;
        detector.feed_block(block, frame.echo, inputs, actions);
        return actions;
    }

    // Feeds `count` frames; returns every action with the index of its frame.
    std::vector<std::pair<int, SessionAction>> run(int count, ScriptedFrame frame)
    {
        std::vector<std::pair<int, SessionAction>> all;
        for (int i = 0; i < count; ++i)
            for (auto& action : feed(frame))
                all.emplace_back(frames_fed - 1, std::move(action));
        return all;
    }

    // Teaches the echo history `count` frames of echo at `amplitude` against
    // a far end at -20 dB.
    void learn_echo(int count, float amplitude) { run(count, { .probability = 0.0F, .amplitude = amplitude, .echo = true }); }

    // Public so that tests can query it between frames. It is constructed before m_script, which
    // is why ScriptedVad may not touch the queue in its constructor.
    UtteranceDetector detector;
    // Handed over with every frame, so a change made by a test takes effect from the next frame
    // fed.
    UtteranceDetectorInputs inputs;
    int frames_fed = 0;

private:
    std::deque<float> m_script;
};

UtteranceSettings conversation_settings(std::uint32_t hangover = 700, bool barge_in = true)
{
    return UtteranceSettings::for_session(VoiceSessionMode::Conversation, hangover, barge_in);
}

// Picks the actions of one type and copies them out with their frame numbers, in order. Other
// types are skipped, and the result is empty if none match.
template <class T>
std::vector<std::pair<int, T>> actions_of(std::vector<std::pair<int, SessionAction>> const& actions)
{
    std::vector<std::pair<int, T>> out;
    for (auto const& [frame, action] : actions)
        if (auto const* value = std::get_if<T>(&action))
            out.emplace_back(frame, *value);
    return out;
}


TEST(UtteranceSettings, WakeModeHasItsOwnHangoverAndLength)
{
    // Wake mode ignores the 1100 ms passed in and uses its own 500; conversation mode takes the
    // same argument over unchanged.
    auto const wake = UtteranceSettings::for_session(VoiceSessionMode::Wake, 1100, true);
    EXPECT_EQ(wake.hangover_ms, 500U);
    EXPECT_EQ(wake.max_utterance_ms, 5000U);
    auto const talk = UtteranceSettings::for_session(VoiceSessionMode::Conversation, 1100, false);
    EXPECT_EQ(talk.hangover_ms, 1100U);
    EXPECT_EQ(talk.max_utterance_ms, 30000U);
    EXPECT_FALSE(talk.barge_in);
}

TEST(UtteranceDetector, StartRunsNeedEnoughVoicedTimeAndSurviveOneUnvoicedFrame)
{
    struct Case {
        char const* name;
        std::vector<float> probabilities;
        float amplitude;
        bool echo;
        bool aec;
        bool barge_in;
        // Counted from 0, so five voiced frames (5 * 32 = 160 ms) start speech on frame 4.
        int start_frame; // -1: no start.
        bool during_playback;
    };
    std::vector<float> const five(5, 0.9F), six(6, 0.9F), four(4, 0.9F);
    // A bridged gap adds nothing to the voiced time: with frame 3 unvoiced, the fifth voiced frame
    // is frame 5. Two gaps in a row throw the count away, so it begins again at frame 5 and is
    // full at frame 9. Over the reply with a canceller six frames (192 ms) are needed and 0.55 is
    // too low. No case sets far_levels, and the six-frame case starts without any learnt echo.
    Case const cases[] = {
        { "five voiced frames", five, kSpeechAmplitude, false, false, true, 4, false },
        { "four are not enough", four, kSpeechAmplitude, false, false, true, -1, false },
        { "one gap is bridged", { 0.9F, 0.9F, 0.9F, 0.1F, 0.9F, 0.9F }, kSpeechAmplitude, false, false, true, 5, false },
        { "two gaps restart the count", { 0.9F, 0.9F, 0.9F, 0.1F, 0.1F, 0.9F, 0.9F, 0.9F, 0.9F, 0.9F }, kSpeechAmplitude, false,
          false, true, 9, false },
        { "0.5 is voiced", std::vector<float>(5, 0.5F), kSpeechAmplitude, false, false, true, 4, false },
        { "0.49 is not", std::vector<float>(8, 0.49F), kSpeechAmplitude, false, false, true, -1, false },
        { "too quiet for near speech", std::vector<float>(8, 0.9F), kQuietAmplitude, false, false, true, -1, false },
        { "over the reply six frames are needed", six, kSpeechAmplitude, true, true, true, 5, true },
        { "over the reply five are not enough", five, kSpeechAmplitude, true, true, true, -1, false },
        { "over the reply 0.55 is not voiced", std::vector<float>(8, 0.55F), kSpeechAmplitude, true, true, true, -1, false },
        { "echo without a canceller keeps 0.5 and 160 ms", five, kSpeechAmplitude, true, false, true, 4, true },
        { "without barge-in the reply never starts one", std::vector<float>(12, 0.9F), kSpeechAmplitude, true, false, false,
          -1, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        DetectorHarness h(conversation_settings(700, c.barge_in));
        h.inputs.aec_active = c.aec;
        std::vector<std::pair<int, SessionAction>> actions;
        for (float p : c.probabilities)
            for (auto& action : h.feed({ .probability = p, .amplitude = c.amplitude, .echo = c.echo }))
                actions.emplace_back(h.frames_fed - 1, std::move(action));
        auto const starts = actions_of<SpeechStartAction>(actions);
        if (c.start_frame < 0) {
            EXPECT_TRUE(starts.empty());
            EXPECT_FALSE(h.detector.in_speech());
            continue;
        }
        // Must be an ASSERT, since the next lines index starts[0].
        ASSERT_EQ(starts.size(), 1U);
        EXPECT_EQ(starts[0].first, c.start_frame);
        EXPECT_EQ(starts[0].second.during_playback, c.during_playback);
        auto const ducks = actions_of<DuckAction>(actions);
        // Speech that starts over the reply lowers it at once and stays a candidate until it is
        // confirmed or rejected. Speech that starts without echo does neither.
        EXPECT_EQ(ducks.size(), c.echo && c.barge_in ? 1U : 0U);
        EXPECT_EQ(h.detector.candidate_open(), c.echo && c.barge_in);
    }
}

TEST(UtteranceDetector, SpeechThatBeganBeforeTheReplyGoesOnWithoutBargeIn)
{
    DetectorHarness h(conversation_settings(700, false));
    h.run(5, { .probability = 0.9F });
    ASSERT_TRUE(h.detector.in_speech());
    // 40 frames are 1280 ms, well past the 700 ms hangover, so the utterance would have ended here
    // if voiced frames over the reply counted as silence.
    auto const actions = h.run(40, { .probability = 0.9F, .echo = true });
    EXPECT_TRUE(actions_of<UtteranceAction>(actions).empty());
    EXPECT_TRUE(h.detector.in_speech());
}

// Start on five frames of 0.6..1.0 after 20 quiet frames, two more voiced
// frames, then silence at 0.2 until the hangover ends it.
TEST(UtteranceDetector, ClosingSilenceOfTheHangoverEndsTheUtteranceAndIsTrimmedTo200Ms)
{
    struct Case {
        std::uint32_t hangover;
        int silent_frames; // The frame of silence that ends the utterance.
    };
    // The hangover is rounded up to whole 32 ms frames: 450 / 32 is just over 14 and needs 15,
    // while 448 is exactly 14. Likewise 700 needs 22 and 1100 needs 35.
    Case const cases[] = { { 450, 15 }, { 448, 14 }, { 700, 22 }, { 1100, 35 } };
    for (auto const& c : cases) {
        SCOPED_TRACE("hangover " + std::to_string(c.hangover));
        DetectorHarness h(conversation_settings(c.hangover));
        // 640 ms of quiet, so that the 300 ms of pre-roll can be filled completely.
        h.run(20, { .probability = 0.0F });
        std::vector<std::pair<int, SessionAction>> actions;
        for (float p : { 0.6F, 0.7F, 0.8F, 0.9F, 1.0F, 0.5F, 0.7F })
            for (auto& a : h.feed({ .probability = p }))
                actions.emplace_back(h.frames_fed - 1, std::move(a));
        int const first_silent = h.frames_fed;
        // Three frames more than needed, to show that the ending frame is exact and that no second
        // utterance follows.
        auto more = h.run(c.silent_frames + 3, { .probability = 0.2F });
        actions.insert(actions.end(), more.begin(), more.end());

        auto const utterances = actions_of<UtteranceAction>(actions);
        ASSERT_EQ(utterances.size(), 1U);
        EXPECT_EQ(utterances[0].first, first_silent + c.silent_frames - 1);
        auto const& u = utterances[0].second;
        EXPECT_EQ(u.utterance_id, 1U);
        EXPECT_FALSE(u.truncated);
        EXPECT_EQ(u.voiced_ms, 7U * 32U);
        // The start run counts with the probability of its last frame; the
        // closing silence is left out of the mean.
        EXPECT_NEAR(u.mean_probability, (5 * 1.0F + 0.5F + 0.7F) / 7.0F, 1e-5F);
        // 300 ms of pre-roll before the five start frames, the utterance, and
        // 200 ms of its closing silence.
        std::size_t const expected = 5 * 512 + 4800 + 2 * 512 + 3200;
        ASSERT_EQ(u.samples.size(), expected);
        // Frames 11 to 19 supply 9 * 512 = 4608 samples, and the remaining 192 come from the end
        // of frame 10.
        EXPECT_FLOAT_EQ(u.samples.front(), scripted_frame_value(kSpeechAmplitude, 20 - 10)) << "4800 samples reach into frame 10";
        EXPECT_FLOAT_EQ(u.samples[4799], scripted_frame_value(kSpeechAmplitude, 19));
        // 3200 samples are six whole silent frames (3072) and 128 samples of the seventh, whose
        // index is first_silent + 6.
        EXPECT_FLOAT_EQ(u.samples.back(), scripted_frame_value(kSpeechAmplitude, first_silent + 6));
        EXPECT_FALSE(h.detector.in_speech());
    }
}

TEST(UtteranceDetector, AFrameAboveTheEndThresholdRestartsTheClosingSilence)
{
    DetectorHarness h(conversation_settings(700));
    h.run(5, { .probability = 0.9F });
    // 21 frames are 672 ms, one frame short of the 700 ms hangover.
    auto actions = h.run(21, { .probability = 0.1F });
    auto more = h.run(1, { .probability = 0.4F }); // Not voiced, but not silence either.
    actions.insert(actions.end(), more.begin(), more.end());
    more = h.run(21, { .probability = 0.1F });
    actions.insert(actions.end(), more.begin(), more.end());
    EXPECT_TRUE(actions_of<UtteranceAction>(actions).empty());
    // The 22nd silent frame since the 0.4 one brings the silence to 704 ms. Had the earlier 21
    // still counted, the utterance would have ended long before.
    more = h.run(1, { .probability = 0.1F });
    auto const utterances = actions_of<UtteranceAction>(more);
    ASSERT_EQ(utterances.size(), 1U);
    // The 0.4 frame broke the tail: the mean keeps it and the 21 frames before it.
    auto const& u = utterances[0].second;
    // (4.5 + 2.1 + 0.4) / 27 is about 0.259. Only the last run of silence is left out of the mean;
    // silence that was interrupted stays in.
    EXPECT_NEAR(u.mean_probability, (5 * 0.9F + 21 * 0.1F + 0.4F) / 27.0F, 1e-5F);
    EXPECT_EQ(u.voiced_ms, 5U * 32U);
}

TEST(UtteranceDetector, LongUtterancesAreCutUntrimmedAndANewOneFollows)
{
    struct Case {
        VoiceSessionMode mode;
        int frames_after_start; // Frames after the start frame until the cut.
    };
    // 160 ms at the start, then 32 ms a frame: 160 + 32 * 933 >= 30000; 160 + 32 * 152 >= 5000.
    Case const cases[] = { { VoiceSessionMode::Conversation, 933 }, { VoiceSessionMode::Wake, 152 } };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(voice_session_mode_name(c.mode)));
        DetectorHarness h(UtteranceSettings::for_session(c.mode, 700, true));
        h.run(10, { .probability = 0.0F });
        // The last five frames are there to complete the start run of the following utterance.
        auto const actions = h.run(5 + c.frames_after_start + 5, { .probability = 0.9F });
        auto const utterances = actions_of<UtteranceAction>(actions);
        ASSERT_EQ(utterances.size(), 1U);
        // Ten quiet frames put the start on frame 14, the fifth voiced one, and the cut comes
        // frames_after_start later.
        EXPECT_EQ(utterances[0].first, 10 + 4 + c.frames_after_start);
        EXPECT_TRUE(utterances[0].second.truncated);
        // The pre-roll is not counted against the length limit, so the conversation case holds
        // 485056 samples, or 30316 ms.
        EXPECT_EQ(utterances[0].second.samples.size(), 5U * 512U + 4800U + static_cast<std::size_t>(c.frames_after_start) * 512U);
        // A new start run begins with the next frames.
        EXPECT_TRUE(h.detector.in_speech());
        auto const starts = actions_of<SpeechStartAction>(actions);
        if (c.mode == VoiceSessionMode::Conversation) {
            ASSERT_EQ(starts.size(), 2U);
            EXPECT_EQ(starts[1].first, utterances[0].first + 5);
        } else {
            EXPECT_TRUE(starts.empty()) << "wake mode announces nothing";
        }
        // 960 ms of silence is longer than the hangover of either mode, 700 or 500 ms, so the
        // second utterance ends here.
        auto const ends = h.run(30, { .probability = 0.0F });
        ASSERT_EQ(actions_of<UtteranceAction>(ends).size(), 1U);
        EXPECT_EQ(actions_of<UtteranceAction>(ends)[0].second.utterance_id, 2U);
    }
}

TEST(UtteranceDetector, PartialsEvery700MsInConversationOnly)
{
    for (auto mode : { VoiceSessionMode::Conversation, VoiceSessionMode::Wake }) {
        SCOPED_TRACE(std::string(voice_session_mode_name(mode)));
        DetectorHarness h(UtteranceSettings::for_session(mode, 700, true));
        h.run(5, { .probability = 0.9F });
        auto const actions = h.run(70, { .probability = 0.9F });
        auto const partials = actions_of<PartialAction>(actions);
        if (mode == VoiceSessionMode::Wake) {
            EXPECT_TRUE(partials.empty());
            continue;
        }
        // 22 frames (11 264 samples) is the first count past 700 ms.
        ASSERT_EQ(partials.size(), 3U);
        EXPECT_EQ(partials[0].first, 4 + 22);
        EXPECT_EQ(partials[1].first, 4 + 44);
        EXPECT_EQ(partials[2].first, 4 + 66);
        EXPECT_EQ(partials[0].second.utterance_id, 1U);
        // The partial includes the five start frames, 13824 samples in all. There is no pre-roll
        // because speech begins with the very first frame fed.
        EXPECT_EQ(partials[0].second.samples.size(), 5U * 512U + 22U * 512U);
    }
}

// With the far end at -20 dB, echo at -60 dB measures -40 dB and echo at
// -50 dB measures -30 dB; the user at -20 dB measures 0 dB.
class EchoDetectorHarness : public DetectorHarness {
public:
    EchoDetectorHarness()
        : DetectorHarness(conversation_settings(700))
    {
        inputs.aec_active = true;
        // Set in the body because m_far is constructed only after the base class. The loudest
        // entry, 0.1, gives the -20 dB far end; it stays the same for every frame.
        inputs.far_levels = m_far;
    }

private:
    std::vector<float> m_far { 0.01F, 0.1F, 0.05F };
};

TEST(UtteranceDetector, NoStartOverTheReplyUntilTheEchoHistoryHolds94Values)
{
    // With 93 learnt, the first speech frame completes the history and is spent on it, leaving
    // five frames for a run that needs six.
    for (int learnt : { 93, 94 }) {
        SCOPED_TRACE(learnt);
        EchoDetectorHarness h;
        h.learn_echo(learnt, kQuietAmplitude);
        EXPECT_EQ(h.detector.echo_history_size(), static_cast<std::size_t>(learnt));
        // All the values are alike, so the result is -60 - (-20) = -40 dB whichever of them is
        // picked.
        EXPECT_NEAR(h.detector.residual_echo(), -40.0F, 0.01F);
        // The first speech frame is measured too: below 94 it is learnt as echo.
        auto const actions = h.run(6, { .probability = 0.9F, .echo = true });
        EXPECT_EQ(actions_of<SpeechStartAction>(actions).size(), learnt == 94 ? 1U : 0U);
    }
}

TEST(UtteranceDetector, BargeInIsConfirmedBySustainedNearSpeech)
{
    EchoDetectorHarness h;
    h.learn_echo(94, kQuietAmplitude);
    auto actions = h.run(6, { .probability = 0.9F, .echo = true });
    ASSERT_EQ(actions_of<DuckAction>(actions).size(), 1U);
    EXPECT_TRUE(actions_of<DuckAction>(actions)[0].second.on);
    ASSERT_TRUE(h.detector.candidate_open());
    // 192 ms at the start; 400 ms is reached after seven more frames.
    actions = h.run(7, { .probability = 0.9F, .echo = true });
    auto const barge = actions_of<BargeInAction>(actions);
    ASSERT_EQ(barge.size(), 1U);
    EXPECT_EQ(barge[0].first, h.frames_fed - 1);
    EXPECT_FALSE(h.detector.candidate_open());
    // Confirming sends no duck off, unlike rejecting.
    EXPECT_TRUE(actions_of<DuckAction>(actions).empty());
    EXPECT_TRUE(h.detector.in_speech());
    // No partial while the candidate was open; they start once it is confirmed.
    EXPECT_TRUE(actions_of<PartialAction>(actions).empty());
}

TEST(UtteranceDetector, ARejectedCandidateOverTheReplyLeavesOnlyDuckOffAndTeachesTheHistory)
{
    EchoDetectorHarness h;
    // The quieter echo has to be learnt first, so that its values are the oldest and are replaced
    // first. It fills places 1 to 80 of the sorted history, so the 71st is -40 dB.
    h.learn_echo(80, kQuietAmplitude);    // -40 dB
    h.learn_echo(14, kEchoAt50Db);   // -30 dB
    ASSERT_NEAR(h.detector.residual_echo(), -40.0F, 0.01F);
    auto actions = h.run(6, { .probability = 0.9F, .echo = true });
    ASSERT_TRUE(h.detector.candidate_open());
    // Near speech that is not voiced: 15 frames of 32 ms without a voiced one.
    actions = h.run(15, { .probability = 0.4F, .echo = true });
    ASSERT_EQ(actions.size(), 1U);
    auto const* duck = std::get_if<DuckAction>(&actions[0].second);
    ASSERT_TRUE(duck);
    EXPECT_FALSE(duck->on);
    EXPECT_EQ(actions[0].first, h.frames_fed - 1);
    EXPECT_FALSE(h.detector.candidate_open());
    EXPECT_FALSE(h.detector.in_speech());
    EXPECT_FALSE(h.detector.capturing());
    // Its 15 ratios of 0 dB replaced the oldest -40 dB values: the 71st of
    // 94 sorted values is now -30 dB.
    EXPECT_EQ(h.detector.echo_history_size(), 94U);
    // After the replacement 65 values of -40 dB remain, followed by 14 of -30 dB in places 66 to
    // 79 and 15 of 0 dB.
    EXPECT_NEAR(h.detector.residual_echo(), -30.0F, 0.01F);
    // Longer than the hangover, to show that the rejected candidate's audio was dropped rather
    // than kept for a late utterance.
    EXPECT_TRUE(actions_of<UtteranceAction>(h.run(40, { .probability = 0.0F, .echo = true })).empty());
}

TEST(UtteranceDetector, ACandidateRejectedAfterTheReplyGoesOnAsOrdinarySpeech)
{
    EchoDetectorHarness h;
    h.learn_echo(94, kQuietAmplitude);
    h.run(6, { .probability = 0.9F, .echo = true });
    ASSERT_TRUE(h.detector.candidate_open());
    // The echo flag is off, so the reply is over. Rejection then only ends the ducking, and the
    // capture goes on.
    auto actions = h.run(15, { .probability = 0.1F, .echo = false });
    auto const ducks = actions_of<DuckAction>(actions);
    ASSERT_EQ(ducks.size(), 1U);
    EXPECT_FALSE(ducks[0].second.on);
    EXPECT_TRUE(h.detector.capturing());
    // The 15 silent frames before the rejection still count towards the hangover: 15 + 7 = 22
    // frames, 704 ms.
    actions = h.run(7, { .probability = 0.1F, .echo = false });
    auto const utterances = actions_of<UtteranceAction>(actions);
    ASSERT_EQ(utterances.size(), 1U) << "22 frames of silence reach the 700 ms hangover";
    EXPECT_EQ(utterances[0].second.utterance_id, 1U);
}

TEST(UtteranceDetector, ListeningOffStartsNothingButStillLearnsTheEcho)
{
    EchoDetectorHarness h;
    h.inputs.listening = false;
    h.learn_echo(30, kQuietAmplitude);
    auto const actions = h.run(20, { .probability = 0.9F, .echo = false });
    EXPECT_TRUE(actions.empty());
    // The 20 frames without echo added nothing, so only frames flagged as echo reach the history.
    EXPECT_EQ(h.detector.echo_history_size(), 30U);
    h.detector.reset_echo_history();
    EXPECT_EQ(h.detector.echo_history_size(), 0U);
    // An empty history answers 0 dB instead of failing.
    EXPECT_EQ(h.detector.residual_echo(), 0.0F);
}

TEST(UtteranceDetector, DiscardingAnswersWhetherTheFrontEndHeardOfTheUtterance)
{
    {
        DetectorHarness h(conversation_settings());
        std::vector<SessionAction> actions;
        EXPECT_FALSE(h.detector.discard_utterance(actions)) << "nothing to drop";
        h.run(5, { .probability = 0.9F });
        // True because a conversation announced this speech. The wake session below announces
        // nothing and answers false, and so does an open candidate, which sends a duck off as
        // well.
        EXPECT_TRUE(h.detector.discard_utterance(actions));
        EXPECT_TRUE(actions.empty());
        EXPECT_FALSE(h.detector.capturing());
        // Silence past the hangover yields nothing, so discarding left no utterance waiting to
        // end.
        EXPECT_TRUE(actions_of<UtteranceAction>(h.run(30, { .probability = 0.0F })).empty());
    }
    {
        DetectorHarness h(UtteranceSettings::for_session(VoiceSessionMode::Wake, 700, true));
        h.run(5, { .probability = 0.9F });
        std::vector<SessionAction> actions;
        EXPECT_FALSE(h.detector.discard_utterance(actions));
        EXPECT_FALSE(h.detector.capturing());
    }
    {
        EchoDetectorHarness h;
        h.learn_echo(94, kQuietAmplitude);
        h.run(6, { .probability = 0.9F, .echo = true });
        std::vector<SessionAction> actions;
        EXPECT_FALSE(h.detector.discard_utterance(actions));
        ASSERT_EQ(actions.size(), 1U);
        EXPECT_EQ(std::get<DuckAction>(actions[0]), DuckAction { .on = false });
        EXPECT_FALSE(h.detector.candidate_open());
        EXPECT_FALSE(h.detector.capturing());
    }
}

} // namespace
} // namespace quorval::voice
