// The five cue sounds of a voice session (listening, thinking, done, error,
// wake), synthesized from a small table of sine tones rather than stored as
// recordings. The speaker thread renders all of them once at the device rate
// before its stream starts, so the audio callback only copies samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorval::voice {

/// One tone of a cue.
struct CueTone {
    float startSeconds = 0; //!< from the start of the cue
    float frequencyHz = 0;
    float durationSeconds = 0;
    float amplitude = 0; //!< peak level, full scale 1
};

/// Cue ids are the positions of the cues in `VoiceCue`: listening 0,
/// thinking 1, done 2, error 3, wake 4.
inline constexpr std::size_t kCueCount = 5;

/// The tones of cue `id` (0 to 4) in the order they are mixed.
[[nodiscard]] std::span<CueTone const> cue_tones(std::uint8_t id);

/// The samples of cue `id` (0 to 4), mono at `rate` Hz (0 is taken as 1):
/// each tone rises linearly over 12 ms and decays exponentially, overlapping
/// tones add unclipped, and 20 ms of silence follow the last one.
[[nodiscard]] std::vector<float> render_cue(std::uint8_t id, std::uint32_t rate);

/// The samples of any list of tones, as `render_cue` renders a cue's: the
/// buffer ends 20 ms after the tone that ends last.
[[nodiscard]] std::vector<float> render_tones(std::span<CueTone const> tones, std::uint32_t rate);

/// `render_cue` of every id in `ids`, at one rate, in list order.
[[nodiscard]] std::vector<std::vector<float>> render_cue_table(std::span<std::uint8_t const> ids, std::uint32_t rate);

} // namespace quorval::voice
