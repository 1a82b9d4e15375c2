#include "voice/voice_sessions.h"

#include "state/app_state.h"
#include "voice/model_caches.h"
#include "voice/voice_registry.h"
#include "voice/kokoro.h"
#include "voice/whisper_cache.h"
#include "shell/shell.h"

namespace quorval {

void drop_window_voice_session(shell::Shell& app, std::string const& label)
{
    auto* voice = app.try_state<VoiceEngine>();
    if (voice == nullptr)
        return;
    drop_window_voice_sessions(*voice, label);
}

// The sweeper follows the runtime's timers, so a test's clock drives it.
std::function<void()> start_stt_idle_sweeper(shell::Shell& app, rt::Runtime& runtime)
{
    auto* engine = app.try_state<SttEngine>();
    if (engine == nullptr)
        return [] { };
    return start_whisper_idle_sweeper(runtime, *engine);
}

std::function<void()> start_tts_idle_sweeper(shell::Shell& app, rt::Runtime& runtime)
{
    auto* engine = app.try_state<TtsEngine>();
    if (engine == nullptr)
        return [] { };
    return start_kokoro_idle_sweeper(runtime, *engine);
}

} // namespace quorval
