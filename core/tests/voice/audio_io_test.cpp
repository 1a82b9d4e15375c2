// The voice session's microphone and speaker streams and the playback output
// stream on the in-process audio host: the opening handshake and its failure
// sentences, the sample conversions both ways, the capture ring, chunked
// rendering, latency and device loss.
#include <gtest/gtest.h>

#include "audio/fake_host.h"
#include "base/clock.h"
#include "base/log_output.h"
#include "voice/audio_io.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorval {
namespace {

using audio::Direction;
using audio::FakeAudioHost;
using audio::FakeDevice;
using audio::SampleFormat;

// Turns samples into the raw bytes a device would deliver, in the machine's own byte order.
// Samples of several channels are given interleaved, one frame after another.
template <class T>
std::vector<std::byte> audio_io_bytes(std::vector<T> const& samples)
{
    std::vector<std::byte> out(samples.size() * sizeof(T));
    std::memcpy(out.data(), samples.data(), out.size());
    return out;
}

// The reverse of the function above. The division drops an incomplete sample at the end, so seven
// bytes read as 16-bit values give three samples.
template <class T>
std::vector<T> audio_io_samples(std::vector<std::byte> const& bytes)
{
    std::vector<T> out(bytes.size() / sizeof(T));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
    return out;
}

/// The fake host behind a thin host of the test's own, which logs what the
/// streams do and can hold a thread inside default_config, as a sound
/// server that stops answering would.
class WatchedHost final : public audio::AudioHost {
public:
    explicit WatchedHost(std::shared_ptr<FakeAudioHost> inner)
        : m_inner(std::move(inner))
    {
    }

    // Affects calls to default_config that start waiting from now on; a call already past the wait
    // is not stopped.
    void hold()
    {
        std::lock_guard const lock(m_mutex);
        m_held = true;
    }
    void release()
    {
        {
            // The flag changes under the mutex so that a waiting thread cannot miss it, and the
            // lock is dropped before the notification so that a woken thread need not wait for it
            // again.
            std::lock_guard const lock(m_mutex);
            m_held = false;
        }
        m_changed.notify_all();
    }
    [[nodiscard]] std::vector<std::string> log() const
    {
        // Returns a copy made under the lock, because stream threads may append to the log while a
        // test compares it.
        std::lock_guard const lock(m_mutex);
        return m_log;
    }

    std::optional<audio::AudioDevice> default_device(Direction direction) override
    {
        return m_inner->default_device(direction);
    }
    std::expected<std::vector<audio::AudioDevice>, std::string> devices() override { return m_inner->devices(); }
    std::expected<audio::StreamConfig, std::string> default_config(audio::AudioDevice const& device,
        Direction direction) override
    {
        // While held, the calling thread sleeps here for at most 20 seconds and then goes on
        // anyway, so a test that fails before calling release cannot hang the whole run. The mutex
        // is given up before the inner host is called, which keeps the log usable meanwhile.
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(20), [this] { return !m_held; });
        lock.unlock();
        return m_inner->default_config(device, direction);
    }
    std::expected<std::unique_ptr<audio::AudioStream>, std::string> build_input_stream(audio::AudioDevice const& device,
        audio::StreamConfig const& config, audio::InputCallback data, audio::ErrorCallback error) override
    {
        return wrap(device, m_inner->build_input_stream(device, config, std::move(data), std::move(error)));
    }
    std::expected<std::unique_ptr<audio::AudioStream>, std::string> build_output_stream(
        audio::AudioDevice const& device, audio::StreamConfig const& config, audio::OutputCallback data,
        audio::ErrorCallback error) override
    {
        return wrap(device, m_inner->build_output_stream(device, config, std::move(data), std::move(error)));
    }
    void shut_down() override { m_inner->shut_down(); }

private:
    // Passes each call to the real fake stream and notes it. It keeps a plain reference to the
    // host, so the host must outlive its streams.
    class Stream final : public audio::AudioStream {
    public:
        Stream(WatchedHost& host, std::unique_ptr<audio::AudioStream> inner)
            : m_host(host)
            , m_inner(std::move(inner))
        {
        }
        ~Stream() override
        {
            // The inner stream is destroyed before the note is written, so a "close" in the log
            // means that the device is already closed.
            m_inner.reset();
            m_host.note("close");
        }
        std::expected<void, std::string> play() override
        {
            // Noted before the call, so an attempt that the inner stream refuses is logged too.
            m_host.note("play");
            return m_inner->play();
        }
        std::expected<void, std::string> pause() override
        {
            m_host.note("pause");
            return m_inner->pause();
        }

    private:
        WatchedHost& m_host;
        std::unique_ptr<audio::AudioStream> m_inner;
    };

    void note(std::string what)
    {
        std::lock_guard const lock(m_mutex);
        m_log.push_back(std::move(what));
    }
    std::expected<std::unique_ptr<audio::AudioStream>, std::string> wrap(audio::AudioDevice const& device,
        std::expected<std::unique_ptr<audio::AudioStream>, std::string> built)
    {
        // A failed build passes its error on and leaves no trace in the log; only streams that
        // exist are noted as built.
        if (!built)
            return std::unexpected(built.error());
        note("build " + device.key);
        return std::make_unique<Stream>(*this, std::move(*built));
    }

