// The playback stream's data and error callbacks: chunks in order with their
// signals, the smoothed gain, the end of playback, and every device format.
#include <gtest/gtest.h>

#include "base/log_output.h"
#include "voice/playback_renderer.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quorval {
namespace {

/// A renderer with both queue ends at hand, as the playback session holds them.
struct PlaybackRig {
    explicit PlaybackRig(std::uint32_t rate = 48000, std::size_t channels = 1)
        : control(std::make_shared<PlaybackControl>())
    {
        auto [chunk_sender, chunk_receiver] = make_playback_chunk_queue();
        auto [signal_sender, signal_receiver] = make_playback_signal_queue();
        chunks.emplace(std::move(chunk_sender));
        signals.emplace(std::move(signal_receiver));
        // The signal queue has two senders: this copy for the error callback and the renderer's
        // own. The copy must be made before the next statement moves signal_sender away.
        error_sender.emplace(signal_sender);
        renderer = std::make_unique<PlaybackRenderer>(std::move(chunk_receiver), std::move(signal_sender), control,
            rate, channels);
    }

    // ASSERT_TRUE returns from this helper alone, so the calling test runs on after a refused
    // chunk, already marked as failed. A test that expects a refusal calls chunks->send itself.
    void send(std::vector<float> samples, std::uint32_t seq) { ASSERT_TRUE(chunks->send({ std::move(samples), seq })); }

    /// The signals so far, as "started 1", "finished 1 (2 samples)", "drained", "failed: ...".
    std::vector<std::string> take_signals()
    {
        // Empties the queue, so the next call reports just what came since, and an empty result
        // means nothing new was sent.
        std::vector<std::string> out;
        while (auto signal = signals->try_receive()) {
            std::visit(
                [&](auto const& s) {
                    using S = std::decay_t<decltype(s)>;
                    // The kind is chosen at compile time. The last branch takes whatever is left
                    // and needs it to have a message.
                    if constexpr (std::is_same_v<S, PlaybackSignal::ChunkStarted>)
                        out.push_back("started " + std::to_string(s.seq));
                    else if constexpr (std::is_same_v<S, PlaybackSignal::ChunkFinished>)
                        out.push_back("finished " + std::to_string(s.seq) + " (" + std::to_string(s.samples.size())
                            + " samples)");
                    else if constexpr (std::is_same_v<S, PlaybackSignal::Drained>)
                        out.push_back("drained");
                    else
                        out.push_back("failed: " + s.message);
                },
                signal->kind);
        }
        return out;
    }

