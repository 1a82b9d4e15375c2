// An audio host in memory, for tests: scripted devices, defaults and
// failures, and one callback thread of its own that a clock drives. Each tick
// of the clock gives every playing input stream the next buffer queued for
// its device and asks every playing output stream for one buffer, whose
// bytes are kept for the test to read. Errors and device loss are injected
// and reach the streams' error callbacks on that same thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_host.h"
#include "base/clock.h"

namespace quorval::audio {

struct FakeDevice {
    std::string key;
    std::expected<std::string, std::string> name; ///< An error: the device's name cannot be read.
    bool capture = false;
    bool render = false;
    StreamConfig input = { .rate = 48000, .channels = 1, .format = SampleFormat::F32 };
    StreamConfig output = { .rate = 48000, .channels = 2, .format = SampleFormat::F32 };
    std::optional<std::string> config_error; ///< default_config fails with it.
    std::optional<std::string> build_error;  ///< Building a stream fails with it.
    std::optional<std::string> play_error;   ///< play() fails with it.
};

class FakeAudioHost final : public AudioHost {
public:
    struct Options {
        std::shared_ptr<rt::Clock> clock;
        std::chrono::nanoseconds period = std::chrono::milliseconds(10); ///< Between ticks.
        std::size_t output_frames = 480;                                  ///< Frames asked of an output per tick.
        std::chrono::nanoseconds input_latency = std::chrono::milliseconds(5);
        std::chrono::nanoseconds output_latency = std::chrono::milliseconds(20);
    };
    explicit FakeAudioHost(Options options);
    ~FakeAudioHost() override;

    // The script; may change at any time, also while streams run.
    void set_devices(std::vector<FakeDevice> devices);
    void set_default(Direction direction, std::optional<std::string> key);
    /// devices() fails with `text` while set.
    void fail_enumeration(std::optional<std::string> text);
    /// One buffer for the next tick of each input stream on device `key`.
    void queue_input(std::string const& key, std::vector<std::byte> buffer);
    template <class T>
    void queue_input_samples(std::string const& key, std::vector<T> const& samples)
    {
        auto const* first = reinterpret_cast<std::byte const*>(samples.data());
        queue_input(key, std::vector<std::byte>(first, first + samples.size() * sizeof(T)));
    }
    /// Gives each stream on device `key` this error on the callback thread.
    void inject_error(std::string const& key, StreamErrorKind kind, std::string text);
    /// The device leaves the listing and its streams hear that it is gone.
    void lose_device(std::string const& key);

    /// Waits (bounded by `limit`) until every tick and error due has reached
    /// the callbacks; false on time-out.
    bool wait_idle(std::chrono::milliseconds limit = std::chrono::seconds(5));
    /// Everything the output streams on device `key` rendered, in order.
    [[nodiscard]] std::vector<std::byte> rendered(std::string const& key) const;
    /// Output times of the last buffer rendered on device `key`.
    [[nodiscard]] std::optional<OutputTimes> last_output_times(std::string const& key) const;
    [[nodiscard]] std::size_t open_streams() const;

    std::optional<AudioDevice> default_device(Direction direction) override;
    std::expected<std::vector<AudioDevice>, std::string> devices() override;
    std::expected<StreamConfig, std::string> default_config(AudioDevice const& device, Direction direction) override;
    std::expected<std::unique_ptr<AudioStream>, std::string> build_input_stream(AudioDevice const& device,
        StreamConfig const& config, InputCallback data, ErrorCallback error) override;
    std::expected<std::unique_ptr<AudioStream>, std::string> build_output_stream(AudioDevice const& device,
        StreamConfig const& config, OutputCallback data, ErrorCallback error) override;
    void shut_down() override;

    struct Stream;
    struct Event;

private:
    friend class FakeAudioStream;

    std::expected<std::unique_ptr<AudioStream>, std::string> build(AudioDevice const& device, Direction direction,
        StreamConfig const& config, InputCallback input, OutputCallback output, ErrorCallback error);
    void arm_tick();
    void run();
    void close_stream(int id);
    std::expected<void, std::string> set_playing(int id, bool playing);

    Options m_options;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<FakeDevice> m_devices;
    std::optional<std::string> m_default_input;
    std::optional<std::string> m_default_output;
    std::optional<std::string> m_enumeration_error;
    std::map<std::string, std::vector<std::vector<std::byte>>> m_input_queue;
    std::map<std::string, std::vector<std::byte>> m_rendered;
    std::map<std::string, OutputTimes> m_last_output_times;
    std::map<int, std::unique_ptr<Stream>> m_streams;
    std::vector<Event> m_events; // Ticks and errors due, oldest first.
    int m_next_id = 1;
    bool m_busy = false; // The thread is inside callbacks.
    bool m_stopping = false;
    rt::WakeHandle m_tick;
    std::thread m_thread;
};

} // namespace quorval::audio
