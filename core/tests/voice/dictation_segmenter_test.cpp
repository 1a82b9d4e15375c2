// The dictation segmenter with recognition stubbed: the filter and
// resampler figures, the onset and pre-roll, the speech report and partial
// cadence, the end rules, mute, stop and flush, and the audio queue.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "voice/dictation_segmenter.h"

namespace quorval::voice {
namespace {

// Checks how audio becomes dictation messages, from the resampler through the segmenter to the
// loop that reads the queue, with recognition replaced by a scripted answer. The segmenter tests
// hand over whole frames of 320 samples, 20 ms at 16 kHz, so their sample counts are exact
// multiples. The loop tests go through the queue and the resampler, which holds back one sample.
// The tests start no thread: blocks are queued before the loop runs or from inside its event sink,
// and a closed queue or the stop flag ends it.
constexpr std::size_t kSegmenterFrame = 320;

// Answers every recognition with the same text and remembers how much
// audio each one was given.
class ScriptedTranscriber final : public DictationTranscriber {
public:
    // The default answer passes the transcript filter, so a test that uses it sees a message for
    // each partial or final try.
    explicit ScriptedTranscriber(std::string text = "Hello world", float no_speech = 0.05F)
        : m_text(std::move(text))
        , m_no_speech(no_speech)
    {
    }
    DictationRecognition transcribe(std::span<float const> samples) override
    {
        calls.push_back(samples.size());
        return { m_text, m_no_speech };
    }
    // One entry per recognition, in call order, counted in samples. Partial and final tries both
    // land here, so an empty list proves that neither was made.
    std::vector<std::size_t> calls;

private:
    std::string m_text;
    float m_no_speech;
};

// Records the events in order and can run a test's own step as each one arrives.
struct SegmenterEvents {
    std::vector<SttEvent> events;
    std::function<void(SttEvent const&)> also;
    // The returned function captures this, so the recorder must outlive the sink and must not be
    // moved while the sink is in use.
    SttEventSink sink()
    {
        return [this](SttEvent const& event) {
            events.push_back(event);
            // The hook runs inside the turn that sent the event, which lets a test set a flag or
            // queue more audio at an exact point. It is unset in most tests, and calling an empty
            // std::function would throw.
            if (also)
                also(event);
        };
    }
    // Comparing the rendered messages checks kind, order and values in one step.
    std::vector<std::string> texts() const
    {
        std::vector<std::string> out;
        for (auto const& event : events)
            out.push_back(stt_event_text(event));
        return out;
    }
};

// The root mean square of a constant signal is the size of that constant, so the value passed here
// is also the loudness that the segmenter measures.
std::vector<float> segmenter_constant(std::size_t n, float value) { return std::vector<float>(n, value); }

// The default of 0.1 lies well above the loudness limit of 0.012. Whole frames leave no remainder
// to carry into the next batch.
std::vector<float> segmenter_loud_frames(std::size_t frames, float value = 0.1F)
{
    return segmenter_constant(frames * kSegmenterFrame, value);
}

std::vector<float> segmenter_quiet_frames(std::size_t frames)
{
    return segmenter_constant(frames * kSegmenterFrame, 0.0F);
}

// The step is the input rate divided by 16000, so 44100 gives 2.75625 input samples for each
// output sample. A rate of 0 is treated as 16000. The coefficient is compared within a tolerance
// because the table holds it to four decimals.
TEST(DictationResampler, FilterCoefficientAndStepFollowTheInputRate)
{
    struct Case {
        std::uint32_t rate;
        float alpha;
        double step;
    };
    constexpr Case kCases[] = {
        { 16000, 0.9408F, 1.0 },
        { 44100, 0.6415F, 2.75625 },
        { 48000, 0.6103F, 3.0 },
        { 0, 0.9408F, 1.0 },
    };
    for (auto const& c : kCases) {
        SCOPED_TRACE(c.rate);
        DictationResampler const resampler(c.rate);
        EXPECT_NEAR(resampler.alpha(), c.alpha, 5e-5F);
        EXPECT_EQ(resampler.step(), c.step);
    }
}

// The one-pole filter as the figures define it, over the whole input.
std::vector<float> segmenter_reference_filter(std::vector<float> const& input, float alpha)
{
    std::vector<float> out;
    float memory = 0.0F;
    for (std::size_t i = 0; i < input.size(); ++i) {
        // The first sample seeds the memory, so the output starts at the signal's own level
        // instead of climbing from zero.
        memory = i == 0 ? input[i] : memory + (input[i] - memory) * alpha;
        out.push_back(memory);
    }
    return out;
}

// Neighbouring samples differ, so an output taken from the wrong position or left unfiltered does
// not match by chance.
std::vector<float> segmenter_ramp(std::size_t n)
{
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = std::sin(static_cast<float>(i) * 0.37F) * 0.5F;
    return out;
}

// The input arrives as 20 and then 30 samples, and the result must equal one filter pass over all
// 50. That holds only if the filter memory and the read position survive between calls, and if
// condition appends to its output. The last sample is held back until a later one follows, so 49
// come out.
TEST(DictationResampler, At16kHzPassesTheFilteredInputOneSampleBehind)
{
    auto const input = segmenter_ramp(50);
    DictationResampler resampler(16000);
    std::vector<float> out;
    resampler.condition(std::span(input).first(20), out);
    resampler.condition(std::span(input).subspan(20), out);
    auto const filtered = segmenter_reference_filter(input, resampler.alpha());
    // A wrong size ends the test here, before the loop could index past the end of either vector.
    ASSERT_EQ(out.size(), input.size() - 1);
    for (std::size_t i = 0; i < out.size(); ++i)
        EXPECT_EQ(out[i], filtered[i]) << i;
    EXPECT_NE(out[5], input[5]); // The filter applies even without a rate change.
}

// Blocks of 7 and 5 are not multiples of the step of 3, so the position of the next sample has to
// carry over from block to block. The single block of 100 must give the same result.
TEST(DictationResampler, At48kHzTakesEveryThirdSampleAcrossBlockEdges)
{
    auto const input = segmenter_ramp(100);
    auto const filtered = segmenter_reference_filter(input, DictationResampler(48000).alpha());
    for (std::size_t const block : { std::size_t { 7 }, std::size_t { 5 }, std::size_t { 100 } }) {
        SCOPED_TRACE(block);
        DictationResampler resampler(48000);
        std::vector<float> out;
        for (std::size_t at = 0; at < input.size(); at += block)
            resampler.condition(std::span(input).subspan(at, std::min(block, input.size() - at)), out);
        // Samples 0, 3, ..., 96; 99 waits for a sample after it.
        ASSERT_EQ(out.size(), 33U);
        for (std::size_t j = 0; j < out.size(); ++j)
            EXPECT_EQ(out[j], filtered[3 * j]) << j;
    }
}

TEST(DictationResampler, InterpolatesBetweenFilteredSamples)
{
    // At 24 kHz every other output falls halfway between two samples.
    std::vector<float> const input { 0.0F, 1.0F, 1.0F, 1.0F };
    // The step is 1.5, so outputs are due at positions 0, 1.5 and 3. Position 3 is the last input
    // sample and waits for a successor, which leaves two outputs. The second is the mean of
    // filtered samples 1 and 2.
    DictationResampler resampler(24000);
    std::vector<float> out;
    resampler.condition(input, out);
    auto const filtered = segmenter_reference_filter(input, resampler.alpha());
    ASSERT_EQ(out.size(), 2U);
    EXPECT_EQ(out[0], filtered[0]);
    EXPECT_EQ(out[1], 0.5F * filtered[1] + 0.5F * filtered[2]);
}

// Speech begins at the fifth loud frame in a row. One quiet frame before that clears both the
// count and the peak, so the earlier 0.2 must not leak into the next onset.
TEST(DictationSegmenter, FourLoudFramesAndAQuietOneStartOver)
{
    SegmenterEvents recorded;
    ScriptedTranscriber transcriber;
    DictationSegment segment;
    auto batch = segmenter_loud_frames(4, 0.2F);
    auto const quiet = segmenter_quiet_frames(1);
    batch.insert(batch.end(), quiet.begin(), quiet.end());
    segment_dictation_batch(segment, batch, recorded.sink(), transcriber);
    EXPECT_FALSE(segment.in_speech);
    EXPECT_EQ(segment.loud_frames, 0U);
    EXPECT_EQ(segment.peak, 0.0F);

    auto onset = segmenter_loud_frames(4, 0.05F);
    auto const louder = segmenter_loud_frames(1, 0.3F);
    onset.insert(onset.end(), louder.begin(), louder.end());
    segment_dictation_batch(segment, onset, recorded.sink(), transcriber);
    EXPECT_TRUE(segment.in_speech);
    // The five onset frames count as speech from the first one on: 5 * 320 = 1600.
    EXPECT_EQ(segment.speech_samples, 1600U);
    EXPECT_EQ(segment.silence_run, 0U);
    EXPECT_EQ(segment.since_partial, 0U);
    // The peak is the loudest frame of the run, here the fifth, and not the average.
    EXPECT_NEAR(segment.peak, 0.3F, 1e-6F);
    // The 1600 samples of the abandoned start are under the pre-roll limit, so they stay in front
    // of the 1600 of the onset.
    EXPECT_EQ(segment.samples.size(), 1600U + 1600U);
    EXPECT_TRUE(recorded.events.empty());
    EXPECT_TRUE(transcriber.calls.empty());
}

// The pre-roll limit is 4800 samples, so 100 quiet frames, or 32000 samples, are cut down to it.
// Loud frames of a run that has not yet become speech are added on top and do not push the
// pre-roll out. Without that, the start of a word would cost silence that belongs before it.
TEST(DictationSegmenter, KeepsAtMost300msOfTheSilenceBeforeSpeech)
{
    SegmenterEvents recorded;
    ScriptedTranscriber transcriber;
    DictationSegment segment;
    segment_dictation_batch(segment, segmenter_quiet_frames(100), recorded.sink(), transcriber);
    EXPECT_EQ(segment.samples.size(), 4800U);
    for (std::size_t frame = 1; frame <= 4; ++frame) {
        segment_dictation_batch(segment, segmenter_loud_frames(1), recorded.sink(), transcriber);
        EXPECT_EQ(segment.samples.size(), 4800U + frame * kSegmenterFrame);
    }
    segment_dictation_batch(segment, segmenter_loud_frames(1), recorded.sink(), transcriber);
    EXPECT_TRUE(segment.in_speech);
    EXPECT_EQ(segment.samples.size(), 4800U + 5 * kSegmenterFrame);
    // The frame is loud from 0.012 up.
    DictationSegment edge;
    segment_dictation_batch(edge, segmenter_loud_frames(5, 0.012F), recorded.sink(), transcriber);
    EXPECT_TRUE(edge.in_speech);
    DictationSegment below;
    segment_dictation_batch(below, segmenter_loud_frames(5, 0.0119F), recorded.sink(), transcriber);
    EXPECT_FALSE(below.in_speech);
}

// The 20 quiet frames are trimmed to a pre-roll of 4800 samples. With 200 ms of speech no speech
// message is sent, yet the segment still ends in a final one, so a receiver can get a final
// without a speech message before it.
TEST(DictationSegmenter, ShortSpeechEndsAfterTheQuietRunWithoutASpeechMessage)
{
    SegmenterEvents recorded;
    ScriptedTranscriber transcriber;
    DictationSegment segment;
    segment_dictation_batch(segment, segmenter_quiet_frames(20), recorded.sink(), transcriber);
    segment_dictation_batch(segment, segmenter_loud_frames(10, 0.25F), recorded.sink(), transcriber); // 200 ms.
    EXPECT_EQ(segment.speech_samples, 3200U);
    // These 29 quiet frames make 580 ms, one frame short of the end.
    for (int frame = 1; frame < 30; ++frame)
        segment_dictation_batch(segment, segmenter_quiet_frames(1), recorded.sink(), transcriber);
    EXPECT_TRUE(transcriber.calls.empty());
    segment_dictation_batch(segment, segmenter_quiet_frames(1), recorded.sink(), transcriber); // 600 ms quiet.
    // Recognition gets the pre-roll, the speech and the whole quiet run: 17600 samples.
    ASSERT_EQ(transcriber.calls, std::vector<std::size_t> { 4800 + 3200 + 9600 });
    EXPECT_EQ(recorded.texts(),
        std::vector<std::string> { R"({"type":"final","text":"Hello world","rms":0.25,"noSpeech":0.05})" });
    // The final leaves the segment empty, ready for the next onset.
    EXPECT_FALSE(segment.in_speech);
    EXPECT_TRUE(segment.samples.empty());
    EXPECT_EQ(segment.peak, 0.0F);
}

TEST(DictationSegmenter, NoSegmentEndsBelow600ms)
{
    SegmenterEvents recorded;
    ScriptedTranscriber transcriber;
    DictationSegment segment;
    // Onset and 600 ms of quiet in one batch from an empty segment: 11,200
    // samples, so it ends; with the onset alone and 400 ms it may not.
    auto batch = segmenter_loud_frames(5);
    auto const quiet = segmenter_quiet_frames(20);
    batch.insert(batch.end(), quiet.begin(), quiet.end());
    // This batch holds 100 ms of speech and 400 ms of quiet, 8000 samples in all, and the segment
    // stays open.
    segment_dictation_batch(segment, batch, recorded.sink(), transcriber);
    EXPECT_TRUE(segment.in_speech);
    EXPECT_TRUE(transcriber.calls.empty());
    // Ten more quiet frames bring the quiet run to 600 ms, counted across both batches, and the
    // segment ends.
    segment_dictation_batch(segment, segmenter_quiet_frames(10), recorded.sink(), transcriber);
    EXPECT_EQ(transcriber.calls, std::vector<std::size_t> { 1600 + 30 * kSegmenterFrame });
}

// Each batch leads to one decision at most. The first five frames are the onset, so 40 frames, or
// 12800 samples, count towards the next partial. That is more than the 11200 of 700 ms, but the
// speech report uses up the turn.
TEST(DictationSegmenter, TheTurnThatReportsSpeechTriesNoPartial)
{
    SegmenterEvents recorded;
    ScriptedTranscriber transcriber("Hello", 0.0F);
    DictationSegment segment;
    segment_dictation_batch(segment, segmenter_loud_frames(45, 0.5F), recorded.sink(), transcriber);
    EXPECT_EQ(segment.since_partial, 40 * kSegmenterFrame); // Above the 700 ms cadence.
    EXPECT_TRUE(segment.speech_sent);
    EXPECT_TRUE(transcriber.calls.empty());
    segment_dictation_batch(segment, segmenter_loud_frames(1, 0.5F), recorded.sink(), transcriber);
    // The partial is due at once in the next batch. It covers the segment from its start, all 46
    // frames, and not just the audio since the last try.
    EXPECT_EQ(transcriber.calls, std::vector<std::size_t> { 46 * kSegmenterFrame });
    EXPECT_EQ(segment.since_partial, 0U);
    EXPECT_EQ(recorded.texts(),
        (std::vector<std::string> { R"({"type":"speech","active":true,"rms":0.5})",
            R"({"type":"partial","text":"Hello","rms":0.5,"noSpeech":0.0})" }));
}

// Each batch adds 32000 samples. The first sends the speech report, the next four each a partial
// over the growing segment, and the sixth reaches 192000 samples, which is 12 s, and sends the
// final instead of another partial.
TEST(DictationSegmenter, ContinuousSpeechEndsAtTheBatchThatReaches12s)
{
    SegmenterEvents recorded;
    ScriptedTranscriber transcriber;
    DictationSegment segment;
    for (int batch = 0; batch < 6; ++batch)
        segment_dictation_batch(segment, segmenter_loud_frames(100), recorded.sink(), transcriber); // 2 s each.
    EXPECT_EQ(transcriber.calls, (std::vector<std::size_t> { 64000, 96000, 128000, 160000, 192000 }));
    ASSERT_EQ(recorded.events.size(), 6U);
    EXPECT_TRUE(std::holds_alternative<SttEvent::Speech>(recorded.events[0].kind));
    for (std::size_t i = 1; i < 5; ++i)
        EXPECT_TRUE(std::holds_alternative<SttEvent::Partial>(recorded.events[i].kind)) << i;
    EXPECT_TRUE(std::holds_alternative<SttEvent::Final>(recorded.events[5].kind));
    EXPECT_TRUE(segment.samples.empty());

    // One large block can make a segment longer than 12 s.
    transcriber.calls.clear();
    // The length is judged after the whole batch is added, so these 13 s go to a single
    // recognition uncut.
    segment_dictation_batch(segment, segmenter_loud_frames(650), recorded.sink(), transcriber);
    EXPECT_EQ(transcriber.calls, std::vector<std::size_t> { 650 * kSegmenterFrame });
}

TEST(DictationSegmenter, FilteredTranscriptsSendNothing)
{
    struct Case {
        std::string text;
        float no_speech;
    };
    // The bracketed marker comes with a no-speech value of 0.0, so its text alone is enough to
    // drop it.
    Case const cases[] = {
        { "[BLANK_AUDIO]", 0.0F },
        { "", 1.0F }, // A failed recognition.
        { "you know", 0.8F },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        SegmenterEvents recorded;
        ScriptedTranscriber transcriber(c.text, c.no_speech);
        DictationSegment segment;
        segment_dictation_batch(segment, segmenter_loud_frames(15), recorded.sink(), transcriber); // speech
        // By now 45 frames have passed since the onset, or 900 ms, so a partial is due.
        segment_dictation_batch(segment, segmenter_loud_frames(35), recorded.sink(), transcriber); // partial try
        segment_dictation_batch(segment, segmenter_quiet_frames(30), recorded.sink(), transcriber); // final try
        // Both tries reached the recogniser, so the messages were held back by the filter and not
        // by the timing.
        EXPECT_EQ(transcriber.calls.size(), 2U);
        ASSERT_EQ(recorded.events.size(), 1U);
        EXPECT_TRUE(std::holds_alternative<SttEvent::Speech>(recorded.events[0].kind));
        // The segment is closed even though its transcript was dropped.
        EXPECT_FALSE(segment.in_speech);
    }
}

// Feeds 16 kHz blocks through the whole loop; the queue closes after them.
struct SegmenterLoopRun {
    DictationAudioQueue queue = DictationAudioQueue::for_rate(16000);
    std::atomic<bool> stop { false };
    std::atomic<bool> muted { false };
    SegmenterEvents recorded;
    ScriptedTranscriber transcriber;

