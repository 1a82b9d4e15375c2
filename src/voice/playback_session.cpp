/*
 * Runs one speech playback at a time: opening starts a thread that owns the output stream, waits
 * for its reply and then publishes the chunk sender in the shared player. Callers look the session
 * up by id, queue resampled chunks through that sender, and steer the thread through flags in a
 * shared control block. The thread turns the stream's signals into events for the sink until
 * playback drains, fails or is stopped. The player's mutex guards which session is current, so a
 * session can be replaced while its own thread is still winding down.
 */
#include "voice/playback_session.h"

#include "base/log.h"
#include "base/thread_name.h"
#include "voice/audio_devices.h"
#include "voice/kokoro.h"
#include "voice/resample.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <system_error>
#include <type_traits>
#include <utility>

namespace quorval {

namespace {

Json playback_session_tagged(char const* type)
{
    Json out = Json::object();
    out["type"] = type;
    return out;
}

// The typographic quotes around a device name in the warnings.
std::string playback_session_quoted(std::string_view name)
{
    return "\u201C" + std::string(name) + "\u201D";
}

// Detaches the session only if `id` is still the current one, so a late call for a replaced
// session gets null and leaves its successor alone.
std::shared_ptr<PlaybackSession> playback_session_take(TtsPlayer& player, std::string_view id)
{
    std::lock_guard lock(player.mutex);
    if (!player.session || player.session->id != id)
        return nullptr;
    // The move is what empties the player's slot; returning a copy would leave the session
    // current.
    return std::move(player.session);
}

} // namespace

Json playback_opened_json(PlaybackOpened const& opened)
{
    Json out = Json::object();
    out["sampleRate"] = opened.sample_rate;
    // The key is present even without a warning, holding null, so readers need not test for it.
    out["warning"] = opened.warning ? Json(*opened.warning) : Json(nullptr);
    return out;
}

// Each event becomes an object with a "type", plus its payload if it has one: a ChunkStart with
// seq 3 gives {"type": "chunk_start", "seq": 3}.
Json playback_event_json(PlaybackEvent const& event)
{
    return std::visit(
        [](auto const& kind) -> Json {
            using K = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<K, PlaybackEvent::ChunkStart>) {
                auto out = playback_session_tagged("chunk_start");
                out["seq"] = kind.seq;
                return out;
            } else if constexpr (std::is_same_v<K, PlaybackEvent::ChunkEnd>) {
                auto out = playback_session_tagged("chunk_end");
                out["seq"] = kind.seq;
                return out;
            } else if constexpr (std::is_same_v<K, PlaybackEvent::Drained>) {
                return playback_session_tagged("drained");
            } else if constexpr (std::is_same_v<K, PlaybackEvent::Error>) {
                auto out = playback_session_tagged("error");
                out["message"] = kind.message;
                return out;
            } else {
                // A new event kind without a branch above fails to compile here instead of being
                // reported as "closed".
                static_assert(std::is_same_v<K, PlaybackEvent::Closed>);
                return playback_session_tagged("closed");
            }
        },
        event.kind);
}

// ---- the player ----------------------------------------------------------------

void stop_current(TtsPlayer& player)
{
    // Declared outside the locked block, so setting the flag and dropping this reference both
    // happen after the mutex is released.
    std::shared_ptr<PlaybackSession> current;
    {
        std::lock_guard lock(player.mutex);
        current = std::move(player.session);
    }
    if (current)
        current->control->stop.store(true);
}

// Takes the session out of the player before raising the flag, so a second stop with the same id
// returns false.
bool stop_session(TtsPlayer& player, std::string_view id)
{
    auto const current = playback_session_take(player, id);
    if (!current)
        return false;
    current->control->stop.store(true);
    return true;
}

// Unlike a stop, this leaves the session in the player: its gain can still be set and it can still
// be stopped while the rest plays.
bool end_session(TtsPlayer& player, std::string_view id)
{
    std::lock_guard lock(player.mutex);
    if (!player.session || player.session->id != id)
        return false;
    player.session->control->end.store(true);
    return true;
}

// Gives nothing while the device is still opening, because `chunks` is filled in only once the
// thread has answered.
std::optional<PlaybackSessionSender> session_sender(TtsPlayer& player, std::string_view id)
{
    std::lock_guard lock(player.mutex);
    if (!player.session || player.session->id != id || !player.session->chunks)
        return std::nullopt;
    return PlaybackSessionSender { .chunks = *player.session->chunks, .sample_rate = player.session->sample_rate };
}

