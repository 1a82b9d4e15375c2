/*
 * Imitates a sound system with one worker thread and scripted devices. The clock queues a tick
 * every period and inject_error queues errors; run takes these events in order, picks the streams
 * concerned, calls their callbacks and records what output streams wrote. m_mutex guards the
 * shared state but is released during callbacks, when m_busy stands in for it: closing, playing or
 * pausing a stream waits until it clears. A callback must therefore not do any of these, or it
 * would wait for itself. Streams refer back to the host, so they must be destroyed before it.
 */
#include "audio/fake_host.h"

#include "base/thread_name.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace quorval::audio {

// What the host keeps for one open stream. Only the data callback of its direction is set. The
// values are copied at build time, so later changes to the device list don't reach it.
struct FakeAudioHost::Stream {
    std::string key;
    Direction direction = Direction::Input;
    StreamConfig config;
    InputCallback input;
    OutputCallback output;
    ErrorCallback error;
    std::optional<std::string> play_error;
    bool playing = false;
    // Its size is fixed at build, and the same memory is handed out at each tick.
    std::vector<std::byte> scratch; // The output buffer, made before the stream plays.
};

// Either a tick or an error: when `error` is set, `key` and `text` describe it and `tick_ns` isn't
// used.
struct FakeAudioHost::Event {
    std::int64_t tick_ns = 0; // A tick at this instant, when `error` is empty.
    std::string key;
    std::optional<StreamErrorKind> error;
    std::string text;
};

// The caller's handle: it knows only the host and an id, while the stream's state stays in the
// host's map. Its destructor blocks while callbacks are running.
class FakeAudioStream final : public AudioStream {
public:
    FakeAudioStream(FakeAudioHost& host, int id)
        : m_host(host)
        , m_id(id)
    {
    }
    ~FakeAudioStream() override { m_host.close_stream(m_id); }
    std::expected<void, std::string> play() override { return m_host.set_playing(m_id, true); }
    std::expected<void, std::string> pause() override { return m_host.set_playing(m_id, false); }

private:
    FakeAudioHost& m_host;
    int m_id;
};

namespace {

std::int64_t fake_ns(rt::SteadyTime time)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

// Hides the scripted configurations and errors, which a caller meets only through default_config,
// build and play.
AudioDevice fake_public(FakeDevice const& device)
{
    return AudioDevice { .key = device.key, .name = device.name, .capture = device.capture, .render = device.render };
}

} // namespace

FakeAudioHost::FakeAudioHost(Options options)
    : m_options(std::move(options))
{
    // The clock must be in place before arm_tick, which reads it at once.
    if (!m_options.clock)
        m_options.clock = rt::system_clock();
    m_thread = std::thread([this] { run(); });
    arm_tick();
}

FakeAudioHost::~FakeAudioHost() { shut_down(); }

// Queues one tick and arms the next from its own wake-up. The tick carries its deadline, not the
// time the wake-up ran: with a 10 ms period armed at 100 ms, a wake-up at 113 ms still reports 110
// ms, and the next deadline is 123 ms.
void FakeAudioHost::arm_tick()
{
    // Armed outside the lock: the wake-up may run before wake_at returns.
    auto const deadline = m_options.clock->now() + m_options.period;
    auto handle = m_options.clock->wake_at(deadline, [this, deadline] {
        {
            std::lock_guard const hold(m_mutex);
            if (m_stopping)
                return;
            m_events.push_back(Event { .tick_ns = fake_ns(deadline), .key = {}, .error = std::nullopt, .text = {} });
        }
        m_changed.notify_all();
        // Called after the block because arm_tick takes m_mutex itself.
        arm_tick();
    });
    std::lock_guard const hold(m_mutex);
    // A shutdown may have come between arming and this lock; it could cancel only the handle
    // stored then, so this one is cancelled here.
    if (m_stopping)
        handle.cancel();
    else
        m_tick = std::move(handle);
}

