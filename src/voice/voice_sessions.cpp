#include "voice/voice_sessions.h"

#include "state/app_state.h"
#include "shell/shell.h"

namespace quorval {

void drop_window_voice_session(shell::Shell& app, std::string const& label)
{
    auto* voice = app.try_state<VoiceEngine>();
    if (voice == nullptr)
        return;
    std::lock_guard lock(voice->mutex);
    ++voice->generations[label];
    // No voice session runs in this build, so there is none to end.
}

// The speech models are loaded by engines this build does not have yet; with
// nothing that can be loaded, there is nothing to sweep.
void start_stt_idle_sweeper(shell::Shell&) { }

void start_tts_idle_sweeper(shell::Shell&) { }

} // namespace quorval