    std::shared_ptr<FakeAudioHost> m_inner;
    // Guards the held flag and the log. It is mutable because reading the log is a const operation
    // that still has to lock.
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_held = false;
    std::vector<std::string> m_log;
};

// The key doubles as the device's name, so the tests can use one string to request a device, set
// it as default and look up what it rendered.
FakeDevice audio_io_mic(std::string key, audio::StreamConfig input)
{
    return FakeDevice { .key = key, .name = key, .capture = true, .render = false, .input = input };
}
FakeDevice audio_io_speaker(std::string key, audio::StreamConfig output)
{
    return FakeDevice { .key = key, .name = key, .capture = false, .render = true, .output = output };
}

// Common ground for the stream tests: a fake host driven by a manual clock, wrapped in the logging
// host, plus the context that the openers take. Device time and the time limit for opening run on
// separate clocks, so ticking the devices does not use up the limit.
class VoiceStreams : public ::testing::Test {
protected:
    // With 480 frames per callback and a 10 ms period, a 48 kHz speaker renders exactly one period
    // per tick. The initialisers read the clock and then the fake host, so the order in which
    // those members are declared matters.
    explicit VoiceStreams(std::size_t output_frames = 480)
        : fake(std::make_shared<FakeAudioHost>(FakeAudioHost::Options { .clock = host_clock,
              .period = std::chrono::milliseconds(10),
              .output_frames = output_frames,
              .input_latency = std::chrono::microseconds(5250),
              .output_latency = std::chrono::milliseconds(20) }))
        , host(std::make_shared<WatchedHost>(fake))
    {
    }
    ~VoiceStreams() override
    {
        // Threads left behind by an opener may still be using the host, so they are joined before
        // it is shut down.
        stragglers->join_all();
        fake->shut_down();
    }

    /// One device of each direction, both the defaults.
    void devices(audio::StreamConfig input, audio::StreamConfig output)
    {
        fake->set_devices({ audio_io_mic("mic", input), audio_io_speaker("spk", output) });
        fake->set_default(Direction::Input, "mic");
        fake->set_default(Direction::Output, "spk");
    }
    void tick(int times = 1)
    {
        // One step equals the host's period, and the wait after each step lets its callbacks
        // finish before time moves on. A failed assertion leaves only this helper, not the calling
        // test.
        for (int i = 0; i < times; ++i) {
            host_clock->advance(std::chrono::milliseconds(10));
            ASSERT_TRUE(fake->wait_idle());
        }
    }
    VoiceAudioContext context() const { return { .host = host, .stragglers = stragglers, .clock = handshake_clock }; }
    std::shared_ptr<voice::MixerShared> mixer_shared() const
    {
        auto shared = std::make_shared<voice::MixerShared>();
        // The mixer's epoch is the current device time, so event times count from this moment.
        // Taken before any tick, the first callback lands 10 ms after it.
        shared->epoch = host_clock->now();
        return shared;
    }
    static void queue_clip(SpeakerStream& speaker, voice::MixerShared& shared, std::vector<float> samples,
        std::uint32_t segment = 1)
    {
        // The clip is counted before it is pushed, so whoever takes it from the queue finds it
        // already included in the count.
        shared.pendingClips.fetch_add(1);
        ASSERT_TRUE(speaker.mixer().clips.try_push(voice::MixerClip::clip(std::move(samples), segment, 0)));
    }
    static std::vector<float> drain(MicrophoneStream& mic)
    {
        // The vector is sized to what the ring holds now and then cut down to the number of
        // samples actually popped. The ring is consumed, so a second call returns only what
        // arrived since.
        std::vector<float> out(mic.ring().size());
        out.resize(mic.ring().pop_some(out));
        return out;
    }

    std::shared_ptr<rt::ManualClock> host_clock = std::make_shared<rt::ManualClock>();
    // Opening normally runs against the real clock. The test of a hung thread replaces this with a
    // manual one before it opens anything.
    std::shared_ptr<rt::Clock> handshake_clock = rt::system_clock();
    std::shared_ptr<FakeAudioHost> fake;
    std::shared_ptr<WatchedHost> host;
    // Takes over threads whose opener stopped waiting, so that they can be joined later instead of
    // being abandoned.
    std::shared_ptr<AudioStreamThreads> stragglers = std::make_shared<AudioStreamThreads>();
};

audio::StreamConfig const kMonoF32 { .rate = 16000, .channels = 1, .format = SampleFormat::F32 };
audio::StreamConfig const kStereoF32 { .rate = 48000, .channels = 2, .format = SampleFormat::F32 };

// The buffer holds interleaved raw bytes in the given format; the expected result has one float
// per whole frame.
struct CaptureCase {
    char const* what;
    SampleFormat format;
    std::uint16_t channels;
    std::vector<std::byte> buffer;
    std::vector<float> mono;
};