// Must not be called from a stream callback, since it joins the thread that runs them. A callback
// under way finishes first; events still queued are dropped.
void FakeAudioHost::shut_down()
{
    {
        std::lock_guard const hold(m_mutex);
        // Both conditions together mean an earlier call has already joined the thread, which makes
        // the destructor's call after an explicit one harmless.
        if (m_stopping && !m_thread.joinable())
            return;
        m_stopping = true;
        m_tick.cancel();
    }
    m_changed.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

// Handles one event per round in three steps: choose the streams under the lock, call them without
// it, then store the output under it again.
void FakeAudioHost::run()
{
    set_current_thread_name("fake-audio");
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return m_stopping || !m_events.empty(); });
        // Tested before the queue is read, so stopping wins over waiting events.
        if (m_stopping)
            return;
        auto event = std::move(m_events.front());
        m_events.erase(m_events.begin());
        // Set before the lock is released, so no other thread can see an empty queue and take the
        // host for idle while callbacks are still to run.
        m_busy = true;
        // The streams stay put while busy: closing one waits for the callbacks.
        std::vector<std::pair<Stream*, std::vector<std::byte>>> work;
        for (auto& [id, stream] : m_streams) {
            // An error reaches each stream on the device, paused ones and both directions
            // included; a tick reaches only playing streams.
            if (event.error) {
                if (stream->key == event.key)
                    work.emplace_back(stream.get(), std::vector<std::byte> {});
                continue;
            }
            if (!stream->playing)
                continue;
            if (stream->direction == Direction::Output) {
                work.emplace_back(stream.get(), std::vector<std::byte> {});
                continue;
            }
            // One buffer per tick and stream, and no callback when none is queued. Streams on the
            // same device share the queue: with A and B waiting, the first of two playing streams
            // gets A and the second B.
            auto& queue = m_input_queue[stream->key];
            if (queue.empty())
                continue;
            work.emplace_back(stream.get(), std::move(queue.front()));
            queue.erase(queue.begin());
        }
        // Callbacks run unlocked so that they can call members such as queue_input, which take the
        // mutex. The Stream pointers stay valid even if a stream is built meanwhile, since the map
        // holds each one by unique_ptr.
        lock.unlock();
        for (auto& [stream, bytes] : work) {
            if (event.error) {
                // Calling an empty std::move_only_function is undefined, so a stream built without
                // an error callback is passed over.
                if (stream->error)
                    stream->error(StreamError { .kind = *event.error, .text = event.text });
                continue;
            }
            // Bytes short of a whole sample aren't counted: 962 bytes of F32 give 240 samples,
            // though the span still covers all 962.
            auto const sample_bytes = sample_format_bytes(stream->config.format);
            if (stream->direction == Direction::Input) {
                // The first frame was captured before the callback: a tick at 50000000 with a
                // latency count of 5000000 gives 45000000. Output adds its latency instead.
                auto const latency = m_options.input_latency.count();
                stream->input(InputBuffer { .bytes = bytes,
                    .samples = bytes.size() / sample_bytes,
                    .format = stream->config.format,
                    .times = { .callback_ns = event.tick_ns, .capture_ns = event.tick_ns - latency } });
            } else {
                auto const latency = m_options.output_latency.count();
                // Cleared each time, so whatever the callback leaves unwritten is zero bytes and
                // not the previous tick's sound.
                std::fill(stream->scratch.begin(), stream->scratch.end(), std::byte { 0 });
                stream->output(OutputBuffer { .bytes = stream->scratch,
                    .samples = stream->scratch.size() / sample_bytes,
                    .format = stream->config.format,
                    .times = { .callback_ns = event.tick_ns, .playback_ns = event.tick_ns + latency } });
            }
        }
        lock.lock();
        for (auto& [stream, bytes] : work) {
            if (event.error || stream->direction != Direction::Output)
                continue;
            // Appended under the lock because rendered() may read it from another thread. Two
            // output streams on one device are recorded one after the other, not mixed.
            auto& out = m_rendered[stream->key];
            out.insert(out.end(), stream->scratch.begin(), stream->scratch.end());
            m_last_output_times[stream->key]
                = OutputTimes { .callback_ns = event.tick_ns, .playback_ns = event.tick_ns + m_options.output_latency.count() };
        }
        m_busy = false;
        // Stream closers, wait_idle and this thread share one condition variable, so all are woken
        // and each tests its own condition.
        m_changed.notify_all();
    }
}