    std::shared_ptr<PlaybackControl> control;
    // The queue ends are optional so that a test can reset one and act out a thread or callback
    // that has gone.
    std::optional<PlaybackChunkSender> chunks;
    std::optional<PlaybackSignalReceiver> signals;
    std::optional<PlaybackSignalSender> error_sender;
    std::unique_ptr<PlaybackRenderer> renderer;
};

template <class Sample>
std::vector<Sample> render_frames(PlaybackRig& rig, std::size_t samples, Sample fill = Sample(77))
{
    // The fill value makes a sample that was never written show up instead of passing as silence.
    // The count covers all channels: 6 samples at two channels are 3 frames.
    std::vector<Sample> buffer(samples, fill);
    render_output(*rig.renderer, std::span<Sample>(buffer));
    return buffer;
}

/// One sample of 1.0 then one of -1.0 at gain 1.0, and silence after stop.
struct FormatFigures {
    // A double holds any 32-bit integer exactly, so one struct serves all formats without rounding
    // in the comparison.
    double plus_one;
    double minus_one;
    double silence;
};

template <class Sample>
void check_format(FormatFigures const& want)
{
    PlaybackRig rig;
    rig.send({ 1.0F, -1.0F }, 1);
    auto const played = render_frames<Sample>(rig, 2);
    EXPECT_EQ(static_cast<double>(played[0]), want.plus_one);
    EXPECT_EQ(static_cast<double>(played[1]), want.minus_one);

    rig.send({ 0.5F, 0.5F, 0.5F }, 2);
    // Chunk 2 is still queued, and chunk 1 is played out but not yet reported as finished. Neither
    // may signal now, so older signals are taken out first to let the last check see new ones
    // alone.
    rig.control->stop = true;
    (void)rig.take_signals();
    auto const silent = render_frames<Sample>(rig, 6);
    for (auto const sample : silent)
        EXPECT_EQ(static_cast<double>(sample), want.silence);
    EXPECT_TRUE(rig.take_signals().empty()) << "no chunk is touched once stopped";
}

TEST(PlaybackRenderer, ConvertsFullScaleAndWritesSilencePerFormat)
{
    {
        SCOPED_TRACE("signed 8-bit");
        // Scaling by 128 takes 1.0 to 128, one more than the type holds, so it stops at 127; -1.0
        // gives exactly -128.
        check_format<std::int8_t>({ 127, -128, 0 });
    }
    {
        SCOPED_TRACE("signed 16-bit");
        check_format<std::int16_t>({ 32767, -32768, 0 });
    }
    {
        SCOPED_TRACE("signed 32-bit");
        // 2147483647 has no exact float. The nearest is 2147483648, which does not fit the type,
        // so a limit applied in float alone would not be enough.
        check_format<std::int32_t>({ 2147483647.0, -2147483648.0, 0 });
    }
    {
        SCOPED_TRACE("unsigned 8-bit");
        // Unsigned formats shift the signed value up by half the range: -128 becomes 0, 127
        // becomes 255, and silence is 128.
        check_format<std::uint8_t>({ 255, 0, 128 });
    }
    {
        SCOPED_TRACE("unsigned 16-bit");
        check_format<std::uint16_t>({ 65535, 0, 32768 });
    }
    {
        SCOPED_TRACE("unsigned 32-bit");
        check_format<std::uint32_t>({ 4294967295.0, 0, 2147483648.0 });
    }
    {
        SCOPED_TRACE("32-bit float");
        check_format<float>({ 1.0, -1.0, 0.0 });
    }
    {
        SCOPED_TRACE("64-bit float");
        check_format<double>({ 1.0, -1.0, 0.0 });
    }
}

TEST(PlaybackRenderer, IntegerConversionsTruncateAndSaturate)
{
    constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
    PlaybackRig rig;
    // Scaled by 32768, 0.5 gives 16384 and 0.999 gives about 32735.2, cut to 32735. 2.0 and -3.0
    // stop at the limits. NaN has no integer value, so it becomes silence.
    rig.send({ 0.5F, -0.00390625F, 0.999F, 2.0F, -3.0F, kNan }, 1);
    auto const i16 = render_frames<std::int16_t>(rig, 6);
    EXPECT_EQ(i16, (std::vector<std::int16_t> { 16384, -128, 32735, 32767, -32768, 0 }));

    rig.send({ 0.999F, -1.5F, kNan }, 2);
    auto const u32 = render_frames<std::uint32_t>(rig, 3);
    // The float nearest 0.999 is 0.99900001287..., and scaling by 2^31 is exact: 2145336192.
    EXPECT_EQ(u32, (std::vector<std::uint32_t> { 2145336192U + 2147483648U, 0U, 2147483648U }));

    rig.send({ 1.5F }, 3);
    auto const f32 = render_frames<float>(rig, 1);
    EXPECT_EQ(f32[0], 1.5F) << "floats are not clamped";
}

TEST(PlaybackRenderer, BackToBackChunksPlayWithoutGapAndSignalInOrder)
{
    PlaybackRig rig;
    rig.send({ 0.1F, 0.2F }, 1);
    rig.send({ 0.3F }, 2);
    // Three samples are queued and four are asked for. The fourth request finds chunk 2 used up,
    // which yields silence and sends its finished signal.
    auto const played = render_frames<float>(rig, 4);
    EXPECT_EQ(played, (std::vector<float> { 0.1F, 0.2F, 0.3F, 0.0F }));
    EXPECT_EQ(rig.take_signals(),
        (std::vector<std::string> { "started 1", "finished 1 (2 samples)", "started 2", "finished 2 (1 samples)" }));
    // Without the end flag an empty queue is only silence.
    EXPECT_EQ(render_frames<float>(rig, 3), (std::vector<float>(3, 0.0F)));
    EXPECT_TRUE(rig.take_signals().empty());
}

TEST(PlaybackRenderer, AnEmptyChunkStartsAndFinishesAtOnce)
{
    PlaybackRig rig;
    rig.send({}, 5);
    rig.send({ 0.25F }, 6);
    // The single request passes over chunk 5, sending both its signals, and starts chunk 6. A
    // chunk is reported finished when the next sample is asked for, so "finished 6" is not there
    // yet.
    auto const played = render_frames<float>(rig, 1);
    EXPECT_EQ(played[0], 0.25F) << "the empty chunk takes no frame";
    EXPECT_EQ(rig.take_signals(), (std::vector<std::string> { "started 5", "finished 5 (0 samples)", "started 6" }));
}

TEST(PlaybackRenderer, GainApproachesItsTargetWithThirtyMillisecondSmoothing)
{
    PlaybackRig rig(48000);
    // This sets a target; the gain in use starts at 1.0 and covers a small part of the remaining
    // distance on each frame. After 30 ms, one time constant, 1/e of the distance is left: 0.5 +
    // 0.5 * 0.368 = 0.684.
    rig.control->gain = 0.5F;
    rig.send(std::vector<float>(1440, 1.0F), 1); // 30 ms at 48 kHz.
    auto const played = render_frames<float>(rig, 1440);
    EXPECT_NEAR(rig.renderer->current_gain(), 0.684F, 0.0005F);
    // The input samples are 1.0, so the output is the gain itself.
    EXPECT_EQ(played.back(), rig.renderer->current_gain());
    EXPECT_LT(played.front(), 1.0F);
    // The first step is about 0.5 / 1440 = 0.00035, which puts the first frame near 0.99965. A
    // jump straight to the target would fail here.
    EXPECT_GT(played.front(), 0.999F) << "the first frame moves only one step";
    for (std::size_t i = 1; i < played.size(); ++i)
        ASSERT_LT(played[i], played[i - 1]) << "frame " << i;
}

TEST(PlaybackRenderer, AChunkArrivingAfterTheEndFlagStillPlaysBeforeDrained)
{
    PlaybackRig rig;
    rig.control->end = true;
    // Arrives after the buffer's first look at the queue.
    rig.send({ 0.5F, 0.75F }, 9);
    // Pulling single samples shows the order. The first pull is silent, yet "drained" must not go
    // out with it, or playback would be reported over with chunk 9 unheard. By the fourth pull
    // both samples are out and the closing signals have followed.
    EXPECT_EQ(rig.renderer->next_sample(), 0.0F);
    EXPECT_TRUE(rig.take_signals().empty());
    EXPECT_EQ(rig.renderer->next_sample(), 0.5F);
    EXPECT_EQ(rig.renderer->next_sample(), 0.75F);
    EXPECT_EQ(rig.renderer->next_sample(), 0.0F);
    EXPECT_EQ(rig.take_signals(), (std::vector<std::string> { "started 9", "finished 9 (2 samples)", "drained" }));
    (void)render_frames<float>(rig, 16);
    EXPECT_TRUE(rig.take_signals().empty()) << "drained is sent once";
}

TEST(PlaybackRenderer, EveryChannelOfAFrameCarriesTheSameValueAndAShortLastFrameToo)
{
    PlaybackRig rig(48000, 3);
    rig.send({ 0.5F, -0.5F, 0.25F }, 1);
    std::array<std::int16_t, 9> memory {};
    memory.fill(99);
    // Seven samples: two whole frames and one of a single sample; the rest of
    // the memory lies past the buffer and must stay as it was.
    render_output(*rig.renderer, std::span<std::int16_t>(memory.data(), 7));
    // 0.5 and -0.5 fill three channels each, and 0.25 * 32768 = 8192 takes the one slot left in
    // the short frame.
    EXPECT_EQ(memory, (std::array<std::int16_t, 9> { 16384, 16384, 16384, -16384, -16384, -16384, 8192, 99, 99 }));

    PlaybackRig stereo(44100, 2);
    stereo.send({ 0.1F, 0.2F, 0.3F }, 1);
    auto const played = render_frames<float>(stereo, 6);
    for (std::size_t frame = 0; frame < 3; ++frame)
        EXPECT_EQ(played[2 * frame], played[2 * frame + 1]) << "frame " << frame;
}

TEST(PlaybackRenderer, NoChannelsAndNoRateRenderAsMonoAtOneHertz)
{
    PlaybackRig rig(0, 0);
    // A frame of no channels could never fill a buffer, so zero is raised to one.
    EXPECT_EQ(rig.renderer->channels(), 1U);
    EXPECT_EQ(playback_smoothing_coefficient(0), playback_smoothing_coefficient(1));
    rig.send({ 0.5F, 0.25F }, 1);
    // The gain already stands at its target of 1.0, so the samples come out unchanged whatever the
    // smoothing coefficient is.
    EXPECT_EQ(render_frames<float>(rig, 2), (std::vector<float> { 0.5F, 0.25F }));
}

TEST(PlaybackRenderer, SignalsToAGonePlaybackThreadAreDroppedAndChunksToAGoneRendererRefused)
{
    PlaybackRig rig;
    rig.send({ 0.5F }, 1);
    // Stands for a playback thread that has ended. The renderer still has signals to send for
    // chunk 1, and losing them must not disturb the audio.
    rig.signals.reset();
    EXPECT_EQ(render_frames<float>(rig, 2), (std::vector<float> { 0.5F, 0.0F }));
    // The renderer owns the receiving end of the chunk queue, so destroying it is how a sender
    // learns that its chunks will not be taken.
    rig.renderer.reset();
    EXPECT_FALSE(rig.chunks->send({ { 1.0F }, 2 }));
}

TEST(PlaybackRenderer, ALostDeviceFailsPlaybackAndOtherErrorsOnlyWarn)
{
    PlaybackRig rig;
    log::ScopedCapture capture;
    // An underrun does not end playback, so it is logged once and sends no signal.
    on_output_stream_error(*rig.error_sender, { audio::StreamErrorKind::Other, "underrun" });
    EXPECT_TRUE(rig.take_signals().empty());
    EXPECT_EQ(capture.sink().find("output stream error: underrun", "voice").size(), 1U);

    // The signal carries a fixed sentence; the stream's own text, "gone", is not part of it.
    on_output_stream_error(*rig.error_sender, { audio::StreamErrorKind::DeviceNotAvailable, "gone" });
    EXPECT_EQ(rig.take_signals(), (std::vector<std::string> { "failed: The audio output device was disconnected." }));
}

TEST(PlaybackRenderer, ChunksFromManyProducersArriveOnceEachInEachProducersOrder)
{
    constexpr std::uint32_t kProducers = 4;
    constexpr std::uint32_t kPerProducer = 5000;
    PlaybackRig rig;
    std::vector<std::thread> producers;
    for (std::uint32_t p = 0; p < kProducers; ++p) {
        // Each thread gets its own copy of the sender. p is captured by value because the loop
        // changes it while the threads run.
        producers.emplace_back([sender = *rig.chunks, p] {
            for (std::uint32_t i = 0; i < kPerProducer; ++i)
                (void)sender.send({ { static_cast<float>(i) }, p * kPerProducer + i });
        });
    }
    std::array<std::uint32_t, kProducers> next {};
    std::uint32_t finished = 0;
    std::string fault;
    // If a chunk were lost, the count would never reach 20000; the deadline turns that into a
    // failed check instead of an endless loop.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (finished < kProducers * kPerProducer && std::chrono::steady_clock::now() < deadline) {
        (void)render_frames<float>(rig, 64);
        while (auto signal = rig.signals->try_receive()) {
            auto const* done = std::get_if<PlaybackSignal::ChunkFinished>(&signal->kind);
            if (done == nullptr)
                continue;
            // seq holds both origin and position: 10007 is producer 2 (10007 / 5000), chunk 7 (the
            // remainder).
            auto const producer = done->seq / kPerProducer;
            // next holds the position due from each producer, so a lost, repeated or overtaken
            // chunk shows as a mismatch, while chunks of different producers may mix. The range
            // check comes first because producer is used as an index.
            if (producer >= kProducers || done->seq % kPerProducer != next[producer]) {
                fault = "chunk " + std::to_string(done->seq) + " out of order";
                break;
            }
            ++next[producer];
            ++finished;
        }
        // The break above leaves just the inner loop, so the outer one has to be ended here.
        if (!fault.empty())
            break;
    }
    // Joined before the checks, because destroying a std::thread that is still joinable terminates
    // the program.
    for (auto& producer : producers)
        producer.join();
    EXPECT_EQ(fault, "");
    EXPECT_EQ(finished, kProducers * kPerProducer);
}

