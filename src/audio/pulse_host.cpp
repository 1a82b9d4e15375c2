/*
 * Plays and records sound through PulseAudio, whose client library is loaded at first use.
 * PulseHost and its streams share one PulseCore, which owns a mainloop thread and a server
 * connection. A host call connects if needed, locks the loop, sends a request and sleeps until a
 * callback on the mainloop thread signals it or a deadline passes. Streams are opened the same
 * way, after which audio flows through callbacks on the mainloop thread with the loop locked. The
 * `setup` mutex is taken before the loop lock and covers starting, connecting and shutting down.
 */
#include "audio/pulse_host.h"

#include "base/error.h"
#include "base/shared_library.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>

#include <fmt/format.h>

namespace quorval::audio {
namespace {

// Like QV_TRY for the std::expected<void, std::string> results inside.
#define QV_PULSE_TRY(expr)                                 \
    do {                                                   \
        auto qv_pulse_result = (expr);                     \
        if (!qv_pulse_result)                              \
            return std::unexpected(qv_pulse_result.error()); \
    } while (false)

using PulseDeadline = std::chrono::steady_clock::time_point;

// libpulse's entry points, bound when the host is first used: the program
// does not link libpulse, whose own dependencies (the X client libraries,
// libsndfile and its codecs, libsystemd, libdbus) would otherwise load at
// every start of every command.
#define QV_PULSE_ENTRY_POINTS(X) \
    X(channel_map_init_extend) \
    X(context_connect) \
    X(context_disconnect) \
    X(context_errno) \
    X(context_get_server_info) \
    X(context_get_sink_info_by_name) \
    X(context_get_sink_info_list) \
    X(context_get_source_info_by_name) \
    X(context_get_source_info_list) \
    X(context_get_state) \
    X(context_new_with_proplist) \
    X(context_set_state_callback) \
    X(context_unref) \
    X(gettimeofday) \
    X(operation_cancel) \
    X(operation_get_state) \
    X(operation_unref) \
    X(proplist_free) \
    X(proplist_new) \
    X(proplist_sets) \
    X(sample_format_to_string) \
    X(sample_spec_valid) \
    X(stream_begin_write) \
    X(stream_cancel_write) \
    X(stream_connect_playback) \
    X(stream_connect_record) \
    X(stream_cork) \
    X(stream_disconnect) \
    X(stream_drop) \
    X(stream_get_latency) \
    X(stream_get_state) \
    X(stream_new) \
    X(stream_peek) \
    X(stream_readable_size) \
    X(stream_set_moved_callback) \
    X(stream_set_read_callback) \
    X(stream_set_state_callback) \
    X(stream_set_write_callback) \
    X(stream_unref) \
    X(stream_write) \
    X(strerror) \
    X(threaded_mainloop_free) \
    X(threaded_mainloop_get_api) \
    X(threaded_mainloop_lock) \
    X(threaded_mainloop_new) \
    X(threaded_mainloop_set_name) \
    X(threaded_mainloop_signal) \
    X(threaded_mainloop_start) \
    X(threaded_mainloop_stop) \
    X(threaded_mainloop_unlock) \
    X(threaded_mainloop_wait) \
    X(timeval_add) \
    X(usec_to_bytes)

// The versioned name is the one a runtime install provides; the plain libpulse.so usually comes
// only with the development files.
constexpr char const* kPulseLibrary = "libpulse.so.0";

// One function pointer per entry point, typed from the declaration in Pulse's own header, so a
// call through the table is checked like a direct one although nothing is linked. A new pa_
// function has to be added to the list above before it can be called through pulse().
struct PulseApi {
#define QV_PULSE_SLOT(name) decltype(&::pa_##name) name = nullptr;
    QV_PULSE_ENTRY_POINTS(QV_PULSE_SLOT)
#undef QV_PULSE_SLOT
};

// Looks up each listed name with its prefix put back: the slot `context_connect` is filled from
// the symbol `pa_context_connect`. The first symbol that cannot be bound ends the work with its
// error.
Result<void> bind_pulse(SharedLibrary const& library, PulseApi& api)
{
#define QV_PULSE_BIND(name) QV_TRY(library.bind(api.name, "pa_" #name));
    QV_PULSE_ENTRY_POINTS(QV_PULSE_BIND)
#undef QV_PULSE_BIND
    return {};
}

// Nothing below calls pulse() before ensure_connected has seen load_pulse()
// succeed.
LibraryFunctions<PulseApi> g_pulse { kPulseLibrary, bind_pulse };

// Valid only after a successful load. Code that holds a non-null loop, context or stream may call
// it freely, since none of those can exist before the library was loaded.
PulseApi const& pulse() { return *g_pulse; }

Result<void> load_pulse()
{
    if (auto loaded = g_pulse.load(); !loaded)
        return std::unexpected(fmt::format("the PulseAudio client library could not be loaded ({})", loaded.error()));
    return {};
}

// Steady-clock time in nanoseconds. The stream callbacks base their capture and playback times on
// it, so those can be compared with each other but are not times of day.
std::int64_t pulse_now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The device's own format as a stream format. Pulse converts between
// byte orders and from 24-bit packings itself, so those open in the
// native little-endian form of the same width or wider.
std::optional<SampleFormat> pulse_format_of(pa_sample_format_t format)
{
    switch (format) {
    case PA_SAMPLE_U8: return SampleFormat::U8;
    // A-law and mu-law pack a wider range into eight bits, so they open as 16-bit samples; U8
    // would lose the quiet detail.
    case PA_SAMPLE_ALAW:
    case PA_SAMPLE_ULAW:
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE: return SampleFormat::I16;
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE:
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE: return SampleFormat::I32;
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE: return SampleFormat::F32;
    default: return std::nullopt;
    }
}

// The way back from pulse_format_of, with one Pulse format for each stream format that has a
// counterpart. The others give nullopt, which PulseStream::connect turns into an error. Each
// SampleFormat needs a case here, because a value that falls through the switch reaches
// std::unreachable, which is undefined behaviour.
std::optional<pa_sample_format_t> pulse_sample_of(SampleFormat format)
{
    switch (format) {
    case SampleFormat::U8: return PA_SAMPLE_U8;
    case SampleFormat::I16: return PA_SAMPLE_S16LE;
    case SampleFormat::I32: return PA_SAMPLE_S32LE;
    case SampleFormat::F32: return PA_SAMPLE_FLOAT32LE;
    case SampleFormat::I8:
    case SampleFormat::I64:
    case SampleFormat::U16:
    case SampleFormat::U32:
    case SampleFormat::U64:
    case SampleFormat::F64: return std::nullopt;
    }
    std::unreachable();
}

// Wakes the threads sleeping in PulseCore::wait. The 0 means the mainloop thread does not wait for
// them to react. Every waiter may wake, whichever request was answered, so each one checks its own
// condition again.
void pulse_signal(pa_threaded_mainloop* loop) { pulse().threaded_mainloop_signal(loop, 0); }

// The mainloop and its one context, shared by the host and its streams so a
// stream outlives neither. Every pa_* call below runs with the loop locked.
struct PulseCore {
    explicit PulseCore(std::chrono::milliseconds limit)
        : timeout(limit)
    {
    }
    // The thread is stopped first, and stopping joins it, so the context can then be taken apart
    // without the loop lock. The context goes before the loop because it runs on the loop's API.
    // Stopping again after shut_down() does nothing.
    ~PulseCore()
    {
        if (loop != nullptr)
            pulse().threaded_mainloop_stop(loop);
        if (context != nullptr) {
            pulse().context_set_state_callback(context, nullptr, nullptr);
            pulse().context_disconnect(context);
            pulse().context_unref(context);
        }
        if (loop != nullptr)
            pulse().threaded_mainloop_free(loop);
    }
    PulseCore(PulseCore const&) = delete;
    PulseCore& operator=(PulseCore const&) = delete;

