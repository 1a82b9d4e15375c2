// The plain device listings the dictation and playback commands answer with.
#pragma once

#include "audio/audio_host.h"
#include "dispatch/command_call.h"

namespace quorval {

/// The devices of `direction` as an array of `AudioDeviceInfo` records, or
/// the listing's sentence. Runs on the blocking pool (a Task row); a fault
/// inside the listing ends the call with a sentence, not the program.
[[nodiscard]] Reply audio_device_list_reply(audio::AudioHost& host, audio::Direction direction);

} // namespace quorval