TEST_F(VoiceStreams, TheMicrophoneMixesEachFormatToMonoFloats)
{
    // Each sample is scaled to the range from -1 to 1 and the channels of a frame are averaged.
    // For U16 the centre is 32768, so 49152 becomes 16384 / 32768 = 0.5. In the three-channel row
    // ten samples make three frames, and the tenth, 32000, must not leak into the result.
    CaptureCase const cases[] = {
        { "stereo I16 opposite halves", SampleFormat::I16, 2, audio_io_bytes<std::int16_t>({ 16384, -16384 }),
            { 0.0F } },
        { "stereo I16 near full scale", SampleFormat::I16, 2, audio_io_bytes<std::int16_t>({ 32767, 32767 }),
            { 32767.0F / 32768.0F } },
        { "3 channels, a partial frame ignored", SampleFormat::I16, 3,
            audio_io_bytes<std::int16_t>({ 3, 3, 3, 6, 6, 6, -3, 0, 3, 32000 }),
            { 3.0F / 32768.0F, 6.0F / 32768.0F, 0.0F } },
        { "U16 centre and bottom", SampleFormat::U16, 1, audio_io_bytes<std::uint16_t>({ 32768, 0, 49152 }),
            { 0.0F, -1.0F, 0.5F } },
        { "I32 half and bottom", SampleFormat::I32, 1,
            audio_io_bytes<std::int32_t>({ 1 << 30, std::numeric_limits<std::int32_t>::min() }), { 0.5F, -1.0F } },
        { "F32 stereo", SampleFormat::F32, 2, audio_io_bytes<float>({ 0.25F, 0.75F, -1.0F, 0.0F }), { 0.5F, -0.5F } },
        { "0 channels count as 1", SampleFormat::F32, 0, audio_io_bytes<float>({ 0.25F, -0.75F }), { 0.25F, -0.75F } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        devices({ .rate = 16000, .channels = c.channels, .format = c.format }, kStereoF32);
        // Opened anew for each row, because the format is part of the device's configuration. The
        // stream from the row before is gone by then, as it ended with its iteration.
        auto mic = open_microphone(context(), "");
        ASSERT_TRUE(mic.has_value()) << mic.error();
        EXPECT_EQ(mic->rate(), 16000U);
        fake->queue_input("mic", c.buffer);
        tick();
        // Compared without a tolerance: the expected values are exactly representable as floats.
        EXPECT_EQ(drain(*mic), c.mono);
    }
}

TEST_F(VoiceStreams, AFullCaptureRingKeepsItsSamplesAndDropsTheNewest)
{
    // The absurdly low rate keeps the ring small enough to overflow with a handful of samples.
    devices({ .rate = 8, .channels = 1, .format = SampleFormat::F32 }, kStereoF32);
    auto mic = open_microphone(context(), "");
    ASSERT_TRUE(mic.has_value()) << mic.error();
    EXPECT_EQ(mic->ring().capacity(), 16U); // two seconds at 8 Hz
    // The values rise from 0.00 to 0.19, so the result shows which samples survived. Sixteen fit,
    // the last four of the first buffer are dropped, and the five samples of 0.9 find the ring
    // still full because nothing was drained in between.
    std::vector<float> first(20);
    for (std::size_t i = 0; i < first.size(); ++i)
        first[i] = static_cast<float>(i) / 100.0F;
    fake->queue_input_samples("mic", first);
    tick();
    fake->queue_input_samples("mic", std::vector<float>(5, 0.9F));
    tick();
    EXPECT_EQ(drain(*mic), std::vector<float>(first.begin(), first.begin() + 16));
}

// The expected value is a double because it represents each tested result exactly, including
// 2147483647, which a float cannot hold.
struct RenderCase {
    SampleFormat format;
    float value;
    double written;
};

// Reads one channel of the first frame and widens it to double, so one comparison serves all
// formats. An index beyond the buffer throws instead of reading stray memory, and a format without
// a case fails the test.
double audio_io_first_sample(std::vector<std::byte> const& bytes, SampleFormat format, std::size_t channel)
{
    switch (format) {
    case SampleFormat::I8: return audio_io_samples<std::int8_t>(bytes).at(channel);
    case SampleFormat::I16: return audio_io_samples<std::int16_t>(bytes).at(channel);
    case SampleFormat::I32: return audio_io_samples<std::int32_t>(bytes).at(channel);
    case SampleFormat::U8: return audio_io_samples<std::uint8_t>(bytes).at(channel);
    case SampleFormat::U16: return audio_io_samples<std::uint16_t>(bytes).at(channel);
    case SampleFormat::U32: return audio_io_samples<std::uint32_t>(bytes).at(channel);
    case SampleFormat::F32: return audio_io_samples<float>(bytes).at(channel);
    case SampleFormat::F64: return audio_io_samples<double>(bytes).at(channel);
    default: ADD_FAILURE() << "no such format here"; return 0;
    }
}

TEST_F(VoiceStreams, TheSpeakerWritesEachFormat)
{
    // Full scale up lands on the largest value of an integer format and full scale down on the
    // smallest. Unsigned formats are centred on half their range, so 0.0 becomes 32768 in U16.
    // Floats pass through unchanged.
    RenderCase const cases[] = {
        { SampleFormat::I16, 1.0F, 32767 },
        { SampleFormat::I16, -1.0F, -32768 },
        { SampleFormat::I16, 0.5F, 16384 },
        { SampleFormat::I32, 1.0F, 2147483647.0 },
        { SampleFormat::I32, -1.0F, -2147483648.0 },
        { SampleFormat::U16, 0.0F, 32768 },
        { SampleFormat::U16, 1.0F, 65535 },
        { SampleFormat::U16, -1.0F, 0 },
        { SampleFormat::F32, -0.25F, -0.25 },
        { SampleFormat::F64, 0.75F, 0.75 },
    };
    int index = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(audio::sample_format_name(c.format)) + " " + std::to_string(c.value));
        // A device of its own per case: the fake keeps what each device rendered.
        auto const key = "spk" + std::to_string(index++);
        fake->set_devices({ audio_io_speaker(key, { .rate = 48000, .channels = 2, .format = c.format }) });
        fake->set_default(Direction::Output, key);
        auto shared = mixer_shared();
        auto speaker = open_speaker(context(), "", shared);
        ASSERT_TRUE(speaker.has_value()) << speaker.error();
        // 480 samples fill exactly one callback, so each frame of the tick comes from the clip.
        queue_clip(*speaker, *shared, std::vector<float>(480, c.value));
        tick();
        auto const bytes = fake->rendered(key);
        // Two channels of 480 frames, for example 1920 bytes for I16 and 7680 for F64.
        ASSERT_EQ(bytes.size(), 480 * 2 * audio::sample_format_bytes(c.format));
        EXPECT_EQ(audio_io_first_sample(bytes, c.format, 0), c.written);
        EXPECT_EQ(audio_io_first_sample(bytes, c.format, 1), c.written);
    }
}

