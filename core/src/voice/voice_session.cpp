/*
 * Runs a voice session on a thread of its own: it takes microphone and speaker samples, cancels
 * echo, feeds the utterance detector and turns the resulting actions into events, recognition jobs
 * and mixer changes. start_voice_session opens the devices and hands a filled VoiceLoop to that
 * thread, which starts the workers and then alternates between commands and audio steps until it
 * has a reason to end. Other threads reach the loop through VoiceSessionShared, by its command
 * queue, atomics and locked fields. On the way out, finish releases the microphone first, joins
 * the workers and sends Stopped last.
 */
#include "voice/voice_session.h"

#include "base/log.h"
#include "base/thread_name.h"
#include "voice/resample.h"
#include "voice/utterance_detector.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <limits>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

namespace quorval {

namespace {

constexpr char kSessionLogTarget[] = "voice";
constexpr std::uint32_t kSessionRate = 16000;
// 10 ms at the session rate (160 / 16000 s). Both the speaker reference and the microphone are cut
// into blocks of this size after resampling.
constexpr std::size_t kSessionBlock = 160;
// Thirty blocks of 10 ms: the detector sees the speaker levels of the last 300 ms.
constexpr std::size_t kFarLevelHistory = 30;
// Echo is still expected for 300 ms after the last audible output.
constexpr std::uint64_t kEchoTailNs = 300'000'000;
constexpr auto kDiagnosticsInterval = std::chrono::milliseconds(500);
constexpr auto kWatchPoll = std::chrono::milliseconds(100);
constexpr auto kWatchInterval = std::chrono::seconds(2);
// Sends never wait: both queues are for practical purposes unbounded.
constexpr std::size_t kUnboundedQueue = std::numeric_limits<std::size_t>::max();

// Joins several lambdas into one callable for std::visit, which picks the overload by alternative;
// an alternative that no lambda accepts fails to compile.
template <class... Ts>
struct SessionOverloads : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
SessionOverloads(Ts...) -> SessionOverloads<Ts...>;

// Four samples of 0.5 sum to 1.0, their mean is 0.25 and the result 0.5. The sum is kept in double
// so that small squares are not lost to rounding.
float block_rms(std::span<float const> block)
{
    if (block.empty())
        return 0.0F;
    double sum = 0.0;
    for (float const x : block)
        sum += static_cast<double>(x) * x;
    return static_cast<float>(std::sqrt(sum / static_cast<double>(block.size())));
}

// Not divided by the block length: the caller adds it up over many blocks and compares two such
// totals.
double block_energy(std::span<float const> block)
{
    double sum = 0.0;
    for (float const x : block)
        sum += static_cast<double>(x) * x;
    return sum;
}

// 12 becomes "Some(12.0)" and an absent value "None"; the caller adds the unit. snprintf cuts a
// longer text at the buffer's end.
std::string optional_decibels(std::optional<double> value)
{
    if (!value)
        return "None";
    char text[48];
    std::snprintf(text, sizeof text, "Some(%.1f)", *value);
    return text;
}

// The device watcher's share of the loop: its stop flag, the flag it raises,
// and the device names the loop switched to last.
struct DeviceWatch {
    // Guards `stop`; `wake` is signalled when it changes.
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    // Raised by the watcher and taken back with an exchange in step.
    std::atomic<bool> devicesChanged { false };
    // Guards the two names below, which the loop writes and the watcher compares.
    std::mutex current_mutex;
    std::string input_name;
    std::optional<std::string> output_name;
};

// Compares the device choice with the names stored last and merely raises a flag when they differ.
// The switch itself is left to the loop's thread, which owns the streams.
void watch_session_devices(std::shared_ptr<DeviceWatch> watch,
    std::function<std::optional<SessionDevices>()> resolve, std::shared_ptr<rt::Clock> clock, bool conversation)
{
    set_current_thread_name("voice-devices");
    auto last_check = clock->now();
    std::unique_lock lock(watch->mutex);
    while (!watch->stop) {
        // Real time paces these short waits, while the session's own clock decides below whether
        // two seconds have passed. The predicate lets finish end a wait at once.
        watch->wake.wait_for(lock, kWatchPoll, [&] { return watch->stop; });
        if (watch->stop)
            break;
        if (clock->now() - last_check < kWatchInterval)
            continue;
        last_check = clock->now();
        // The mutex is free while `resolve` runs, so finish can set `stop` meanwhile; the loop
        // condition reads it after the lock is taken again.
        lock.unlock();
        auto const devices = resolve ? resolve() : std::nullopt;
        if (devices) {
            std::lock_guard current(watch->current_mutex);
            bool changed = devices->input.name != watch->input_name;
            // Only a conversation opens a speaker, so elsewhere a different output is no reason to
            // switch.
            if (conversation) {
                std::optional<std::string> const output
                    = devices->output ? std::optional<std::string>(devices->output->name) : std::nullopt;
                changed = changed || output != watch->output_name;
            }
            if (changed)
                watch->devicesChanged.store(true);
        }
        lock.lock();
    }
}

// Everything "voice-dsp" owns. Only that thread touches it.
struct VoiceLoop {
    VoiceSessionEnvironment env;
    std::shared_ptr<rt::Clock> clock;
    std::shared_ptr<VoiceSessionShared> shared;
    VoiceEventSink sink;
    voice::VoiceSessionMode mode = voice::VoiceSessionMode::Conversation;
    bool cues = false;
    bool listening = true;
    bool speakers = false;
    // True only while a canceller exists; the detector is told so with each block.
    bool aec_active = false;