// Affects later listings and builds only; open streams keep running even if their device is gone
// from the new list.
void FakeAudioHost::set_devices(std::vector<FakeDevice> devices)
{
    std::lock_guard const hold(m_mutex);
    m_devices = std::move(devices);
}

// The key isn't checked here; default_device reports none while no listed device has it.
void FakeAudioHost::set_default(Direction direction, std::optional<std::string> key)
{
    std::lock_guard const hold(m_mutex);
    (direction == Direction::Input ? m_default_input : m_default_output) = std::move(key);
}

// Passing none ends the failure. Only devices() looks at it.
void FakeAudioHost::fail_enumeration(std::optional<std::string> text)
{
    std::lock_guard const hold(m_mutex);
    m_enumeration_error = std::move(text);
}

// Wakes nobody: buffers wait for ticks, so three of them need three ticks on one playing stream.
void FakeAudioHost::queue_input(std::string const& key, std::vector<std::byte> buffer)
{
    std::lock_guard const hold(m_mutex);
    m_input_queue[key].push_back(std::move(buffer));
}

// Joins the same queue as the ticks, so ticks queued earlier are delivered first.
void FakeAudioHost::inject_error(std::string const& key, StreamErrorKind kind, std::string text)
{
    {
        std::lock_guard const hold(m_mutex);
        m_events.push_back(Event { .tick_ns = 0, .key = key, .error = kind, .text = std::move(text) });
    }
    m_changed.notify_all();
}

// The device leaves the list before the error is queued, so an error callback that lists devices
// no longer finds it. Its streams stay open until their owners close them.
void FakeAudioHost::lose_device(std::string const& key)
{
    {
        std::lock_guard const hold(m_mutex);
        std::erase_if(m_devices, [&](FakeDevice const& device) { return device.key == key; });
    }
    inject_error(key, StreamErrorKind::DeviceNotAvailable, "The device is no longer available.");
}

// Returns false when the limit passes first, and true on shutdown. Input buffers not yet taken by
// a tick don't count as work.
bool FakeAudioHost::wait_idle(std::chrono::milliseconds limit)
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, limit, [this] { return m_stopping || (m_events.empty() && !m_busy); });
}

std::vector<std::byte> FakeAudioHost::rendered(std::string const& key) const
{
    std::lock_guard const hold(m_mutex);
    auto const it = m_rendered.find(key);
    return it == m_rendered.end() ? std::vector<std::byte> {} : it->second;
}

std::optional<OutputTimes> FakeAudioHost::last_output_times(std::string const& key) const
{
    std::lock_guard const hold(m_mutex);
    auto const it = m_last_output_times.find(key);
    return it == m_last_output_times.end() ? std::nullopt : std::optional<OutputTimes>(it->second);
}

// Paused streams count too; the number falls only when a handle is destroyed.
std::size_t FakeAudioHost::open_streams() const
{
    std::lock_guard const hold(m_mutex);
    return m_streams.size();
}

std::optional<AudioDevice> FakeAudioHost::default_device(Direction direction)
{
    std::lock_guard const hold(m_mutex);
    auto const& key = direction == Direction::Input ? m_default_input : m_default_output;
    if (!key)
        return std::nullopt;
    for (auto const& device : m_devices)
        if (device.key == *key)
            return fake_public(device);
    return std::nullopt;
}

std::expected<std::vector<AudioDevice>, std::string> FakeAudioHost::devices()
{
    std::lock_guard const hold(m_mutex);
    if (m_enumeration_error)
        return std::unexpected(*m_enumeration_error);
    std::vector<AudioDevice> devices;
    for (auto const& device : m_devices)
        devices.push_back(fake_public(device));
    return devices;
}

