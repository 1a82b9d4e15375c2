// The audio host on PulseAudio (and on PipeWire's pulse server), through
// libpulse on a threaded mainloop. libpulse stays behind this header.
#pragma once

#include <chrono>
#include <memory>

#include "audio/audio_host.h"

namespace quorval::audio {

/// A host that makes no connection and starts no thread until first used. It
/// connects to the server that libpulse's own rules find (PULSE_SERVER, else
/// the user's runtime folder) and never starts a sound server. No call waits
/// for the server longer than `timeout`; a server that does not answer in
/// time fails the call with a sentence saying so. Names are the devices'
/// descriptions; the monitor sources count as inputs.
[[nodiscard]] std::shared_ptr<AudioHost> make_pulse_host(
    std::chrono::milliseconds timeout = std::chrono::seconds(10));

} // namespace quorval::audio