    // Present whenever step reads samples. change_devices empties it before opening the next one,
    // and a failure there ends the session before it is used again.
    std::optional<MicrophoneStream> mic;
    std::optional<voice::Resampler> mic_resampler;
    std::optional<SpeakerStream> speaker;
    std::optional<voice::Resampler> ref_resampler;
    std::unique_ptr<voice::EchoCanceller> aec;

    // Scratch space of take_ring for both directions, grown to the larger ring and never shrunk.
    std::vector<float> intake;
    // Resampled samples waiting for a full block; after a step each of these two buffers holds
    // fewer than 160.
    std::vector<float> mic_work;
    std::vector<float> ref_work;
    std::vector<float> processed = std::vector<float>(kSessionBlock);
    // One RMS value for each speaker block, the newest last.
    std::vector<float> far_levels;
    // The loudest block RMS in each direction since the last level action.
    float far_peak = 0.0F;
    float mic_peak = 0.0F;
    std::uint32_t level_samples = 0;
    double near_energy = 0.0;
    double processed_energy = 0.0;
    std::uint64_t echo_frames = 0;
    // Input plus output latency for the canceller; it stays 0 until the first publish_diagnostics.
    std::uint32_t delay_ms = 0;

    // Mixer events held back until the session clock reaches their time.
    std::deque<voice::MixerEvent> markers;
    // The segment being heard, kept so that a device change can report its end.
    std::optional<std::uint32_t> segment_playing;

    std::optional<voice::UtteranceDetector> detector;
    std::vector<voice::SessionAction> actions;

    std::shared_ptr<RecognitionQueue> recognition = std::make_shared<RecognitionQueue>();
    std::optional<RecognizerLoader> recognizer;
    std::optional<std::vector<std::string>> wake_phrases;
    std::unique_ptr<VoiceSynth> synthesizer;
    rt::Channel<SynthRequest> synth_requests { kUnboundedQueue };
    std::thread asr_thread;
    std::thread tts_thread;
    std::thread devices_thread;
    std::shared_ptr<std::atomic<bool>> tts_stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<DeviceWatch> watch = std::make_shared<DeviceWatch>();
    std::shared_ptr<ClipWriterSlot> clip_writer = std::make_shared<ClipWriterSlot>();
    std::function<std::optional<SessionDevices>()> resolve_devices;
    VoiceDevice input;
    std::optional<VoiceDevice> output;
    rt::SteadyTime last_diagnostics {};

    [[nodiscard]] bool conversation() const { return mode == voice::VoiceSessionMode::Conversation; }

    // Time since the mixer's epoch, the scale of marker times and of lastAudibleNs. A clock that
    // reads before the epoch gives 0, because casting a negative count to unsigned would make it a
    // huge time.
    [[nodiscard]] std::uint64_t now_ns() const
    {
        auto const since = clock->now() - shared->mixer->epoch;
        auto const ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
        return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
    }

    void send(VoiceEvent::Kind kind) const { sink(VoiceEvent { std::move(kind) }); }

    // ---- workers -------------------------------------------------------------

    void attach_speaker()
    {
        {
            // The clip queue's writing end moves to the slot the synthesis worker shares. Writer
            // and rate change under one lock, so whoever takes it sees a matching pair.
            std::lock_guard lock(clip_writer->mutex);
            clip_writer->writer = std::move(speaker->mixer().clips);
            clip_writer->rate = speaker->rate();
        }
        // The speaker keeps a queue of its own that nothing writes to.
        speaker->mixer().clips = voice::make_spsc_ring<voice::MixerClip>(1).producer;
        ref_resampler.emplace(speaker->rate(), kSessionRate);
    }

    // Runs before the speaker is closed, so that the slot does not keep the writing end of a queue
    // whose speaker is gone.
    void empty_clip_writer()
    {
        std::lock_guard lock(clip_writer->mutex);
        clip_writer->writer.reset();
    }

