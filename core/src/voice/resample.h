// Sample-rate conversion of mono float audio by windowed-sinc interpolation:
// a streaming converter for the session's 16 kHz processing (microphone and
// echo reference), and a one-block converter for synthesized speech on its
// way to a device. Both read their Blackman-windowed sinc kernel from a
// table; the cut-off sits at 95 % of the lower of the two Nyquist frequencies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorval::voice {

namespace resample_detail {

/// Kernel weights that several outputs share. Outputs whose centres sit at
/// bit-for-bit the same fraction of an input sample, with the same taps
/// around it, get the same weights; they are computed once and reused, so the
/// samples are the same as if each output had computed its own.
struct WeightCache {
    struct Entry {
        std::uint64_t fraction = 0; // bits of the centre's fractional part
        std::int64_t offset = 0;    // first tap, relative to the centre's whole part
        std::size_t taps = 0;
        std::size_t vector = 0;     // index in `vectors`, plus one; 0 for a free slot
    };
    std::vector<Entry> slots;                // open addressing
    std::vector<std::vector<float>> vectors; // never reallocated once filled
    std::size_t hits = 0, misses = 0;
    bool lookups = true;                     // off once lookups keep missing
    std::vector<float> planes;               // the input split by a whole step
};

} // namespace resample_detail

/// Converts a stream block by block with no seams between blocks: the output
/// is the same whatever the block sizes. Holds back about half the kernel
/// width of input until later input arrives. Not for the audio thread (the
/// history may grow with a block).
class Resampler {
public:
    /// Rates in Hz; 0 is taken as 1.
    Resampler(std::uint32_t inputRate, std::uint32_t outputRate);

    /// Appends to `output` every sample the input so far allows; `output` is
    /// not cleared. Equal rates copy the block through.
    void process(std::span<float const> block, std::vector<float>& output);

    [[nodiscard]] double half_width() const { return m_halfWidth; }
    [[nodiscard]] std::size_t table_length() const { return m_table.size(); }
    [[nodiscard]] std::size_t history_length() const { return m_history.size(); }
    [[nodiscard]] double position() const { return m_position; }

private:
    std::vector<float> m_history; // input not yet consumed
    std::vector<float> m_table;   // kernel at distances 0, 1/128, 2/128, ... input samples
    double m_step = 1;            // input samples per output sample
    double m_position = 0;        // of the next output, in input samples from the history's start
    double m_halfWidth = 0;       // kernel reach on each side, in input samples
    bool m_passThrough = false;
    resample_detail::WeightCache m_cache;
};

/// Converts one whole block from `sourceRate` to `targetRate` (Hz), seeing
/// silence beyond its edges; nothing is kept between calls. An empty input
/// gives an empty result; equal rates, or 0 on either side, copy the input.
[[nodiscard]] std::vector<float> resample_sinc(std::span<float const> input, std::uint32_t sourceRate,
    std::uint32_t targetRate);

/// The length of `resample_sinc`'s kernel table for these rates (0 when it
/// copies); it shows how far the kernel reaches.
[[nodiscard]] std::size_t resample_sinc_table_length(std::uint32_t sourceRate, std::uint32_t targetRate);

} // namespace quorval::voice
