// Read-aloud playback sessions: the player's one session, its opening, the
// `tts-playback` thread that owns the output stream and turns the renderer's
// signals into channel messages, and the queueing of synthesized chunks.
//
// A session is opening (registered, no chunk sender), then open (sender and
// rate stored), then gone: taken out by a stop or by the next open, or
// removed when its thread ends. Its channel sees `chunk_start`/`chunk_end`
// in chunk order, at most one of `drained` or `error`, then `closed`; a
// session whose opening failed sends nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "audio/audio_host.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/oneshot.h"
#include "voice/playback_args.h"
#include "state/app_state.h"
#include "voice/audio_io.h"
#include "voice/background_threads.h"
#include "voice/playback_renderer.h"

namespace quorval {

struct PlaybackSession {
    /// The output rate; valid once `chunks` is present.
    std::uint32_t sample_rate = 1;
    /// Absent while the device is being opened.
    std::optional<PlaybackChunkSender> chunks;
    /// The front end's `sessionId`, compared as exact bytes.
    std::string id;
    std::shared_ptr<PlaybackControl> control;
};

/// The reply of `tts_play_open`.
struct PlaybackOpened {
    std::uint32_t sample_rate = 1;
    /// Set when the requested device could not be used.
    std::optional<std::string> warning;
};

[[nodiscard]] Json playback_opened_json(PlaybackOpened const& opened);

namespace playback_events {
struct ChunkStart {
    std::uint32_t seq = 0;
};
struct ChunkEnd {
    std::uint32_t seq = 0;
};
struct Drained {};
struct Error {
    std::string message;
};
struct Closed {};
} // namespace playback_events

/// A message on a session's channel.
struct PlaybackEvent {
    using ChunkStart = playback_events::ChunkStart;
    using ChunkEnd = playback_events::ChunkEnd;
    using Drained = playback_events::Drained;
    using Error = playback_events::Error;
    using Closed = playback_events::Closed;
    std::variant<ChunkStart, ChunkEnd, Drained, Error, Closed> kind;
};

/// {"type":"chunk_start","seq":1}, {"type":"error","message":…}, {"type":"closed"}, …
[[nodiscard]] Json playback_event_json(PlaybackEvent const& event);

/// Where a session's messages go; a message the page cannot take is dropped.
using PlaybackEventSink = std::function<void(PlaybackEvent const&)>;

// ---- the player's operations, each under the mutex for its duration only ----

/// Takes the current session out (whatever its id) and sets its stop flag.
void stop_current(TtsPlayer& player);
/// As stop_current, only for the session with `id`; false when none has it.
bool stop_session(TtsPlayer& player, std::string_view id);
/// Sets the end flag of the session with `id`, which stays in place.
bool end_session(TtsPlayer& player, std::string_view id);

struct PlaybackSessionSender {
    PlaybackChunkSender chunks;
    std::uint32_t sample_rate = 1;
};
/// A copy of the open session's sender and its rate; none for another id and
/// while the device is still being opened.
[[nodiscard]] std::optional<PlaybackSessionSender> session_sender(TtsPlayer& player, std::string_view id);
/// Stores `gain` (already sanitised) in the session with `id`.
bool set_session_gain(TtsPlayer& player, std::string_view id, float gain);
/// Drops the session with `id` without touching its flags. With `control`,
/// only when the session is that very one: a later session that reuses the
/// id is not taken out by an older one's end.
void remove_session(TtsPlayer& player, std::string_view id, PlaybackControl const* control = nullptr);

/// Non-finite becomes 1.0; anything else is clamped to 0 … 1.
[[nodiscard]] float sanitize_playback_gain(float gain);

// ---- opening and playing -------------------------------------------------------

/// What the playback thread tells its opener once the device is open.
struct PlaybackReady {
    PlaybackChunkSender chunks;
    std::uint32_t sample_rate = 1;
    std::optional<std::string> warning;
};
using PlaybackReplySlot = rt::OneShotSender<std::expected<PlaybackReady, std::string>>;

/// How long an opener waits for its thread's answer: a little above the
/// host's own bound on each call, so that a host which answers late is told
/// apart from one that never answers.
inline constexpr std::chrono::seconds kPlaybackOpenLimit = kAudioHandshakeLimit + std::chrono::seconds(2);

/// The body of a "tts-playback" thread: opens `device` (trimmed; empty or
/// none: the default output), answers on `reply`, then turns the stream's
/// signals into messages on `sink` until a stop, drain, device failure or the
/// loss of every signal producer, and closes the stream with `closed`.
void playback_thread_main(audio::AudioHost& host, std::optional<std::string> device,
    std::shared_ptr<PlaybackControl> control, PlaybackEventSink sink, PlaybackReplySlot reply);

struct PlaybackContext {
    std::shared_ptr<TtsPlayer> player;
    std::shared_ptr<audio::AudioHost> host;
    /// Owner of every "tts-playback" thread.
    std::shared_ptr<voice::BackgroundThreads> threads;
    /// The clock of the opener's bound; the real clock when null.
    std::shared_ptr<rt::Clock> clock;
};

/// `tts_play_open`: cuts off any open session, registers the new one, starts
/// its thread and waits at most kPlaybackOpenLimit for the device. Every
/// failure leaves no session behind.
[[nodiscard]] Result<PlaybackOpened> open_playback_session(PlaybackContext const& context,
    voice::TtsPlayOpenArgs const& args, PlaybackEventSink sink);

/// Converts mono samples at 24 kHz to the session's rate and queues them as
/// chunk `seq`; the reply of `tts_play_synth`, in seconds. No samples: 0 and
/// nothing queued. "The playback session has ended." once the stream is closed.
[[nodiscard]] Result<double> queue_playback_chunk(PlaybackSessionSender const& sender, std::uint32_t seq,
    std::span<float const> samples);

} // namespace quorval