TEST_F(VoiceStreams, ASixChannelSpeakerCarriesTheMixerOutputInEveryChannelAtTheRightTime)
{
    devices(kMonoF32, { .rate = 48000, .channels = 6, .format = SampleFormat::F32 });
    auto shared = mixer_shared();
    auto speaker = open_speaker(context(), "", shared);
    ASSERT_TRUE(speaker.has_value()) << speaker.error();
    // A ramp gives each frame a value of its own, so a shifted, skipped or repeated frame shows.
    // Frame 5 must put 0.005 into positions 30 to 35.
    std::vector<float> clip(480);
    for (std::size_t i = 0; i < clip.size(); ++i)
        clip[i] = static_cast<float>(i) / 1000.0F;
    queue_clip(*speaker, *shared, clip, 7);
    tick();
    auto const rendered = audio_io_samples<float>(fake->rendered("spk"));
    ASSERT_EQ(rendered.size(), 480U * 6U);
    for (std::size_t frame = 0; frame < 480; ++frame)
        for (std::size_t channel = 0; channel < 6; ++channel)
            ASSERT_EQ(rendered[frame * 6 + channel], clip[frame]) << "frame " << frame << " channel " << channel;
    // The first tick's callback runs 10 ms after the epoch and plays 20 ms later.
    auto started = speaker->mixer().events.try_pop();
    ASSERT_TRUE(started.has_value());
    // The event carries the segment number given with the clip, which ties it to what was queued,
    // and the time at which the sound is heard rather than that of the callback.
    EXPECT_EQ(*started, (voice::MixerEvent { .timeNs = 30'000'000, .segmentId = 7, .kind = voice::MixerEventKind::Started }));
    EXPECT_EQ(speaker->health().latencyMicros.load(), 20000U);
}

// The sample count covers all channels, so frames are samples divided by channels. The chunk sizes
// are in frames and the start times in nanoseconds.
struct ChunkCase {
    std::size_t samples;
    std::size_t channels;
    std::uint32_t rate;
    std::vector<std::size_t> chunks;
    std::vector<std::uint64_t> starts; // after the first, which is 1000
};

