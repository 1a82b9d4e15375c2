/*
 * Answers the read-aloud commands by turning a call's arguments into a call on the playback
 * session functions and the outcome into a JSON reply. An open call starts a session whose events
 * go back over the caller's channel; later calls name that session by id to queue synthesized
 * samples, change its gain, stop it or end it. These handlers share one context with the player,
 * the audio host and the thread owner, which is how a later call finds what an earlier one opened.
 * The system voice handlers use none of it: open and speak read their argument and then refuse,
 * stop just succeeds.
 */
#include "commands/voice/playback_commands.h"

#include "areas/area_setup.h"
#include "audio/audio_host.h"
#include "commands/voice/device_listing.h"
#include "dispatch/dispatcher.h"
#include "state/app_state.h"
#include "voice/audio_devices.h"
#include "voice/app_synthesis.h"
#include "voice/kokoro.h"
#include "voice/playback_session.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace quorval {

namespace {

constexpr char const* kPlaybackCommandsNoSystemVoice = "The system voice bridge is Android-only.";

// Both arguments are read before anything is opened, so a malformed call fails without starting a
// session. A failed open replies with its error text.
Reply tts_play_open_body(PlaybackContext const& context, CommandCall& call)
{
    auto args = QV_TRY(call.arg<voice::TtsPlayOpenArgs>("args"));
    auto channel = QV_TRY(call.channel("channel"));
    // The channel is moved into the sink because events can arrive after this call has returned
    // and its locals are gone.
    PlaybackEventSink sink = [channel = std::move(channel)](PlaybackEvent const& event) {
        // A page that went away stops hearing the session; it plays on.
        (void)channel.send(playback_event_json(event));
    };
    auto opened = open_playback_session(context, args, std::move(sink));
    if (!opened)
        return std::unexpected(Json(std::move(opened).error()));
    return playback_opened_json(*opened);
}

// On the blocking pool (a Task row): the synthesis blocks for its whole run.
Reply tts_play_synth_body(PlaybackContext const& context, CommandCall& call)
{
    // Not const, because its strings are moved into the synthesis request below.
    auto args = QV_TRY(call.arg<voice::TtsPlaySynthArgs>("args"));
    // Looked up before the synthesis, so a call for a session that is gone fails at once instead
    // of after a long run. The session may still end while the synthesis runs, so the queueing has
    // its own failure check.
    auto const sender = session_sender(*context.player, args.session_id);
    if (!sender)
        return std::unexpected(Json("The playback session has ended."));
    try {
        // Only the text, voice and model are moved out of `args`; its `seq` is still intact when
        // the chunk is queued.
        TtsSynthArgs const request { .text = std::move(args.text),
            .voice = std::move(args.voice),
            .speed = args.speed,
            .model = std::move(args.model) };
        auto samples = synthesize_with_app(call.app(), request);
        if (!samples)
            return std::unexpected(Json(std::move(samples).error()));
        // The caller's sequence number goes with the samples unchanged, and the number the queue
        // returns becomes the reply.
        auto seconds = queue_playback_chunk(*sender, args.seq, *samples);
        if (!seconds)
            return std::unexpected(Json(std::move(seconds).error()));
        return Json(*seconds);
    } catch (std::exception const& e) {
        return std::unexpected(Json(std::string("TTS worker failed: ") + e.what()));
    } catch (...) {
        // Catches what does not derive from std::exception, so that no throw leaves the handler
        // and the page still gets a reply.
        return std::unexpected(Json(std::string("TTS worker failed: unknown error")));
    }
}

// The gain passes through sanitize_playback_gain before the session sees it. The outcome is
// dropped, so the null reply does not tell whether the id matched a session.
Reply tts_play_set_gain_body(PlaybackContext const& context, CommandCall& call)
{
    auto const id = QV_TRY(call.arg<std::string>("sessionId"));
    auto const gain = QV_TRY(call.arg<float>("gain"));
    (void)set_session_gain(*context.player, id, sanitize_playback_gain(gain));
    return Json(nullptr);
}

// Stopping a session that has already finished, or an id that never existed, replies null like a
// successful stop; a page need not track which of the two came first.
Reply tts_play_stop_body(PlaybackContext const& context, CommandCall& call)
{
    auto const id = QV_TRY(call.arg<std::string>("sessionId"));
    (void)stop_session(*context.player, id);
    return Json(nullptr);
}

// As with stopping, only an unreadable id is an error; what end_session returns is ignored.
Reply tts_play_end_body(PlaybackContext const& context, CommandCall& call)
{
    auto const id = QV_TRY(call.arg<std::string>("sessionId"));
    (void)end_session(*context.player, id);
    return Json(nullptr);
}

Reply tts_list_output_devices_body(PlaybackContext const& context)
{
    return audio_device_list_reply(*context.host, audio::Direction::Output);
}

// A call without a usable channel fails on that argument first; only a well-formed one gets the
// Android sentence.
Reply tts_system_open_body(CommandCall& call)
{
    // Bound and released unused: nothing is ever sent on it.
    (void)QV_TRY(call.channel("channel"));
    return std::unexpected(Json(kPlaybackCommandsNoSystemVoice));
}

Reply tts_system_speak_body(CommandCall& call)
{
    (void)QV_TRY(call.arg<voice::SystemVoiceSpeakArgs>("args"));
    return std::unexpected(Json(kPlaybackCommandsNoSystemVoice));
}

} // namespace

void register_playback_commands(AreaSetup& setup, std::shared_ptr<audio::AudioHost> host)
{
    // Held by a shared pointer that the handlers and the exit step copy, so the context outlives
    // this function for as long as one of them remains.
    auto const context = std::make_shared<PlaybackContext>(PlaybackContext { .player = setup.shell_state<TtsPlayer>(),
        .host = std::move(host),
        .threads = std::make_shared<voice::BackgroundThreads>(),
        .clock = nullptr });
    // At exit the open session is stopped, which its thread notices within
    // 50 ms; a thread still opening a device is bounded by the host's calls.
    setup.own("playback threads", [context] {
        // The stop has to come before the close: closing waits for the threads, and a session
        // still playing would keep its thread busy.
        stop_current(*context->player);
        context->threads->close();
    });
    auto& dispatcher = setup.dispatcher();
    dispatcher.set_handler(CommandId::tts_play_open,
        [context](CommandCall& call) { return tts_play_open_body(*context, call); });
    dispatcher.set_handler(CommandId::tts_play_synth,
        [context](CommandCall& call) { return tts_play_synth_body(*context, call); });
    dispatcher.set_handler(CommandId::tts_play_set_gain,
        [context](CommandCall& call) { return tts_play_set_gain_body(*context, call); });
    dispatcher.set_handler(CommandId::tts_play_stop,
        [context](CommandCall& call) { return tts_play_stop_body(*context, call); });
    dispatcher.set_handler(CommandId::tts_play_end,
        [context](CommandCall& call) { return tts_play_end_body(*context, call); });
    dispatcher.set_handler(CommandId::tts_list_output_devices,
        [context](CommandCall&) { return tts_list_output_devices_body(*context); });
    dispatcher.set_handler(CommandId::tts_system_open, [](CommandCall& call) { return tts_system_open_body(call); });
    dispatcher.set_handler(CommandId::tts_system_speak, [](CommandCall& call) { return tts_system_speak_body(call); });
    // Nothing can have been opened, since tts_system_open fails every time, so stopping has
    // nothing to do and a page may call it without checking.
    dispatcher.set_handler(CommandId::tts_system_stop, [](CommandCall&) { return Reply(Json(nullptr)); });
}

} // namespace quorval
