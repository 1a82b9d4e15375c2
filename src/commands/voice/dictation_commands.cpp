/*
 * Runs speech dictation on a background thread and lets later commands steer it through one shared
 * slot. Starting puts a record with the stop flag, the mute flag and, for pushed audio, the
 * queue's sending end into the slot, then starts the thread. Stop, mute and push reach the thread
 * through that record, under the slot's mutex. Events travel back over the channel of the starting
 * call. Warming a model uses the same set of threads but not the slot.
 */
#include "commands/voice/dictation_commands.h"

#include "areas/area_setup.h"
#include "audio/audio_host.h"
#include "commands/voice/device_listing.h"
#include "dispatch/dispatcher.h"
#include "voice/audio_devices.h"
#include "voice/dictation.h"
#include "voice/dictation_events.h"
#include "voice/model_caches.h"
#include "voice/transcript_text.h"
#include "voice/whisper_cache.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace quorval {

namespace {

struct DictationArea {
    std::shared_ptr<SttEngine> engine;
    // Its mutex guards the running dictation's record, which is null while nothing runs.
    std::shared_ptr<DictationSlot> slot;
    std::shared_ptr<audio::AudioHost> host;
    std::shared_ptr<voice::BackgroundThreads> threads;
};

// A null answer means the thread was started, not that the dictation has finished; what follows
// arrives as events on the channel.
Reply stt_transcribe_start_body(DictationArea const& area, CommandCall& call)
{
    auto args = QV_TRY(call.arg<voice::SttStartArgs>("args"));
    auto channel = QV_TRY(call.channel("channel"));
    // The segmenter needs a positive rate, and a language whisper.cpp can be
    // handed as a C string: both are refused before anything starts.
    if (args.input_sample_rate == 0u)
        return std::unexpected(Json("The pushed audio's sample rate must be above 0."));
    if (args.language)
        QV_TRY(voice::check_recognition_language(*args.language));

    // The record is filled completely before it enters the slot, because a stop or push from
    // another call may use it from then on.
    auto record = std::make_shared<ActiveDictation>();
    record->session_id = args.session_id;
    std::optional<voice::DictationAudioReceiver> audio;
    if (args.external) {
        // A missing rate passes the zero check above and counts as 16000 here. Without `external`
        // no queue is made, so the record has neither sender nor waker.
        auto queue = voice::DictationAudioQueue::for_rate(args.input_sample_rate.value_or(16000));
        record->audio_waker = queue.receiver.waker();
        record->audio_sender = std::move(queue.sender);
        audio = std::move(queue.receiver);
    }
    // Claiming the slot comes before starting the thread, so a second start is refused without a
    // thread of its own.
    if (!begin_dictation(*area.slot, *area.engine, record))
        return std::unexpected(Json("Already recording - stop the current dictation first."));

    DictationContext context { area.engine, area.slot, area.host, dictation_models_folder(call.app()) };
    voice::SttEventSink sink = [channel = std::move(channel)](voice::SttEvent const& event) {
        // A page that went away stops hearing the dictation; it runs on
        // until it is stopped.
        (void)channel.send(voice::stt_event_json(event));
    };
    // The thread's body holds the receiving end; a copyable wrapper carries it.
    auto receiver = std::make_shared<std::optional<voice::DictationAudioReceiver>>(std::move(audio));
    // The thread shares both flags with the record, which is how a later stop or mute command
    // reaches it.
    auto started = area.threads->start([context = std::move(context), sink = std::move(sink), args,
                                           stop = record->stop_flag, muted = record->muted_flag, receiver] {
        dictation_thread_main(context, sink, args, stop, muted, std::move(*receiver));
    });
    if (!started) {
        (void)end_dictation(*area.slot, *area.engine,
            [&record](ActiveDictation const& running) { return &running == record.get(); });
        return std::unexpected(Json("Couldn't start the dictation: " + started.error()));
    }
    return Json(nullptr);
}

// Only signals the thread and does not wait for it to end. A stop for another session, or with
// nothing running, changes nothing and still answers null.
Reply stt_transcribe_stop_body(DictationArea const& area, CommandCall& call)
{
    auto const session_id = QV_TRY(call.arg<std::string>("sessionId"));
    std::lock_guard lock(area.slot->mutex);
    if (auto const& dictation = area.slot->dictation; dictation && dictation->session_id == session_id) {
        // The flag is set before the wake, so a thread woken from waiting for audio finds it
        // already set.
        dictation->stop_flag->store(true);
        if (dictation->audio_waker)
            dictation->audio_waker->wake();
    }
    return Json(nullptr);
}

// Takes no session id: it applies to whichever dictation runs. With none running the value is
// dropped, not kept for the next start.
Reply stt_set_muted_body(DictationArea const& area, CommandCall& call)
{
    auto const muted = QV_TRY(call.arg<bool>("muted"));
    std::lock_guard lock(area.slot->mutex);
    if (area.slot->dictation)
        area.slot->dictation->muted_flag->store(muted);
    return Json(nullptr);
}

// Runs on the thread that delivered the call: decoding and one send only.
Reply stt_push_audio_body(DictationArea const& area, CommandCall& call)
{
    auto const* bytes = std::get_if<shell::Bytes>(&call.payload());
    if (bytes == nullptr)
        return std::unexpected(Json("stt_push_audio expects raw audio bytes"));
    // A payload of 0 to 3 bytes is accepted and ignored, not reported as an error.
    if (bytes->size() < 4)
        return Json(nullptr);
    // Decoded before the lock is taken, so the other commands wait for the send at most.
    auto samples = voice::decode_pushed_audio(*bytes);
    std::lock_guard lock(area.slot->mutex);
    // Samples are dropped without an error when nothing runs or when the dictation was not started
    // with `external`.
    if (area.slot->dictation && area.slot->dictation->audio_sender)
        (void)area.slot->dictation->audio_sender->send(std::move(samples));
    return Json(nullptr);
}

Reply stt_list_input_devices_body(DictationArea const& area)
{
    return audio_device_list_reply(*area.host, audio::Direction::Input);
}

// Answers before the model is loaded, so a null reply does not say that warming worked.
Reply stt_warm_model_body(DictationArea const& area, CommandCall& call)
{
    auto model = QV_TRY(call.arg<std::string>("model"));
    // A thread that cannot start only means the model is not warmed.
    (void)area.threads->start([engine = area.engine, folder = dictation_models_folder(call.app()),
                                  model = std::move(model)] {
        // The folder is looked up on the thread; if that fails, the warming ends quietly.
        auto const models = folder();
        if (models)
            warm_whisper_model(*engine, *models, model);
    });
    return Json(nullptr);
}

} // namespace

