// The speech synthesis command `tts_synth`, bound by the voice area.
#pragma once

namespace quorval {

class AreaSetup;

/// Binds tts_synth: the samples of the request as a binary reply.
void register_tts_commands(AreaSetup& setup);

} // namespace quorval