    [[nodiscard]] PulseDeadline deadline() const { return std::chrono::steady_clock::now() + timeout; }

    // Waits with the loop locked until `done()` or the deadline. The loop is
    // woken at the deadline by a timer of its own, so a server that never
    // answers cannot hold the caller.
    template <class Done>
    bool wait(PulseDeadline deadline, Done done)
    {
        // A condition that already holds costs no timer, and it counts as success even when the
        // deadline has passed.
        if (done())
            return true;
        auto const left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pa_mainloop_api* api = pulse().threaded_mainloop_get_api(loop);
        timeval when {};
        pulse().gettimeofday(&when);
        // The extra millisecond makes the timer fire just after the deadline: with 250 ms left it
        // is set for 251 ms. Were it to fire slightly early, the loop below would find time left
        // and sleep again with no timer to wake it.
        pulse().timeval_add(&when, static_cast<pa_usec_t>(left.count()) + 1000);
        pa_time_event* timer = api->time_new(
            api, &when, [](pa_mainloop_api*, pa_time_event*, timeval const*, void* data) {
                pulse_signal(static_cast<pa_threaded_mainloop*>(data));
            },
            loop);
        // The mainloop wait gives up the loop lock while it sleeps and takes it back before it
        // returns, so callbacks can run meanwhile. State read before a wait may have changed after
        // it.
        while (!done() && std::chrono::steady_clock::now() < deadline)
            pulse().threaded_mainloop_wait(loop);
        api->time_free(timer);
        // Asked once more, so an answer that arrives together with the deadline still counts.
        return done();
    }

