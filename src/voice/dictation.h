// Dictation: one at a time, on a thread of its own, from a microphone the
// back end opens or from audio the front end pushes. The thread loads the
// Whisper model through the recognition model cache, hands the audio to the
// segmenter and reports every step on the start call's channel, always
// ending with `done`. The commands here start, stop, mute and feed it.
#pragma once

#include "audio/audio_host.h"
#include "base/error.h"
#include "base/json.h"
#include "voice/background_threads.h"
#include "voice/dictation_args.h"
#include "voice/dictation_segmenter.h"
#include "voice/model_caches.h"
#include "voice/spsc_ring.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace quorval {

namespace shell {
class Shell;
}

/// The record of the running dictation in `DictationSlot`. It is written by
/// the start command and removed only by the dictation thread.
struct ActiveDictation {
    std::string session_id;
    /// Present for pushed audio only: `stt_push_audio` sends through it.
    std::optional<voice::DictationAudioSender> audio_sender;
    /// Wakes the segmenter's wait for pushed audio, so a stop is seen at once.
    std::optional<voice::DictationAudioWaker> audio_waker;
    std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> muted_flag = std::make_shared<std::atomic<bool>>(false);
};

/// The running dictation, at most one. The lock is held only to look at,
/// fill or empty the slot, never across a wait. Filling and emptying go
/// through begin_dictation and end_dictation, which keep the model cache's
/// `dictating` flag in step.
struct DictationSlot {
    std::mutex mutex;
    /// Null when no dictation runs.
    std::shared_ptr<ActiveDictation> dictation;
};

/// Puts `record` in the empty slot and marks `engine` as dictating; false,
/// changing nothing, when a dictation already runs.
[[nodiscard]] bool begin_dictation(DictationSlot& slot, SttEngine& engine, std::shared_ptr<ActiveDictation> record);
/// Empties the slot when `ending` accepts its record, and then marks `engine`
/// as no longer dictating. The removed record (or null) goes to the caller,
/// so its sending end is dropped after the lock.
[[nodiscard]] std::shared_ptr<ActiveDictation> end_dictation(DictationSlot& slot, SttEngine& engine,
    std::function<bool(ActiveDictation const&)> const& ending);

/// A microphone opened for dictation. The capture callback only converts,
/// down-mixes and writes into a lock-free ring; a small pump thread moves
/// the ring's samples into the dictation's audio queue every 10 ms, since
/// the queue takes a lock per block. Closing pauses and releases the stream,
/// then stops the pump.
class DictationMicrophone {
public:
    DictationMicrophone(std::unique_ptr<audio::AudioStream> stream, voice::SpscConsumer<float> ring,
        voice::DictationAudioQueue queue, std::uint32_t rate);
    ~DictationMicrophone();
    DictationMicrophone(DictationMicrophone const&) = delete;
    DictationMicrophone& operator=(DictationMicrophone const&) = delete;

    [[nodiscard]] voice::DictationAudioReceiver& receiver() { return m_receiver; }
    [[nodiscard]] std::uint32_t rate() const { return m_rate; }
    /// Pauses (a failure is ignored) and releases the stream, then ends the
    /// pump. Idempotent.
    void close();

private:
    void pump(voice::SpscConsumer<float> ring, voice::DictationAudioSender sender);

    std::unique_ptr<audio::AudioStream> m_stream;
    voice::DictationAudioReceiver m_receiver;
    std::uint32_t m_rate = 16000;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::thread m_pump;
};

/// Opens `device`'s default input configuration for dictation (I16, U16 and
/// F32 only). The error is a sentence for the user.
[[nodiscard]] std::expected<std::unique_ptr<DictationMicrophone>, std::string> open_dictation_microphone(
    audio::AudioHost& host, audio::AudioDevice const& device);

/// What a dictation thread reaches beyond its arguments.
struct DictationContext {
    std::shared_ptr<SttEngine> engine;
    std::shared_ptr<DictationSlot> slot;
    std::shared_ptr<audio::AudioHost> host;
    /// The `whisper-models` folder, made if need be, or why not.
    std::function<Result<std::filesystem::path>()> models_folder;
};

/// The `whisper-models` folder of `app`'s data folder, resolved (and made)
/// on each call.
[[nodiscard]] std::function<Result<std::filesystem::path>()> dictation_models_folder(shell::Shell& app);

/// The body of a dictation thread: the dictation from the model load to the
/// segmenter's end, then the record's removal (when it is still this one's)
/// and `done`. `audio` is the pushed audio's queue, absent for a microphone.
void dictation_thread_main(DictationContext const& context, voice::SttEventSink const& sink, voice::SttStartArgs const& args,
    std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<std::atomic<bool>> muted,
    std::optional<voice::DictationAudioReceiver> audio);

} // namespace quorval