    // Starts the workers; a reason to end the session at once when one of
    // the two it cannot do without refuses to start.
    std::optional<std::string> spawn_workers()
    {
        mic_resampler.emplace(mic->rate(), kSessionRate);
        if (speaker)
            attach_speaker();
        // A meter recognises nothing and is ready at once; the other modes begin as loading.
        send(VoiceEvent::Status { mode == voice::VoiceSessionMode::Meter ? VoiceStatusState::Ready : VoiceStatusState::Loading });

        if (recognizer) {
            RecognitionWorkerInputs inputs {
                .load = std::move(*recognizer),
                .queue = recognition,
                .wake_phrases = wake_phrases,
                .vocabulary = shared->vocabulary,
                .sink = sink,
                .text = env.text,
            };
            // The loader was moved to the worker, so the emptied optional is cleared too.
            recognizer.reset();
            // A thread that cannot start throws system_error. The fatal Error event goes out
            // first; the returned reason then takes the session straight to finish without
            // entering the loop.
            try {
                asr_thread = start_recognition_worker(std::move(inputs));
            } catch (std::system_error const& e) {
                send(VoiceEvent::Error { std::string("Couldn't start speech recognition: ") + e.what(), true });
                return "error";
            }
        }

        // The worker starts for any conversation, even when no synthesizer was configured and
        // `synth` is null.
        if (conversation()) {
            VoiceTtsWorkerInputs inputs;
            inputs.requests = synth_requests;
            inputs.mixer = shared->mixer;
            inputs.clip_writer = clip_writer;
            // stop_handle interrupts the current synthesis and is used again for each barge-in,
            // device change and stop_speech; `stop` is set once, by finish.
            inputs.stop_handle = shared->synth_stop;
            inputs.stop = tts_stop;
            inputs.sink = sink;
            inputs.synth = std::move(synthesizer);
            inputs.synthesize = env.reply_synthesis;
            inputs.clock = clock;
            auto started = start_voice_tts_worker(std::move(inputs));
            if (!started) {
                send(VoiceEvent::Error { "Couldn't start speech synthesis: " + started.error(), true });
                return "error";
            }
            tts_thread = std::move(*started);
        }

        {
            // The names go in before the thread starts, since its first comparison would otherwise
            // find empty names and report a change.
            std::lock_guard lock(watch->current_mutex);
            watch->input_name = input.name;
            if (conversation() && output)
                watch->output_name = output->name;
        }
        try {
            devices_thread = std::thread(watch_session_devices, watch, resolve_devices, clock, conversation());
        } catch (std::system_error const& e) {
            // Without the watcher a lost stream still moves the session on.
            log::warn(kSessionLogTarget, std::string("couldn't watch the audio devices: ") + e.what());
        }
        last_diagnostics = clock->now();
        return std::nullopt;
    }

    // ---- the loop --------------------------------------------------------------

    void publish_diagnostics()
    {
        // A missing stream counts as a latency of 0.
        std::uint32_t const in_latency = mic ? mic->health().latencyMicros.load(std::memory_order_relaxed) : 0;
        std::uint32_t const out_latency = speaker ? speaker->health().latencyMicros.load(std::memory_order_relaxed) : 0;
        shared->mixer->outputLatencyMicros.store(out_latency);
        // 12000 and 30000 microseconds give 42 ms. The sum is made in 64 bits, because two large
        // 32-bit values could overflow.
        if (aec)
            delay_ms = static_cast<std::uint32_t>((static_cast<std::uint64_t>(in_latency) + out_latency) / 1000);
        std::optional<double> const erle = aec ? aec->erle() : std::nullopt;
        // The fields change together under the lock, so a reader that holds it gets one consistent
        // set.
        std::lock_guard lock(shared->diagnostics_mutex);
        auto& d = shared->diagnostics;
        d.erle = erle;
        d.nearEnergy = near_energy;
        d.processedEnergy = processed_energy;
        d.echoFrames = echo_frames;
        d.residualEcho = detector ? detector->residual_echo() : 0.0F;
        d.inputLatencyMs = static_cast<float>(in_latency) / 1000.0F;
        d.outputLatencyMs = static_cast<float>(out_latency) / 1000.0F;
    }

    // Removing the name makes the end event go out at most once for a segment: a second call with
    // the same number finds nothing and stays silent. The sink is called after the lock is
    // released.
    void send_segment_end(std::uint32_t number)
    {
        std::optional<std::string> id;
        {
            std::lock_guard lock(shared->segment_names_mutex);
            if (auto const it = shared->segment_names.find(number); it != shared->segment_names.end()) {
                id = std::move(it->second);
                shared->segment_names.erase(it);
            }
        }
        if (id)
            send(VoiceEvent::SegmentEnd { std::move(*id) });
    }

    // Runs the actions in the order they were added and empties the list. Samples are moved out of
    // partial and utterance actions, so an action must not be dispatched twice.
    void dispatch_actions()
    {
        for (auto& action : actions) {
            std::visit(SessionOverloads {
                           [&](voice::SpeechStartAction const& a) {
                               // In wake mode the front end is not told of speech starts.
                               if (conversation())
                                   send(VoiceEvent::SpeechStart { a.during_playback });
                           },
                           [&](voice::DuckAction const& a) {
                               shared->mixer->ducked.store(a.on);
                               send(VoiceEvent::Duck { a.on });
                           },
                           [&](voice::BargeInAction const&) {
                               // Requests carry the generation they were made in, so raising it
                               // leaves those already queued with an outdated number. Clearing
                               // replyEnded keeps a later Drained marker from reporting the
                               // interrupted reply as spoken to its end.
                               shared->mixer->generation.fetch_add(1);
                               stop_synthesis(*shared->synth_stop);
                               shared->replyEnded.store(false);
                               send(VoiceEvent::BargeIn {});
                           },
                           [&](voice::PartialAction& a) {
                               submit_partial(*recognition, PartialJob { std::move(a.samples), a.utterance_id });
                           },
                           [&](voice::UtteranceAction& a) { take_utterance(a); },
                           [&](voice::LevelAction const& a) {
                               // Levels are produced in wake mode as well but are not sent.
                               if (mode != voice::VoiceSessionMode::Wake)
                                   send(VoiceEvent::Level { a.mic, a.out });
                           },
                       },
                action);
        }
        actions.clear();
    }