// The handlers and the exit step share ownership of one area, so it lives as long as the last of
// them.
void register_dictation_commands(AreaSetup& setup, std::shared_ptr<audio::AudioHost> host)
{
    auto const area = std::make_shared<DictationArea>(DictationArea { setup.shell_state<SttEngine>(),
        std::make_shared<DictationSlot>(), std::move(host), setup.state<voice::BackgroundThreads>() });
    // At exit the running dictation is stopped and every thread joined; its
    // segmenter notices the stop at once (pushed audio) or within 100 ms.
    setup.own("dictation threads", [area] {
        {
            // The inner scope releases the mutex before the join below: a finishing thread that
            // needs the slot would otherwise wait for this lock while the join waits for the
            // thread.
            std::lock_guard lock(area->slot->mutex);
            if (auto const& dictation = area->slot->dictation) {
                dictation->stop_flag->store(true);
                if (dictation->audio_waker)
                    dictation->audio_waker->wake();
            }
        }
        area->threads->close();
    });
    auto& dispatcher = setup.dispatcher();
    dispatcher.set_handler(CommandId::stt_transcribe_start,
        [area](CommandCall& call) { return stt_transcribe_start_body(*area, call); });
    dispatcher.set_handler(CommandId::stt_transcribe_stop,
        [area](CommandCall& call) { return stt_transcribe_stop_body(*area, call); });
    dispatcher.set_handler(CommandId::stt_set_muted,
        [area](CommandCall& call) { return stt_set_muted_body(*area, call); });
    dispatcher.set_handler(CommandId::stt_push_audio,
        [area](CommandCall& call) { return stt_push_audio_body(*area, call); });
    dispatcher.set_handler(CommandId::stt_list_input_devices,
        [area](CommandCall&) { return stt_list_input_devices_body(*area); });
    dispatcher.set_handler(CommandId::stt_warm_model,
        [area](CommandCall& call) { return stt_warm_model_body(*area, call); });
}

} // namespace quorval
