// The voice session's streams on a private PulseAudio server: the speaker
// plays the mixer's output into a null sink, which its monitor source hands
// back to a microphone stream, and a microphone on a pipe source hears what
// is written into the pipe.
#include "audio/pulse_host.h"
#include "tests/pulse/private_pulse.h"
#include "voice/audio_io.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace quorval {
namespace {

class VoiceStreamsOnPulse : public testing::PrivatePulseTest {
protected:
    void SetUp() override
    {
        PrivatePulseTest::SetUp();
        // A skip or a fatal failure in the base SetUp() returns only from there, so both are
        // tested before the socket is used.
        if (IsSkipped() || HasFatalFailure())
            return;
        // The streams run in this process: the host finds the server as libpulse does.
        ::setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
        context = { .host = audio::make_pulse_host(), .stragglers = std::make_shared<AudioStreamThreads>(),
            .clock = nullptr };
    }
    void TearDown() override
    {
        // SetUp() may have returned before it filled the context, hence the null checks. The host
        // is shut down and the stream threads are joined before the base class tears down, and
        // PULSE_SERVER is cleared in between so that it does not reach a later test.
        if (context.host)
            context.host->shut_down();
        if (context.stragglers)
            context.stragglers->join_all();
        ::unsetenv("PULSE_SERVER");
        PrivatePulseTest::TearDown();
    }

    template <class Done>
    static bool eventually(Done done)
    {
        auto const limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return done();
    }
    /// Reads the microphone's ring until a sample equals `value`.
    static bool hears(MicrophoneStream& mic, float value)
    {
        std::vector<float> block(4096);
        bool heard = false;
        return eventually([&] {
            std::size_t const n = mic.ring().pop_some(block);
            // The flag lives outside the lambda and the loop stops once it is set, so the extra
            // call that eventually() makes cannot turn a found sample back into a miss.
            for (std::size_t i = 0; i < n && !heard; ++i)
                heard = block[i] == value;
            return heard;
        });
    }

    VoiceAudioContext context;
};

TEST_F(VoiceStreamsOnPulse, TheSpeakerPlaysTheMixersClipIntoANullSink)
{
    ASSERT_TRUE(pactl("load-module module-null-sink sink_name=spk format=float32le rate=48000 channels=2 "
                      "\"sink_properties='device.description=\\\"Speakers (JBL Flip 5)\\\"'\""));
    auto shared = std::make_shared<voice::MixerShared>();
    auto speaker = open_speaker(context, "Speakers (JBL Flip 5)", shared);
    ASSERT_TRUE(speaker.has_value()) << speaker.error();
    EXPECT_EQ(speaker->rate(), 48000U);
    // The sink's monitor hands back what the speaker played.
    auto monitor = open_microphone(context, "Monitor of Speakers (JBL Flip 5)");
    ASSERT_TRUE(monitor.has_value()) << monitor.error();
    EXPECT_EQ(monitor->rate(), 48000U);
    // The clip is counted before it is pushed, so the queue does not hold a clip that the count
    // has not yet taken in.
    shared->pendingClips.fetch_add(1);
    // The monitor is already open at this point, so it can catch the clip from its start. The 3
    // comes back as the segmentId of the Started event.
    ASSERT_TRUE(speaker->mixer().clips.try_push(voice::MixerClip::clip(std::vector<float>(96000, 0.5F), 3, 0)));
    EXPECT_TRUE(hears(*monitor, 0.5F)) << "the clip did not reach the sink";
    // try_pop() does not wait. The event can be expected here because the clip's samples have
    // already been heard through the monitor.
    auto const started = speaker->mixer().events.try_pop();
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(started->kind, voice::MixerEventKind::Started);
    EXPECT_EQ(started->segmentId, 3U);
    EXPECT_FALSE(speaker->health().deviceLost.load());
}

TEST_F(VoiceStreamsOnPulse, TheMicrophoneOnAPipeSourceFillsItsRing)
{
    auto const fifo = folder.path() / "mic.fifo";
    ASSERT_TRUE(pactl("load-module module-pipe-source source_name=mic file='" + fifo.string()
        + "' format=s16le rate=44100 channels=2 \"source_properties='device.description=\\\"Built-in "
          "Microphone\\\"'\""));
    ASSERT_TRUE(pactl("set-default-source mic"));
    // No name: the default input.
    auto mic = open_microphone(context, "");
    ASSERT_TRUE(mic.has_value()) << mic.error();
    EXPECT_EQ(mic->rate(), 44100U);
    int const writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    // One block is 4410 stereo frames, or 100 ms at 44100 Hz, and the thread writes one every 50
    // ms, so the source does not run dry while the test listens. Writes that find the pipe full
    // are dropped.
    std::vector<std::int16_t> block(4410 * 2);
    for (std::size_t i = 0; i < block.size(); i += 2) {
        block[i] = 1000;
        block[i + 1] = 3000;
    }
    std::thread feeder([&] {
        for (int i = 0; i < 20; ++i) {
            (void)!::write(writer, block.data(), block.size() * sizeof(std::int16_t));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    // The channels carry 1000 and 3000, so their average is 2000, which scaled by 32768 is
    // 0.06103515625, exact in a float. This has to be an EXPECT: an ASSERT would return with the
    // thread still joinable, which ends the process.
    EXPECT_TRUE(hears(*mic, 2000.0F / 32768.0F)) << "the pipe's frames did not reach the ring";
    feeder.join();
    ::close(writer);
    ASSERT_TRUE(pactl("unload-module module-pipe-source"));
    // The loss is noticed on another thread some time after the module is gone, so the flag is
    // polled instead of read once.
    EXPECT_TRUE(eventually([&] { return mic->health().deviceLost.load(); }));
}

} // namespace
} // namespace quorval
