// Speech synthesis with the Kokoro model on ONNX Runtime: text, then
// phonemes from espeak-ng, then token ids, then one model run with a style
// row of the voice file, giving mono floats at 24 kHz. One `TtsEngine` per
// process keeps the converter for good and at most one model session with
// one voice, reused while callers ask for the same model; the idle sweeper
// unloads an unused model after five minutes unless a voice session holds
// the engine. Every model run of the process happens under the engine's
// loaded-model lock, so runs are one at a time.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "base/json_record_fields.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct OrtRunOptions;

namespace quorval {

namespace platform {
struct AppDirs;
}
namespace rt {
class Runtime;
}
struct TtsEngine;

/// Samples per second of everything the model gives.
inline constexpr std::uint32_t kKokoroSampleRate = 24000;
/// Phoneme ids kept of a text; the rest of a longer text is not spoken.
inline constexpr std::size_t kKokoroMaxTokens = 510;
/// Floats in one style row of a voice file.
inline constexpr std::size_t kKokoroStyleSize = 256;

/// What to say, with which voice and model file of the `kokoro-tts` folder.
struct TtsSynthArgs {
    std::string text;
    std::string voice;
    /// None: 1.0. Clamped to 0.5 … 2.0 by the engine.
    std::optional<float> speed;
    std::string model;
};

/// A run-options object a caller keeps so that another thread can cut the
/// model run that uses it short.
class KokoroRunOptions {
public:
    /// Fails with ONNX Runtime's text (or its load failure).
    [[nodiscard]] static Result<std::shared_ptr<KokoroRunOptions>> create();
    ~KokoroRunOptions();
    KokoroRunOptions(KokoroRunOptions const&) = delete;
    KokoroRunOptions& operator=(KokoroRunOptions const&) = delete;

    /// Raises the terminate flag: a run using these options ends at once
    /// with an error, and so does any later run with them.
    void terminate();
    [[nodiscard]] OrtRunOptions* get() const { return m_options; }

private:
    explicit KokoroRunOptions(OrtRunOptions* options);
    OrtRunOptions* m_options = nullptr;
};

/// "kokoro-tts" in the shell's data folder of `identifier`, made with its
/// parents on every call. "No app data dir: …", "Couldn't create kokoro dir: …".
[[nodiscard]] Result<std::filesystem::path> kokoro_dir(platform::AppDirs const& dirs, std::string_view identifier);

/// The floats of `folder`/`id`.bin, rows of 256. Sentences: "Invalid voice
/// id.", "Voice '…' isn't downloaded. …", "Couldn't read voice '…': …",
/// "Voice file '…' looks corrupt.".
[[nodiscard]] Result<std::vector<float>> load_voice_file(std::filesystem::path const& folder, std::string_view id);

/// The floats of a voice file's bytes, as load_voice_file reads them: a
/// non-zero multiple of 1024 bytes, else "Voice file '`id`' looks corrupt.".
[[nodiscard]] Result<std::vector<float>> decode_voice_file(std::string_view id, std::span<std::uint8_t const> bytes);

/// Words of five or more letters written all in capitals are lowered (WARNING
/// becomes warning; NASA and GPU stay), so the converter does not spell them.
[[nodiscard]] std::string lowercase_shouted_words(std::string_view text);

/// The model's ids of the phoneme text's characters, unknown ones skipped,
/// at most kKokoroMaxTokens; without the padding ids around them.
[[nodiscard]] std::vector<std::int64_t> kokoro_token_ids(std::string_view phonemes);

/// The samples of `request`, synthesised in `folder`; none for a text without
/// phonemes (nothing is loaded then). Blocks for the whole conversion and run.
/// `run_options`, when given, lets another thread terminate the run. The
/// model is waited for at most 60 s: "The voice engine is busy; try again in
/// a moment." when another run holds it longer.
[[nodiscard]] Result<std::vector<float>> kokoro_synthesize(TtsEngine& engine, std::filesystem::path const& folder,
    TtsSynthArgs const& request, KokoroRunOptions const* run_options = nullptr);

/// Drops the loaded model and voice when the model's name is exactly `model`.
void forget_model(TtsEngine& engine, std::string_view model);

/// A voice session holds the engine while its synthesizer lives; a held
/// engine is never swept. Releasing counts as a use of a loaded model.
void hold_engine(TtsEngine& engine);
void release_engine(TtsEngine& engine);

/// One check of the idle sweeper: unless a voice session holds the engine,
/// drops a model unused for 300 whole seconds. True when it dropped one.
bool sweep_idle_kokoro_model(TtsEngine& engine);

/// Runs sweep_idle_kokoro_model every 60 s on `runtime`'s timers, the first
/// 60 s from now. The returned function stops it; `engine` must outlive it.
[[nodiscard]] std::function<void()> start_kokoro_idle_sweeper(rt::Runtime& runtime, TtsEngine& engine);

/// The bytes of `tts_synth`'s reply: each sample as 4 little-endian bytes.
[[nodiscard]] std::string samples_to_le_bytes(std::span<float const> samples);

} // namespace quorval

namespace quorval::json {

/// An object: `text`, `voice`, `model` required; `speed` a number or null.
template <>
struct Decoder<TtsSynthArgs> {
    [[nodiscard]] static Result<TtsSynthArgs> decode(Json const& value);
};

} // namespace quorval::json