bool set_session_gain(TtsPlayer& player, std::string_view id, float gain)
{
    std::lock_guard lock(player.mutex);
    if (!player.session || player.session->id != id)
        return false;
    player.session->control->gain.store(gain);
    return true;
}

void remove_session(TtsPlayer& player, std::string_view id, PlaybackControl const* control)
{
    // Must be declared before the lock: locals are destroyed in reverse order, so the mutex is
    // released before the session is.
    std::shared_ptr<PlaybackSession> dropped;
    std::lock_guard lock(player.mutex);
    // A non-null `control` narrows the match to one particular session, so an old thread can't
    // remove a newer session opened under the same id. Null matches by id alone.
    if (player.session && player.session->id == id && (control == nullptr || player.session->control.get() == control))
        dropped = std::move(player.session);
}

float sanitize_playback_gain(float gain)
{
    // NaN would pass through std::clamp unchanged, as its comparisons are all false. Any
    // non-finite gain therefore becomes full volume, even negative infinity, while -0.5 becomes 0
    // and 1.7 becomes 1.
    if (!std::isfinite(gain))
        return 1.0F;
    return std::clamp(gain, 0.0F, 1.0F);
}

// ---- the playback thread -------------------------------------------------------

void playback_thread_main(audio::AudioHost& host, std::optional<std::string> device,
    std::shared_ptr<PlaybackControl> control, PlaybackEventSink sink, PlaybackReplySlot reply)
{
    // Opens the device, answers the opener exactly once unless it throws, then relays signals. If
    // opening fails, or the opener has gone, the sink receives no events at all, not even Closed.
    auto [signal_sender, signals] = make_playback_signal_queue();
    std::optional<std::string> warning;
    std::optional<PlaybackOutput> output;
    std::string_view const name = device ? trim_device_name(*device) : std::string_view {};
    // With no device, or a name that trims to nothing, the default output is used without a
    // warning.
    if (!name.empty()) {
        // A failed listing is as good as a device that is not there.
        if (auto found = find_audio_device(host, name, audio::Direction::Output)) {
            // The sender is not moved here, since the default device below needs it if this
            // attempt fails.
            auto opened = open_output_stream(host, *found, control, signal_sender);
            if (opened) {
                output.emplace(std::move(*opened));
            } else {
                log::warn("voice",
                    "output device " + std::string(name) + " failed (" + opened.error() + "); using the default");
                warning = "Couldn't play on " + playback_session_quoted(name) + " (" + opened.error()
                    + "). Using the system default output.";
            }
        } else {
            warning = playback_session_quoted(name) + " isn't connected. Using the system default output.";
        }
    }
    // Reached with a warning already set when the named device was missing or failed; that warning
    // travels with the successful reply.
    if (!output) {
        auto fallback = host.default_device(audio::Direction::Output);
        if (!fallback) {
            (void)reply.send(std::unexpected(std::string("No audio output device was found.")));
            return;
        }
        auto opened = open_output_stream(host, *fallback, control, std::move(signal_sender));
        if (!opened) {
            (void)reply.send(std::unexpected(std::move(opened).error()));
            return;
        }
        output.emplace(std::move(*opened));
    }
    {
        // Only the stream's callbacks produce signals from here on, so the
        // queue tells when they are gone.
        [[maybe_unused]] auto const released = std::move(signal_sender);
    }
    // An opener that stopped waiting takes nothing: the stream closes here
    // and nothing is sent.
    if (!reply.send(PlaybackReady {
            .chunks = std::move(output->chunks), .sample_rate = output->sample_rate, .warning = std::move(warning) }))
        return;

    auto const send = [&sink](PlaybackEvent event) {
        if (sink)
            sink(event);
    };
    bool done = false;
    while (!done && !control->stop.load()) {
        // The timeout bounds how long a raised stop flag can go unnoticed while no signals arrive.
        auto signal = signals.receive_for(std::chrono::milliseconds(50));
        if (!signal) {
            // An empty result means either a quiet interval or that no producer is left. Only the
            // latter ends the loop, in which case Closed follows without Drained or Error.
            done = signals.producers_gone();
            continue;
        }
        std::visit(
            [&](auto& kind) {
                using K = std::decay_t<decltype(kind)>;
                if constexpr (std::is_same_v<K, PlaybackSignal::ChunkStarted>) {
                    send({ PlaybackEvent::ChunkStart { kind.seq } });
                } else if constexpr (std::is_same_v<K, PlaybackSignal::ChunkFinished>) {
                    send({ PlaybackEvent::ChunkEnd { kind.seq } });
                } else if constexpr (std::is_same_v<K, PlaybackSignal::Drained>) {
                    send({ PlaybackEvent::Drained {} });
                    done = true;
                } else {
                    static_assert(std::is_same_v<K, PlaybackSignal::Failed>);
                    send({ PlaybackEvent::Error { std::move(kind.message) } });
                    done = true;
                }
            },
            signal->kind);
    }
    (void)output->stream->pause();
    // The stream is released before Closed is sent, so a sink that sees Closed knows this thread
    // no longer holds the device.
    output->stream.reset();
    send({ PlaybackEvent::Closed {} });
}

