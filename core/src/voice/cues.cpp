#include "voice/cues.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

// Every figure here is single precision on purpose, and the file is compiled
// without fused multiply-adds, so a cue has the same samples on every machine.

namespace quorval::voice {

namespace {

constexpr std::array<CueTone, 2> kCueListening { { { 0.0f, 880.0f, 0.10f, 0.09f }, { 0.085f, 1318.51f, 0.13f, 0.085f } } };
constexpr std::array<CueTone, 1> kCueThinking { { { 0.0f, 587.33f, 0.16f, 0.045f } } };
constexpr std::array<CueTone, 2> kCueDone { { { 0.0f, 1318.51f, 0.10f, 0.07f }, { 0.085f, 880.0f, 0.14f, 0.07f } } };
constexpr std::array<CueTone, 2> kCueError { { { 0.0f, 392.0f, 0.14f, 0.09f }, { 0.13f, 293.66f, 0.20f, 0.09f } } };
constexpr std::array<CueTone, 3> kCueWake {
    { { 0.0f, 659.25f, 0.12f, 0.07f }, { 0.07f, 880.0f, 0.12f, 0.07f }, { 0.14f, 1108.73f, 0.20f, 0.075f } }
};

// A float-to-count conversion that truncates and saturates (NaN and negative
// values give 0), as the sample positions need.
std::size_t cue_samples_of(float value)
{
    if (!(value > 0.0f))
        return 0;
    if (value >= static_cast<float>(std::numeric_limits<std::uint32_t>::max()))
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::size_t>(value);
}

} // namespace

std::span<CueTone const> cue_tones(std::uint8_t id)
{
    switch (id) {
    case 0:
        return kCueListening;
    case 1:
        return kCueThinking;
    case 2:
        return kCueDone;
    case 3:
        return kCueError;
    case 4:
        return kCueWake;
    default:
        return {};
    }
}

std::vector<float> render_cue(std::uint8_t id, std::uint32_t rate)
{
    return render_tones(cue_tones(id), rate);
}

std::vector<float> render_tones(std::span<CueTone const> tones, std::uint32_t rate)
{
    float const r = rate == 0 ? 1.0f : static_cast<float>(rate);
    // 20 ms of tail after the last tone.
    float end = 0.0f;
    for (auto const& tone : tones)
        end = std::max(end, tone.startSeconds + tone.durationSeconds + 0.02f);
    std::vector<float> samples(cue_samples_of(std::ceil(end * r)), 0.0f);

    float const attack = 0.012f * r; // 12 ms, in samples, not rounded
    for (auto const& tone : tones) {
        std::size_t const width = cue_samples_of(tone.durationSeconds * r);
        if (width == 0)
            continue;
        std::size_t const offset = cue_samples_of(tone.startSeconds * r);
        // ln(1e-4) / width: the decay would reach -80 dB at the tone's end,
        // where it is cut off instead.
        float const decay = -9.2103405f / static_cast<float>(width);
        float const step = tone.frequencyHz * 6.2831855f;
        for (std::size_t j = 0; j < width && offset + j < samples.size(); ++j) {
            float const jf = static_cast<float>(j);
            float const envelope = jf < attack ? jf / attack : std::exp((jf - attack) * decay);
            samples[offset + j] += std::sin(jf * step / r) * envelope * tone.amplitude;
        }
    }
    return samples;
}

std::vector<std::vector<float>> render_cue_table(std::span<std::uint8_t const> ids, std::uint32_t rate)
{
    std::vector<std::vector<float>> table;
    table.reserve(ids.size());
    for (std::uint8_t const id : ids)
        table.push_back(render_cue(id, rate));
    return table;
}

} // namespace quorval::voice