    void take_utterance(voice::UtteranceAction& a)
    {
        UtteranceJob job { std::move(a.samples), a.utterance_id, a.voiced_ms, a.mean_probability };
        switch (mode) {
        case voice::VoiceSessionMode::Conversation:
            send(VoiceEvent::SpeechEnd {});
            submit_utterance(*recognition, std::move(job));
            return;
        case voice::VoiceSessionMode::Wake: {
            // Wake phrases are short: only whole utterances of 0.3 to 5 s are heard.
            std::size_t const count = job.samples.size();
            // 4800 samples are 0.3 s and 80000 are 5 s. The division rounds down, so 80015 samples
            // still count as 5000 ms and 80016 are refused.
            bool const fits = count >= 4800 && count * 1000 / kSessionRate <= 5000;
            // A truncated utterance is dropped even when its length fits.
            if (!a.truncated && fits)
                submit_utterance(*recognition, std::move(job));
            return;
        }
        // process_mic_block returns before the detector in this mode, so blocks yield no utterance
        // to handle here.
        case voice::VoiceSessionMode::Meter:
            return;
        }
    }

    void process_mic_block(std::span<float const> raw)
    {
        auto const& mixer = *shared->mixer;
        bool echo_expected = false;
        // Without a speaker no echo is expected at all; with one, it is while the mixer plays and
        // through the tail after the last audible sound.
        if (speaker) {
            echo_expected = mixer.playing.load()
                || now_ns() < mixer.lastAudibleNs.load() + kEchoTailNs;
        }
        std::span<float const> block = raw;
        if (aec) {
            aec->set_stream_delay_ms(static_cast<int>(std::min<std::uint32_t>(delay_ms, 500)));
            // When the canceller does not process a block, the raw samples go on in its place, so
            // the meter and the detector miss nothing.
            if (aec->process_capture(raw, processed))
                block = processed;
        }
        // Only blocks with probable echo and no utterance being captured are added up, so the
        // ratio of the totals reflects the reduction of echo rather than the user's voice.
        if (aec && echo_expected && !(detector && detector->capturing())) {
            near_energy += block_energy(raw);
            processed_energy += block_energy(block);
            ++echo_frames;
        }
        mic_peak = std::max(mic_peak, block_rms(block));
        level_samples += static_cast<std::uint32_t>(block.size());
        // Five blocks make 800 samples, so a level action is added every 50 ms of audio, about 20
        // times a second.
        if (level_samples > 799) {
            actions.emplace_back(voice::LevelAction { voice_session_detail::meter_level(mic_peak),
                voice_session_detail::meter_level(far_peak) });
            mic_peak = 0.0F;
            far_peak = 0.0F;
            level_samples = 0;
        }
        if (mode == voice::VoiceSessionMode::Meter)
            return;
        voice::UtteranceDetectorInputs const inputs { listening, aec_active, far_levels };
        // Blocks are fed even while listening is off; the detector learns of that from `inputs`.
        // It exists in each mode, as start_voice_session always creates it.
        detector->feed_block(block, echo_expected, inputs, actions);
    }

    // Takes every sample `ring` holds through `resampler` into `work`.
    void take_ring(voice::SpscConsumer<float>& ring, voice::Resampler& resampler, std::vector<float>& work)
    {
        // With room for the ring's whole capacity, one pop can take everything it holds.
        if (intake.size() < ring.capacity())
            intake.resize(ring.capacity());
        std::size_t const count = ring.pop_some(intake);
        if (count > 0)
            resampler.process(std::span<float const>(intake.data(), count), work);
    }

    void take_markers()
    {
        // Read once, so that all markers of this pass are judged against the same time.
        std::uint64_t const now = now_ns();
        // Only the front is tested: a marker that is not due yet holds back those behind it, which
        // keeps events in the mixer's order.
        while (!markers.empty() && markers.front().timeNs <= now) {
            voice::MixerEvent const marker = markers.front();
            markers.pop_front();
            switch (marker.kind) {
            case voice::MixerEventKind::Started: {
                segment_playing = marker.segmentId;
                std::optional<std::string> id;
                {
                    // The name is copied and stays in the map, because the end event of the
                    // segment needs it later.
                    std::lock_guard lock(shared->segment_names_mutex);
                    if (auto const it = shared->segment_names.find(marker.segmentId);
                        it != shared->segment_names.end())
                        id = it->second;
                }
                if (id)
                    send(VoiceEvent::SegmentStart { std::move(*id) });
                break;
            }
            case voice::MixerEventKind::Finished:
                // If the next segment has started already, its number is recorded here and must
                // survive the end of the earlier one.
                if (segment_playing == marker.segmentId)
                    segment_playing.reset();
                send_segment_end(marker.segmentId);
                break;
            case voice::MixerEventKind::Drained:
                // The exchange gives one SpeechDrained for a finished reply. A mixer that runs
                // empty between segments, before end_speech was called, reports nothing.
                if (shared->replyEnded.exchange(false))
                    send(VoiceEvent::SpeechDrained {});
                break;
            }
        }
    }

