#include "areas/area_list.h"
#include "areas/area_setup.h"

#include "audio/audio_host.h"
#include "audio/pulse_host.h"
#include "commands/voice/dictation_commands.h"
#include "commands/voice/voice_commands.h"
#include "commands/voice/model_commands.h"
#include "commands/voice/playback_commands.h"
#include "commands/voice/tts_commands.h"
#include "dispatch/dispatcher.h"
#include "services/app_services.h"
#include "state/app_state.h"
#include "voice/audio_devices.h"
#include "voice/audio_io.h"
#include "voice/model_caches.h"
#include "voice/voice_sessions.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <memory>

namespace quorval {

// Runs on the blocking pool (a Task row); a fault inside the listing ends
// this call with a sentence, not the program.
static Reply voice_list_devices(audio::AudioHost& host)
{
    try {
        auto list = list_voice_devices(host);
        if (!list)
            return std::unexpected(Json(std::move(list).error()));
        return voice_device_list_json(*list);
    } catch (std::exception const& e) {
        return std::unexpected(Json(std::string("Device listing failed: ") + e.what()));
    } catch (...) {
        return std::unexpected(Json(std::string("Device listing failed: unknown error")));
    }
}

void register_voice_area(AreaSetup& setup)
{
    // The sound system, connected on first use; a test provides its fake
    // here. Its thread is stopped and joined at exit.
    auto host = setup.state<audio::AudioHost>([] { return audio::make_pulse_host(); });
    // Stream threads whose opener stopped waiting for a hung server are
    // joined at exit. Handed over before the host, so they are joined after
    // it has shut down and let go of any call they are stuck in.
    auto stream_threads = setup.state<AudioStreamThreads>();
    setup.own("audio stream threads", [stream_threads] { stream_threads->join_all(); });
    setup.own("audio host", [host] { host->shut_down(); });
    setup.dispatcher().set_handler(CommandId::voice_list_devices,
        [host](CommandCall&) { return voice_list_devices(*host); });
    // The recognition model cache and the synthesis engine keep their times
    // on the services' clock.
    setup.shell_state<SttEngine>()->clock = setup.services().clock;
    setup.shell_state<TtsEngine>()->clock = setup.services().clock;
    (void)setup.shell_state<TtsPlayer>();
    (void)setup.shell_state<VoiceEngine>();
    register_dictation_commands(setup, host);
    register_voice_session_commands(setup, host, stream_threads);
    register_model_commands(setup, setup.shell_state<SttEngine>(), setup.shell_state<TtsEngine>());
    register_playback_commands(setup, host);
    register_tts_commands(setup);
    // A window's voice sessions end with the window and with its page.
    setup.on_window_destroyed(drop_window_voice_session);
    setup.on_page_load(drop_window_voice_session);
    setup.on_shell_setup([&setup](shell::Shell& app) {
        setup.own("stt idle sweeper", start_stt_idle_sweeper(app, *setup.services().runtime));
        setup.own("tts idle sweeper", start_tts_idle_sweeper(app, *setup.services().runtime));
    });
}

} // namespace quorval
