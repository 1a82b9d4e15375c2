// Loading the models of a coming conversation ahead of time: one thread loads
// the recogniser into the recognition cache, another has the Kokoro engine
// speak "Hi." once. The command answers at once; what the threads achieve is
// only logged.
#pragma once

#include "base/error.h"
#include "voice/voice_options.h"
#include "voice/background_threads.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace quorval {

struct SttEngine;
struct TtsEngine;

struct VoicePrewarmContext {
    std::function<Result<std::filesystem::path>()> whisper_folder;
    std::function<Result<std::filesystem::path>()> kokoro_folder;
    std::shared_ptr<SttEngine> stt;
    std::shared_ptr<TtsEngine> tts;
    /// Owner of "voice-prewarm-asr" and "voice-prewarm-tts".
    std::shared_ptr<voice::BackgroundThreads> threads;
};

/// Resolves both folders (their failure is the answer) and starts the
/// warm-ups whose files are there; a warm-up that cannot start is skipped.
[[nodiscard]] Result<void> voice_prewarm(VoicePrewarmContext const& context, voice::VoicePrewarmArgs const& args);

} // namespace quorval
