/*
 * Starts voice sessions and steers the running ones on behalf of a page. A start call checks its
 * arguments, gathers folders and engines and hands run_voice_start the steps to carry out; the
 * session it creates is then found by id in the shared engine. The other session commands read
 * their arguments, look the session up and act on its shared part, and they reply null even when
 * the id matches nothing. Warm-up runs apart from any session, on threads of its own. The shared
 * area must be filled before a handler runs, and at exit the sessions are stopped before their
 * threads are joined.
 */
#include "commands/voice/voice_commands.h"

#include "areas/area_setup.h"
#include "audio/audio_host.h"
#include "dispatch/dispatcher.h"
#include "services/app_services.h"
#include "state/app_state.h"
#include "voice/model_caches.h"
#include "voice/transcript_text.h"
#include "voice/voice_prepare.h"
#include "voice/voice_prewarm.h"
#include "voice/voice_registry.h"
#include "voice/voice_session.h"
#include "voice/wake.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quorval {

namespace {

// What the session handlers share: the engine that sessions are looked up in, the speech engines,
// and the environment that new sessions start with. Registration fills it once; the handlers take
// it by const reference and don't replace its members.
struct VoiceSessionArea {
    std::shared_ptr<VoiceEngine> engine;
    std::shared_ptr<SttEngine> stt;
    std::shared_ptr<TtsEngine> tts;
    VoiceSessionEnvironment environment;
    /// Owner of the warm-up threads of `voice_prewarm`.
    std::shared_ptr<voice::BackgroundThreads> prewarm_threads = std::make_shared<voice::BackgroundThreads>();
};

// Bundles the text rules as callables for the session environment. The lambdas capture nothing, so
// one set can serve every session started from that environment.
TranscriptTextRoutines session_text_routines()
{
    TranscriptTextRoutines routines;
    routines.clean_transcript = [](std::string_view text) { return voice::clean_transcript(text); };
    routines.normalize_words = [](std::string_view text) { return voice::normalize_words(text); };
    routines.looks_like_no_speech = [](std::string_view text, float no_speech) {
        return voice::looks_like_no_speech(text, no_speech);
    };
    routines.match_wake_phrase = [](std::string_view text, std::vector<std::string> const& phrases) {
        return voice::match_wake_phrase(text, phrases);
    };
    return routines;
}

// Replies with the new session's info, or with the text of the step that failed. The arguments,
// the channel and the wake phrases are checked first, so a bad call ends before a session id is
// made or a model prepared.
Reply voice_start_body(VoiceSessionArea const& area, CommandCall& call)
{
    auto args = QV_TRY(call.arg<voice::VoiceStartArgs>("args"));
    auto channel = QV_TRY(call.channel("channel"));
    // Wake phrases reach whisper.cpp's prompt as C strings.
    if (args.wake_phrases) {
        // Absent phrases skip the check entirely.
        if (auto checked = voice::check_wake_phrases(*args.wake_phrases); !checked)
            return std::unexpected(Json(checked.error()));
    }
    auto folders = voice_model_folders(call.app());
    VoicePreparationContext const preparation {
        .host = area.environment.audio.host,
        .whisper_folder = folders.whisper,
        .voice_models_folder = folders.voice_models,
        .kokoro_folder = folders.kokoro,
        .stt = area.stt,
        .tts = area.tts,
    };
    // The prepare and start steps capture this function's locals by reference, so they may only be
    // called while this call is running. The channel step owns its channel instead, because events
    // keep coming after the reply.
    VoiceStartSteps const steps {
        .make_id = new_voice_session_id,
        .prepare = [&](std::string const& id) { return prepare_voice_session(preparation, id, args); },
        .start = [&](VoiceSessionConfig config, VoiceEventSink sink) {
            return start_voice_session(area.environment, std::move(config), std::move(sink));
        },
        .channel = [channel = std::move(channel)](VoiceEvent const& event) { (void)channel.send(voice_event_json(event)); },
    };
    // The window's label goes along because a window's sessions end with that window or its page.
    auto info = run_voice_start(area.engine, call.window_label(), args.mode, steps);
    if (!info)
        return std::unexpected(Json(std::move(info).error()));
    return voice_session_info_json(*info);
}

// The commands that address a session by id: an id that matches nothing is
// no error, the call does nothing.
template <class Act>
Reply with_voice_session(VoiceSessionArea const& area, std::string const& id, Act&& act)
{
    // The handle stays in scope while `act` runs, and `act` runs at most once, before this
    // function returns. That is what lets the callers below capture their locals by reference.
    if (auto session = voice_session_lookup(*area.engine, id))
        act(*session);
    return Json(nullptr);
}

// The null reply says only that the warm-up was started, not that a model is loaded by then. A
// warm-up that could not start replies with its error text.
Reply voice_prewarm_body(VoiceSessionArea const& area, CommandCall& call)
{
    auto args = QV_TRY(call.arg<voice::VoicePrewarmArgs>("args"));
    auto folders = voice_model_folders(call.app());
    // The thread owner comes from the area and not from this call, so a warm-up can outlast the
    // call and still be waited for at exit.
    VoicePrewarmContext const context {
        .whisper_folder = folders.whisper,
        .kokoro_folder = folders.kokoro,
        .stt = area.stt,
        .tts = area.tts,
        .threads = area.prewarm_threads,
    };
    if (auto started = voice_prewarm(context, args); !started)
        return std::unexpected(Json(started.error()));
    return Json(nullptr);
}

} // namespace