    // With close set to false something else must end the loop, either the stop flag or a hook
    // that gives up the sender. Otherwise the loop would go on waiting for audio.
    DictationSegment run(std::vector<std::vector<float>> blocks, bool close = true)
    {
        for (auto& block : blocks)
            EXPECT_TRUE(queue.sender.send(std::move(block)));
        if (close) {
            // The sender is moved into a local that dies at the closing brace, which closes the
            // queue. The blocks already in it can still be read.
            auto gone = std::move(queue.sender);
        }
        return process_dictation_audio(recorded.sink(), queue.receiver, 16000, transcriber, stop, muted);
    }
};

// The loop returns an open segment without recognising it, and the caller passes it to
// flush_dictation_segment. The 200 ms of speech are too short for a speech message, so the flush
// sends the only event.
TEST(ProcessDictationAudio, AClosedQueueHandsBackTheUnfinishedSegment)
{
    SegmenterLoopRun loop;
    auto const segment = loop.run({ segmenter_quiet_frames(3), segmenter_loud_frames(10) });
    EXPECT_TRUE(segment.in_speech);
    // One sample behind at the start; the filter's tail is still loud.
    EXPECT_EQ(segment.samples.size(), 13 * kSegmenterFrame - 1);
    EXPECT_TRUE(loop.recorded.events.empty());
    flush_dictation_segment(loop.recorded.sink(), loop.transcriber, segment);
    EXPECT_EQ(loop.transcriber.calls, std::vector<std::size_t> { segment.samples.size() });
    ASSERT_EQ(loop.recorded.events.size(), 1U);
    EXPECT_TRUE(std::holds_alternative<SttEvent::Final>(loop.recorded.events[0].kind));
}

TEST(ProcessDictationAudio, BlocksWaitingTogetherAreOneBatchWithOneDecision)
{
    // 2 s of speech in 100 small blocks, all waiting before the loop starts:
    // one turn conditions them together, so the speech report takes that
    // turn's decision and no partial is tried, though 700 ms have passed.
    SegmenterLoopRun loop;
    std::vector<std::vector<float>> blocks(100, segmenter_loud_frames(1));
    auto const segment = loop.run(std::move(blocks));
    EXPECT_EQ(segment.samples.size(), 100 * kSegmenterFrame - 1);
    EXPECT_TRUE(segment.speech_sent);
    EXPECT_TRUE(loop.transcriber.calls.empty());
    ASSERT_EQ(loop.recorded.events.size(), 1U);
    EXPECT_TRUE(std::holds_alternative<SttEvent::Speech>(loop.recorded.events[0].kind));
}

// The hook sets the flag in the middle of a turn and then queues another block. The turn finishes
// and its segment comes back intact, while the new block is not taken.
TEST(ProcessDictationAudio, StopsAfterTheTurnInWhichTheFlagIsSet)
{
    SegmenterLoopRun loop;
    loop.recorded.also = [&](SttEvent const& event) {
        if (std::holds_alternative<SttEvent::Speech>(event.kind)) {
            loop.stop = true;
            EXPECT_TRUE(loop.queue.sender.send(segmenter_loud_frames(50))); // Left unread.
        }
    };
    auto const segment = loop.run({ segmenter_loud_frames(20) }, false);
    EXPECT_TRUE(segment.in_speech);
    EXPECT_EQ(segment.samples.size(), 20 * kSegmenterFrame - 1);
    EXPECT_EQ(loop.recorded.events.size(), 1U);
    // The block from the hook is still in the queue.
    EXPECT_TRUE(loop.queue.receiver.try_take().has_value());
}

// The flag is checked before the first block is taken. Flushing the empty segment that comes back
// neither calls the recogniser nor sends a message.
TEST(ProcessDictationAudio, AStopBeforeTheStartTakesNothing)
{
    SegmenterLoopRun loop;
    loop.stop = true;
    auto const segment = loop.run({ segmenter_loud_frames(20) }, false);
    EXPECT_FALSE(segment.in_speech);
    EXPECT_TRUE(segment.samples.empty());
    EXPECT_TRUE(loop.queue.receiver.try_take().has_value());
    flush_dictation_segment(loop.recorded.sink(), loop.transcriber, segment);
    EXPECT_TRUE(loop.recorded.events.empty());
    EXPECT_TRUE(loop.transcriber.calls.empty());
}

// The mute flag is set after the speech message has gone out, so that message stands, but the open
// segment is thrown away and no final follows it.
TEST(ProcessDictationAudio, MutingDiscardsTheSegmentAndTheAudio)
{
    SegmenterLoopRun loop;
    loop.recorded.also = [&](SttEvent const& event) {
        if (std::holds_alternative<SttEvent::Speech>(event.kind)) {
            loop.muted = true;
            EXPECT_TRUE(loop.queue.sender.send(segmenter_loud_frames(50)));
            EXPECT_TRUE(loop.queue.sender.send(segmenter_quiet_frames(50)));
            // Giving up the sender ends the loop once the queue is drained. It has to come after
            // the two sends, which need the sender.
            auto gone = std::move(loop.queue.sender);
        }
    };
    auto const segment = loop.run({ segmenter_loud_frames(20) }, false);
    EXPECT_FALSE(segment.in_speech);
    EXPECT_TRUE(segment.samples.empty());
    flush_dictation_segment(loop.recorded.sink(), loop.transcriber, segment);
    EXPECT_EQ(loop.recorded.events.size(), 1U); // The speech message alone.
    EXPECT_TRUE(loop.transcriber.calls.empty());
}

// The loop keeps taking blocks while muted, so the queue drains and its closing ends the run.
// Unmuted, these 80 loud frames would have produced a speech message.
TEST(ProcessDictationAudio, AudioReceivedWhileMutedIsDiscarded)
{
    SegmenterLoopRun loop;
    loop.muted = true;
    auto const segment = loop.run({ segmenter_loud_frames(40), segmenter_loud_frames(40) });
    EXPECT_FALSE(segment.in_speech);
    EXPECT_TRUE(segment.samples.empty());
    EXPECT_TRUE(loop.recorded.events.empty());
}

// The limit counts samples, not blocks. Older blocks are dropped whole, and a block is trimmed at
// its front only when it is over the limit by itself.
TEST(DictationAudioQueue, DropsTheOldestAudioOverItsLimit)
{
    auto queue = DictationAudioQueue::create(10);
    EXPECT_TRUE(queue.sender.send(segmenter_constant(4, 1.0F)));
    EXPECT_TRUE(queue.sender.send(segmenter_constant(4, 2.0F)));
    EXPECT_TRUE(queue.sender.send(segmenter_constant(4, 3.0F))); // 12 > 10: the first block goes.
    std::vector<float> big(15);
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<float>(i);
    // A copied sender feeds the same queue.
    auto second = queue.sender;
    std::vector<float> block;
    ASSERT_EQ(queue.receiver.take(std::chrono::milliseconds(0), block), DictationTake::Block);
    EXPECT_EQ(block, segmenter_constant(4, 2.0F));
    EXPECT_TRUE(second.send(big)); // Alone over the limit: its newest 10 samples stay.
    ASSERT_EQ(queue.receiver.take(std::chrono::milliseconds(0), block), DictationTake::Block);
    EXPECT_EQ(block.size(), 10U);
    // The block held 0 to 14, so keeping the newest ten starts at 5. The block of 3.0 that was
    // still waiting has been dropped to make room.
    EXPECT_EQ(block.front(), 5.0F);
    EXPECT_FALSE(queue.receiver.try_take().has_value());

    EXPECT_EQ(DictationAudioQueue::for_rate(48000).sender.send(segmenter_constant(1, 0.0F)), true);
}

// The surviving copy keeps the queue open, so an empty queue reports TimedOut. Closed comes only
// when the last sender is gone and nothing is left to read.
TEST(DictationAudioQueue, ClosesWithItsLastSenderAndRefusesWithoutItsReceiver)
{
    auto queue = DictationAudioQueue::create(100);
    auto copy = queue.sender;
    EXPECT_TRUE(copy.send(segmenter_constant(2, 1.0F)));
    { auto gone = std::move(queue.sender); }
    std::vector<float> block;
    EXPECT_EQ(queue.receiver.take(std::chrono::milliseconds(0), block), DictationTake::Block);
    EXPECT_EQ(queue.receiver.take(std::chrono::milliseconds(0), block), DictationTake::TimedOut);
    { auto gone = std::move(copy); }
    // The long timeout shows that Closed is returned without waiting, since a real wait would hang
    // the test.
    EXPECT_EQ(queue.receiver.take(std::chrono::hours(1), block), DictationTake::Closed);

    auto orphan = DictationAudioQueue::create(100);
    { auto gone = std::move(orphan.receiver); }
    EXPECT_FALSE(orphan.sender.send(segmenter_constant(2, 1.0F)));
}

// The wake comes before the wait and must be remembered, or it would be lost when it falls between
// two takes. One take uses it up, and later takes deliver blocks as usual.
TEST(DictationAudioQueue, AWakerEndsTheWaitEarly)
{
    auto queue = DictationAudioQueue::create(100);
    queue.receiver.waker().wake();
    std::vector<float> block;
    // An hour's wait returns at once, and only once.
    EXPECT_EQ(queue.receiver.take(std::chrono::hours(1), block), DictationTake::TimedOut);
    EXPECT_EQ(queue.receiver.take(std::chrono::milliseconds(0), block), DictationTake::TimedOut);
    EXPECT_TRUE(queue.sender.send(segmenter_constant(1, 1.0F)));
    EXPECT_EQ(queue.receiver.take(std::chrono::hours(1), block), DictationTake::Block);
}

} // namespace
} // namespace quorval::voice
