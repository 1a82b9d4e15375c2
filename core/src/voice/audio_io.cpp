/*
 * Opens device streams and moves samples between their callbacks and the rest of the program. For
 * voice, an opener hands audio_io_open a body that chooses a device, wraps its callback around one
 * end of a ring or mixer, and sends the other end back in the one-time answer. The returned handle
 * then owns the stop sender and the thread, and destroying it unwinds both. Threads that miss the
 * time limit go to AudioStreamThreads instead, and the dropped channel ends tell them to close.
 * Playback shares the device checks and format switch but builds its stream on the caller's own
 * thread.
 */
#include "voice/audio_io.h"

#include "base/log.h"
#include "base/thread_name.h"
#include "voice/audio_devices.h"
#include "voice/cues.h"

#include <array>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

namespace quorval {

// ---- the threads an opener gave up on --------------------------------------

AudioStreamThreads::~AudioStreamThreads() { join_all(); }

// `finished` must not be null, as later calls read it without a check. The list is swept on each
// call, so finished threads do not pile up while new ones keep arriving.
void AudioStreamThreads::adopt(std::thread thread, std::shared_ptr<std::atomic<bool>> finished)
{
    // Collected under the lock but joined after it is released, so no join holds up another caller
    // of this object.
    std::vector<Straggler> done;
    {
        std::lock_guard const hold(m_mutex);
        for (auto it = m_threads.begin(); it != m_threads.end();) {
            // The acquire pairs with the release store at the end of the thread's body, so a true
            // value means the body's work is complete and visible here.
            if (it->finished->load(std::memory_order_acquire)) {
                done.push_back(std::move(*it));
                it = m_threads.erase(it);
            } else {
                ++it;
            }
        }
        m_threads.push_back(Straggler { std::move(thread), std::move(finished) });
    }
    // Past their last step: these joins return at once.
    for (auto& straggler : done)
        straggler.thread.join();
}

// The list is swapped out first, so the lock is not held during what may be a long wait. A second
// call finds an empty list and does nothing; a thread adopted during the wait stays for the next
// call or the destructor.
void AudioStreamThreads::join_all()
{
    std::vector<Straggler> threads;
    {
        std::lock_guard const hold(m_mutex);
        threads.swap(m_threads);
    }
    for (auto& straggler : threads)
        if (straggler.thread.joinable())
            straggler.thread.join();
}

// A snapshot: threads that join_all has already swapped out are not counted, even while it still
// waits for them.
std::size_t AudioStreamThreads::held() const
{
    std::lock_guard const hold(m_mutex);
    return m_threads.size();
}

// ---- conversions -------------------------------------------------------------

namespace audio_io_detail {

namespace {

// Host timestamps are signed, so a large gap can overflow: from -1 to the largest 64-bit value
// gives none instead of a wrapped number. Once the order is checked the difference cannot be
// negative, which makes the cast exact.
std::optional<std::uint64_t> audio_io_interval_ns(std::int64_t earlier, std::int64_t later)
{
    std::int64_t difference = 0;
    if (later < earlier || __builtin_sub_overflow(later, earlier, &difference))
        return std::nullopt;
    return static_cast<std::uint64_t>(difference);
}

// Dividing by the size of the negative range maps -32768 to exactly -1.0 and 32767 to just under
// 1.0.
float audio_io_capture_value(std::int16_t s) { return static_cast<float>(s) / 32768.0F; }
// A float holds only 24 significant bits, so the low bits are rounded away and the largest inputs
// come out as exactly 1.0.
float audio_io_capture_value(std::int32_t s) { return static_cast<float>(s) / 2147483648.0F; }
// Unsigned samples have their midpoint at 32768, so 0 becomes -1.0, 32768 becomes 0.0 and 65535
// just under 1.0. The subtraction is done in int so that it can go negative.
float audio_io_capture_value(std::uint16_t s) { return static_cast<float>(static_cast<int>(s) - 32768) / 32768.0F; }
// Passed through without clamping, so values beyond ±1.0 reach the ring as they are.
float audio_io_capture_value(float s) { return s; }

// Mono values are pushed in blocks of this many, from the stack.
constexpr std::size_t kAudioIoCaptureBlock = 256;

// The body shared by all capture_frames overloads. It averages the channels of each frame rather
// than summing them, so the mix is no louder than the loudest channel: 0.5 and 0.25 give 0.375.
template <class Sample>
void audio_io_capture(std::span<Sample const> samples, std::size_t channels, voice::SpscProducer<float>& ring)
{
    // Guards both divisions below against a channel count of zero.
    channels = channels == 0 ? 1 : channels;
    float const scale = 1.0F / static_cast<float>(channels);
    // Integer division leaves out a partial last frame: 7 samples of 2 channels are 3 frames, and
    // the last sample is ignored.
    std::size_t const frames = samples.size() / channels;
    std::array<float, kAudioIoCaptureBlock> block {};
    for (std::size_t frame = 0; frame < frames;) {
        // A buffer of 600 frames goes out in blocks of 256, 256 and 88.
        std::size_t const n = std::min(block.size(), frames - frame);
        for (std::size_t i = 0; i < n; ++i) {
            Sample const* const first = samples.data() + (frame + i) * channels;
            float sum = 0.0F;
            for (std::size_t c = 0; c < channels; ++c)
                sum += audio_io_capture_value(first[c]);
            block[i] = sum * scale;
        }
        // A full ring keeps what it has: the rest of this buffer is dropped.
        if (ring.push_some(std::span<float const>(block.data(), n)) < n)
            return;
        frame += n;
    }
}

} // namespace

// The narrowing cast keeps the low 32 bits, so a gap of more than about 71 minutes wraps round.
std::optional<std::uint32_t> latency_micros(std::int64_t earlier, std::int64_t later)
{
    auto const ns = audio_io_interval_ns(earlier, later);
    if (!ns)
        return std::nullopt;
    return static_cast<std::uint32_t>(*ns / 1000);
}

void capture_frames(std::span<std::int16_t const> samples, std::size_t channels, voice::SpscProducer<float>& ring)
{
    audio_io_capture(samples, channels, ring);
}
void capture_frames(std::span<std::int32_t const> samples, std::size_t channels, voice::SpscProducer<float>& ring)
{
    audio_io_capture(samples, channels, ring);
}
void capture_frames(std::span<std::uint16_t const> samples, std::size_t channels, voice::SpscProducer<float>& ring)
{
    audio_io_capture(samples, channels, ring);
}
void capture_frames(std::span<float const> samples, std::size_t channels, voice::SpscProducer<float>& ring)
{
    audio_io_capture(samples, channels, ring);
}

// Scales, clamps and truncates toward zero: 0.5 gives 16384, while 1.0 scales to 32768, which does
// not fit, and is held at 32767.
std::int16_t render_i16(float x)
{
    float const v = x * 32768.0F;
    // NaN fails both range comparisons below and would reach the cast, which is undefined for it,
    // so it is turned into silence first.
    if (std::isnan(v))
        return 0;
    if (v >= 32767.0F)
        return 32767;
    if (v <= -32768.0F)
        return -32768;
    return static_cast<std::int16_t>(v);
}

std::int32_t render_i32(float x)
{
    float const v = x * 2147483648.0F;
    if (std::isnan(v))
        return 0;
    // The bound is 2^31 because a float cannot hold 2147483647. The next float below it is
    // 2147483520, which fits, so whatever passes this test can be cast.
    if (v >= 2147483648.0F)
        return std::numeric_limits<std::int32_t>::max();
    if (v <= -2147483648.0F)
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

// Shifts the signed result up to an unsigned midpoint: -32768 becomes 0, 0 becomes 32768 and 32767
// becomes 65535. Clamping and the NaN case come from render_i16, so NaN gives the midpoint.
std::uint16_t render_u16(float x) { return static_cast<std::uint16_t>(static_cast<int>(render_i16(x)) + 32768); }

} // namespace audio_io_detail

namespace {

using audio_io_detail::audio_io_interval_ns;

std::int64_t audio_io_steady_ns(std::chrono::steady_clock::time_point time)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

// ---- the callbacks -----------------------------------------------------------

template <class Sample>
audio::InputCallback audio_io_capture_callback(audio::SampleFormat format, std::size_t channels,
    voice::SpscProducer<float> ring, std::shared_ptr<StreamHealth> health)
{
    return [format, channels, ring = std::move(ring), health = std::move(health)](
               audio::InputBuffer const& buffer) mutable {
        // With timestamps out of order the last good latency stays in place; the render callback
        // stores 0 in that case.
        if (auto const latency = audio_io_detail::latency_micros(buffer.times.capture_ns, buffer.times.callback_ns))
            health->latencyMicros.store(*latency, std::memory_order_relaxed);
        // `Sample` was fixed when the stream was set up, so a buffer in another format cannot be
        // read through it and is skipped whole.
        if (buffer.format != format)
            return;
        audio_io_detail::capture_frames(buffer.as<Sample>(), channels, ring);
    };
}

// The returned callback owns the mixer, which therefore lives exactly as long as the callback
// does. The scratch buffer is allocated here, on the stream thread, so that rendering need not
// allocate.
template <class Sample>
audio::OutputCallback audio_io_render_callback(audio::SampleFormat format, std::size_t channels, std::uint32_t rate,
    voice::SpeakerMixer mixer, std::int64_t epoch_ns, std::shared_ptr<StreamHealth> health)
{
    return [format, channels, rate, mixer = std::move(mixer), epoch_ns, health = std::move(health),
               scratch = std::vector<float>(audio_io_detail::kRenderChunkFrames, 0.0F)](
               audio::OutputBuffer const& buffer) mutable {
        // Zero stands for an unknown latency, when playback is stamped before the callback or the
        // difference overflows.
        std::uint64_t const latency_ns
            = audio_io_interval_ns(buffer.times.callback_ns, buffer.times.playback_ns).value_or(0);
        health->latencyMicros.store(static_cast<std::uint32_t>(latency_ns / 1000), std::memory_order_relaxed);
        if (buffer.format != format) {
            std::fill(buffer.bytes.begin(), buffer.bytes.end(), std::byte { 0 });
            return;
        }
        // The mixer's time counts from the shared epoch, so a callback stamped before the epoch is
        // rendered as time 0.
        std::uint64_t const now = audio_io_interval_ns(epoch_ns, buffer.times.callback_ns).value_or(0);
        // A long buffer is rendered in several mixer calls. At 48000 Hz, 10000 frames become
        // chunks of 4096, 4096 and 1808, and the start time moves on 85333333 ns after each full
        // chunk; the same latency is passed for all three.
        audio_io_detail::render_frames(buffer.as<Sample>(), channels, rate, now, scratch,
            [&](std::span<float> out, std::uint64_t start_ns) { mixer.render(out, start_ns, latency_ns); });
    };
}

// `prefix` is kept as a view, not copied, so it must outlive the stream; the callers pass string
// literals. A lost device is only flagged, for the session to notice, while other errors are only
// logged and leave the flag alone.
audio::ErrorCallback audio_io_error_callback(std::shared_ptr<StreamHealth> health, std::string_view prefix)
{
    return [health = std::move(health), prefix](audio::StreamError const& error) {
        if (error.kind == audio::StreamErrorKind::DeviceNotAvailable) {
            health->deviceLost.store(true, std::memory_order_relaxed);
            return;
        }
        log::warn("voice", std::string(prefix) + std::string(error.text));
    };
}

// ---- the stream threads ------------------------------------------------------

using MicrophoneReady = std::expected<MicrophoneStream::Ready, std::string>;
using SpeakerReady = std::expected<SpeakerStream::Ready, std::string>;

// An empty name, an unplugged device and a failed listing all end at the host's default, so a
// stale choice of device does not stop a session from opening.
std::optional<audio::AudioDevice> audio_io_choose_device(audio::AudioHost& host, std::string const& name,
    audio::Direction direction)
{
    if (auto device = find_audio_device(host, name, direction))
        return device;
    return host.default_device(direction);
}

std::string audio_io_text(std::string_view prefix, std::string_view text)
{
    std::string message(prefix);
    message += text;
    return message;
}

// Each return path sends one answer first. Should an exception escape instead, `ready` is
// destroyed unsent and the opener's wait ends without a value. The stream is built, started,
// paused and closed on this one thread.
void microphone_thread_main(std::shared_ptr<audio::AudioHost> host, std::string name,
    rt::OneShotSender<MicrophoneReady> ready, rt::OneShotReceiver<bool> stop, std::shared_ptr<StreamHealth> health)
{
    auto const device = audio_io_choose_device(*host, name, audio::Direction::Input);
    if (!device) {
        ready.send(std::unexpected(std::string("No microphone was found.")));
        return;
    }
    auto const config = host->default_config(*device, audio::Direction::Input);
    if (!config) {
        ready.send(std::unexpected(audio_io_text("Couldn't read the microphone configuration: ", config.error())));
        return;
    }
    // A reported rate of 0 becomes 1, so the ring has room for samples and later divisions by the
    // rate are defined.
    std::uint32_t const rate = std::max<std::uint32_t>(config->rate, 1);
    // Room for two seconds of mono samples: 96000 floats at 48000 Hz. The producer end goes into
    // the callback and the consumer end to the opener.
    auto ring = voice::make_spsc_ring<float>(2 * static_cast<std::size_t>(rate));
    std::size_t const channels = std::max<std::size_t>(config->channels, 1);
    audio::InputCallback data;
    // Only one case runs, so the producer is moved once. A new format needs both a case here and a
    // capture_frames overload.
    switch (config->format) {
    case audio::SampleFormat::F32:
        data = audio_io_capture_callback<float>(config->format, channels, std::move(ring.producer), health);
        break;
    case audio::SampleFormat::I32:
        data = audio_io_capture_callback<std::int32_t>(config->format, channels, std::move(ring.producer), health);
        break;
    case audio::SampleFormat::U16:
        data = audio_io_capture_callback<std::uint16_t>(config->format, channels, std::move(ring.producer), health);
        break;
    case audio::SampleFormat::I16:
        data = audio_io_capture_callback<std::int16_t>(config->format, channels, std::move(ring.producer), health);
        break;
    default:
        ready.send(std::unexpected(
            audio_io_text("Unsupported microphone sample format: ", audio::sample_format_name(config->format))));
        return;
    }
    auto stream = host->build_input_stream(*device, *config, std::move(data),
        audio_io_error_callback(health, "microphone stream error: "));
    if (!stream) {
        ready.send(std::unexpected(audio_io_text("Couldn't open the microphone: ", stream.error())));
        return;
    }
    if (auto played = (*stream)->play(); !played) {
        // Closed before the answer goes, so that the opener's join is short.
        stream->reset();
        ready.send(std::unexpected(audio_io_text("Couldn't start the microphone: ", played.error())));
        return;
    }
    if (!ready.send(MicrophoneStream::Ready { .ring = std::move(ring.consumer), .rate = rate }))
        return; // The opener gave up waiting: the stream closes at once.
    (void)stop.wait();
    (void)(*stream)->pause();
    stream->reset();
}

// Follows the same steps and answer rules as microphone_thread_main, with a mixer in place of the
// ring. `shared` must not be null, since its epoch is read here.
void speaker_thread_main(std::shared_ptr<audio::AudioHost> host, std::string name, std::shared_ptr<voice::MixerShared> shared,
    rt::OneShotSender<SpeakerReady> ready, rt::OneShotReceiver<bool> stop, std::shared_ptr<StreamHealth> health)
{
    auto const device = audio_io_choose_device(*host, name, audio::Direction::Output);
    if (!device) {
        ready.send(std::unexpected(std::string("No speaker was found.")));
        return;
    }
    auto const config = host->default_config(*device, audio::Direction::Output);
    if (!config) {
        ready.send(std::unexpected(audio_io_text("Couldn't read the speaker configuration: ", config.error())));
        return;
    }
    std::uint32_t const rate = std::max<std::uint32_t>(config->rate, 1);
    std::size_t const channels = std::max<std::size_t>(config->channels, 1);
    // The queues come in two halves: `mixer` goes into the render callback, and `session` is
    // handed to the opener once the stream is playing.
    auto queues = voice::make_mixer_queues(rate);
    // Must grow together with kCueCount: a larger count would fill the missing places with id 0,
    // and a smaller one would not compile.
    static constexpr std::array<std::uint8_t, voice::kCueCount> kCueIds { 0, 1, 2, 3, 4 };
    // The callback subtracts this from the host's callback time, so the two must be readings of
    // the same steady clock.
    std::int64_t const epoch_ns = audio_io_steady_ns(shared->epoch);
    // The cue table is rendered before the stream exists, which keeps that work out of the audio
    // callback.
    voice::SpeakerMixer mixer(shared, rate, voice::render_cue_table(kCueIds, rate), std::move(queues.mixer));
    audio::OutputCallback data;
    switch (config->format) {
    case audio::SampleFormat::F64:
        data = audio_io_render_callback<double>(config->format, channels, rate, std::move(mixer), epoch_ns, health);
        break;
    case audio::SampleFormat::F32:
        data = audio_io_render_callback<float>(config->format, channels, rate, std::move(mixer), epoch_ns, health);
        break;
    case audio::SampleFormat::I16:
        data = audio_io_render_callback<std::int16_t>(config->format, channels, rate, std::move(mixer), epoch_ns,
            health);
        break;
    case audio::SampleFormat::U16:
        data = audio_io_render_callback<std::uint16_t>(config->format, channels, rate, std::move(mixer), epoch_ns,
            health);
        break;
    case audio::SampleFormat::I32:
        data = audio_io_render_callback<std::int32_t>(config->format, channels, rate, std::move(mixer), epoch_ns,
            health);
        break;
    default:
        ready.send(std::unexpected(
            audio_io_text("Unsupported speaker sample format: ", audio::sample_format_name(config->format))));
        return;
    }
    auto stream = host->build_output_stream(*device, *config, std::move(data),
        audio_io_error_callback(health, "speaker stream error: "));
    if (!stream) {
        ready.send(std::unexpected(audio_io_text("Couldn't open the speaker: ", stream.error())));
        return;
    }
    // On failure the stream is closed before the answer is sent, so the opener's join does not
    // have to wait for the device.
    if (auto played = (*stream)->play(); !played) {
        stream->reset();
        ready.send(std::unexpected(audio_io_text("Couldn't start the speaker: ", played.error())));
        return;
    }
    // Sending fails when the opener has stopped waiting; the stream is then closed by its owner
    // going out of scope.
    if (!ready.send(SpeakerStream::Ready { .ends = std::move(queues.session), .rate = rate }))
        return;
    (void)stop.wait();
    (void)(*stream)->pause();
    stream->reset();
}

// Starts the thread and waits for its one answer. `body(ready, stop)` runs on
// the thread; whatever it holds is released before `finished` is set.
template <class Handle, class Body>
std::expected<Handle, std::string> audio_io_open(VoiceAudioContext const& context, std::string_view thread_name,
    std::shared_ptr<StreamHealth> health, Body body)
{
    using Ready = typename Handle::Ready;
    // Two one-time channels run in opposite directions: the thread answers on the first and waits
    // on the second. No value is ever sent on the second; dropping its sender is the signal.
    auto [ready_tx, ready_rx] = rt::oneshot<std::expected<Ready, std::string>>();
    auto [stop_tx, stop_rx] = rt::oneshot<bool>();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::thread thread;
    // std::thread throws std::system_error when no thread can be started. Nothing needs joining
    // then, so the failure is returned as text.
    try {
        thread = std::thread([name = std::string(thread_name), body = std::move(body), ready = std::move(ready_tx),
                                 stop = std::move(stop_rx), finished]() mutable {
            set_current_thread_name(name);
            try {
                // Moved in, so that all of it is gone when the body returns.
                std::move(body)(std::move(ready), std::move(stop));
            } catch (std::exception const& e) {
                log::warn("voice", audio_io_text("audio thread failed: ", e.what()));
            } catch (...) {
                log::warn("voice", "audio thread failed");
            }
            // Must stay the last statement, after the body and both handlers: adopt takes a true
            // value to mean that a join will return at once.
            finished->store(true, std::memory_order_release);
        });
    } catch (std::system_error const& e) {
        return std::unexpected(audio_io_text("Couldn't start the audio thread: ", e.code().message()));
    }
    auto const clock = context.clock ? context.clock : rt::system_clock();
    auto answer = ready_rx.wait_for(kAudioHandshakeLimit, *clock);
    // After a timeout, returning drops both the answer's receiver and the stop sender. A thread
    // that comes back late therefore either fails to send, or sends just in time and has its stop
    // wait end at once; both ways it closes its stream.
    if (!answer) {
        // A thread stuck in the host: its owner joins it once the host lets
        // it go. One that ended without a word is joined here.
        if (answer.error() == rt::RecvError::TimedOut && context.stragglers)
            context.stragglers->adopt(std::move(thread), std::move(finished));
        else
            thread.join();
        return std::unexpected(std::string("The audio thread exited before the device opened."));
    }
    // Two results are nested here: the outer one says whether an answer came, the inner one
    // whether the device opened.
    if (!*answer) {
        // The thread has closed what it opened and is ending.
        thread.join();
        return std::unexpected(std::move(*answer).error());
    }
    // From here the handle owns the thread and its stop signal, and its destructor ends both.
    return Handle(std::move(**answer), std::move(stop_tx), std::move(thread), std::move(health));
}

// ---- the playback output stream ----------------------------------------------

template <class Sample>
audio::OutputCallback playback_output_callback(audio::SampleFormat format, std::unique_ptr<PlaybackRenderer> renderer)
{
    // The renderer belongs to the callback, so it is destroyed together with it and needs no owner
    // elsewhere.
    return [format, renderer = std::move(renderer)](audio::OutputBuffer const& buffer) {
        if (buffer.format != format) {
            std::fill(buffer.bytes.begin(), buffer.bytes.end(), std::byte { 0 });
            return;
        }
        render_output(*renderer, buffer.as<Sample>());
    };
}

} // namespace

// ---- the handles -------------------------------------------------------------

MicrophoneStream::MicrophoneStream(Ready ready, rt::OneShotSender<bool> stop, std::thread thread,
    std::shared_ptr<StreamHealth> health)
    : m_stop(std::move(stop))
    , m_thread(std::move(thread))
    , m_ring(std::move(ready.ring))
    , m_rate(ready.rate)
    , m_health(std::move(health))
{
}

// The current stream is shut down before anything is taken over, because assigning to a
// std::thread that is still joinable ends the program. The self check keeps `a = std::move(a)`
// from closing its own stream.
MicrophoneStream& MicrophoneStream::operator=(MicrophoneStream&& other) noexcept
{
    if (this != &other) {
        close();
        m_stop = std::move(other.m_stop);
        m_thread = std::move(other.m_thread);
        m_ring = std::move(other.m_ring);
        m_rate = other.m_rate;
        m_health = std::move(other.m_health);
    }
    return *this;
}

MicrophoneStream::~MicrophoneStream() { close(); }

// The stop sender has to go before the join, or the thread would wait for it forever. The
// callbacks hold their own reference to the health cells, so releasing this one early is harmless
// to them. A moved-from handle has no joinable thread, so closing it does nothing more.
void MicrophoneStream::close()
{
    m_ring = {};
    m_health.reset();
    m_stop = {}; // Dropping the sender stops the thread.
    if (m_thread.joinable())
        m_thread.join();
}

SpeakerStream::SpeakerStream(Ready ready, rt::OneShotSender<bool> stop, std::thread thread,
    std::shared_ptr<StreamHealth> health)
    : m_stop(std::move(stop))
    , m_thread(std::move(thread))
    , m_ends(std::move(ready.ends))
    , m_rate(ready.rate)
    , m_health(std::move(health))
{
}

SpeakerStream& SpeakerStream::operator=(SpeakerStream&& other) noexcept
{
    if (this != &other) {
        close();
        m_stop = std::move(other.m_stop);
        m_thread = std::move(other.m_thread);
        m_ends = std::move(other.m_ends);
        m_rate = other.m_rate;
        m_health = std::move(other.m_health);
    }
    return *this;
}

SpeakerStream::~SpeakerStream() { close(); }

// Drops only the mixer ends still held here; those the session has moved on stay with their new
// owners. The join has no time limit, unlike the opening, and lasts as long as the host takes to
// pause and close.
void SpeakerStream::close()
{
    m_ends = {};
    m_health.reset();
    m_stop = {};
    if (m_thread.joinable())
        m_thread.join();
}

// ---- the openers -------------------------------------------------------------

std::expected<MicrophoneStream, std::string> open_microphone(VoiceAudioContext const& context,
    std::string_view device_name)
{
    // One set of cells is shared by the handle, which reads it, and the callbacks, which write it.
    auto health = std::make_shared<StreamHealth>();
    // The name is copied and the host is held by shared pointer because the thread can outlive
    // this call after a timeout.
    return audio_io_open<MicrophoneStream>(context, "voice-in", health,
        [host = context.host, name = std::string(device_name), health](
            rt::OneShotSender<MicrophoneReady> ready, rt::OneShotReceiver<bool> stop) mutable {
            microphone_thread_main(std::move(host), std::move(name), std::move(ready), std::move(stop),
                std::move(health));
        });
}

std::expected<SpeakerStream, std::string> open_speaker(VoiceAudioContext const& context, std::string_view device_name,
    std::shared_ptr<voice::MixerShared> shared)
{
    auto health = std::make_shared<StreamHealth>();
    return audio_io_open<SpeakerStream>(context, "voice-out", health,
        [host = context.host, name = std::string(device_name), shared = std::move(shared), health](
            rt::OneShotSender<SpeakerReady> ready, rt::OneShotReceiver<bool> stop) mutable {
            speaker_thread_main(std::move(host), std::move(name), std::move(shared), std::move(ready),
                std::move(stop), std::move(health));
        });
}

// Needs no handshake or stop channel: each step runs on the calling thread, and the returned
// stream is the only thing to destroy.
std::expected<PlaybackOutput, std::string> open_output_stream(audio::AudioHost& host, audio::AudioDevice const& device,
    std::shared_ptr<PlaybackControl> control, PlaybackSignalSender signals)
{
    auto const config = host.default_config(device, audio::Direction::Output);
    if (!config)
        return std::unexpected(audio_io_text("couldn't read the output configuration: ", config.error()));
    auto [chunk_sender, chunk_receiver] = make_playback_chunk_queue();
    std::uint32_t const rate = std::max<std::uint32_t>(config->rate, 1);
    std::size_t const channels = std::max<std::size_t>(config->channels, 1);
    // `signals` is copied here because the error callback below needs it too.
    auto renderer = std::make_unique<PlaybackRenderer>(std::move(chunk_receiver), signals, std::move(control), rate,
        channels);
    audio::OutputCallback data;
    switch (config->format) {
    case audio::SampleFormat::I8:
        data = playback_output_callback<std::int8_t>(config->format, std::move(renderer));
        break;
    case audio::SampleFormat::I16:
        data = playback_output_callback<std::int16_t>(config->format, std::move(renderer));
        break;
    case audio::SampleFormat::I32:
        data = playback_output_callback<std::int32_t>(config->format, std::move(renderer));
        break;
    case audio::SampleFormat::U8:
        data = playback_output_callback<std::uint8_t>(config->format, std::move(renderer));
        break;
    case audio::SampleFormat::U16:
        data = playback_output_callback<std::uint16_t>(config->format, std::move(renderer));
        break;
    case audio::SampleFormat::U32:
        data = playback_output_callback<std::uint32_t>(config->format, std::move(renderer));
        break;
    case audio::SampleFormat::F32:
        data = playback_output_callback<float>(config->format, std::move(renderer));
        break;
    case audio::SampleFormat::F64:
        data = playback_output_callback<double>(config->format, std::move(renderer));
        break;
    // These two are refused before a stream is built, and the renderer is destroyed on return
    // together with its end of the chunk queue.
    case audio::SampleFormat::I64:
    case audio::SampleFormat::U64:
        return std::unexpected(
            audio_io_text("unsupported output sample format ", audio::sample_format_name(config->format)));
    }
    auto stream = host.build_output_stream(device, *config, std::move(data),
        [signals](audio::StreamError const& error) { on_output_stream_error(signals, error); });
    if (!stream)
        return std::unexpected(audio_io_text("couldn't open the output stream: ", stream.error()));
    if (auto played = (*stream)->play(); !played) {
        stream->reset();
        return std::unexpected(audio_io_text("couldn't start the output stream: ", played.error()));
    }
    // The renderer now lives inside the stream's callback, fed through `chunks`.
    return PlaybackOutput { .stream = std::move(*stream), .sample_rate = rate, .chunks = std::move(chunk_sender) };
}

} // namespace quorval
