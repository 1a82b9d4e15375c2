// The recognition model cache: at most one loaded Whisper model, shared by
// dictation, voice sessions' recognisers and warm-ups, found again by file
// name, forgotten when its file goes, and unloaded by the idle sweeper after
// five minutes without use. The state lives in `SttEngine`.
#pragma once

#include "state/app_state.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorval {

namespace rt {
class Runtime;
}

class WhisperRecognizer;

struct WhisperModelLoad {
    std::shared_ptr<whisper_context> context;
    /// True when this call loaded the model, false on a cache hit.
    bool loaded = false;
};

/// "Invalid model filename." unless `model` is a plain file name that the
/// listing of the `whisper-models` folder would show (a ".bin" file).
[[nodiscard]] std::expected<void, std::string> check_whisper_model_name(std::string const& model);

/// The cached context when its file name equals `model` byte for byte, else
/// loads `folder`/`model` and caches it in place of any other model (whose
/// users keep their references). Loads run one at a time.
[[nodiscard]] std::expected<WhisperModelLoad, std::string> load_whisper_model(SttEngine& engine,
    std::filesystem::path const& folder, std::string const& model);
/// The cached context for exactly this name, marking it used; else null.
[[nodiscard]] std::shared_ptr<whisper_context> find_loaded_model(SttEngine& engine, std::string const& model);
/// Drops the cached model if its name is exactly `model`.
[[nodiscard]] std::expected<void, std::string> forget_whisper_model(SttEngine& engine, std::string const& model);
/// Marks the cached model, whatever its name, used now.
void touch_whisper_model(SttEngine& engine);

/// The processors the process may use, 4 when unknown, at most 8.
[[nodiscard]] std::int32_t whisper_thread_count();

/// Keeps the cached model from the idle sweeper while a voice session's
/// recogniser lives. The engine outlives every lease (it lives as long as
/// the process).
class WhisperModelLease {
public:
    explicit WhisperModelLease(SttEngine& engine);
    /// Gives the use back and marks the model used.
    ~WhisperModelLease();
    WhisperModelLease(WhisperModelLease const&) = delete;
    WhisperModelLease& operator=(WhisperModelLease const&) = delete;

private:
    SttEngine& m_engine;
};

/// A voice session's recogniser on the cached model, warmed up with two runs
/// over 1.05 s of silence. `language` absent or blank: "en"; "auto":
/// detection with a multilingual model, else "en".
[[nodiscard]] std::expected<std::unique_ptr<WhisperRecognizer>, std::string> load_whisper_recognizer(
    SttEngine& engine, std::filesystem::path const& folder, std::string const& model,
    std::optional<std::string> const& language);

/// One check of the idle sweeper: unless a dictation runs or a voice session
/// holds the model, drops a model unused for 300 s. True when it dropped one.
bool sweep_idle_whisper_model(SttEngine& engine);

/// Runs sweep_idle_whisper_model every 60 s on `runtime`'s timers (and so on
/// its clock), the first 60 s from now. The returned function stops it; it
/// may be called once, from any thread.
/// `engine` must outlive the sweeper's stop.
[[nodiscard]] std::function<void()> start_whisper_idle_sweeper(rt::Runtime& runtime, SttEngine& engine);

} // namespace quorval