TEST(VoiceStreamRender, ABufferIsRenderedInChunksOfAtMost4096FramesWithTheStartTimeAdvanced)
{
    // 20000 stereo samples are 10000 frames, split into 4096, 4096 and 1808. At 44.1 kHz a chunk
    // lasts 92879818.59 ns, cut to 92879818; two of them give 185759636, whereas one division over
    // 8192 frames would give 185759637. An empty buffer calls the renderer not even once.
    ChunkCase const cases[] = {
        { 20000, 2, 48000, { 4096, 4096, 1808 }, { 1000, 1000 + 85'333'333, 1000 + 170'666'666 } },
        // At 44.1 kHz whole chunks advance by the integer quotient each time.
        { 8193, 1, 44100, { 4096, 4096, 1 }, { 1000, 1000 + 92'879'818, 1000 + 185'759'636 } },
        { 6 * 4096, 6, 44100, { 4096 }, { 1000 } },
        { 0, 2, 48000, {}, {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.samples);
        // Filled with a value that the renderer does not produce, so any sample left unwritten
        // lowers the count checked at the end.
        std::vector<std::int16_t> out(c.samples, 99);
        std::vector<float> scratch(4096);
        std::vector<std::size_t> chunks;
        std::vector<std::uint64_t> starts;
        audio_io_detail::render_frames(std::span<std::int16_t>(out), c.channels, c.rate, 1000, scratch,
            [&](std::span<float> mono, std::uint64_t start) {
                chunks.push_back(mono.size());
                starts.push_back(start);
                std::fill(mono.begin(), mono.end(), 0.5F);
            });
        EXPECT_EQ(chunks, c.chunks);
        EXPECT_EQ(starts, c.starts);
        // Each mono value of 0.5 becomes 16384 in every channel, so the count must equal the whole
        // buffer, including the places where chunks meet.
        EXPECT_EQ(std::count(out.begin(), out.end(), 16384), static_cast<std::ptrdiff_t>(c.samples));
    }
}

TEST(VoiceStreamRender, APartialLastFrameRepeatsTheLastWholeFrame)
{
    // Seven samples of two channels are three frames and one sample over. The renderer supplies
    // 0.25, 0.5 and 0.75, written as 40960, 49152 and 57344, and the leftover seventh sample
    // repeats 57344.
    std::vector<std::uint16_t> out(7, 1);
    std::vector<float> scratch(4096);
    float next = 0.0F;
    audio_io_detail::render_frames(std::span<std::uint16_t>(out), 2, 48000, 0, scratch,
        [&](std::span<float> mono, std::uint64_t) {
            for (float& x : mono)
                x = (next += 0.25F);
        });
    EXPECT_EQ(out, (std::vector<std::uint16_t> { 40960, 40960, 49152, 49152, 57344, 57344, 57344 }));
    // Shorter than one frame: silence of the format.
    std::vector<std::uint16_t> tiny(1, 1);
    // With no whole frame there is nothing to repeat and the renderer must not be called. Silence
    // for U16 is its centre, 32768, not zero.
    audio_io_detail::render_frames(std::span<std::uint16_t>(tiny), 2, 48000, 0, scratch,
        [&](std::span<float>, std::uint64_t) { ADD_FAILURE() << "nothing to render"; });
    EXPECT_EQ(tiny[0], 32768);
}

struct LatencyCase {
    std::int64_t earlier;
    std::int64_t later;
    std::optional<std::uint32_t> micros;
};

// Both times are nanoseconds. 5250999 ns is cut, not rounded, to 5250 microseconds. A difference
// of 4294967296 microseconds is exactly 2 to the power of 32 and wraps to 0, so with 7 more the
// result is 7. Time running backwards gives none, and so does a difference too large for a signed
// 64-bit number.
TEST(VoiceStreamLatency, IsWholeMicrosecondsTruncatedTo32BitsAndNoneBackwards)
{
    LatencyCase const cases[] = {
        { 0, 5'250'999, 5250 },
        { 1'000'000'000, 3'234'567'891, 2'234'567 },
        { 0, 4'294'967'296'000LL + 7'000, 7 },
        { 10, 9, std::nullopt },
        { std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), std::nullopt },
        { 42, 42, 0 },
    };
    for (auto const& c : cases)
        EXPECT_EQ(audio_io_detail::latency_micros(c.earlier, c.later), c.micros) << c.earlier << " " << c.later;
}

TEST_F(VoiceStreams, TheMicrophoneReportsCaptureLatency)
{
    devices(kMonoF32, kStereoF32);
    auto mic = open_microphone(context(), "");
    ASSERT_TRUE(mic.has_value()) << mic.error();
    // Until the first buffer arrives the latency reads zero, so zero can also mean that nothing
    // has been measured yet.
    EXPECT_EQ(mic->health().latencyMicros.load(), 0U);
    fake->queue_input_samples("mic", std::vector<float>(160, 0.0F));
    tick();
    // 5250 is the fixture's input latency in microseconds. The fraction of a millisecond would
    // expose a value rounded to milliseconds on the way.
    EXPECT_EQ(mic->health().latencyMicros.load(), 5250U);
}

struct FailureCase {
    Direction direction;
    std::vector<FakeDevice> devices;
    std::string message;
};

// The rows follow the steps of opening: find a device, read its configuration, check the format,
// build the stream, start it. Each step has its own prefix, and the host's reason follows it
// unchanged where there is one.
TEST_F(VoiceStreams, EveryFailureToOpenIsItsSentenceAndLeavesNothingOpen)
{
    // Takes the device by value, so each row damages a copy and the good microphone and speaker
    // stay intact for the others.
    auto broken = [](FakeDevice device, auto change) {
        change(device);
        return std::vector<FakeDevice> { device };
    };
    auto const mic = audio_io_mic("mic", kMonoF32);
    auto const spk = audio_io_speaker("spk", kStereoF32);
    auto const mic_as = [&](SampleFormat format) {
        return broken(mic, [format](FakeDevice& d) { d.input.format = format; });
    };
    auto const spk_as = [&](SampleFormat format) {
        return broken(spk, [format](FakeDevice& d) { d.output.format = format; });
    };
    FailureCase const cases[] = {
        { Direction::Input, {}, "No microphone was found." },
        { Direction::Output, {}, "No speaker was found." },
        { Direction::Input, broken(mic, [](FakeDevice& d) { d.config_error = "no answer"; }),
            "Couldn't read the microphone configuration: no answer" },
        { Direction::Output, broken(spk, [](FakeDevice& d) { d.config_error = "no answer"; }),
            "Couldn't read the speaker configuration: no answer" },
        { Direction::Input, mic_as(SampleFormat::U8), "Unsupported microphone sample format: U8" },
        { Direction::Input, mic_as(SampleFormat::F64), "Unsupported microphone sample format: F64" },
        { Direction::Output, spk_as(SampleFormat::I64), "Unsupported speaker sample format: I64" },
        { Direction::Output, spk_as(SampleFormat::U8), "Unsupported speaker sample format: U8" },
        { Direction::Input, broken(mic, [](FakeDevice& d) { d.build_error = "busy"; }),
            "Couldn't open the microphone: busy" },
        { Direction::Output, broken(spk, [](FakeDevice& d) { d.build_error = "busy"; }),
            "Couldn't open the speaker: busy" },
        { Direction::Input, broken(mic, [](FakeDevice& d) { d.play_error = "suspended"; }),
            "Couldn't start the microphone: suspended" },
        { Direction::Output, broken(spk, [](FakeDevice& d) { d.play_error = "suspended"; }),
            "Couldn't start the speaker: suspended" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.message);
        fake->set_devices(c.devices);
        // For the empty list the default is cleared explicitly, so that a key set earlier cannot
        // linger.
        fake->set_default(c.direction, c.devices.empty() ? std::nullopt : std::optional(c.devices[0].key));
        std::string error;
        if (c.direction == Direction::Input) {
            auto opened = open_microphone(context(), "");
            ASSERT_FALSE(opened.has_value());
            error = opened.error();
        } else {
            auto opened = open_speaker(context(), "", mixer_shared());
            ASSERT_FALSE(opened.has_value());
            error = opened.error();
        }
        EXPECT_EQ(error, c.message);
        // This matters most for the rows that fail to start: there the stream has already been
        // built and must be closed again before the opener returns.
        EXPECT_EQ(fake->open_streams(), 0U);
        // The thread had answered, though with a failure, so nothing is left over to be joined
        // later.
        EXPECT_EQ(stragglers->held(), 0U);
    }
    // A microphone whose default input cannot capture: the host's refusal follows the prefix.
    fake->set_devices({ spk });
    // Names a device that can only render as the default input. It is found, so the failure comes
    // one step later, from reading the configuration, and is not reported as a missing microphone.
    fake->set_default(Direction::Input, "spk");
    auto opened = open_microphone(context(), "");
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), "Couldn't read the microphone configuration: the device cannot capture");
}

