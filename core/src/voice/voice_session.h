// A voice session: one microphone, and in conversation mode one speaker, tied
// to the front end over one channel for the session's whole life. Starting
// opens the streams, builds the voice-activity detector and the echo
// canceller, and starts the thread "voice-dsp", which starts the workers
// ("voice-asr", "voice-tts", "voice-devices") and then runs the loop: it reads
// the microphone in 10 ms blocks, cancels the speaker's echo, meters, feeds
// utterance detection and carries out what it decides, and follows the
// speaker mixer's markers. The commands reach a running session through its
// shared core; the three that steer the loop post a `VoiceSessionCommand`.
#pragma once

#include "base/channel.h"
#include "base/clock.h"
#include "base/error.h"
#include "voice/asr.h"
#include "voice/audio_devices.h"
#include "voice/audio_io.h"
#include "voice/background_threads.h"
#include "voice/echo_canceller.h"
#include "voice/mixer.h"
#include "voice/synth.h"
#include "voice/vad.h"
#include "voice/voice_events.h"
#include "voice/voice_modes.h"
#include "voice/voice_options.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace quorval {

using VoiceEventSink = std::function<void(VoiceEvent)>;

/// What a session starts with; prepared from the start options.
struct VoiceSessionConfig {
    std::string sessionId;
    VoiceDevice input;
    /// Recognition hint text; empty when none was given.
    std::string vocabulary;
    /// Conversation mode only, when a speaker was found.
    std::optional<VoiceDevice> output;
    /// The Silero model file when it is installed.
    std::optional<std::filesystem::path> vadModelPath;
    /// Wake mode only.
    std::optional<std::vector<std::string>> wakePhrases;
    /// Chooses the devices again with the wishes the session started with.
    std::function<std::optional<SessionDevices>()> resolve_devices;
    /// Loads the recogniser; none in meter mode.
    std::optional<RecognizerLoader> recognizer;
    /// Conversation mode when a voice is usable.
    std::unique_ptr<VoiceSynth> synthesizer;
    std::uint32_t hangoverMs = 700;
    /// The resolved echo mode is speakers (false: headphones).
    bool speakers = false;
    bool bargeIn = false;
    bool cues = false;
    voice::VoiceSessionMode mode = voice::VoiceSessionMode::Conversation;
};

/// What sessions get from the program rather than from their options.
struct VoiceSessionEnvironment {
    VoiceAudioContext audio;
    /// Makes the canceller for a speaker; empty: WebRTC's.
    voice::EchoCancellerFactory echo_canceller;
    /// The recognition worker's text routines.
    TranscriptTextRoutines text;
    /// Owner of the "voice-dsp" threads.
    std::shared_ptr<voice::BackgroundThreads> threads;
    /// Builds the voice-activity detector; empty: Silero from the model
    /// path when it loads, else the energy detector.
    std::function<std::unique_ptr<voice::VoiceActivityDetector>(std::optional<std::filesystem::path> const&)> make_vad;
    /// How reply pieces are synthesised; empty: the session's synthesizer.
    SegmentSynthesis reply_synthesis;
};

/// A message to the loop.
struct VoiceSessionCommand {
    struct SetListening {
        bool on = true;
    };
    struct Cue {
        voice::VoiceCue cue = voice::VoiceCue::Listening;
    };
    struct Stop {
        std::string reason;
    };
    std::variant<SetListening, Cue, Stop> kind;
};

struct VoiceDiagnostics {
    std::optional<double> erle;
    double nearEnergy = 0.0;
    double processedEnergy = 0.0;
    std::uint64_t echoFrames = 0;
    float residualEcho = 0.0F;
    float inputLatencyMs = 0.0F;
    float outputLatencyMs = 0.0F;
};

/// The core the handle, the command handlers and the loop share. Every field
/// has its own lock or is atomic; only speak_segments nests two locks
/// (the synthesis sender's, then the segment names').
struct VoiceSessionShared {
    /// Never waits to send; the loop closes it when it ends, so later
    /// messages are dropped.
    rt::Channel<VoiceSessionCommand> commands;
    std::shared_ptr<voice::MixerShared> mixer;
    std::shared_ptr<SynthStopHandle> synth_stop;
    std::mutex segment_names_mutex;
    std::unordered_map<std::uint32_t, std::string> segment_names;
    std::shared_ptr<SessionVocabulary> vocabulary;
    /// The front end has said the reply being spoken is complete.
    std::atomic<bool> replyEnded { false };
    std::mutex diagnostics_mutex;
    VoiceDiagnostics diagnostics;
    /// The synthesis worker's requests; none until it exists and after the end.
    std::mutex synth_sender_mutex;
    std::optional<rt::Channel<SynthRequest>> synth_sender;
    std::atomic<std::uint32_t> nextSegmentNumber { 1 };
    std::mutex mic_mutex;
    std::condition_variable mic_released_changed;
    bool micReleased = false;

    explicit VoiceSessionShared(std::shared_ptr<voice::MixerShared> mixer_shared);
};

/// The handle start returns and the registry keeps.
struct VoiceSession {
    std::shared_ptr<VoiceSessionShared> shared;
    /// The "voice-dsp" thread's end; null when the session has no thread.
    voice::BackgroundThreads::Finished finished;
    voice::VoiceSessionMode mode = voice::VoiceSessionMode::Conversation;
    std::string sessionId;
    VoiceDevice input;
    std::optional<VoiceDevice> output;
    bool speakers = false;
    bool aecActive = false;
    voice::VadKind vadKind = voice::VadKind::energy;
    VoiceTtsKind ttsKind = VoiceTtsKind::None;
};

/// The reply of `voice_start`.
[[nodiscard]] VoiceSessionInfo voice_session_info(VoiceSession const& session);

/// Opens the streams, builds the detector and canceller and starts the loop;
/// the error is a sentence for the user. Blocking.
[[nodiscard]] Result<std::shared_ptr<VoiceSession>> start_voice_session(VoiceSessionEnvironment const& environment,
    VoiceSessionConfig config, VoiceEventSink sink);

/// Posts to the loop; dropped once the loop has ended. Never blocks.
void send_session_command(VoiceSessionShared& shared, VoiceSessionCommand command);

/// Queues the segments for synthesis in order, numbered from nextSegmentNumber,
/// all with the generation current when the call began.
void speak_segments(VoiceSessionShared& shared, std::vector<voice::VoiceSegment> const& segments);
/// Marks the end of the reply being spoken.
void end_speech(VoiceSessionShared& shared);
/// Stops the reply: a new generation, the running synthesis cut short.
void stop_speech(VoiceSessionShared& shared);
void set_vocabulary(VoiceSessionShared& shared, std::string text);
/// True once the loop has closed the microphone; false when `limit` passed first.
[[nodiscard]] bool wait_microphone_released(VoiceSessionShared& shared, std::chrono::milliseconds limit);
/// True when the session has no thread or its thread has ended.
[[nodiscard]] bool session_finished(VoiceSession const& session);

namespace voice_session_detail {

/// level(p) of the level reports: clamp((20 log10 p + 60) / 48, 0, 1); 0 for p ≤ 1e-6.
[[nodiscard]] float meter_level(float peak);

/// The end-of-session log line, or none when the session does not write one
/// (only conversation mode with the speakers echo mode does).
[[nodiscard]] std::optional<std::string> session_end_log_line(voice::VoiceSessionMode mode, bool speakers,
    VoiceDiagnostics const& diagnostics);

} // namespace voice_session_detail

} // namespace quorval
