// The audio streams of a voice session and of a playback session. A voice
// session hears the user through one microphone stream (thread "voice-in")
// and speaks through one speaker stream (thread "voice-out"); each thread
// opens its device stream, tells the opener once whether that worked, and
// then waits to be told to stop while the host's audio thread runs the
// callbacks. The callbacks convert between the device's sample format and
// channel layout and the mono floats the session works with; they take no
// lock, allocate nothing and never wait, meeting the session only through
// single-producer single-consumer rings and the atomic cells of
// `StreamHealth`.
//
// A playback session opens its output stream directly (open_output_stream):
// the host bounds every call it makes, and the playback thread is already
// the session's own.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "audio/audio_host.h"
#include "base/clock.h"
#include "base/oneshot.h"
#include "voice/mixer.h"
#include "voice/playback_renderer.h"
#include "voice/spsc_ring.h"

namespace quorval {

/// What a stream's callbacks report back, shared with the session. Written
/// only by the callbacks, read by the session, both as relaxed atomics.
struct StreamHealth {
    /// Last measured device latency in microseconds: from capture to the
    /// callback for a microphone, from the callback to playback for a speaker.
    std::atomic<std::uint32_t> latencyMicros { 0 };
    /// Set when the host says the device is no longer available; never cleared.
    std::atomic<bool> deviceLost { false };
};

/// Stream threads an opener stopped waiting for: a host that hangs inside a
/// call must not freeze the command that opens a stream, yet the thread is
/// never detached. They finish on their own once the host's call returns
/// (their opener being gone, they close what they opened); join_all() waits
/// for them, at exit after the host has shut down.
class AudioStreamThreads {
public:
    AudioStreamThreads() = default;
    ~AudioStreamThreads();
    AudioStreamThreads(AudioStreamThreads const&) = delete;
    AudioStreamThreads& operator=(AudioStreamThreads const&) = delete;

    /// Takes `thread`, whose body sets `finished` as its last step; threads
    /// seen finished by then are joined on the way.
    void adopt(std::thread thread, std::shared_ptr<std::atomic<bool>> finished);
    /// Joins every thread taken so far. Idempotent.
    void join_all();
    /// Threads taken and not yet joined.
    [[nodiscard]] std::size_t held() const;

private:
    struct Straggler {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    mutable std::mutex m_mutex;
    std::vector<Straggler> m_threads;
};

/// Where the voice streams come from.
struct VoiceAudioContext {
    std::shared_ptr<audio::AudioHost> host;
    /// Owner of the threads whose handshake timed out; required.
    std::shared_ptr<AudioStreamThreads> stragglers;
    /// The clock of the handshake's bound; the real clock when null.
    std::shared_ptr<rt::Clock> clock;
};

/// How long an opener waits for its stream thread's answer.
inline constexpr std::chrono::seconds kAudioHandshakeLimit { 10 };

/// The microphone stream of a voice session. Destroying it releases the ring
/// end, drops the stop channel and joins the thread: when the destructor
/// returns, the device stream is paused and closed.
class MicrophoneStream {
public:
    struct Ready {
        voice::SpscConsumer<float> ring;
        std::uint32_t rate = 1;
    };

    MicrophoneStream(Ready ready, rt::OneShotSender<bool> stop, std::thread thread,
        std::shared_ptr<StreamHealth> health);
    MicrophoneStream(MicrophoneStream&& other) noexcept = default;
    MicrophoneStream& operator=(MicrophoneStream&& other) noexcept;
    ~MicrophoneStream();

    /// Mono samples at the device rate, two seconds of room; one reader only.
    [[nodiscard]] voice::SpscConsumer<float>& ring() { return m_ring; }
    /// The device's rate in hertz, at least 1.
    [[nodiscard]] std::uint32_t rate() const { return m_rate; }
    [[nodiscard]] StreamHealth const& health() const { return *m_health; }
    [[nodiscard]] std::shared_ptr<StreamHealth> const& shared_health() const { return m_health; }

private:
    void close();

    rt::OneShotSender<bool> m_stop;
    std::thread m_thread;
    voice::SpscConsumer<float> m_ring;
    std::uint32_t m_rate = 1;
    std::shared_ptr<StreamHealth> m_health;
};

/// The speaker stream of a voice session; it owns the speaker mixer, which
/// lives in its render callback. Destroying it is as for MicrophoneStream.
class SpeakerStream {
public:
    struct Ready {
        voice::MixerSessionEnds ends;
        std::uint32_t rate = 1;
    };

    SpeakerStream(Ready ready, rt::OneShotSender<bool> stop, std::thread thread, std::shared_ptr<StreamHealth> health);
    SpeakerStream(SpeakerStream&& other) noexcept = default;
    SpeakerStream& operator=(SpeakerStream&& other) noexcept;
    ~SpeakerStream();

    /// The session's ends of the mixer's queues and reference ring; the
    /// session may move them on to its workers.
    [[nodiscard]] voice::MixerSessionEnds& mixer() { return m_ends; }
    [[nodiscard]] std::uint32_t rate() const { return m_rate; }
    [[nodiscard]] StreamHealth const& health() const { return *m_health; }
    [[nodiscard]] std::shared_ptr<StreamHealth> const& shared_health() const { return m_health; }

private:
    void close();

