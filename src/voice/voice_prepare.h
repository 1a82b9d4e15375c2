// What a voice session will use, decided before it starts: its devices, the
// recognition model and its loader, the voice-activity model, the wake
// phrases and the reply synthesizer. The failures are the first a user meets
// when speech is not set up, so they say what is missing.
#pragma once

#include "base/error.h"
#include "voice/voice_options.h"
#include "voice/voice_session.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval {

namespace audio {
class AudioHost;
}
namespace shell {
class Shell;
}
struct SttEngine;
struct TtsEngine;

/// Where preparation finds the devices, the model folders and the engines.
struct VoicePreparationContext {
    std::shared_ptr<audio::AudioHost> host;
    std::function<Result<std::filesystem::path>()> whisper_folder;
    std::function<Result<std::filesystem::path>()> voice_models_folder;
    std::function<Result<std::filesystem::path>()> kokoro_folder;
    std::shared_ptr<SttEngine> stt;
    std::shared_ptr<TtsEngine> tts;
};

/// The three model folders of the application, each resolved (and made) on
/// every call.
struct VoiceFolders {
    std::function<Result<std::filesystem::path>()> whisper;
    std::function<Result<std::filesystem::path>()> voice_models;
    std::function<Result<std::filesystem::path>()> kokoro;
};

[[nodiscard]] VoiceFolders voice_model_folders(shell::Shell& app);

/// The English-only Whisper files wake listening prefers, best first.
inline constexpr std::string_view kWakeModelPreference[] = { "ggml-tiny.en.bin", "ggml-base.en.bin",
    "ggml-small.en.bin" };

namespace voice {
struct InstalledModel;
}

/// The recognition file a session asks for, from what the Whisper folder
/// lists: in wake mode `wakeModel` when listed, else the first listed of
/// kWakeModelPreference, else `sttModel`; otherwise `sttModel`.
[[nodiscard]] std::string choose_recognition_model(voice::VoiceStartArgs const& args,
    std::vector<voice::InstalledModel> const& listed);

/// The session's configuration, or the first failure's sentence. Blocking.
[[nodiscard]] Result<VoiceSessionConfig> prepare_voice_session(VoicePreparationContext const& context,
    std::string const& session_id, voice::VoiceStartArgs const& args);

/// The model file name to speak with: `tts_model` trimmed, "model.onnx" when
/// blank; none when a name is not a plain file name or a file is missing.
[[nodiscard]] std::optional<std::string> check_voice_synthesis_files(std::filesystem::path const& kokoro_folder,
    std::string_view tts_model, std::string_view voice);

/// A name for one entry of a folder: not empty, "." or "..", and without
/// "/" or "\".
[[nodiscard]] bool is_plain_file_name(std::string_view name);

/// An existing regular file that is not a link.
[[nodiscard]] bool is_plain_regular_file(std::filesystem::path const& path);

} // namespace quorval
