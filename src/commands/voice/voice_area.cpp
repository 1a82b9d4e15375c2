#include "areas/area_list.h"
#include "areas/area_setup.h"

#include "dispatch/dispatcher.h"
#include "state/app_state.h"
#include "voice/voice_sessions.h"

#include <variant>

namespace quorval {

// Audio comes as the call's raw bytes; speech recognition is not built, so
// the command says so once it has seen the bytes it expects.
static Reply stt_push_audio(CommandCall& call)
{
    if (!std::holds_alternative<shell::Bytes>(call.payload()))
        return std::unexpected(Json("stt_push_audio expects raw audio bytes"));
    return std::unexpected(Json("Command stt_push_audio is not available in this build yet."));
}

void register_voice_area(AreaSetup& setup)
{
    (void)setup.shell_state<SttEngine>();
    (void)setup.shell_state<TtsEngine>();
    (void)setup.shell_state<TtsPlayer>();
    (void)setup.shell_state<VoiceEngine>();
    setup.dispatcher().set_handler(CommandId::stt_push_audio, stt_push_audio);
    // A window's voice sessions end with the window and with its page.
    setup.on_window_destroyed(drop_window_voice_session);
    setup.on_page_load(drop_window_voice_session);
    setup.on_shell_setup([](shell::Shell& app) {
        start_stt_idle_sweeper(app);
        start_tts_idle_sweeper(app);
    });
}

} // namespace quorval