    std::unique_ptr<voice::EchoCanceller> make_canceller()
    {
        // Failure is not fatal: callers get null, set aec_active to false and go on with the raw
        // microphone.
        auto made = env.echo_canceller ? env.echo_canceller() : voice::make_webrtc_echo_canceller();
        if (!made) {
            log::warn(kSessionLogTarget, "echo cancelling unavailable (" + made.error() + ")");
            return nullptr;
        }
        return std::move(*made);
    }

    // A lost stream or a new set of devices: the session moves to what the
    // device choice gives now. A reason to end the session when it cannot.
    std::optional<std::string> change_devices()
    {
        // Without a resolver, or when it finds nothing, there is no device to move to and the
        // session ends.
        auto result = resolve_devices ? resolve_devices() : std::nullopt;
        if (!result) {
            send(VoiceEvent::Error { "No microphone is available.", true });
            return "device-lost";
        }
        // Closed before the new one is opened below, so the two streams never exist side by side,
        // which matters when the choice is the same device again.
        mic.reset();
        if (conversation()) {
            empty_clip_writer();
            speaker.reset();
            ref_resampler.reset();
            auto& mixer = *shared->mixer;
            // The mixer state outlives the speaker and is handed to the next one. Its generation
            // is raised as for a barge-in, and its counters are cleared of what the closed speaker
            // had pending.
            mixer.generation.fetch_add(1);
            stop_synthesis(*shared->synth_stop);
            mixer.pendingClips.store(0);
            mixer.playing.store(false);
            // The markers dropped below can no longer report these ends, so the segment being
            // heard and a reply already marked as ended are closed here, in that order.
            if (segment_playing) {
                std::uint32_t const number = *segment_playing;
                segment_playing.reset();
                send_segment_end(number);
            }
            if (shared->replyEnded.exchange(false))
                send(VoiceEvent::SpeechDrained {});
            markers.clear();
        }
        // The next canceller is built for the new pair of devices and keeps nothing learnt from
        // the old one.
        aec.reset();
        auto microphone = open_microphone(env.audio, result->input.name);
        if (!microphone) {
            send(VoiceEvent::Error { microphone.error(), true });
            return "device-lost";
        }
        mic.emplace(std::move(*microphone));
        mic_resampler.emplace(mic->rate(), kSessionRate);
        // Leftover samples belong to the old streams and would otherwise be joined to the first
        // block of the new ones.
        mic_work.clear();
        ref_work.clear();
        if (conversation() && result->output) {
            auto opened = open_speaker(env.audio, result->output->name, shared->mixer);
            if (!opened) {
                send(VoiceEvent::Error { opened.error(), true });
                return "device-lost";
            }
            speaker.emplace(std::move(*opened));
            attach_speaker();
        }
        bool const resolved_speakers = result->echo == EchoResolution::Speakers;
        // Cancelling needs an open speaker whose sound the microphone can hear; with headphones
        // none is created.
        aec_active = speaker.has_value() && resolved_speakers;
        if (aec_active) {
            aec = make_canceller();
            aec_active = aec != nullptr;
        }
        bool dropped = false;
        if (detector) {
            // The result is kept because the actions this adds have to be dispatched before the
            // closing events below.
            dropped = detector->discard_utterance(actions);
            detector->reset_echo_history();
            detector->vad().reset();
        }
        far_levels.clear();
        dispatch_actions();
        // The front end has seen speech begin, so it gets the end, and the empty partial withdraws
        // the text shown so far.
        if (dropped) {
            send(VoiceEvent::SpeechEnd {});
            send(VoiceEvent::Partial { "" });
        }
        input = result->input;
        output = conversation() ? result->output : std::nullopt;
        {
            // Without the new names the watcher would find the same difference at its next check
            // and raise the flag again.
            std::lock_guard lock(watch->current_mutex);
            watch->input_name = input.name;
            watch->output_name = output ? std::optional<std::string>(output->name) : std::nullopt;
        }
        speakers = resolved_speakers;
        send(VoiceEvent::Devices { input, output, speakers ? ResolvedEcho::Speakers : ResolvedEcho::Headphones });
        return std::nullopt;
    }

