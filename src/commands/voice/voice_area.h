// The voice and speech commands that this build answers.
#pragma once

namespace quorval {

class Dispatcher;

/// Installs the voice area's bodies.
void register_voice_area(Dispatcher& dispatcher);

} // namespace quorval
