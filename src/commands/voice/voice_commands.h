// The voice session commands, `voice_prewarm`, and the registry's window hook.
#pragma once

#include <memory>

namespace quorval {

class AreaSetup;
namespace audio {
class AudioHost;
}
class AudioStreamThreads;

void register_voice_session_commands(AreaSetup& setup, std::shared_ptr<audio::AudioHost> host,
    std::shared_ptr<AudioStreamThreads> stream_threads);

} // namespace quorval