// Goes by the key in the current list, not by the flags of the device passed in, which may be from
// an old listing. A missing direction is reported ahead of a scripted configuration error.
std::expected<StreamConfig, std::string> FakeAudioHost::default_config(AudioDevice const& device, Direction direction)
{
    std::lock_guard const hold(m_mutex);
    for (auto const& scripted : m_devices) {
        if (scripted.key != device.key)
            continue;
        if (direction == Direction::Input && !scripted.capture)
            return std::unexpected(std::string("the device cannot capture"));
        if (direction == Direction::Output && !scripted.render)
            return std::unexpected(std::string("the device cannot render"));
        if (scripted.config_error)
            return std::unexpected(*scripted.config_error);
        return direction == Direction::Input ? scripted.input : scripted.output;
    }
    return std::unexpected(std::string("the device is no longer there"));
}

std::expected<std::unique_ptr<AudioStream>, std::string> FakeAudioHost::build_input_stream(AudioDevice const& device,
    StreamConfig const& config, InputCallback data, ErrorCallback error)
{
    return build(device, Direction::Input, config, std::move(data), {}, std::move(error));
}

std::expected<std::unique_ptr<AudioStream>, std::string> FakeAudioHost::build_output_stream(AudioDevice const& device,
    StreamConfig const& config, OutputCallback data, ErrorCallback error)
{
    return build(device, Direction::Output, config, {}, std::move(data), std::move(error));
}

// Shared by both directions; the callback of the other one arrives empty. It needn't wait for
// m_busy, since adding a stream moves none of those in use.
std::expected<std::unique_ptr<AudioStream>, std::string> FakeAudioHost::build(AudioDevice const& device,
    Direction direction, StreamConfig const& config, InputCallback input, OutputCallback output, ErrorCallback error)
{
    std::lock_guard const hold(m_mutex);
    if (m_stopping)
        return std::unexpected(std::string("the audio host has shut down"));
    auto const scripted = std::find_if(m_devices.begin(), m_devices.end(),
        [&](FakeDevice const& candidate) { return candidate.key == device.key; });
    if (scripted == m_devices.end())
        return std::unexpected(std::string("the device is no longer there"));
    if (!(direction == Direction::Input ? scripted->capture : scripted->render))
        return std::unexpected(std::string(direction == Direction::Input ? "the device cannot capture" : "the device cannot render"));
    if (scripted->build_error)
        return std::unexpected(*scripted->build_error);
    auto stream = std::make_unique<Stream>();
    stream->key = device.key;
    stream->direction = direction;
    stream->config = config;
    stream->input = std::move(input);
    stream->output = std::move(output);
    stream->error = std::move(error);
    stream->play_error = scripted->play_error;
    // For 480 frames, 2 channels and F32 this is 480 * 2 * 4 = 3840 bytes. A channel count of 0 is
    // taken as 1, so the buffer isn't empty for that reason.
    if (direction == Direction::Output)
        stream->scratch.resize(m_options.output_frames * std::max<std::size_t>(config.channels, 1)
            * sample_format_bytes(config.format));
    // Ids count up and aren't reused on close, so a handle can't reach a later stream.
    int const id = m_next_id++;
    m_streams.emplace(id, std::move(stream));
    return std::make_unique<FakeAudioStream>(*this, id);
}

void FakeAudioHost::close_stream(int id)
{
    std::unique_lock lock(m_mutex);
    // Keeps the promise that no callback runs after the destructor, and keeps run's Stream
    // pointers valid until it has finished with them.
    m_changed.wait(lock, [this] { return !m_busy; });
    m_streams.erase(id);
}

std::expected<void, std::string> FakeAudioHost::set_playing(int id, bool playing)
{
    std::unique_lock lock(m_mutex);
    // Once a pause has returned, no data callback is under way and none starts before the next
    // play.
    m_changed.wait(lock, [this] { return !m_busy; });
    auto const it = m_streams.find(id);
    if (it == m_streams.end())
        return std::unexpected(std::string("the stream is closed"));
    // A scripted error fails only play and leaves the stream paused as it was; pause goes through.
    if (playing && it->second->play_error)
        return std::unexpected(*it->second->play_error);
    it->second->playing = playing;
    return {};
}

} // namespace quorval::audio