struct ChoiceCase {
    std::string requested;
    std::string opened;
};

TEST_F(VoiceStreams, TheMicrophoneIsFoundByTrimmedNameElseTheDefaultInput)
{
    // The speaker comes first in the list, so a search that ignored direction would hit it before
    // reaching any microphone.
    fake->set_devices({ audio_io_speaker("Speakers", kStereoF32), audio_io_mic("Built-in Mic", kMonoF32),
        audio_io_mic("USB Mic", kMonoF32) });
    fake->set_default(Direction::Input, "Built-in Mic");
    fake->set_default(Direction::Output, "Speakers");
    // Blanks around the request are ignored but letter case is not: "usb mic" does not match "USB
    // Mic" and falls back to the default input.
    ChoiceCase const cases[] = {
        { "Speakers", "Built-in Mic" }, // an output of that name does not count
        { "  USB Mic\t", "USB Mic" },
        { "usb mic", "Built-in Mic" },
        { "", "Built-in Mic" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.requested);
        // The log grows across the rows, so its length beforehand marks where this row's entries
        // begin. The previous microphone has already logged its "close", since dropping a stream
        // waits for that.
        auto const before = host->log().size();
        auto mic = open_microphone(context(), c.requested);
        ASSERT_TRUE(mic.has_value()) << mic.error();
        auto const log = host->log();
        ASSERT_GT(log.size(), before);
        EXPECT_EQ(log[before], "build " + c.opened);
    }
}

TEST_F(VoiceStreams, DroppingAStreamReturnsOnlyOnceItsThreadPausedAndClosedIt)
{
    devices(kMonoF32, kStereoF32);
    {
        auto mic = open_microphone(context(), "");
        ASSERT_TRUE(mic.has_value()) << mic.error();
        auto speaker = open_speaker(context(), "", mixer_shared());
        ASSERT_TRUE(speaker.has_value()) << speaker.error();
        tick(3);
        EXPECT_EQ(fake->open_streams(), 2U);
        // Assigning an error destroys the microphone inside the expected on this very line. The
        // checks that follow do not wait, so they hold only if the destructor itself waited for
        // its thread to pause and close the stream.
        mic = std::unexpected(std::string("dropped"));
        EXPECT_EQ(host->log(),
            (std::vector<std::string> { "build mic", "play", "build spk", "play", "pause", "close" }));
        EXPECT_EQ(fake->open_streams(), 1U);
    }
    // The speaker went out of scope with the block above and must likewise be closed by now.
    EXPECT_EQ(host->log().back(), "close");
    EXPECT_EQ(fake->open_streams(), 0U);
}

