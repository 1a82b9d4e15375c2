// The recognition model cache: at most one loaded Whisper model, shared by
// dictation, voice sessions' recognisers and warm-ups, found again by file
// name, forgotten when its file goes, and unloaded by the idle sweeper after
// five minutes without use. The state lives in `SttEngine`.
#pragma once

#include "voice/dictation_segmenter.h"
#include "voice/model_caches.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

struct whisper_state; // Defined in <whisper.h>, which stays in the .cpp files.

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

/// Dictation's recognition language: "en" for none or a blank text; for
/// "auto" (exactly) detection ("auto") with a multilingual model, else "en";
/// otherwise the text trimmed of white space.
[[nodiscard]] std::string resolve_dictation_language(std::optional<std::string> const& language, bool multilingual);

/// One recognition of 16 kHz samples on `state` with dictation's parameters
/// ("auto": the language is detected). No samples or a failed run give the
/// empty text with 1.0.
[[nodiscard]] voice::DictationRecognition transcribe_dictation(whisper_context* context, whisper_state* state,
    std::span<float const> samples, std::string const& language, std::int32_t n_threads);

/// The segmenter's recogniser: a whisper.cpp state of its own on a shared
/// context, with the resolved language and the thread count.
class WhisperDictationTranscriber final : public voice::DictationTranscriber {
public:
    /// Fails with "Couldn't initialise the voice model: ..." when
    /// whisper.cpp gives no state.
    [[nodiscard]] static std::expected<std::unique_ptr<WhisperDictationTranscriber>, std::string> create(
        std::shared_ptr<whisper_context> context, std::optional<std::string> const& language);
    ~WhisperDictationTranscriber() override;
    WhisperDictationTranscriber(WhisperDictationTranscriber const&) = delete;
    WhisperDictationTranscriber& operator=(WhisperDictationTranscriber const&) = delete;

    [[nodiscard]] voice::DictationRecognition transcribe(std::span<float const> samples) override;
    [[nodiscard]] std::string const& language() const { return m_language; }

private:
    WhisperDictationTranscriber(std::shared_ptr<whisper_context> context, whisper_state* state,
        std::string language);
    // The state is freed before the context reference goes.
    std::shared_ptr<whisper_context> m_context;
    whisper_state* m_state = nullptr;
    std::string m_language;
    std::int32_t m_n_threads = 1;
};

/// Samples of silence a freshly loaded model first hears (1.1 s), so that
/// the first words spoken do not wait for whisper.cpp's first-run set-up.
inline constexpr std::size_t kDictationWarmUpSamples = 17600;

/// The work of `stt_warm_model`: unless a dictation runs, loads `model`
/// from `folder` and, when this loaded it, runs one recognition over
/// silence. Every failure is silent.
void warm_whisper_model(SttEngine& engine, std::filesystem::path const& folder, std::string const& model);

/// One check of the idle sweeper: unless a dictation runs or a voice session
/// holds the model, drops a model unused for 300 s. True when it dropped one.
bool sweep_idle_whisper_model(SttEngine& engine);

/// Runs sweep_idle_whisper_model every 60 s on `runtime`'s timers (and so on
/// its clock), the first 60 s from now. The returned function stops it; it
/// may be called once, from any thread.
/// `engine` must outlive the sweeper's stop.
[[nodiscard]] std::function<void()> start_whisper_idle_sweeper(rt::Runtime& runtime, SttEngine& engine);

} // namespace quorval
