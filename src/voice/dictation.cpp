/*
 * Runs a dictation from an empty slot to the final `done`. The dictation thread loads the model,
 * builds a transcriber and feeds the segmenter from pushed audio or from a microphone. Microphone
 * samples go from the host's audio callback through a lock-free ring to the pump thread, and from
 * there through a queue to the dictation thread. Stop and mute are shared atomics, while the slot
 * and the engine's dictating flag change together under the slot's mutex. Failures that end a
 * dictation become error events, and the slot is emptied before `done` is sent.
 */
#include "voice/dictation.h"

#include "base/log.h"
#include "platform/app_dirs.h"
#include "shell/shell.h"
#include "shell/shell_config.h"
#include "voice/audio_devices.h"
#include "voice/model_files.h"
#include "voice/audio_io.h"
#include "voice/transcript_text.h"
#include "voice/whisper_cache.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <system_error>
#include <utility>


namespace quorval {

namespace {

constexpr std::uint32_t kDictationDefaultRate = 16000;
// How often the microphone's pump moves captured samples into the queue.
constexpr auto kDictationPumpPeriod = std::chrono::milliseconds(10);
// The capture ring's room, in seconds of the device's rate.
constexpr std::uint32_t kDictationRingSeconds = 2;

void dictation_send(voice::SttEventSink const& sink, voice::SttEvent::Kind kind)
{
    sink(voice::SttEvent { std::move(kind) });
}

void dictation_status(voice::SttEventSink const& sink, char const* state)
{
    dictation_send(sink, voice::SttEvent::Status { state });
}

void dictation_error(voice::SttEventSink const& sink, std::string message)
{
    dictation_send(sink, voice::SttEvent::Error { std::move(message) });
}

// The producer moves into the callback, which makes the lambda mutable and leaves the ring with a
// single writer.
template <class Sample>
audio::InputCallback dictation_capture_callback(voice::SpscProducer<float> ring, std::size_t channels,
    audio::SampleFormat format)
{
    // Runs on the host's audio thread: converts, down-mixes and writes into
    // the ring, nothing else. A buffer of another format is not ours to read.
    return [ring = std::move(ring), channels, format](audio::InputBuffer const& buffer) mutable {
        if (buffer.format != format)
            return;
        audio_io_detail::capture_frames(buffer.as<Sample>(), channels, ring);
    };
}

// Only logs: a stream error does not end the dictation or reach the event sink.
void dictation_stream_error(audio::StreamError const& error)
{
    log::warn("stt", "microphone stream error: " + std::string(error.text));
}

// The dictation from the model load to the segmenter's end.
void dictation_run(DictationContext const& context, voice::SttEventSink const& sink, voice::SttStartArgs const& args,
    std::atomic<bool> const& stop, std::atomic<bool> const& muted, std::optional<voice::DictationAudioReceiver>& audio)
{
    dictation_status(sink, "loading_model");
    auto folder = context.models_folder();
    if (!folder) {
        dictation_error(sink, std::move(folder).error());
        return;
    }
    auto load = load_whisper_model(*context.engine, *folder, args.model);
    if (!load) {
        dictation_error(sink, std::move(load).error());
        return;
    }
    // Read before the context is moved out of the load result.
    bool const fresh = load->loaded;
    auto transcriber = WhisperDictationTranscriber::create(std::move(load->context), args.language);
    if (!transcriber) {
        dictation_error(sink, std::move(transcriber).error());
        return;
    }
    // Running silence through a newly loaded model takes the cost of its first run before the user
    // speaks. A stop that arrived during the load skips this, and a failed warm-up is ignored.
    if (fresh && !stop.load()) {
        dictation_status(sink, "warming_up");
        std::vector<float> const silence(kDictationWarmUpSamples, 0.0F);
        (void)(*transcriber)->transcribe(silence);
    }

    if (audio) {
        // Audio pushed while the model loaded is not what the user meant to say.
        while (audio->try_take()) {
        }
        // Sent after the queue is drained, so what is pushed once the user sees it is kept.
        dictation_status(sink, "listening");
        auto const rate = args.input_sample_rate.value_or(kDictationDefaultRate);
        auto segment = voice::process_dictation_audio(sink, *audio, rate, **transcriber, stop, muted);
        // Speech still open when the segmenter's loop ends is handed over here, so the last words
        // are not lost.
        voice::flush_dictation_segment(sink, **transcriber, segment);
        return;
    }

    std::unique_ptr<DictationMicrophone> microphone;
    auto const requested = args.device.value_or(std::string());
    // A device that is not found falls through to the default silently; one that is found but will
    // not open is logged first. Neither ends the dictation.
    if (auto named = find_audio_device(*context.host, requested, audio::Direction::Input)) {
        auto opened = open_dictation_microphone(*context.host, *named);
        if (opened)
            microphone = std::move(*opened);
        else
            log::warn("stt", "microphone " + requested + " unavailable (" + opened.error() + "); using the system default");
    }
    // The default device is the last resort, so from here a failure is reported to the user and
    // ends the dictation.
    if (!microphone) {
        auto fallback = context.host->default_device(audio::Direction::Input);
        if (!fallback) {
            dictation_error(sink, "No microphone was found.");
            return;
        }
        auto opened = open_dictation_microphone(*context.host, *fallback);
        if (!opened) {
            dictation_error(sink, std::move(opened).error());
            return;
        }
        microphone = std::move(*opened);
    }
    dictation_status(sink, "listening");
    auto segment = voice::process_dictation_audio(sink, microphone->receiver(), microphone->rate(), **transcriber, stop, muted);
    // The microphone is closed before the last transcription.
    microphone->close();
    voice::flush_dictation_segment(sink, **transcriber, segment);
}

} // namespace

// ---- the microphone ------------------------------------------------------------

DictationMicrophone::DictationMicrophone(std::unique_ptr<audio::AudioStream> stream, voice::SpscConsumer<float> ring,
    voice::DictationAudioQueue queue, std::uint32_t rate)
    : m_stream(std::move(stream))
    , m_receiver(std::move(queue.receiver))
    , m_rate(rate)
{
    // Started in the body, when every member the pump uses is already built. The ring's consumer
    // and the queue's sender move into the thread, so they are destroyed when the pump ends.
    m_pump = std::thread([this, ring = std::move(ring), sender = std::move(queue.sender)]() mutable {
        pump(std::move(ring), std::move(sender));
    });
}

DictationMicrophone::~DictationMicrophone() { close(); }

void DictationMicrophone::close()
{
    // The stream goes first, so nothing writes to the ring while the pump is shut down. On a
    // second call the stream is null and the thread no longer joinable, so both steps are skipped.
    if (m_stream) {
        (void)m_stream->pause();
        // Once the stream is gone no callback of it runs any more.
        m_stream.reset();
    }
    {
        // Set under the mutex so that the pump cannot miss the wake-up between testing the flag
        // and going to sleep.
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_pump.joinable())
        m_pump.join();
}

void DictationMicrophone::pump(voice::SpscConsumer<float> ring, voice::DictationAudioSender sender)
{
    for (;;) {
        {
            std::unique_lock lock(m_mutex);
            // Returns true only for a stop, and a timeout goes on to move samples. What is still
            // in the ring at a stop, normally about one period's worth, is dropped.
            if (m_wake.wait_for(lock, kDictationPumpPeriod, [this] { return m_stopping; }))
                return;
        }
        if (auto const held = ring.size(); held > 0) {
            // Sized to what the ring held, then cut to what was really popped. The samples are
            // sent after the mutex is released, so close() does not wait for the queue's lock.
            std::vector<float> block(held);
            block.resize(ring.pop_some(block));
            (void)sender.send(std::move(block));
        }
    }
}

std::expected<std::unique_ptr<DictationMicrophone>, std::string> open_dictation_microphone(audio::AudioHost& host,
    audio::AudioDevice const& device)
{
    auto config = host.default_config(device, audio::Direction::Input);
    if (!config)
        return std::unexpected("Couldn't read the microphone configuration: " + config.error());
    // A device that reports 0 channels is read as mono.
    std::size_t const channels = std::max<std::size_t>(config->channels, 1);
    // A device that reports no rate is heard as 16 kHz, as the segmenter
    // would take a rate of 0.
    std::uint32_t const rate = config->rate == 0 ? kDictationDefaultRate : config->rate;
    // Sized for mono, as the callback down-mixes first. At 48000 Hz this is 96000 samples, while
    // one pump period brings about 480, so a late pump has plenty of room.
    auto ring = voice::make_spsc_ring<float>(static_cast<std::size_t>(rate) * kDictationRingSeconds);

    audio::InputCallback data;
    // The sample type must match the configured format, because the callback reads the raw buffer
    // as that type.
    switch (config->format) {
    case audio::SampleFormat::I16:
        data = dictation_capture_callback<std::int16_t>(std::move(ring.producer), channels, config->format);
        break;
    case audio::SampleFormat::U16:
        data = dictation_capture_callback<std::uint16_t>(std::move(ring.producer), channels, config->format);
        break;
    case audio::SampleFormat::F32:
        data = dictation_capture_callback<float>(std::move(ring.producer), channels, config->format);
        break;
    default:
        return std::unexpected(
            "Unsupported microphone sample format: " + std::string(audio::sample_format_name(config->format)));
    }
    auto stream = host.build_input_stream(device, *config, std::move(data), dictation_stream_error);
    if (!stream)
        return std::unexpected("Couldn't open the microphone stream: " + stream.error());
    // Capture starts before the pump exists; the first samples wait in the ring until the
    // constructor starts it. If play fails, the local stream is released on return.
    if (auto played = (*stream)->play(); !played)
        return std::unexpected("Couldn't start the microphone: " + played.error());
    return std::make_unique<DictationMicrophone>(std::move(*stream), std::move(ring.consumer),
        voice::DictationAudioQueue::for_rate(rate), rate);
}

std::function<Result<std::filesystem::path>()> dictation_models_folder(shell::Shell& app)
{
    // Copies the identifier instead of keeping `app`, so the function can be called on the
    // dictation thread without touching the shell.
    return [identifier = app.context().identifier] {
        return voice::whisper_models_dir(platform::AppDirs::current(), identifier);
    };
}

bool begin_dictation(DictationSlot& slot, SttEngine& engine, std::shared_ptr<ActiveDictation> record)
{
    // The test and the fill share one lock, so of two starts at the same moment only one gets
    // true.
    std::lock_guard lock(slot.mutex);
    if (slot.dictation)
        return false;
    slot.dictation = std::move(record);
    engine.dictating = true;
    return true;
}

std::shared_ptr<ActiveDictation> end_dictation(DictationSlot& slot, SttEngine& engine,
    std::function<bool(ActiveDictation const&)> const& ending)
{
    std::lock_guard lock(slot.mutex);
    if (!slot.dictation || !ending(*slot.dictation))
        return nullptr;
    engine.dictating = false;
    // Moving from a shared_ptr leaves it null, and that is what empties the slot.
    return std::move(slot.dictation);
}

void dictation_thread_main(DictationContext const& context, voice::SttEventSink const& sink, voice::SttStartArgs const& args,
    std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<std::atomic<bool>> muted,
    std::optional<voice::DictationAudioReceiver> audio)
{
    // An exception leaving a thread function would end the program. A std::exception becomes an
    // error event here, and the steps below still run.
    try {
        dictation_run(context, sink, args, *stop, *muted, audio);
    } catch (std::exception const& e) {
        dictation_error(sink, std::string("Dictation failed: ") + e.what());
    }
    // The order matters: the slot is free before `done` goes out, so a listener that starts a new
    // dictation on `done` is not refused because of this one. Comparing session ids leaves a
    // record of another session alone.
    touch_whisper_model(*context.engine);
    (void)end_dictation(*context.slot, *context.engine,
        [&args](ActiveDictation const& running) { return running.session_id == args.session_id; });
    dictation_send(sink, voice::SttEvent::Done {});
}

} // namespace quorval
