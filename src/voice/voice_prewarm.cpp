#include "voice/voice_prewarm.h"

#include "base/log.h"
#include "base/thread_name.h"
#include "voice/kokoro.h"
#include "voice/model_caches.h"
#include "voice/voice_prepare.h"
#include "voice/whisper_cache.h"

#include <chrono>
#include <system_error>
#include <utility>

namespace quorval {

namespace {

constexpr char kPrewarmLogTarget[] = "voice";

long long prewarm_elapsed_ms(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

void prewarm_recognizer(SttEngine& engine, std::filesystem::path const& folder, std::string const& model)
{
    set_current_thread_name("voice-prewarm-asr");
    auto const start = std::chrono::steady_clock::now();
    auto loaded = load_whisper_model(engine, folder, model);
    if (!loaded) {
        log::warn(kPrewarmLogTarget, "couldn't warm the recognizer: " + loaded.error());
        return;
    }
    // A model already in the cache answers at once; the time says so.
    if (!loaded->loaded)
        log::info(kPrewarmLogTarget, "recognizer warmed in " + std::to_string(prewarm_elapsed_ms(start)) + " ms");
}

void prewarm_voice(TtsEngine& engine, std::filesystem::path const& folder, std::string const& voice,
    std::string const& model)
{
    set_current_thread_name("voice-prewarm-tts");
    auto const start = std::chrono::steady_clock::now();
    auto const audio = kokoro_synthesize(engine, folder, TtsSynthArgs { "Hi.", voice, 1.0F, model });
    if (!audio) {
        log::warn(kPrewarmLogTarget, "couldn't warm the voice: " + audio.error());
        return;
    }
    log::info(kPrewarmLogTarget, "voice warmed in " + std::to_string(prewarm_elapsed_ms(start)) + " ms");
}

} // namespace

Result<void> voice_prewarm(VoicePrewarmContext const& context, voice::VoicePrewarmArgs const& args)
{
    auto const whisper = QV_TRY(context.whisper_folder());
    auto const kokoro = QV_TRY(context.kokoro_folder());

    std::error_code error;
    if (is_plain_file_name(args.stt_model) && std::filesystem::is_regular_file(whisper / args.stt_model, error)) {
        (void)context.threads->start(
            [engine = context.stt, whisper, model = args.stt_model] { prewarm_recognizer(*engine, whisper, model); });
    }
    if (auto model = check_voice_synthesis_files(kokoro, args.tts_model, args.voice)) {
        (void)context.threads->start([engine = context.tts, kokoro, voice = args.voice, model = std::move(*model)] {
            prewarm_voice(*engine, kokoro, voice, model);
        });
    }
    return {};
}

} // namespace quorval