    [[nodiscard]] std::string timeout_text() const
    {
        // Divides by 1000.0 to keep fractions: a limit of 1500 ms reads as 1.5 seconds.
        return fmt::format("the sound server did not answer within {} seconds", timeout.count() / 1000.0);
    }
    // The last error noted on the context, which also covers failed stream calls. It must be read
    // before the loop is unlocked, since another request may replace it.
    [[nodiscard]] std::string context_error() const { return pulse().strerror(pulse().context_errno(context)); }

    // Waits for `op` to finish; cancels it (so its callback never runs) when
    // the server takes too long.
    [[nodiscard]] std::expected<void, std::string> finish(pa_operation* op, PulseDeadline deadline)
    {
        // Pulse returns no operation when it could not even send the request; the reason is then
        // on the context.
        if (op == nullptr)
            return std::unexpected(context_error());
        bool const done = wait(deadline, [op] { return pulse().operation_get_state(op) != PA_OPERATION_RUNNING; });
        // Pulse cancels an operation itself when the connection or stream it belongs to goes away.
        // That ends the wait as well, but no answer came, so it is reported as an error.
        bool const cancelled = pulse().operation_get_state(op) == PA_OPERATION_CANCELLED;
        // The callbacks write into query objects on the caller's stack. Without the cancel, a late
        // answer would write into a frame that has already returned.
        if (!done)
            pulse().operation_cancel(op);
        pulse().operation_unref(op);
        if (!done)
            return std::unexpected(timeout_text());
        if (cancelled)
            return std::unexpected(context_error());
        return {};
    }

    // Starts the loop on first use and (re)connects when the context is not
    // ready: a server restarted since the last call is found again.
    // Called with `setup` held and the loop unlocked.
    [[nodiscard]] std::expected<void, std::string> ensure_connected()
    {
        // After shut_down() the loop pointer is still set but its thread has ended, so a request
        // made then would wait on a loop that nobody runs.
        if (shut)
            return std::unexpected("the audio host has shut down");
        if (loop == nullptr) {
            QV_PULSE_TRY(load_pulse());
            loop = pulse().threaded_mainloop_new();
            if (loop == nullptr)
                return std::unexpected("could not make the PulseAudio main loop");
            pulse().threaded_mainloop_set_name(loop, "pulse-mainloop");
            if (pulse().threaded_mainloop_start(loop) < 0) {
                // The pointer is reset along with the free, so the next call starts from the
                // beginning instead of locking a loop that is gone.
                pulse().threaded_mainloop_free(loop);
                loop = nullptr;
                return std::unexpected("could not start the PulseAudio main loop");
            }
        }
        pulse().threaded_mainloop_lock(loop);
        auto result = connect_locked();
        pulse().threaded_mainloop_unlock(loop);
        return result;
    }