TEST_F(VoiceStreams, ALostDeviceSetsDeviceLostAndOtherErrorsOnlyWarn)
{
    // The second speaker stays available when the first is lost. The open stream reports its loss
    // all the same.
    fake->set_devices({ audio_io_mic("mic", kMonoF32), audio_io_speaker("spk", kStereoF32),
        audio_io_speaker("spk2", kStereoF32) });
    fake->set_default(Direction::Input, "mic");
    fake->set_default(Direction::Output, "spk");
    auto mic = open_microphone(context(), "");
    ASSERT_TRUE(mic.has_value()) << mic.error();
    auto speaker = open_speaker(context(), "", mixer_shared());
    ASSERT_TRUE(speaker.has_value()) << speaker.error();
    // Installed once both streams are open, so it collects only what is logged from here on.
    log::ScopedCapture capture;
    fake->inject_error("mic", audio::StreamErrorKind::Other, "overrun");
    fake->inject_error("spk", audio::StreamErrorKind::Other, "underrun");
    ASSERT_TRUE(fake->wait_idle());
    EXPECT_FALSE(mic->health().deviceLost.load());
    EXPECT_FALSE(speaker->health().deviceLost.load());
    // Exactly one warning per error, under the "voice" category, with the stream named so that the
    // two can be told apart.
    EXPECT_EQ(capture.sink().find("microphone stream error: overrun", "voice").size(), 1U);
    EXPECT_EQ(capture.sink().find("speaker stream error: underrun", "voice").size(), 1U);

    fake->lose_device("spk");
    ASSERT_TRUE(fake->wait_idle());
    EXPECT_TRUE(speaker->health().deviceLost.load());
    // Each stream has its own health record, so losing the speaker must leave the microphone's
    // flag alone until its own device goes.
    EXPECT_FALSE(mic->health().deviceLost.load());
    fake->lose_device("mic");
    ASSERT_TRUE(fake->wait_idle());
    EXPECT_TRUE(mic->health().deviceLost.load());
}

