// The speech engines' model caches: the one Whisper model kept loaded for
// dictation, voice sessions and warm-ups, and the Kokoro converter and
// model. The voice area makes one of each at start-up and hands them to the
// engines; a test makes its own. whisper.cpp and ONNX Runtime stay behind
// the engines' own files: here they are only named.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct whisper_context; // Defined in <whisper.h>; only the recognition code includes it.

namespace quorval {

namespace rt {
class Clock;
}
namespace voice {
class KokoroPhonemizer; // The espeak-ng converter; defined with the synthesis code.
}

/// An ONNX Runtime session of the Kokoro model; defined with the synthesis code.
struct KokoroSession;

/// The Whisper model the program keeps loaded for dictation, voice sessions
/// and warm-ups. The cache holds one reference to the context and every user
/// its own, so dropping the entry frees the model only once its last user
/// has let go.
struct LoadedWhisperModel {
    /// The model file name as it was asked for.
    std::string model_file;
    /// The load, the last cache hit, the end of the last dictation or lease.
    std::chrono::steady_clock::time_point last_used;
    std::shared_ptr<whisper_context> context;
};

/// Speech recognition: the one cached model and whether a dictation uses it.
/// Locks: `load_lock` before `loaded_model_mutex`.
struct SttEngine {
    static constexpr std::string_view kStateName = "SttEngine";
    /// The clock `last_used` and the idle sweeper follow; null: the real one.
    std::shared_ptr<rt::Clock> clock;
    /// Set while a dictation runs, by whoever keeps the running dictation:
    /// its model is then never swept away, and no warm-up runs beside it.
    std::atomic<bool> dictating { false };
    std::mutex loaded_model_mutex;
    std::optional<LoadedWhisperModel> loaded_model;
    /// Live WhisperModelLease objects (voice sessions' recognisers).
    std::atomic<std::uint64_t> voice_users { 0 };
    /// Held for the whole of a load, so loads run one at a time.
    std::mutex load_lock;
};

/// The Kokoro model session and voice in memory.
struct LoadedVoiceModel {
    /// The model file name exactly as the caller gave it.
    std::string model;
    std::shared_ptr<KokoroSession> session;
    std::string voice_id;
    /// The voice file's rows of 256 floats.
    std::vector<float> voice;
    /// The load, every successful synthesis, and a voice session's release.
    std::chrono::steady_clock::time_point last_used;
};

/// Speech synthesis: the converter, kept for good once built, and at most one
/// loaded model. Locks: `phonemizer_mutex` and `loaded_mutex` are never held
/// together; every model run holds `loaded_mutex`, waiting for it only a
/// bounded time.
struct TtsEngine {
    static constexpr std::string_view kStateName = "TtsEngine";
    /// The clock `last_used` and the idle sweeper follow; null: the real one.
    std::shared_ptr<rt::Clock> clock;
    std::mutex phonemizer_mutex;
    std::shared_ptr<voice::KokoroPhonemizer> phonemizer;
    std::timed_mutex loaded_mutex;
    std::optional<LoadedVoiceModel> loaded;
    /// Voice sessions holding the engine; none while it is 0.
    std::atomic<std::uint64_t> activeSessions { 0 };
};

} // namespace quorval