    [[nodiscard]] std::expected<void, std::string> connect_locked()
    {
        // The usual case: the connection from an earlier call is still good and nothing is sent.
        if (context != nullptr && pulse().context_get_state(context) == PA_CONTEXT_READY)
            return {};
        // A context connects only once, so one that failed, or is still not ready, is replaced by
        // a new one. Its callback is removed first, so that taking it down signals nobody.
        if (context != nullptr) {
            pulse().context_set_state_callback(context, nullptr, nullptr);
            pulse().context_disconnect(context);
            pulse().context_unref(context);
            context = nullptr;
        }
        pa_proplist* props = pulse().proplist_new();
        pulse().proplist_sets(props, PA_PROP_APPLICATION_NAME, "Quorval");
        pulse().proplist_sets(props, PA_PROP_APPLICATION_ID, "quorval");
        context = pulse().context_new_with_proplist(pulse().threaded_mainloop_get_api(loop), "Quorval", props);
        pulse().proplist_free(props);
        if (context == nullptr)
            return std::unexpected("could not make a PulseAudio context");
        // Gets the loop rather than this object as its data, because waking the waiter is all it
        // has to do.
        pulse().context_set_state_callback(
            context, [](pa_context*, void* data) { pulse_signal(static_cast<pa_threaded_mainloop*>(data)); }, loop);
        // NOAUTOSPAWN: the program never starts a sound server of its own.
        if (pulse().context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return std::unexpected(context_error());
        // Settled means ready or failed. Waiting for ready alone would sit out the whole timeout
        // when the server refuses at once.
        auto const settled = [this] {
            auto const state = pulse().context_get_state(context);
            return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        };
        // A context that timed out is kept. The next call uses it if it has become ready by then
        // and replaces it otherwise.
        if (!wait(deadline(), settled))
            return std::unexpected(timeout_text());
        if (pulse().context_get_state(context) != PA_CONTEXT_READY)
            return std::unexpected(context_error());
        return {};
    }

    // The limit for one deadline, not for a whole host call: connecting has its own deadline, and
    // the request after it gets a fresh one.
    std::chrono::milliseconds const timeout;
    std::mutex setup; // Held while starting, connecting and shutting down.
    // Null until the first call that needs the server, then kept until the core is destroyed, even
    // after shut_down().
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    // Read and written with `setup` held; once true it stays true.
    bool shut = false;
};

// Collects the answer to one list request. It lives on the caller's stack while callbacks on the
// mainloop thread fill it; the loop lock keeps the two apart. Each device is kept with its Pulse
// index, by which list_locked sorts.
struct PulseListing {
    pa_threaded_mainloop* loop = nullptr;
    Direction direction = Direction::Input;
    std::vector<std::pair<std::uint32_t, AudioDevice>> devices;
};

// Shared by sources and sinks, whose info types differ but have the same fields here. The strings
// are copied because Pulse owns `info` and keeps it only for the length of the callback.
template <class Info>
void pulse_take_device(PulseListing& listing, Info const* info)
{
    AudioDevice device;
    device.key = info->name != nullptr ? info->name : "";
    if (info->description != nullptr && *info->description != '\0')
        device.name = std::string(info->description);
    else
        device.name = std::unexpected(std::string("the device has no description"));
    device.capture = listing.direction == Direction::Input;
    device.render = listing.direction == Direction::Output;
    listing.devices.emplace_back(info->index, std::move(device));
}

// Pulse calls this once per source with `eol` at 0, and a last time with `eol` non-zero and no
// info. Only that last call wakes the waiter. The waiter cannot go on before this thread gives up
// the loop lock, and by then Pulse has marked the operation done.
void pulse_on_source(pa_context*, pa_source_info const* info, int eol, void* data)
{
    auto& listing = *static_cast<PulseListing*>(data);
    if (eol == 0 && info != nullptr)
        pulse_take_device(listing, info);
    else
        pulse_signal(listing.loop);
}

void pulse_on_sink(pa_context*, pa_sink_info const* info, int eol, void* data)
{
    auto& listing = *static_cast<PulseListing*>(data);
    if (eol == 0 && info != nullptr)
        pulse_take_device(listing, info);
    else
        pulse_signal(listing.loop);
}

// Takes the answer about one device. `spec` stays empty when the server knows no device of that
// name, since the callback then comes only with a non-zero `eol`.
struct PulseSpecQuery {
    pa_threaded_mainloop* loop = nullptr;
    std::optional<pa_sample_spec> spec;
};

void pulse_on_source_spec(pa_context*, pa_source_info const* info, int eol, void* data)
{
    auto& query = *static_cast<PulseSpecQuery*>(data);
    if (eol == 0 && info != nullptr)
        query.spec = info->sample_spec;
    else
        pulse_signal(query.loop);
}

void pulse_on_sink_spec(pa_context*, pa_sink_info const* info, int eol, void* data)
{
    auto& query = *static_cast<PulseSpecQuery*>(data);
    if (eol == 0 && info != nullptr)
        query.spec = info->sample_spec;
    else
        pulse_signal(query.loop);
}

struct PulseServerQuery {
    pa_threaded_mainloop* loop = nullptr;
    std::string default_sink;
    std::string default_source;
};

// Unlike the list callbacks, this one comes once, with null info on failure. The names then stay
// empty, which default_device reads as having no default.
void pulse_on_server(pa_context*, pa_server_info const* info, void* data)
{
    auto& query = *static_cast<PulseServerQuery*>(data);
    if (info != nullptr) {
        query.default_sink = info->default_sink_name != nullptr ? info->default_sink_name : "";
        query.default_source = info->default_source_name != nullptr ? info->default_source_name : "";
    }
    pulse_signal(query.loop);
}

// One open stream. Pulse holds a plain pointer to it for its callbacks, so it must stay at one
// address until its destructor has removed them. Those callbacks run on the mainloop thread with
// the loop locked; from inside one, the owner must not call play() or pause() or destroy the
// stream, because these take the loop lock, which Pulse forbids on that thread.
class PulseStream final : public AudioStream {
public:
    PulseStream(std::shared_ptr<PulseCore> core, Direction direction, StreamConfig config)
        : m_core(std::move(core))
        , m_direction(direction)
        , m_format(config.format)
        , m_sample_bytes(sample_format_bytes(config.format))
        , m_frame_bytes(sample_format_bytes(config.format) * std::max<std::size_t>(config.channels, 1))
    {
    }
    ~PulseStream() override
    {
        // Without a Pulse stream nothing was registered, and the loop may never have been started,
        // so there may be no lock to take.
        if (m_stream == nullptr)
            return;
        pulse().threaded_mainloop_lock(m_core->loop);
        {
            // With the callbacks gone under the lock, none runs after this.
            pulse().stream_set_state_callback(m_stream, nullptr, nullptr);
            pulse().stream_set_read_callback(m_stream, nullptr, nullptr);
            pulse().stream_set_write_callback(m_stream, nullptr, nullptr);
            pulse().stream_set_moved_callback(m_stream, nullptr, nullptr);
            pulse().stream_disconnect(m_stream);
            pulse().stream_unref(m_stream);
        }
        pulse().threaded_mainloop_unlock(m_core->loop);
    }