TEST_F(VoiceStreams, AnOpenerWaitsTenSecondsForAHungThreadWhichItsOwnerJoinsLater)
{
    // Replaces the real clock for opening, so that ten seconds can pass at once and be measured to
    // the nanosecond.
    auto manual = std::make_shared<rt::ManualClock>();
    handshake_clock = manual;
    devices(kMonoF32, kStereoF32);
    // Must come before the opening starts, otherwise the stream's thread could get through
    // default_config without being stopped.
    host->hold();
    // Opening blocks its caller until the thread answers or time runs out, so it runs elsewhere
    // while this test moves the clock.
    auto opening = std::async(std::launch::async, [this] { return open_microphone(context(), ""); });
    auto const limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits in real time until the opener is asleep on the manual clock. Advancing sooner would
    // move time before its deadline was set, and the ten seconds would then start too late.
    while (manual->pending_wakeups() == 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(manual->pending_wakeups(), 1U);
    // One nanosecond short of the limit the opener must still be waiting. The short real wait
    // gives it a chance to return wrongly; the last nanosecond then releases it.
    manual->advance(std::chrono::seconds(10) - std::chrono::nanoseconds(1));
    EXPECT_EQ(opening.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    manual->advance(std::chrono::nanoseconds(1));
    ASSERT_EQ(opening.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto opened = opening.get();
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), "The audio thread exited before the device opened.");
    // The hung thread cannot be joined yet, so it has been handed to the fixture's collection,
    // where it counts as one.
    EXPECT_EQ(stragglers->held(), 1U);

    // Let go, the thread opens the device, finds its opener gone and closes it.
    host->release();
    // The host has to be released first, or this join would sit through the rest of the hold.
    stragglers->join_all();
    EXPECT_EQ(stragglers->held(), 0U);
    // There is no "pause" here, unlike the normal drop: the thread started the stream before it
    // noticed that nobody was waiting for it.
    EXPECT_EQ(host->log(), (std::vector<std::string> { "build mic", "play", "close" }));
    EXPECT_EQ(fake->open_streams(), 0U);
}

// ---- the playback output stream ----------------------------------------------

struct PlaybackFormatCase {
    SampleFormat format;
    double full_scale;
};

// Adds what a playback stream needs besides a host: the shared control object and both halves of a
// signal queue, of which the sending half goes to the stream and the receiving half stays with the
// test.
class PlaybackOutputStream : public VoiceStreams {
protected:
    PlaybackOutputStream()
    {
        // The two halves are made together, so the members are optionals that are filled here
        // instead of in an initialiser list.
        auto [sender, receiver] = make_playback_signal_queue();
        signal_sender.emplace(std::move(sender));
        signals.emplace(std::move(receiver));
    }
    std::expected<PlaybackOutput, std::string> open(std::string const& key)
    {
        auto devices = fake->devices();
        // This opener takes a device rather than a name, so the key is looked up first. The
        // fallback error below only appears if a test asks for a device that it never set.
        for (auto const& device : *devices)
            if (device.key == key)
                return open_output_stream(*host, device, control, *signal_sender);
        return std::unexpected(std::string("no device"));
    }

    std::shared_ptr<PlaybackControl> control = std::make_shared<PlaybackControl>();
    std::optional<PlaybackSignalSender> signal_sender;
    std::optional<PlaybackSignalReceiver> signals;
};

TEST_F(PlaybackOutputStream, OpensEachOfTheEightFormatsAndRendersFullScale)
{
    PlaybackFormatCase const cases[] = {
        { SampleFormat::I8, 127 },
        { SampleFormat::I16, 32767 },
        { SampleFormat::I32, 2147483647.0 },
        { SampleFormat::U8, 255 },
        { SampleFormat::U16, 65535 },
        { SampleFormat::U32, 4294967295.0 },
        { SampleFormat::F32, 1.0 },
        { SampleFormat::F64, 1.0 },
    };
    // One device per format, all present at once and keyed by the format's name, so the rendered
    // bytes of different rows are kept apart.
    std::vector<FakeDevice> all;
    for (auto const& c : cases)
        all.push_back(audio_io_speaker(std::string(audio::sample_format_name(c.format)),
            { .rate = 44100, .channels = 2, .format = c.format }));
    fake->set_devices(all);
    for (auto const& c : cases) {
        auto const key = std::string(audio::sample_format_name(c.format));
        SCOPED_TRACE(key);
        auto output = open(key);
        ASSERT_TRUE(output.has_value()) << output.error();
        EXPECT_EQ(output->sample_rate, 44100U);
        // 480 mono samples fill one callback, since the fixture fixes the frame count whatever the
        // device's rate. Both channels must then carry the same value.
        ASSERT_TRUE(output->chunks.send({ std::vector<float>(480, 1.0F), 1 }));
        tick();
        auto const bytes = fake->rendered(key);
        ASSERT_EQ(bytes.size(), 480 * 2 * audio::sample_format_bytes(c.format));
        EXPECT_EQ(audio_io_first_sample(bytes, c.format, 0), c.full_scale);
        EXPECT_EQ(audio_io_first_sample(bytes, c.format, 1), c.full_scale);
    }
}

TEST_F(PlaybackOutputStream, ADeviceOfNoChannelsAndNoRateIsMonoAtOneHertz)
{
    // A device reporting zeros must not lead to a division by zero or to empty frames, so both
    // values are raised to one.
    fake->set_devices({ audio_io_speaker("odd", { .rate = 0, .channels = 0, .format = SampleFormat::I16 }) });
    auto output = open("odd");
    ASSERT_TRUE(output.has_value()) << output.error();
    EXPECT_EQ(output->sample_rate, 1U);
    ASSERT_TRUE(output->chunks.send({ { 0.5F, -0.5F }, 1 }));
    tick();
    auto const rendered = audio_io_samples<std::int16_t>(fake->rendered("odd"));
    // The third sample is needed to show what follows the two that were sent: with nothing more
    // queued, the rest is silence.
    ASSERT_GE(rendered.size(), 3U);
    EXPECT_EQ(rendered[0], 16384);
    EXPECT_EQ(rendered[1], -16384);
    EXPECT_EQ(rendered[2], 0);
}

struct PlaybackFailureCase {
    FakeDevice device;
    std::string message;
};

TEST_F(PlaybackOutputStream, EachFailureToOpenIsItsMessageAndLeavesNothingOpen)
{
    // Starts from a working stereo speaker and applies one defect, so a row fails for that reason
    // alone.
    auto spk = [](auto change) {
        auto device = audio_io_speaker("spk", kStereoF32);
        change(device);
        return device;
    };
    // These messages start in lower case and differ from those of the voice streams. U8 is absent
    // because this stream accepts it, while the voice speaker refuses it; the 64-bit integer
    // formats are refused here.
    PlaybackFailureCase const cases[] = {
        { spk([](FakeDevice& d) { d.config_error = "no answer"; }),
            "couldn't read the output configuration: no answer" },
        { spk([](FakeDevice& d) { d.render = false; }),
            "couldn't read the output configuration: the device cannot render" },
        { spk([](FakeDevice& d) { d.output.format = SampleFormat::I64; }), "unsupported output sample format I64" },
        { spk([](FakeDevice& d) { d.output.format = SampleFormat::U64; }), "unsupported output sample format U64" },
        { spk([](FakeDevice& d) { d.build_error = "busy"; }), "couldn't open the output stream: busy" },
        { spk([](FakeDevice& d) { d.play_error = "suspended"; }), "couldn't start the output stream: suspended" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.message);
        fake->set_devices({ c.device });
        auto output = open("spk");
        ASSERT_FALSE(output.has_value());
        EXPECT_EQ(output.error(), c.message);
        // Holds for the start failure too, where a stream was already built by the time the error
        // occurred.
        EXPECT_EQ(fake->open_streams(), 0U);
    }
}

TEST_F(PlaybackOutputStream, ALostDeviceReachesThePlaybackThreadAsFailed)
{
    fake->set_devices({ audio_io_speaker("spk", kStereoF32) });
    auto output = open("spk");
    ASSERT_TRUE(output.has_value()) << output.error();
    // The loss is raised on the host's side and has to travel through the signal queue, as the
    // test holds no callback of its own.
    fake->lose_device("spk");
    ASSERT_TRUE(fake->wait_idle());
    // The wait is bounded, so a signal that never comes fails the test instead of hanging it.
    auto signal = signals->receive_for(std::chrono::seconds(5));
    ASSERT_TRUE(signal.has_value());
    // Yields null if the signal is of another kind, so the check below also proves that the
    // failure was the first signal sent.
    auto const* failed = std::get_if<PlaybackSignal::Failed>(&signal->kind);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->message, "The audio output device was disconnected.");
}

} // namespace
} // namespace quorval
