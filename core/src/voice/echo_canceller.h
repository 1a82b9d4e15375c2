// The echo canceller of a voice session: it learns the speaker's own sound
// from the far-end blocks it is shown and removes it from the microphone
// blocks. Everything is 16 kHz mono in blocks of 160 samples (10 ms). The
// session holds one per speaker, made afresh after a device change.
#pragma once

#include "base/error.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>

namespace quorval::voice {

/// Samples in one block the canceller takes.
inline constexpr std::size_t kEchoBlockSamples = 160;

class EchoCanceller {
public:
    virtual ~EchoCanceller();
    /// Shows the canceller one block the speaker played; false when it
    /// refused the block.
    virtual bool analyze_render(std::span<float const> block) = 0;
    /// Removes the echo from one microphone block into `out` (same size);
    /// false when it refused the block (`out` is then unspecified).
    virtual bool process_capture(std::span<float const> block, std::span<float> out) = 0;
    /// How far the microphone lags the speaker, in milliseconds.
    virtual void set_stream_delay_ms(int delay_ms) = 0;
    /// Echo-return-loss enhancement in dB; none while it has no value.
    [[nodiscard]] virtual std::optional<double> erle() = 0;
};

/// WebRTC's audio processing with only its echo canceller on, metrics
/// enabled, every stream 16 kHz mono. Fails with a sentence.
[[nodiscard]] Result<std::unique_ptr<EchoCanceller>> make_webrtc_echo_canceller();

/// Makes a canceller per speaker; tests hand in their own.
using EchoCancellerFactory = std::function<Result<std::unique_ptr<EchoCanceller>>()>;

} // namespace quorval::voice