    // Called with the loop locked.
    [[nodiscard]] std::expected<void, std::string> connect(std::string const& device, StreamConfig const& config)
    {
        auto const sample = pulse_sample_of(config.format);
        if (!sample)
            return std::unexpected(
                fmt::format("PulseAudio cannot open a {} stream", sample_format_name(config.format)));
        pa_sample_spec spec { .format = *sample, .rate = config.rate, .channels = static_cast<std::uint8_t>(config.channels) };
        // The spec holds the channel count in eight bits, where 258 would turn into 2 and look
        // valid. The limit is therefore tested on the uncut count from the config.
        if (config.channels > PA_CHANNELS_MAX || !pulse().sample_spec_valid(&spec))
            return std::unexpected(fmt::format("PulseAudio cannot open a stream of {} channels at {} Hz",
                config.channels, config.rate));
        pa_channel_map map;
        // The extending form fills up with auxiliary channels when the default layout has no
        // positions for so many, so unusual counts still get a map.
        pulse().channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
        m_stream = pulse().stream_new(m_core->context, m_direction == Direction::Input ? "Microphone" : "Speaker", &spec, &map);
        if (m_stream == nullptr)
            return std::unexpected(m_core->context_error());
        pulse().stream_set_state_callback(m_stream, &PulseStream::on_state, this);
        pulse().stream_set_moved_callback(m_stream, &PulseStream::on_moved, this);
        // A short buffer: the voice session's echo canceller and barge-in
        // work on tens of milliseconds, and Pulse's default is two seconds.
        std::uint32_t const ten_ms = static_cast<std::uint32_t>(pulse().usec_to_bytes(10'000, &spec));
        // Sizes are in bytes, and a field of all ones leaves the choice to the server. At 48000 Hz
        // in 16-bit stereo, ten milliseconds are 480 frames or 1920 bytes: recording asks for
        // fragments of 1920 bytes, playback for a target of 7680 bytes, which is 40 ms.
        pa_buffer_attr attr {};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = m_direction == Direction::Output ? 4 * ten_ms : static_cast<std::uint32_t>(-1);
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = m_direction == Direction::Input ? ten_ms : static_cast<std::uint32_t>(-1);
        // DONT_MOVE: when the device goes, the stream fails instead of moving
        // to another device behind the session's back.
        auto const flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_INTERPOLATE_TIMING
            | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        int connected = 0;
        // The data callback is set before connecting, so the first data or the first request for
        // data cannot be missed.
        if (m_direction == Direction::Input) {
            pulse().stream_set_read_callback(m_stream, &PulseStream::on_read, this);
            connected = pulse().stream_connect_record(m_stream, device.c_str(), &attr, flags);
        } else {
            pulse().stream_set_write_callback(m_stream, &PulseStream::on_write, this);
            connected = pulse().stream_connect_playback(m_stream, device.c_str(), &attr, flags, nullptr, nullptr);
        }
        if (connected < 0)
            return std::unexpected(m_core->context_error());
        auto const settled = [this] {
            auto const state = pulse().stream_get_state(m_stream);
            return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
        };
        // Uses a deadline of its own, counted from here, rather than the one with_loop hands out.
        if (!m_core->wait(m_core->deadline(), settled))
            return std::unexpected(m_core->timeout_text());
        if (pulse().stream_get_state(m_stream) != PA_STREAM_READY)
            return std::unexpected(m_core->context_error());
        // Set only once the stream is ready, so a failure while opening is told by the return
        // value alone and on_state does not report it a second time.
        m_running.store(true, std::memory_order_relaxed);
        return {};
    }

    // The stream is opened corked, so recording or playback begins with the first play().
    std::expected<void, std::string> play() override { return cork(false); }
    std::expected<void, std::string> pause() override { return cork(true); }

    InputCallback input;
    OutputCallback output;
    ErrorCallback error;

private:
    // Takes the loop lock itself, so it is for threads other than the mainloop's. A stream that
    // has failed or ended is refused here before anything is sent. The wait inside finish() gives
    // up the lock, so data callbacks may still run until the server has answered.
    std::expected<void, std::string> cork(bool corked)
    {
        pulse().threaded_mainloop_lock(m_core->loop);
        std::expected<void, std::string> result;
        if (pulse().stream_get_state(m_stream) != PA_STREAM_READY) {
            result = std::unexpected(std::string("the stream is no longer open"));
        } else {
            pa_operation* op = pulse().stream_cork(
                m_stream, corked ? 1 : 0, [](pa_stream*, int, void* data) { pulse_signal(static_cast<pa_threaded_mainloop*>(data)); },
                m_core->loop);
            result = m_core->finish(op, m_core->deadline());
        }
        pulse().threaded_mainloop_unlock(m_core->loop);
        return result;
    }

    // The callbacks below run on the mainloop thread: no allocation, no lock
    // of ours, no wait.
    static void on_state(pa_stream* stream, void* data)
    {
        auto& self = *static_cast<PulseStream*>(data);
        // Signals on every change of state, since connect() waits for one. The exchange below lets
        // only the first failure after a successful open through to `error`.
        pulse_signal(self.m_core->loop);
        if (pulse().stream_get_state(stream) == PA_STREAM_FAILED && self.m_running.exchange(false, std::memory_order_relaxed)
            && self.error)
            // Killed with its device, or cut off with the server.
            self.error(StreamError { StreamErrorKind::DeviceNotAvailable, pulse().strerror(pulse().context_errno(self.m_core->context)) });
    }

    // Reported with the same kind as a lost device, so the owner can treat both alike: the stream
    // no longer uses the device it was opened on.
    static void on_moved(pa_stream*, void* data)
    {
        auto& self = *static_cast<PulseStream*>(data);
        if (self.error)
            self.error(StreamError { StreamErrorKind::DeviceNotAvailable, "the stream was moved to another device" });
    }

    static void on_read(pa_stream* stream, std::size_t, void* data)
    {
        auto& self = *static_cast<PulseStream*>(data);
        // More than one fragment may have arrived since the last call, so they are handed on until
        // none is left.
        while (pulse().stream_readable_size(stream) > 0) {
            void const* bytes = nullptr;
            std::size_t size = 0;
            // A size of 0 means the buffer is empty. Nothing was peeked then, so there is nothing
            // to drop.
            if (pulse().stream_peek(stream, &bytes, &size) < 0 || size == 0)
                return;
            // A hole (nothing recorded) comes as a null pointer: dropped.
            if (bytes != nullptr && self.input) {
                InputTimes times;
                times.callback_ns = pulse_now_ns();
                // The capture time is the callback time less the latency, converted from
                // microseconds: a latency of 15000 puts it 15000000 ns earlier. When Pulse has no
                // timing yet, or gives a negative latency, both times stay equal.
                times.capture_ns = times.callback_ns;
                pa_usec_t latency = 0;
                int negative = 0;
                if (pulse().stream_get_latency(stream, &latency, &negative) == 0 && negative == 0)
                    times.capture_ns -= static_cast<std::int64_t>(latency) * 1000;
                // The bytes belong to Pulse and are valid only until the drop below, so `input`
                // has to copy what it wants to keep.
                self.input(InputBuffer { .bytes = { static_cast<std::byte const*>(bytes), size },
                    .samples = size / self.m_sample_bytes,
                    .format = self.m_format,
                    .times = times });
            }
            // Holes are dropped as well; otherwise the next peek would return the same one again
            // and the loop would not end.
            pulse().stream_drop(stream);
        }
    }

    static void on_write(pa_stream* stream, std::size_t wanted, void* data)
    {
        auto& self = *static_cast<PulseStream*>(data);
        void* bytes = nullptr;
        // Goes in as the size asked for and comes back as the size of the buffer Pulse lends,
        // which may differ, so only `size` is used from here on.
        std::size_t size = wanted;
        if (pulse().stream_begin_write(stream, &bytes, &size) < 0 || bytes == nullptr)
            return;
        // Pulse takes whole frames only. With 4-byte frames, 1022 bytes are cut to 1020.
        size -= size % self.m_frame_bytes;
        if (size == 0) {
            // A begun write has to end in a write or a cancel, even when less than one frame fits.
            pulse().stream_cancel_write(stream);
            return;
        }
        OutputTimes times;
        times.callback_ns = pulse_now_ns();
        // The first sample will be heard after what is already queued, so here the latency is
        // added, where on_read subtracts it.
        times.playback_ns = times.callback_ns;
        pa_usec_t latency = 0;
        int negative = 0;
        if (pulse().stream_get_latency(stream, &latency, &negative) == 0 && negative == 0)
            times.playback_ns += static_cast<std::int64_t>(latency) * 1000;
        // The whole buffer is sent whatever it holds, so `output` must fill all of it. Without an
        // `output`, silence is written: unsigned 8-bit samples rest at 0x80, the signed and float
        // ones at zero.
        if (self.output)
            self.output(OutputBuffer { .bytes = { static_cast<std::byte*>(bytes), size },
                .samples = size / self.m_sample_bytes,
                .format = self.m_format,
                .times = times });
        else
            std::memset(bytes, self.m_format == SampleFormat::U8 ? 0x80 : 0, size);
        // Appends after the data already queued. No free function is passed, because the buffer is
        // Pulse's own from the begun write.
        pulse().stream_write(stream, bytes, size, nullptr, 0, PA_SEEK_RELATIVE);
    }

    std::shared_ptr<PulseCore> m_core;
    Direction m_direction;
    SampleFormat m_format;
    std::size_t m_sample_bytes;
    std::size_t m_frame_bytes;
    pa_stream* m_stream = nullptr;
    std::atomic<bool> m_running { false }; // Until the first failure is reported.
};

// Each request goes through with_loop, which connects on demand, so a host can be made without a
// server running. Its streams share the core and may outlive it, but shut_down() ends the thread
// their callbacks run on.
class PulseHost final : public AudioHost {
public:
    explicit PulseHost(std::chrono::milliseconds timeout)
        : m_core(std::make_shared<PulseCore>(timeout))
    {
    }
    ~PulseHost() override { shut_down(); }

    // Asks for the server's default names, then looks one up in the device list, both under one
    // deadline. A failed request and a missing default both give nullopt.
    std::optional<AudioDevice> default_device(Direction direction) override
    {
        PulseServerQuery server;
        auto devices = with_loop([&](PulseDeadline deadline) -> std::expected<std::vector<AudioDevice>, std::string> {
            server.loop = m_core->loop;
            QV_PULSE_TRY(m_core->finish(pulse().context_get_server_info(m_core->context, pulse_on_server, &server), deadline));
            return list_locked(direction, deadline);
        });
        if (!devices)
            return std::nullopt;
        auto const& wanted = direction == Direction::Input ? server.default_source : server.default_sink;
        // A device Pulse gave no name has an empty key, so an empty default must not be compared,
        // or it would match that device.
        for (auto& device : *devices)
            if (!wanted.empty() && device.key == wanted)
                return std::move(device);
        return std::nullopt;
    }

    // Inputs come first, then outputs, each group by index. Both requests share one deadline, and
    // if either fails the whole call fails rather than return half a list.
    std::expected<std::vector<AudioDevice>, std::string> devices() override
    {
        return with_loop([&](PulseDeadline deadline) -> std::expected<std::vector<AudioDevice>, std::string> {
            auto devices = list_locked(Direction::Input, deadline);
            if (!devices)
                return devices;
            auto outputs = list_locked(Direction::Output, deadline);
            if (!outputs)
                return outputs;
            for (auto& device : *outputs)
                devices->push_back(std::move(device));
            return devices;
        });
    }

    std::expected<StreamConfig, std::string> default_config(AudioDevice const& device, Direction direction) override
    {
        // Checked before the server is asked, because sources and sinks are looked up by separate
        // requests.
        if (!device.supports(direction))
            return std::unexpected(std::string(direction == Direction::Input ? "the device cannot capture" : "the device cannot render"));
        return with_loop([&](PulseDeadline deadline) -> std::expected<StreamConfig, std::string> {
            PulseSpecQuery query { .loop = m_core->loop, .spec = std::nullopt };
            pa_operation* op = direction == Direction::Input
                ? pulse().context_get_source_info_by_name(m_core->context, device.key.c_str(), pulse_on_source_spec, &query)
                : pulse().context_get_sink_info_by_name(m_core->context, device.key.c_str(), pulse_on_sink_spec, &query);
            QV_PULSE_TRY(m_core->finish(op, deadline));
            // The request itself ended normally, but no info came for this key: the device went
            // away after it was listed.
            if (!query.spec)
                return std::unexpected(std::string("the device is no longer there"));
            auto const format = pulse_format_of(query.spec->format);
            if (!format)
                return std::unexpected(fmt::format("the device's sample format {} is not known",
                    pulse().sample_format_to_string(query.spec->format) ? pulse().sample_format_to_string(query.spec->format) : "?"));
            // Rate and channels are the device's own; only the format may differ. A 44100 Hz
            // stereo device with 24-bit samples is offered as I32 at 44100 Hz with 2 channels.
            return StreamConfig { .rate = query.spec->rate, .channels = query.spec->channels, .format = *format };
        });
    }

    std::expected<std::unique_ptr<AudioStream>, std::string> build_input_stream(AudioDevice const& device,
        StreamConfig const& config, InputCallback data, ErrorCallback error) override
    {
        // The callbacks are stored before connecting, because Pulse may call the stream as soon as
        // it is connected, before this function returns. The same holds for output streams, which
        // may be asked for data that early.
        auto stream = std::make_unique<PulseStream>(m_core, Direction::Input, config);
        stream->input = std::move(data);
        stream->error = std::move(error);
        return connect(std::move(stream), device, config);
    }

    std::expected<std::unique_ptr<AudioStream>, std::string> build_output_stream(AudioDevice const& device,
        StreamConfig const& config, OutputCallback data, ErrorCallback error) override
    {
        auto stream = std::make_unique<PulseStream>(m_core, Direction::Output, config);
        stream->output = std::move(data);
        stream->error = std::move(error);
        return connect(std::move(stream), device, config);
    }

    void shut_down() override
    {
        // Waits for a connection attempt in progress to end. Stopping joins the mainloop thread,
        // so this must not be called from a stream callback, nor with the loop locked.
        std::lock_guard const hold(m_core->setup);
        m_core->shut = true;
        // Joins the mainloop thread; the context and loop are freed with the
        // last stream that still holds them.
        if (m_core->loop != nullptr)
            pulse().threaded_mainloop_stop(m_core->loop);
    }

private:
    // Runs `body` with a connected context and the loop locked.
    template <class Body>
    auto with_loop(Body body) -> decltype(body(PulseDeadline {}))
    {
        // `setup` is held until the loop is locked, so no other call can replace the context or
        // shut the host down between the connection check and the lock. It is released before
        // `body` runs, so a slow answer does not keep other callers from their own requests.
        std::unique_lock hold(m_core->setup);
        auto connected = m_core->ensure_connected();
        if (!connected)
            return std::unexpected(connected.error());
        pulse().threaded_mainloop_lock(m_core->loop);
        hold.unlock();
        auto result = body(m_core->deadline());
        pulse().threaded_mainloop_unlock(m_core->loop);
        return result;
    }

    // Called with the loop locked, from inside with_loop. The result is ordered by Pulse's device
    // index, so it does not depend on the order in which the server sends its answers.
    std::expected<std::vector<AudioDevice>, std::string> list_locked(Direction direction, PulseDeadline deadline)
    {
        PulseListing listing { .loop = m_core->loop, .direction = direction, .devices = {} };
        pa_operation* op = direction == Direction::Input
            ? pulse().context_get_source_info_list(m_core->context, pulse_on_source, &listing)
            : pulse().context_get_sink_info_list(m_core->context, pulse_on_sink, &listing);
        QV_PULSE_TRY(m_core->finish(op, deadline));
        std::stable_sort(listing.devices.begin(), listing.devices.end(),
            [](auto const& a, auto const& b) { return a.first < b.first; });
        std::vector<AudioDevice> devices;
        devices.reserve(listing.devices.size());
        for (auto& entry : listing.devices)
            devices.push_back(std::move(entry.second));
        return devices;
    }

    std::expected<std::unique_ptr<AudioStream>, std::string> connect(std::unique_ptr<PulseStream> stream,
        AudioDevice const& device, StreamConfig const& config)
    {
        // The stream is owned outside the body, so after a failure it is destroyed only once
        // with_loop has unlocked the loop; its destructor takes that lock itself.
        auto connected = with_loop([&](PulseDeadline) { return stream->connect(device.key, config); });
        if (!connected)
            return std::unexpected(connected.error());
        return std::unique_ptr<AudioStream>(std::move(stream));
    }
#undef QV_PULSE_TRY

    std::shared_ptr<PulseCore> m_core;
};

} // namespace

// Loads and connects nothing, so it succeeds on a machine without PulseAudio too; a missing
// library or server shows up in the first call that needs it. `timeout` limits each wait for the
// server.
std::shared_ptr<AudioHost> make_pulse_host(std::chrono::milliseconds timeout)
{
    return std::make_shared<PulseHost>(timeout);
}

} // namespace quorval::audio
