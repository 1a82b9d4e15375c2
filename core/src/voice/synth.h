// Reply synthesis of a voice session: the worker "voice-tts" takes the pieces
// of the reply the session numbers for it, synthesises each whole with the
// Kokoro engine (or takes it from the phrase cache), trims its silence,
// brings it to the speaker's rate, adds a pause after its punctuation and
// queues it for the speaker mixer. A stop cuts the model run short; a new
// reply generation voids what older ones still have queued.
#pragma once

#include "base/channel.h"
#include "base/error.h"
#include "voice/mixer.h"
#include "voice/phrase_cache.h"
#include "voice/spsc_ring.h"
#include "voice/voice_events.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace quorval {

struct TtsEngine;
class KokoroRunOptions;

/// One synthesis: mono samples and their rate (24 kHz here).
struct SynthAudio {
    std::vector<float> samples;
    std::uint32_t sampleRate = 0;
};

/// The stop handle of a session's synthesis: the run options of the model
/// run in progress or last started, and whether a stop came since the
/// current piece began.
struct SynthStopHandle {
    std::mutex mutex;
    std::shared_ptr<KokoroRunOptions> run_options;
    std::atomic<bool> cancelled { false };
};

/// Sets `cancelled`, then terminates the stored run, if any.
void stop_synthesis(SynthStopHandle& handle);

/// A session's synthesizer. Holds the engine from its creation to its end,
/// so the idle sweeper leaves the model loaded during the conversation.
class VoiceSynth {
public:
    /// `speed` is clamped to 0.5 … 2.0 (NaN is taken as 1.0); the model tag
    /// is "model:size", the size of `folder`/`model` in bytes or 0 when it
    /// cannot be read. `engine` must not be null.
    VoiceSynth(std::shared_ptr<TtsEngine> engine, std::filesystem::path folder, std::string voice, float speed,
        std::string model);
    ~VoiceSynth();
    VoiceSynth(VoiceSynth const&) = delete;
    VoiceSynth& operator=(VoiceSynth const&) = delete;

    [[nodiscard]] TtsEngine& engine() const { return *m_engine; }
    [[nodiscard]] std::shared_ptr<TtsEngine> const& shared_engine() const { return m_engine; }
    [[nodiscard]] std::filesystem::path const& folder() const { return m_folder; }
    [[nodiscard]] std::string const& voice() const { return m_voice; }
    [[nodiscard]] std::string const& model() const { return m_model; }
    [[nodiscard]] std::string const& model_tag() const { return m_model_tag; }
    [[nodiscard]] float speed() const { return m_speed; }
    [[nodiscard]] voice::PhraseCache const& phrase_cache() const { return m_cache; }

private:
    std::shared_ptr<TtsEngine> m_engine;
    std::filesystem::path m_folder;
    std::string m_voice;
    std::string m_model;
    std::string m_model_tag;
    float m_speed = 1.0F;
    voice::PhraseCache m_cache;
};

/// One piece through the cache or the engine; "cancelled" when a stop came
/// before the run began. A cache hit does not look at `stop`; a run that a
/// stop came during is not cached. Blocking.
[[nodiscard]] Result<SynthAudio> synthesize_segment(VoiceSynth const& synth, std::string_view text,
    SynthStopHandle& stop);

/// A self-contained job that synthesises "Hi." once, so that the model and
/// voice are loaded before the first piece; no cache, no run options.
[[nodiscard]] std::function<Result<void>()> warm_voice_job(VoiceSynth const& synth);

/// A message from the session to its worker.
struct SynthRequest {
    struct Speak {
        std::string text;
        std::uint32_t segmentId = 0;
        std::uint32_t generation = 0;
    };
    struct EndOfReply {
        std::uint32_t generation = 0;
    };
    std::variant<Speak, EndOfReply> kind;
};

/// The writing end of the speaker mixer's clip queue and the speaker's rate;
/// empty while the session has no speaker. Held only for a look or one write.
struct ClipWriterSlot {
    std::mutex mutex;
    std::optional<voice::SpscProducer<voice::MixerClip>> writer;
    std::uint32_t rate = 0;
};

/// Trims a synthesis to its sound: from up to 30 ms before the first sample
/// above max(2% of the peak, 0.001) to 60 ms after the last. Empty when
/// nothing rises above it.
[[nodiscard]] std::span<float const> trim_synth_silence(std::span<float const> samples, std::uint32_t rate);

/// The pause after a piece, in ms, by the last character of its trimmed
/// text: 70 after , ; : —, 160 after . ! ? …, else 50.
[[nodiscard]] std::uint32_t pause_after_segment(std::string_view text);

/// How the worker synthesises one piece.
using SegmentSynthesis = std::function<Result<SynthAudio>(std::string_view text, SynthStopHandle& stop)>;

/// Everything the worker needs; `mixer`, `clip_writer` and `stop_handle`
/// must be set.
struct VoiceTtsWorkerInputs {
    /// The session closes it when it ends; the worker then leaves.
    rt::Channel<SynthRequest> requests { 1 };
    /// The 50 ms receive and the 10 ms waits run on it; null: the real clock.
    std::shared_ptr<rt::Clock> clock;
    std::shared_ptr<voice::MixerShared> mixer;
    std::shared_ptr<ClipWriterSlot> clip_writer;
    std::shared_ptr<SynthStopHandle> stop_handle;
    std::shared_ptr<std::atomic<bool>> stop;
    std::function<void(VoiceEvent)> sink;
    /// None when no voice is installed: then, unless `synthesize` is set,
    /// the first piece reports it once and every piece is dropped.
    std::unique_ptr<VoiceSynth> synth;
    /// Empty: synthesize_segment on `synth`. Tests put their own here.
    SegmentSynthesis synthesize;
};

/// The body of "voice-tts": leaves when the stop flag is set or the channel
/// is closed. Starts the warm-up on a thread "voice-warm" of its own, which
/// it joins before it returns; the synthesizer goes with it.
void voice_tts_worker(VoiceTtsWorkerInputs inputs);

/// Starts voice_tts_worker on a thread named "voice-tts"; the system's text
/// when it refuses one. The owner sets the stop flag, closes the channel and
/// joins the thread.
[[nodiscard]] Result<std::thread> start_voice_tts_worker(VoiceTtsWorkerInputs inputs);

} // namespace quorval
