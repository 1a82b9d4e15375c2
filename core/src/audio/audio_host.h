// The sound system as the voice features see it: the default device of each
// direction, a fresh list of devices, a device's default stream configuration,
// and input and output streams whose callbacks run on the host's own audio
// thread. The interface sits in the core so that the speech engines can use
// it without the application; the application implements it twice, on
// PulseAudio and as an in-process fake for tests. Nothing here is cached
// between calls, so a device plugged in a moment ago shows in the next listing.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::audio {

/// The sample formats a device may report, by their names in messages.
enum class SampleFormat : std::uint8_t { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

/// "I8", "I16", ... "F64".
[[nodiscard]] std::string_view sample_format_name(SampleFormat format);
/// Bytes of one sample: 1, 2, 4 or 8.
[[nodiscard]] std::size_t sample_format_bytes(SampleFormat format);

enum class Direction : bool { Input, Output };

/// One device of a listing. `key` is the host's own identity of the device
/// (stable while it is plugged in); `name` is what a person reads, and the
/// host may fail to tell it for one device without failing the listing.
struct AudioDevice {
    std::string key;
    std::expected<std::string, std::string> name;
    bool capture = false;
    bool render = false;

    [[nodiscard]] bool supports(Direction direction) const { return direction == Direction::Input ? capture : render; }
};

struct StreamConfig {
    std::uint32_t rate = 0;     ///< Hertz; a device may report 0.
    std::uint16_t channels = 0; ///< A device may report 0.
    SampleFormat format = SampleFormat::F32;
};

/// Instants on the steady clock, in nanoseconds since its epoch (the clock
/// of std::chrono::steady_clock, or the fake host's clock).
struct InputTimes {
    std::int64_t callback_ns = 0;
    std::int64_t capture_ns = 0; ///< When the buffer's first frame was captured.
};
struct OutputTimes {
    std::int64_t callback_ns = 0;
    std::int64_t playback_ns = 0; ///< When the buffer's first frame will be heard.
};

/// An interleaved buffer: `samples` samples of `format`, frames of the
/// stream's channel count (the last frame may be partial).
struct InputBuffer {
    std::span<std::byte const> bytes;
    std::size_t samples = 0;
    SampleFormat format = SampleFormat::F32;
    InputTimes times;

    /// The samples as `T`, which must be the C++ type of `format`.
    template <class T>
    [[nodiscard]] std::span<T const> as() const
    {
        assert(sizeof(T) == sample_format_bytes(format) && "sample type does not match the format");
        assert(reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(T) == 0 && "misaligned audio buffer");
        return { reinterpret_cast<T const*>(bytes.data()), samples };
    }
};
struct OutputBuffer {
    std::span<std::byte> bytes;
    std::size_t samples = 0;
    SampleFormat format = SampleFormat::F32;
    OutputTimes times;

    template <class T>
    [[nodiscard]] std::span<T> as() const
    {
        assert(sizeof(T) == sample_format_bytes(format) && "sample type does not match the format");
        assert(reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(T) == 0 && "misaligned audio buffer");
        return { reinterpret_cast<T*>(bytes.data()), samples };
    }
};

enum class StreamErrorKind : std::uint8_t {
    DeviceNotAvailable, ///< Unplugged, disabled, removed by the server.
    Other,
};
struct StreamError {
    StreamErrorKind kind = StreamErrorKind::Other;
    std::string_view text; ///< Valid during the callback only.
};

// The callbacks own their state and run on the host's audio thread: they must
// not lock, allocate or wait. An output callback fills the whole buffer.
using InputCallback = std::move_only_function<void(InputBuffer const&)>;
using OutputCallback = std::move_only_function<void(OutputBuffer const&)>;
using ErrorCallback = std::move_only_function<void(StreamError const&)>;

/// A built stream starts paused. Destroying it closes it; once the destructor
/// returns, no callback of it runs any more.
class AudioStream {
public:
    virtual ~AudioStream();
    [[nodiscard]] virtual std::expected<void, std::string> play() = 0;
    [[nodiscard]] virtual std::expected<void, std::string> pause() = 0;
};

class AudioHost {
public:
    virtual ~AudioHost();

    /// The system's default device of `direction`; none when there is none
    /// or the host cannot tell.
    [[nodiscard]] virtual std::optional<AudioDevice> default_device(Direction direction) = 0;
    /// Every device, in the host's order; the error is the host's own text.
    [[nodiscard]] virtual std::expected<std::vector<AudioDevice>, std::string> devices() = 0;
    /// The device's default configuration for `direction`; fails when the
    /// device cannot capture (input) or render (output).
    [[nodiscard]] virtual std::expected<StreamConfig, std::string> default_config(AudioDevice const& device,
        Direction direction)
        = 0;
    /// Streams of `config` on `device`, with the host's default buffer size
    /// and no time limit on the build beyond the host's own bound.
    [[nodiscard]] virtual std::expected<std::unique_ptr<AudioStream>, std::string> build_input_stream(
        AudioDevice const& device, StreamConfig const& config, InputCallback data, ErrorCallback error)
        = 0;
    [[nodiscard]] virtual std::expected<std::unique_ptr<AudioStream>, std::string> build_output_stream(
        AudioDevice const& device, StreamConfig const& config, OutputCallback data, ErrorCallback error)
        = 0;

    /// Stops and joins the host's threads. Streams still open get no more
    /// callbacks; later calls fail. Idempotent.
    virtual void shut_down() = 0;
};

} // namespace quorval::audio
