// The read-aloud playback commands and the system voice commands, bound by
// the voice area.
#pragma once

#include <memory>

namespace quorval {

class AreaSetup;

namespace audio {
class AudioHost;
}

/// Binds tts_play_open, tts_play_synth, tts_play_set_gain, tts_play_stop,
/// tts_play_end, tts_list_output_devices and the three tts_system_ commands,
/// and hands the playback threads over to be stopped and joined at exit.
void register_playback_commands(AreaSetup& setup, std::shared_ptr<audio::AudioHost> host);

} // namespace quorval