    std::optional<std::string> step()
    {
        // Ends the session without an Error event from here.
        if (recognition->recognizer_failed.load())
            return "error";
        // The flag is taken back even when a stream was lost, so a loss and a change seen together
        // cause one switch instead of two.
        bool const lost = (mic && mic->health().deviceLost.load()) || (speaker && speaker->health().deviceLost.load());
        bool const changed = watch->devicesChanged.exchange(false);
        if (lost || changed) {
            if (auto reason = change_devices())
                return reason;
        }

        // The microphone is present here, because a failed change_devices has returned above.
        take_ring(mic->ring(), *mic_resampler, mic_work);
        if (speaker) {
            auto& ends = speaker->mixer();
            take_ring(ends.reference, *ref_resampler, ref_work);
            while (auto marker = ends.events.try_pop())
                markers.push_back(*marker);
            // Buffers the mixer is done with are freed here, never on the audio thread.
            while (ends.recycle.try_pop()) { }
        }

        // Speaker blocks go first, so that the canceller knows the sound before it meets the
        // microphone block that may hold its echo.
        std::size_t offset = 0;
        for (; offset + kSessionBlock <= ref_work.size(); offset += kSessionBlock) {
            std::span<float const> const block(ref_work.data() + offset, kSessionBlock);
            if (aec)
                (void)aec->analyze_render(block);
            float const rms = block_rms(block);
            // At thirty entries the oldest makes room for the newest.
            if (far_levels.size() == kFarLevelHistory)
                far_levels.erase(far_levels.begin());
            far_levels.push_back(rms);
            far_peak = std::max(far_peak, rms);
        }
        // Of 500 samples, three blocks (480) are removed and 20 wait for the next step.
        ref_work.erase(ref_work.begin(), ref_work.begin() + static_cast<std::ptrdiff_t>(offset));

        offset = 0;
        for (; offset + kSessionBlock <= mic_work.size(); offset += kSessionBlock) {
            process_mic_block(std::span<float const>(mic_work.data() + offset, kSessionBlock));
            // Dispatched after each block, so that a duck or barge-in takes effect before the next
            // block is judged.
            dispatch_actions();
        }
        mic_work.erase(mic_work.begin(), mic_work.begin() + static_cast<std::ptrdiff_t>(offset));

        take_markers();
        if (clock->now() - last_diagnostics >= kDiagnosticsInterval) {
            publish_diagnostics();
            last_diagnostics = clock->now();
        }
        return std::nullopt;
    }

    // Handles one command; a reason when it ends the session.
    std::optional<std::string> handle(VoiceSessionCommand& command)
    {
        return std::visit(SessionOverloads {
                              [&](VoiceSessionCommand::SetListening const& c) -> std::optional<std::string> {
                                  // Repeating the current setting does nothing. Switching off
                                  // drops the utterance in progress and dispatches at once
                                  // whatever actions that leaves.
                                  if (c.on != listening) {
                                      listening = c.on;
                                      if (!listening && detector) {
                                          (void)detector->discard_utterance(actions);
                                          dispatch_actions();
                                      }
                                  }
                                  return std::nullopt;
                              },
                              [&](VoiceSessionCommand::Cue const& c) -> std::optional<std::string> {
                                  // A cue needs both the start option and an open speaker; when
                                  // the queue is full it is lost.
                                  if (cues && speaker)
                                      (void)speaker->mixer().cues.try_push(static_cast<std::uint8_t>(c.cue));
                                  return std::nullopt;
                              },
                              [&](VoiceSessionCommand::Stop& c) -> std::optional<std::string> {
                                  return std::move(c.reason);
                              },
                          },
            command.kind);
    }

    std::string run_loop()
    {
        while (true) {
            // Waiting commands are all handled before the next audio step, so a stop is held up by
            // no more than the step and pause under way.
            if (auto command = shared->commands.try_recv()) {
                if (auto reason = handle(*command))
                    return std::move(*reason);
                continue;
            }
            if (auto reason = step())
                return std::move(*reason);
            // step does not wait for audio, so this pause paces the loop, more tightly when a
            // speaker has to be served too.
            std::this_thread::sleep_for(speaker ? std::chrono::milliseconds(5) : std::chrono::milliseconds(10));
        }
    }

