// The voice streams' handling of device buffers, on hostile bytes: any
// sample values, any length, any channel count. Capture mixes whole frames
// only and never writes more than the ring holds; rendering fills exactly
// the buffer, every channel of a frame alike, in chunks the scratch buffer
// holds.
#include "fuzz_target.h"

#include "voice/audio_io.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

template <class T>
std::vector<T> voice_fuzz_samples(std::uint8_t const* data, std::size_t size)
{
    std::vector<T> out(size / sizeof(T));
    if (!out.empty())
        std::memcpy(out.data(), data, out.size() * sizeof(T));
    return out;
}

template <class T>
void voice_fuzz_capture(std::uint8_t const* data, std::size_t size, std::size_t channels, std::size_t room)
{
    auto const samples = voice_fuzz_samples<T>(data, size);
    auto ring = quorval::voice::make_spsc_ring<float>(room);
    quorval::audio_io_detail::capture_frames(std::span<T const>(samples), channels, ring.producer);
    std::size_t const frames = samples.size() / std::max<std::size_t>(channels, 1);
    std::vector<float> got(room + 1);
    std::size_t const n = ring.consumer.pop_some(got);
    quorval::fuzz::check(n == std::min(frames, room), "every whole frame that fits becomes one sample");
    if constexpr (!std::is_same_v<T, float>)
        for (std::size_t i = 0; i < n; ++i)
            quorval::fuzz::check(got[i] >= -1.0F && got[i] <= 1.0F, "integer samples mix within full scale");
}

template <class T>
void voice_fuzz_render(std::vector<float> const& source, std::size_t samples, std::size_t channels)
{
    std::vector<T> out(samples, T(1));
    std::vector<float> scratch(quorval::audio_io_detail::kRenderChunkFrames);
    std::size_t next = 0;
    std::size_t rendered = 0;
    quorval::audio_io_detail::render_frames(std::span<T>(out), channels, 48000, 0, scratch,
        [&](std::span<float> mono, std::uint64_t) {
            quorval::fuzz::check(!mono.empty() && mono.size() <= scratch.size(), "a chunk fits the scratch buffer");
            for (float& x : mono)
                x = source.empty() ? 0.0F : source[next++ % source.size()];
            rendered += mono.size();
        });
    std::size_t const width = std::max<std::size_t>(channels, 1);
    quorval::fuzz::check(rendered == samples / width, "one mono value per whole frame");
    // Compared as bytes: a NaN equals itself here.
    std::size_t const whole = out.size() / width * width;
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::size_t const first = i < whole ? i / width * width : (whole == 0 ? i : whole - width);
        quorval::fuzz::check(std::memcmp(&out[i], &out[first], sizeof(T)) == 0,
            "every channel of a frame, and a partial last frame, carries the frame's value");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size < 3)
        return 0;
    std::size_t const channels = data[0] % 9; // 0 counts as 1
    std::size_t const room = 1 + data[1] % 64;
    std::uint8_t const kind = data[2];
    data += 3;
    size -= 3;
    switch (kind % 4) {
    case 0: voice_fuzz_capture<std::int16_t>(data, size, channels, room); break;
    case 1: voice_fuzz_capture<std::int32_t>(data, size, channels, room); break;
    case 2: voice_fuzz_capture<std::uint16_t>(data, size, channels, room); break;
    default: voice_fuzz_capture<float>(data, size, channels, room); break;
    }
    // The same bytes as the mixer's output, and a device buffer of a length
    // they choose (up to a few chunks).
    auto const source = voice_fuzz_samples<float>(data, size);
    std::size_t const samples
        = size == 0 ? 0 : (static_cast<std::size_t>(data[0]) << 6 | (size > 1 ? data[1] : 0)) % 20000;
    switch ((kind / 4) % 5) {
    case 0: voice_fuzz_render<std::int16_t>(source, samples, channels); break;
    case 1: voice_fuzz_render<std::int32_t>(source, samples, channels); break;
    case 2: voice_fuzz_render<std::uint16_t>(source, samples, channels); break;
    case 3: voice_fuzz_render<float>(source, samples, channels); break;
    default: voice_fuzz_render<double>(source, samples, channels); break;
    }
    return 0;
}