TEST(PlaybackRenderer, ThePlaybackThreadWaitsABoundedTimeForASignal)
{
    PlaybackRig rig;
    EXPECT_FALSE(rig.signals->receive_for(std::chrono::milliseconds(20)).has_value());
    std::thread sender([&rig] { (void)rig.error_sender->send({ PlaybackSignal::Drained {} }); });
    // The signal may be queued already or arrive during the wait, and both must work. Ten seconds
    // leave room for a slow thread start.
    auto const signal = rig.signals->receive_for(std::chrono::seconds(10));
    sender.join();
    ASSERT_TRUE(signal.has_value());
    EXPECT_TRUE(std::holds_alternative<PlaybackSignal::Drained>(signal->kind));
}

TEST(PlaybackRenderer, ThePlaybackThreadSeesWhenBothCallbacksAreGone)
{
    PlaybackRig rig;
    EXPECT_FALSE(rig.signals->producers_gone());
    rig.send({ 0.5F }, 1);
    (void)render_frames<float>(rig, 1);
    // The renderer is released with the stream; the error callback's end still counts.
    rig.renderer.reset();
    EXPECT_FALSE(rig.signals->producers_gone());
    rig.error_sender.reset();
    EXPECT_TRUE(rig.signals->producers_gone());
    // What they sent before is still there to take.
    EXPECT_EQ(rig.take_signals(), std::vector<std::string> { "started 1" });
}

} // namespace
} // namespace quorval