// ---- opening -------------------------------------------------------------------

Result<PlaybackOpened> open_playback_session(PlaybackContext const& context, voice::TtsPlayOpenArgs const& args,
    PlaybackEventSink sink)
{
    TtsPlayer& player = *context.player;
    // Flags the previous session but doesn't wait for its thread, which may still be closing its
    // stream while the new one opens.
    stop_current(player);
    auto const control = std::make_shared<PlaybackControl>();
    auto const session = std::make_shared<PlaybackSession>();
    session->id = args.session_id;
    session->control = control;
    {
        std::lock_guard lock(player.mutex);
        player.session = session;
    }

    auto [reply_tx, reply_rx] = rt::oneshot<std::expected<PlaybackReady, std::string>>();
    // std::function needs a copyable body; the slot travels in a shared cell.
    auto slot = std::make_shared<PlaybackReplySlot>(std::move(reply_tx));
    auto started = context.threads->start([player = context.player, host = context.host, device = args.device,
                                              control, sink = std::move(sink), slot, id = args.session_id]() mutable {
        set_current_thread_name("tts-playback");
        playback_thread_main(*host, std::move(device), control, std::move(sink), std::move(*slot));
        // Runs however playback ended; passing the control limits the removal to this thread's own
        // session.
        remove_session(*player, id, control.get());
    });
    // Drops the opener's share of the reply slot. Otherwise a thread that ended without answering
    // would leave the sending side alive here, and the wait below would run to its full limit.
    slot.reset();
    if (!started) {
        remove_session(player, args.session_id, control.get());
        return std::unexpected("Couldn't start the audio thread: " + started.error());
    }

    auto const clock = context.clock ? context.clock : rt::system_clock();
    auto answer = reply_rx.wait_for(kPlaybackOpenLimit, *clock);
    if (!answer) {
        remove_session(player, args.session_id, control.get());
        if (answer.error() == rt::RecvError::TimedOut) {
            // The thread may still be inside the host; stopped, it closes
            // whatever it opens and ends, and its owner joins it.
            control->stop.store(true);
            return std::unexpected(std::string("The audio output device didn't answer in time."));
        }
        return std::unexpected(std::string("The audio thread exited before the device opened."));
    }
    // Two layers of result: the outer one told whether a reply came, this one whether the device
    // opened.
    if (!*answer) {
        remove_session(player, args.session_id, control.get());
        return std::unexpected(std::move(*answer).error());
    }
    PlaybackReady ready = std::move(**answer);
    {
        std::lock_guard lock(player.mutex);
        // Compares the object rather than the id, since another open may have reused the id
        // meanwhile. Chunks and rate are published under the same lock that `session_sender` reads
        // them with.
        if (player.session == session) {
            session->chunks = std::move(ready.chunks);
            session->sample_rate = ready.sample_rate;
            return PlaybackOpened { .sample_rate = ready.sample_rate, .warning = std::move(ready.warning) };
        }
    }
    // Stopped or replaced while the device opened: its thread has the stop
    // flag and closes the stream.
    return std::unexpected(std::string("The playback session was stopped."));
}

// Returns the playing time of the queued audio, counted after resampling: 12000 converted samples
// at a rate of 48000 give 0.25 seconds.
Result<double> queue_playback_chunk(PlaybackSessionSender const& sender, std::uint32_t seq,
    std::span<float const> samples)
{
    // Keeps the rate at 1 or more, so the division below can't be by zero.
    std::uint32_t const rate = std::max<std::uint32_t>(sender.sample_rate, 1);
    auto converted = voice::resample_sinc(samples, kKokoroSampleRate, rate);
    // Nothing is queued for an empty result, so no chunk with this `seq` reaches the stream.
    if (converted.empty())
        return 0.0;
    double const seconds = static_cast<double>(converted.size()) / static_cast<double>(rate);
    if (!sender.chunks.send(PlaybackChunk { .samples = std::move(converted), .seq = seq }))
        return std::unexpected(std::string("The playback session has ended."));
    return seconds;
}

} // namespace quorval
