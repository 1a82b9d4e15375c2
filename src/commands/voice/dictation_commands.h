// The dictation commands and `stt_warm_model`, bound by the voice area.
#pragma once

#include <memory>

namespace quorval {

class AreaSetup;

namespace audio {
class AudioHost;
}

/// Binds stt_transcribe_start, stt_transcribe_stop, stt_set_muted,
/// stt_push_audio, stt_list_input_devices and stt_warm_model, and hands the
/// dictation threads over to be stopped and joined at exit.
void register_dictation_commands(AreaSetup& setup, std::shared_ptr<audio::AudioHost> host);

} // namespace quorval