void register_voice_session_commands(AreaSetup& setup, std::shared_ptr<audio::AudioHost> host,
    std::shared_ptr<AudioStreamThreads> stream_threads)
{
    // Filled completely before the first handler is bound, so no call can meet a half-built area.
    auto area = std::make_shared<VoiceSessionArea>();
    area->engine = setup.shell_state<VoiceEngine>();
    area->stt = setup.shell_state<SttEngine>();
    area->tts = setup.shell_state<TtsEngine>();
    // The host and the stream threads are moved in here and the parameters are empty afterwards;
    // voice_start reads the host back from this environment.
    area->environment.audio = VoiceAudioContext { std::move(host), std::move(stream_threads), setup.services().clock };
    area->environment.text = session_text_routines();
    area->environment.threads = std::make_shared<voice::BackgroundThreads>();
    // At exit every session is told to close and its loop joined; a loop
    // notices the stop within one poll, then joins its own workers.
    setup.own("voice sessions", [area] {
        // Stopping comes first, since closing the threads waits for the session loops, and a loop
        // that was not told to stop would hold up the exit. The reason given is "closed", unlike
        // the "stopped" of a page's own voice_stop.
        stop_all_voice_sessions(*area->engine, "closed");
        area->environment.threads->close();
        area->prewarm_threads->close();
    });

    auto& dispatcher = setup.dispatcher();
    dispatcher.set_handler(CommandId::voice_start, [area](CommandCall& call) { return voice_start_body(*area, call); });
    // The return type is spelled out because a failed argument read returns an error from inside
    // the lambda, which is another type than the Reply at the end.
    dispatcher.set_handler(CommandId::voice_stop, [area](CommandCall& call) -> Reply {
        auto id = QV_TRY(call.arg<std::string>("sessionId"));
        return with_voice_session(*area, id, [](VoiceSession& session) {
            send_session_command(*session.shared, VoiceSessionCommand { VoiceSessionCommand::Stop { "stopped" } });
        });
    });
    // The speech commands act through functions of their own on the session's shared part, whereas
    // stop, listening and cue are sent as VoiceSessionCommand values. The segments are read before
    // the lookup, so malformed ones are an error even for an unknown id.
    dispatcher.set_handler(CommandId::voice_speak, [area](CommandCall& call) -> Reply {
        auto id = QV_TRY(call.arg<std::string>("sessionId"));
        auto segments = QV_TRY(call.arg<std::vector<voice::VoiceSegment>>("segments"));
        return with_voice_session(*area, id, [&](VoiceSession& session) { speak_segments(*session.shared, segments); });
    });
    dispatcher.set_handler(CommandId::voice_end_speech, [area](CommandCall& call) -> Reply {
        auto id = QV_TRY(call.arg<std::string>("sessionId"));
        return with_voice_session(*area, id, [](VoiceSession& session) { end_speech(*session.shared); });
    });
    dispatcher.set_handler(CommandId::voice_stop_speech, [area](CommandCall& call) -> Reply {
        auto id = QV_TRY(call.arg<std::string>("sessionId"));
        return with_voice_session(*area, id, [](VoiceSession& session) { stop_speech(*session.shared); });
    });
    dispatcher.set_handler(CommandId::voice_set_listening, [area](CommandCall& call) -> Reply {
        auto id = QV_TRY(call.arg<std::string>("sessionId"));
        auto on = QV_TRY(call.arg<bool>("on"));
        return with_voice_session(*area, id, [on](VoiceSession& session) {
            send_session_command(*session.shared, VoiceSessionCommand { VoiceSessionCommand::SetListening { on } });
        });
    });
    // The text is moved out inside the action, which is sound only because the action runs at most
    // once; a second run would find the string moved from.
    dispatcher.set_handler(CommandId::voice_set_vocabulary, [area](CommandCall& call) -> Reply {
        auto id = QV_TRY(call.arg<std::string>("sessionId"));
        auto text = QV_TRY(call.arg<std::string>("text"));
        return with_voice_session(*area, id,
            [&](VoiceSession& session) { set_vocabulary(*session.shared, std::move(text)); });
    });
    // An unreadable cue fails the call even when the session is gone, because both arguments are
    // read before the lookup.
    dispatcher.set_handler(CommandId::voice_cue, [area](CommandCall& call) -> Reply {
        auto id = QV_TRY(call.arg<std::string>("sessionId"));
        auto cue = QV_TRY(call.arg<voice::VoiceCue>("cue"));
        return with_voice_session(*area, id, [cue](VoiceSession& session) {
            send_session_command(*session.shared, VoiceSessionCommand { VoiceSessionCommand::Cue { cue } });
        });
    });
    dispatcher.set_handler(CommandId::voice_prewarm,
        [area](CommandCall& call) { return voice_prewarm_body(*area, call); });
}

} // namespace quorval