    rt::OneShotSender<bool> m_stop;
    std::thread m_thread;
    voice::MixerSessionEnds m_ends;
    std::uint32_t m_rate = 1;
    std::shared_ptr<StreamHealth> m_health;
};

/// Opens the microphone named `device_name` (trimmed; empty, or a name no
/// input has, means the default input) on a thread "voice-in". Blocking, for
/// at most kAudioHandshakeLimit; the error is a sentence for the user.
[[nodiscard]] std::expected<MicrophoneStream, std::string> open_microphone(VoiceAudioContext const& context,
    std::string_view device_name);

/// Opens the speaker named `device_name` as open_microphone does, on a thread
/// "voice-out", with a speaker mixer on `shared` rendering into it.
[[nodiscard]] std::expected<SpeakerStream, std::string> open_speaker(VoiceAudioContext const& context,
    std::string_view device_name, std::shared_ptr<voice::MixerShared> shared);

/// A playback session's open output stream. Destroying the stream closes the
/// device and ends the callbacks.
struct PlaybackOutput {
    std::unique_ptr<audio::AudioStream> stream;
    std::uint32_t sample_rate = 1; ///< The device's rate, 1 if it reports 0.
    PlaybackChunkSender chunks;
};

/// Opens and starts `device`'s output stream in its default configuration
/// with a PlaybackRenderer on `control` as the data callback and
/// on_output_stream_error, both reporting on `signals`. Blocking.
[[nodiscard]] std::expected<PlaybackOutput, std::string> open_output_stream(audio::AudioHost& host,
    audio::AudioDevice const& device, std::shared_ptr<PlaybackControl> control, PlaybackSignalSender signals);

namespace audio_io_detail {

/// Latency from `earlier` to `later` in microseconds, truncated to 32 bits;
/// none when `later` is earlier or the difference overflows.
[[nodiscard]] std::optional<std::uint32_t> latency_micros(std::int64_t earlier, std::int64_t later);

/// Mixes interleaved frames of `channels` samples to mono floats and writes
/// as many as `ring` has room for; a partial last frame is ignored and what
/// does not fit is dropped. One member per capture format.
void capture_frames(std::span<std::int16_t const> samples, std::size_t channels, voice::SpscProducer<float>& ring);
void capture_frames(std::span<std::int32_t const> samples, std::size_t channels, voice::SpscProducer<float>& ring);
void capture_frames(std::span<std::uint16_t const> samples, std::size_t channels, voice::SpscProducer<float>& ring);
void capture_frames(std::span<float const> samples, std::size_t channels, voice::SpscProducer<float>& ring);

/// The largest number of frames rendered by one call of the mixer: the size
/// of the render callback's scratch buffer.
inline constexpr std::size_t kRenderChunkFrames = 4096;

/// Fills an interleaved device buffer from a mono source in chunks of at most
/// kRenderChunkFrames frames: `render(span, start_ns)` fills the scratch
/// buffer's first n values for the chunk starting at `start_ns`, which moves
/// on by n × 1e9 / rate (integer division) after each chunk. Each mono value
/// goes to every channel of its frame; a partial last frame repeats the last
/// whole frame's value (silence when there is none).
template <class Sample, class Render>
void render_frames(std::span<Sample> out, std::size_t channels, std::uint32_t rate, std::uint64_t start_ns,
    std::span<float> scratch, Render&& render);

/// The conversions of the voice streams, float to device sample.
[[nodiscard]] std::int16_t render_i16(float x);
[[nodiscard]] std::int32_t render_i32(float x);
[[nodiscard]] std::uint16_t render_u16(float x);

template <class Sample>
Sample render_sample(float x)
{
    if constexpr (std::is_same_v<Sample, std::int16_t>)
        return render_i16(x);
    else if constexpr (std::is_same_v<Sample, std::int32_t>)
        return render_i32(x);
    else if constexpr (std::is_same_v<Sample, std::uint16_t>)
        return render_u16(x);
    else if constexpr (std::is_same_v<Sample, float>)
        return x;
    else {
        static_assert(std::is_same_v<Sample, double>, "the speaker renders I16, I32, U16, F32 and F64");
        return static_cast<double>(x);
    }
}

template <class Sample, class Render>
void render_frames(std::span<Sample> out, std::size_t channels, std::uint32_t rate, std::uint64_t start_ns,
    std::span<float> scratch, Render&& render)
{
    channels = channels == 0 ? 1 : channels;
    rate = rate == 0 ? 1 : rate;
    std::size_t const frames = out.size() / channels;
    std::size_t const chunk_frames = std::min(scratch.size(), kRenderChunkFrames);
    Sample last = render_sample<Sample>(0.0F);
    std::size_t frame = 0;
    while (frame < frames && chunk_frames > 0) {
        std::size_t const n = std::min(chunk_frames, frames - frame);
        render(scratch.first(n), start_ns);
        for (std::size_t i = 0; i < n; ++i) {
            last = render_sample<Sample>(scratch[i]);
            Sample* const first = out.data() + (frame + i) * channels;
            std::fill(first, first + channels, last);
        }
        frame += n;
        start_ns += static_cast<std::uint64_t>(n) * 1'000'000'000ULL / rate;
    }
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(frames * channels), out.end(), last);
}

} // namespace audio_io_detail

} // namespace quorval