    void finish(std::string const& reason)
    {
        // Later commands find the loop gone.
        shared->commands.close();
        // Taken while the streams still exist; after the resets their latencies would read 0.
        publish_diagnostics();
        mic.reset();
        {
            // The flag changes under the mutex its waiter holds, so the notification cannot slip
            // between the waiter's test and its sleep. It comes before the joins, so nobody waits
            // for the workers just to use the microphone.
            std::lock_guard lock(shared->mic_mutex);
            shared->micReleased = true;
        }
        shared->mic_released_changed.notify_all();

        VoiceDiagnostics diagnostics;
        {
            std::lock_guard lock(shared->diagnostics_mutex);
            diagnostics = shared->diagnostics;
        }
        if (auto line = voice_session_detail::session_end_log_line(mode, speakers, diagnostics))
            log::info(kSessionLogTarget, *line);

        {
            std::lock_guard lock(watch->mutex);
            watch->stop = true;
        }
        watch->wake.notify_all();
        // Waits for a device lookup in progress, as the watcher reads `stop` only after it.
        if (devices_thread.joinable())
            devices_thread.join();

        // Set before stop_synthesis, so that the flag is already up when the worker is
        // interrupted.
        tts_stop->store(true);
        stop_synthesis(*shared->synth_stop);
        {
            // With the sender gone, later calls to speak_segments and end_speech return without
            // queueing.
            std::lock_guard lock(shared->synth_sender_mutex);
            if (shared->synth_sender)
                shared->synth_sender->close();
            shared->synth_sender.reset();
        }
        // Both queues are closed before the joins; a worker still waiting for work would keep a
        // join from returning.
        close_recognition_queue(*recognition);
        if (tts_thread.joinable())
            tts_thread.join();
        if (asr_thread.joinable())
            asr_thread.join();

        // The synthesis worker has ended, so nothing writes clips while the speaker closes.
        empty_clip_writer();
        speaker.reset();
        // The workers that share the sink have been joined, so none of them can send an event
        // after this one.
        send(VoiceEvent::Stopped { reason });
    }
};

void voice_dsp_main(std::shared_ptr<VoiceLoop> const& loop)
{
    set_current_thread_name("voice-dsp");
    std::string reason;
    // A refused start passes through finish as well, so devices are released and Stopped is sent
    // on both paths.
    if (auto refused = loop->spawn_workers())
        reason = std::move(*refused);
    else
        reason = loop->run_loop();
    loop->finish(reason);
}

VoiceVadKind session_vad_kind(voice::VadKind kind)
{
    return kind == voice::VadKind::silero ? VoiceVadKind::Silero : VoiceVadKind::Energy;
}

} // namespace

VoiceSessionShared::VoiceSessionShared(std::shared_ptr<voice::MixerShared> mixer_shared)
    : commands(kUnboundedQueue)
    , mixer(std::move(mixer_shared))
    , synth_stop(std::make_shared<SynthStopHandle>())
    , vocabulary(std::make_shared<SessionVocabulary>())
{
}

// Describes the session as it started. The loop does not update these fields after a device
// change; it sends a Devices event instead.
VoiceSessionInfo voice_session_info(VoiceSession const& session)
{
    return VoiceSessionInfo {
        .session_id = session.sessionId,
        .input = session.input,
        .output = session.output,
        .echo = session.speakers ? ResolvedEcho::Speakers : ResolvedEcho::Headphones,
        .aec = session.aecActive,
        .vad = session_vad_kind(session.vadKind),
        .tts = session.ttsKind,
    };
}

Result<std::shared_ptr<VoiceSession>> start_voice_session(VoiceSessionEnvironment const& environment,
    VoiceSessionConfig config, VoiceEventSink sink)
{
    auto clock = environment.audio.clock ? environment.audio.clock : rt::system_clock();
    auto mixer = std::make_shared<voice::MixerShared>();
    // Fixed before the speaker opens, since playback times are measured from it.
    mixer->epoch = clock->now();

    // Devices are opened on the caller's thread, so a failure is returned as an error and no event
    // is sent.
    auto microphone = open_microphone(environment.audio, config.input.name);
    if (!microphone)
        return std::unexpected(microphone.error());
    bool const conversation = config.mode == voice::VoiceSessionMode::Conversation;
    std::optional<SpeakerStream> speaker;
    if (conversation && config.output) {
        auto opened = open_speaker(environment.audio, config.output->name, mixer);
        if (!opened)
            return std::unexpected(opened.error()); // The microphone closes on the way out.
        speaker.emplace(std::move(*opened));
    }

    auto vad = environment.make_vad ? environment.make_vad(config.vadModelPath)
                                    : voice::create_voice_activity_detector(config.vadModelPath);
    // Read now, because the detector takes ownership of `vad` below.
    voice::VadKind const vad_kind = vad->kind();
    // Decided before config.synthesizer is moved into the loop, which would leave it null.
    VoiceTtsKind const tts_kind = conversation && config.synthesizer ? VoiceTtsKind::Kokoro : VoiceTtsKind::None;

    auto shared = std::make_shared<VoiceSessionShared>(mixer);
    shared->vocabulary->text = config.vocabulary;

    auto loop = std::make_shared<VoiceLoop>();
    loop->env = environment;
    loop->clock = clock;
    loop->shared = shared;
    loop->sink = sink;
    loop->mode = config.mode;
    loop->cues = config.cues;
    loop->speakers = config.speakers;
    loop->aec_active = speaker.has_value() && config.speakers;
    // A canceller that cannot be made turns the flag off, and the session record then reports no
    // echo cancelling.
    if (loop->aec_active) {
        loop->aec = loop->make_canceller();
        loop->aec_active = loop->aec != nullptr;
    }
    bool const aec_active = loop->aec_active;
    loop->mic.emplace(std::move(*microphone));
    if (speaker)
        loop->speaker.emplace(std::move(*speaker));
    loop->detector.emplace(voice::UtteranceSettings::for_session(config.mode, config.hangoverMs, config.bargeIn),
        std::move(vad));
    loop->recognizer = std::move(config.recognizer);
    loop->wake_phrases = config.wakePhrases;
    loop->synthesizer = std::move(config.synthesizer);
    // Pieces sent as soon as the start has answered wait for the worker
    // there rather than being lost before it runs.
    if (conversation) {
        std::lock_guard lock(shared->synth_sender_mutex);
        shared->synth_sender = loop->synth_requests;
    }
    loop->resolve_devices = config.resolve_devices;
    loop->input = config.input;
    loop->output = conversation ? config.output : std::nullopt;

    // The caller's record has copies of its own, as the loop's fields belong to its thread once
    // that runs.
    auto session = std::make_shared<VoiceSession>();
    session->shared = shared;
    session->mode = config.mode;
    session->sessionId = config.sessionId;
    session->input = config.input;
    session->output = loop->output;
    session->speakers = config.speakers;
    session->aecActive = aec_active;
    session->vadKind = vad_kind;
    session->ttsKind = tts_kind;

    if (!environment.threads)
        return std::unexpected(std::string("Couldn't start the voice session: no thread owner"));
    // Everything in the loop must be set before this call. The lambda shares ownership, so the
    // loop lives on even if the caller drops the session.
    auto started = environment.threads->start([loop] { voice_dsp_main(loop); });
    if (!started)
        return std::unexpected("Couldn't start the voice session: " + started.error());
    session->finished = std::move(*started);
    return session;
}

// A command sent after finish has closed the queue is dropped without a word to the caller.
void send_session_command(VoiceSessionShared& shared, VoiceSessionCommand command)
{
    (void)shared.commands.try_send(std::move(command));
}

void speak_segments(VoiceSessionShared& shared, std::vector<voice::VoiceSegment> const& segments)
{
    // Held over the whole list, so finish cannot close the queue halfway and the segments of two
    // callers do not mix.
    std::lock_guard lock(shared.synth_sender_mutex);
    // No sender exists outside a conversation or once the session has finished.
    if (!shared.synth_sender)
        return;
    // Read once for the list: a stop or barge-in during the loop outdates all of its segments,
    // including those still to be queued.
    std::uint32_t const generation = shared.mixer->generation.load();
    for (auto const& segment : segments) {
        std::uint32_t const number = shared.nextSegmentNumber.fetch_add(1);
        {
            // The name is stored before the request is sent, so a Started marker cannot arrive
            // ahead of it.
            std::lock_guard names(shared.segment_names_mutex);
            shared.segment_names[number] = segment.id;
        }
        (void)shared.synth_sender->try_send(SynthRequest { SynthRequest::Speak { segment.text, number, generation } });
    }
}

void end_speech(VoiceSessionShared& shared)
{
    std::lock_guard lock(shared.synth_sender_mutex);
    if (!shared.synth_sender)
        return;
    // Raised before the request goes out; a reply that drained in between would find the flag down
    // and send no SpeechDrained.
    shared.replyEnded.store(true);
    (void)shared.synth_sender->try_send(SynthRequest { SynthRequest::EndOfReply { shared.mixer->generation.load() } });
}

void stop_speech(VoiceSessionShared& shared)
{
    // Queued requests are not removed but left with an old generation. As replyEnded is cleared,
    // no SpeechDrained follows a stopped reply.
    shared.mixer->generation.fetch_add(1);
    stop_synthesis(*shared.synth_stop);
    shared.replyEnded.store(false);
}

void set_vocabulary(VoiceSessionShared& shared, std::string text)
{
    // The recognition worker holds the same vocabulary object, so a new text reaches it through
    // this lock without a restart.
    std::lock_guard lock(shared.vocabulary->mutex);
    shared.vocabulary->text = std::move(text);
}

bool wait_microphone_released(VoiceSessionShared& shared, std::chrono::milliseconds limit)
{
    std::unique_lock lock(shared.mic_mutex);
    // True at once when the microphone is already free, false when the limit passes first.
    return shared.mic_released_changed.wait_for(lock, limit, [&] { return shared.micReleased; });
}

bool session_finished(VoiceSession const& session)
{
    // A session without a flag counts as finished.
    return !session.finished || session.finished->load();
}

namespace voice_session_detail {

float meter_level(float peak)
{
    // The negated test sends NaN to 0 as well, and it keeps log10 away from zero and negative
    // peaks.
    if (!(peak > 1e-6F))
        return 0.0F;
    // Maps -60 dB to 0 and -12 dB to 1. A peak of 0.01 is -40 dB and gives 20 / 48, about 0.42;
    // anything above -12 dB is held at 1.
    float const level = (20.0F * std::log10(peak) + 60.0F) / 48.0F;
    return std::clamp(level, 0.0F, 1.0F);
}

std::optional<std::string> session_end_log_line(voice::VoiceSessionMode mode, bool speakers,
    VoiceDiagnostics const& diagnostics)
{
    // Other sessions have no speaker echo to report on, so they get no line.
    if (mode != voice::VoiceSessionMode::Conversation || !speakers)
        return std::nullopt;
    std::optional<double> suppression;
    // Needs at least one measured block and a divisor above zero. Totals of 100 before and 1 after
    // cancelling give 20 dB.
    if (diagnostics.echoFrames > 0 && diagnostics.processedEnergy > 0.0)
        suppression = std::round(10.0 * std::log10(diagnostics.nearEnergy / diagnostics.processedEnergy));
    std::optional<double> erle;
    if (diagnostics.erle)
        erle = std::round(*diagnostics.erle);
    char tail[160];
    // Starts with the unit because it follows the ERLE figure directly, as in "ERLE Some(18.0) dB,
    // residual ...".
    std::snprintf(tail, sizeof tail, " dB, residual %.0f dB, latency in %.1f ms / out %.1f ms",
        static_cast<double>(diagnostics.residualEcho), static_cast<double>(diagnostics.inputLatencyMs),
        static_cast<double>(diagnostics.outputLatencyMs));
    return "voice session ended: echo suppression " + optional_decibels(suppression) + " dB, ERLE "
        + optional_decibels(erle) + tail;
}

} // namespace voice_session_detail

} // namespace quorval
