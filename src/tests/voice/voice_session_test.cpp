// Voice sessions on the in-process audio host, driven by a manual clock: the
// events of each mode, level reports, the loop's stop, device loss and device
// changes; the registry's starts and their races; and the choices the
// preparation makes before a session starts.
#include <gtest/gtest.h>

#include "audio/fake_host.h"
#include "base/clock.h"
#include "base/log_output.h"
#include "state/app_state.h"
#include "support/kokoro_test_graphs.h"
#include "support/temp_folder.h"
#include "voice/model_caches.h"
#include "voice/model_files.h"
#include "voice/voice_prepare.h"
#include "voice/voice_prewarm.h"
#include "voice/voice_registry.h"
#include "voice/voice_session.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorval {
namespace {

using namespace std::chrono_literals;
using audio::FakeAudioHost;
using audio::FakeDevice;
using audio::SampleFormat;

// Runs voice sessions, the registry that starts and replaces them, and the preparation of their
// configuration without real audio hardware. The session fixture feeds sine buffers to a fake host
// while it advances the clock, and the tests poll a recording sink for the events that come back.
// The conversation fixture adds a generated reply voice on top of that. Registry tests use
// hand-built sessions whose steps do no audio work, so what counts there is the order of
// preparing, starting and registering. Preparation tests fill temporary model folders and look at
// the resulting configuration or at the log.
constexpr char kSessionMicKey[] = "mic-1";
constexpr char kSessionOtherMicKey[] = "mic-2";
constexpr char kSessionSpeakerKey[] = "spk-1";

FakeDevice session_microphone(std::string key, std::string name)
{
    FakeDevice device;
    device.key = std::move(key);
    device.name = std::move(name);
    device.capture = true;
    // Mono float input at 48 kHz, which is why pump_until can send 480 plain samples for a 10 ms
    // tick: 48000 × 0.01 = 480.
    device.input = { .rate = 48000, .channels = 1, .format = SampleFormat::F32 };
    return device;
}

FakeDevice session_speaker()
{
    FakeDevice device;
    device.key = kSessionSpeakerKey;
    device.name = std::string("Desk Speakers");
    device.render = true;
    // The speaker runs at 48 kHz while the conversation fixture synthesises at 24 kHz, so those
    // tests play replies across unequal rates.
    device.output = { .rate = 48000, .channels = 2, .format = SampleFormat::F32 };
    return device;
}

VoiceDevice session_voice_device(std::string name)
{
    VoiceDevice device;
    // The name is copied before the parameter is moved into the label; moving first would leave it
    // with an unspecified value.
    device.name = name;
    device.label = std::move(name);
    return device;
}

/// Speech as far as these tests go: a frame is voiced when it is loud.
class LoudnessVad final : public voice::VoiceActivityDetector {
public:
    voice::VadKind kind() const override { return voice::VadKind::energy; }
    float process(std::span<float const> frame) override
    {
        // Compares the root mean square of the frame with 0.02. The harness sine at amplitude 0.1
        // has an RMS of about 0.071 and scores 0.95; at amplitude 0.001 it is about 0.0007 and
        // scores 0.02. An empty frame gives zero divided by zero, and since a comparison with NaN
        // is false it gets the low score.
        double sum = 0;
        for (float const x : frame)
            sum += static_cast<double>(x) * x;
        return std::sqrt(sum / static_cast<double>(frame.size())) > 0.02 ? 0.95F : 0.02F;
    }
    // A frame is judged by itself, so there is no history to clear.
    void reset() override { }
};

/// A canceller that lets everything through and counts what it was shown.
class CountingCanceller final : public voice::EchoCanceller {
public:
    explicit CountingCanceller(std::shared_ptr<std::atomic<int>> renders)
        : m_renders(std::move(renders))
    {
    }
    bool analyze_render(std::span<float const> block) override
    {
        // The count goes up before the size is looked at, so a block of the wrong length is
        // counted too; the return value is what tells the caller whether the length was
        // kEchoBlockSamples.
        m_renders->fetch_add(1);
        return block.size() == voice::kEchoBlockSamples;
    }
    bool process_capture(std::span<float const> block, std::span<float> out) override
    {
        // Copies the block unchanged, so `out` must hold at least as many samples as `block`.
        // Whatever a test puts on the microphone, such as the faint echo in the barge-in test,
        // therefore goes on to the rest of the session.
        std::copy(block.begin(), block.end(), out.begin());
        return true;
    }
    void set_stream_delay_ms(int) override { }
    std::optional<double> erle() override { return std::nullopt; }

private:
    // The session owns the canceller, so the harness reads the count through this shared pointer.
    // It is atomic because the two sides may run on different threads.
    std::shared_ptr<std::atomic<int>> m_renders;
};

// Collects events behind a mutex, since a session may emit them from its own threads while the
// test polls. The sink captures `this`, so the recorder must outlive the sessions that were given
// it; the harness destructor stops those sessions and closes their threads before its members are
// destroyed.
class RecordedVoiceEvents {
public:
    VoiceEventSink sink()
    {
        return [this](VoiceEvent event) {
            std::lock_guard lock(m_mutex);
            m_events.push_back(std::move(event));
        };
    }
    std::vector<VoiceEvent> snapshot() const
    {
        // Returning a copy made under the lock lets callers walk the events while new ones arrive.
        // Two calls in a row may therefore give different lists, so a test that compares positions
        // should work on one copy.
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    // Filters one snapshot by event kind and keeps the order of arrival. It takes no lock itself,
    // because snapshot does so and a std::mutex must not be locked twice by the same thread.
    template <class Kind>
    std::vector<Kind> of() const
    {
        std::vector<Kind> out;
        for (auto const& event : snapshot())
            if (auto const* kind = std::get_if<Kind>(&event.kind))
                out.push_back(*kind);
        return out;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<VoiceEvent> m_events;
};

class VoiceSessionHarness : public ::testing::Test {
protected:
    VoiceSessionHarness()
    {
        host = std::make_shared<FakeAudioHost>(FakeAudioHost::Options { .clock = clock });
        host->set_devices({ session_microphone(kSessionMicKey, "Built-in Microphone"),
            session_microphone(kSessionOtherMicKey, "USB Microphone"), session_speaker() });
        host->set_default(audio::Direction::Input, std::string(kSessionMicKey));
        host->set_default(audio::Direction::Output, std::string(kSessionSpeakerKey));
        environment.audio = VoiceAudioContext { host, std::make_shared<AudioStreamThreads>(), clock };
        // The capture copies the shared pointer, so the factory does not refer to the harness
        // object. A call makes a new canceller, but they all add to the same count.
        environment.echo_canceller = [renders = renders]() -> Result<std::unique_ptr<voice::EchoCanceller>> {
            return std::make_unique<CountingCanceller>(renders);
        };
        environment.threads = std::make_shared<voice::BackgroundThreads>();
        // The model path is ignored, so sessions get the loudness detector whether or not a model
        // file is configured, and no model has to be loaded.
        environment.make_vad = [](std::optional<std::filesystem::path> const&) {
            return std::unique_ptr<voice::VoiceActivityDetector>(std::make_unique<LoudnessVad>());
        };
    }

    // Stop is sent before the thread pool closes, so a running loop has its reason to leave before
    // its thread is wound up. Sessions that a test has already ended get the command too, without
    // effect. This has to happen in the destructor body, ahead of the members' own destruction,
    // because the event sink and resolve_devices point back into this harness.
    ~VoiceSessionHarness() override
    {
        for (auto const& session : sessions)
            send_session_command(*session->shared, VoiceSessionCommand { VoiceSessionCommand::Stop { "stopped" } });
        environment.threads->close();
        host->shut_down();
        environment.audio.stragglers->join_all();
    }

    VoiceSessionConfig config(voice::VoiceSessionMode mode)
    {
        VoiceSessionConfig c;
        c.sessionId = "session-1";
        c.input = session_voice_device("Built-in Microphone");
        c.mode = mode;
        // The lambda reads the harness when the session asks, not when the configuration is made,
        // so a test can change `resolution` while the session is running.
        c.resolve_devices = [this]() { return resolved_devices(); };
        return c;
    }

    // A failed start is recorded as a test failure and gives null, so callers assert on the
    // pointer before they use it. A started session is kept in `sessions`, which is how the
    // destructor finds it; a test that calls start_voice_session directly gets no such clean-up.
    std::shared_ptr<VoiceSession> start(VoiceSessionConfig c)
    {
        auto session = start_voice_session(environment, std::move(c), events.sink());
        EXPECT_TRUE(session.has_value()) << (session ? "" : session.error());
        if (!session)
            return nullptr;
        sessions.push_back(*session);
        return *session;
    }

    // The fake's clock moves in 10 ms ticks, each bringing one buffer of the
    // current input signal to `input_key`, until `done` or `limit`.
    bool pump_until(std::function<bool()> const& done, std::chrono::milliseconds limit = 5s)
    {
        for (auto elapsed = 0ms; elapsed < limit; elapsed += 10ms) {
            if (done())
                return true;
            std::vector<float> buffer(480);
            // sample_index runs on from one buffer and one call to the next, so the sine has no
            // phase jump at the seams. A step of 0.0654 radians at 48 kHz is a tone of about 500
            // Hz: 0.0654 × 48000 / 2π ≈ 499.6.
            for (std::size_t i = 0; i < buffer.size(); ++i, ++sample_index)
                buffer[i] = amplitude * static_cast<float>(std::sin(0.0654 * static_cast<double>(sample_index)));
            host->queue_input_samples(input_key, buffer);
            clock->advance(10ms);
            // The clock is manual but the session's threads are real, so a tick leaves them 2 ms
            // of wall time to take the buffer. The default limit of 5 s is 500 ticks, which costs
            // at least one second of real time when the condition is not met.
            std::this_thread::sleep_for(2ms);
        }
        // One last look, since the final tick may have brought the event after the check at the
        // top of the loop.
        return done();
    }

    // Keeps audio and clock moving while it waits, and hands out the reason of the first Stopped
    // event. When the limit passes without one, it returns false and leaves `reason` untouched.
    bool wait_stopped(std::string* reason = nullptr)
    {
        bool const stopped = pump_until([&] { return !events.of<VoiceEvent::Stopped>().empty(); });
        if (stopped && reason)
            *reason = events.of<VoiceEvent::Stopped>().front().reason;
        return stopped;
    }

    std::optional<SessionDevices> resolved_devices()
    {
        // A session may ask from its own thread while a test writes the new choice, hence the
        // lock. An empty result tells the session that there is no device to move to.
        std::lock_guard lock(resolve_mutex);
        return resolution;
    }

    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::shared_ptr<FakeAudioHost> host;
    std::shared_ptr<std::atomic<int>> renders = std::make_shared<std::atomic<int>>(0);
    VoiceSessionEnvironment environment;
    RecordedVoiceEvents events;
    std::vector<std::shared_ptr<VoiceSession>> sessions;
    // The microphone that gets the pumped signal. A test that moves the session to another device
    // must change this as well, or the new stream receives no samples.
    std::string input_key = kSessionMicKey;
    float amplitude = 0.1F;
    // Total of the samples pumped so far, which also measures the audio time: 24,000 samples are
    // 500 ms.
    std::uint64_t sample_index = 0;
    std::mutex resolve_mutex;
    std::optional<SessionDevices> resolution;
};

TEST_F(VoiceSessionHarness, MeterModeIsReadyAtOnceReportsLevelsEvery50MsAndEndsWithStopped)
{
    auto session = start(config(voice::VoiceSessionMode::Meter));
    ASSERT_TRUE(session);
    EXPECT_FALSE(session->aecActive);
    EXPECT_EQ(session->ttsKind, VoiceTtsKind::None);
    // The one stream is the microphone; the host has a default speaker, but meter mode leaves it
    // closed.
    EXPECT_EQ(host->open_streams(), 1U);
    ASSERT_TRUE(pump_until([&] { return events.of<VoiceEvent::Level>().size() >= 10; }));
    auto const levels = events.of<VoiceEvent::Level>();
    // A sine of amplitude 0.1 sits near -23 dBFS: (−23 + 60) / 48.
    EXPECT_NEAR(levels.back().mic, 0.77F, 0.03F);
    EXPECT_EQ(levels.back().out, 0.0F);
    // Ten reports need 500 ms of audio, give or take the block in progress.
    EXPECT_GE(sample_index, 10U * 2400U);
    // The ceiling is 12 × 2400 + 4800 = 33,600 samples, or 700 ms. That leaves room for a late
    // poll, while reports at 100 ms intervals would need 48,000 samples and fail here.
    EXPECT_LE(sample_index, 12U * 2400U + 4800U);

    send_session_command(*session->shared, VoiceSessionCommand { VoiceSessionCommand::Stop { "stopped" } });
    std::string reason;
    ASSERT_TRUE(wait_stopped(&reason));
    EXPECT_EQ(reason, "stopped");
    // Taken once Stopped has been seen, so its first and last entries frame the session: Ready at
    // the start, Stopped at the end.
    auto const all = events.snapshot();
    ASSERT_TRUE(std::holds_alternative<VoiceEvent::Status>(all.front().kind));
    EXPECT_EQ(std::get<VoiceEvent::Status>(all.front().kind).state, VoiceStatusState::Ready);
    EXPECT_TRUE(std::holds_alternative<VoiceEvent::Stopped>(all.back().kind));
    EXPECT_TRUE(wait_microphone_released(*session->shared, 1s));
    // The loop's thread may still be winding down after it has sent Stopped, so the finish is
    // polled and not checked once.
    EXPECT_TRUE(pump_until([&] { return session_finished(*session); }));
    // A command after the end goes nowhere and harms nothing.
    send_session_command(*session->shared, VoiceSessionCommand { VoiceSessionCommand::SetListening { false } });
}

TEST_F(VoiceSessionHarness, WakeModeOpensNoSpeakerSendsNoLevelsAndWaitsForItsRecognizer)
{
    auto c = config(voice::VoiceSessionMode::Wake);
    c.output = session_voice_device("Desk Speakers");
    c.wakePhrases = std::vector<std::string> { "quorval" };
    // The start succeeds even with this loader, because its failure comes up later as an Error
    // event and not as the result of start_voice_session.
    c.recognizer = RecognizerLoader([]() -> std::expected<std::unique_ptr<SpeechRecognizer>, std::string> {
        return std::unexpected(std::string("The voice model file is missing."));
    });
    auto session = start(std::move(c));
    ASSERT_TRUE(session);
    // An output device is configured above, so a single open stream shows that wake mode passes it
    // over.
    EXPECT_EQ(host->open_streams(), 1U);
    EXPECT_FALSE(session->aecActive);
    // The recogniser fails to load: its worker reports it, the loop ends.
    std::string reason;
    ASSERT_TRUE(wait_stopped(&reason));
    EXPECT_EQ(reason, "error");
    EXPECT_TRUE(events.of<VoiceEvent::Level>().empty());
    auto const all = events.snapshot();
    // The first status is Loading, where meter mode begins with Ready, because this mode has a
    // recogniser to load.
    EXPECT_EQ(std::get<VoiceEvent::Status>(all.front().kind).state, VoiceStatusState::Loading);
    auto const errors = events.of<VoiceEvent::Error>();
    ASSERT_FALSE(errors.empty());
    EXPECT_TRUE(errors.front().fatal);
}

TEST_F(VoiceSessionHarness, LosingTheOnlyMicrophoneEndsTheSessionAsDeviceLost)
{
    auto session = start(config(voice::VoiceSessionMode::Meter));
    ASSERT_TRUE(session);
    ASSERT_TRUE(pump_until([&] { return !events.of<VoiceEvent::Level>().empty(); }));
    // The second microphone is still on the host. The session ends because `resolution` is empty,
    // so resolve_devices names no replacement, and not because the host has run out of inputs.
    host->lose_device(kSessionMicKey);
    std::string reason;
    ASSERT_TRUE(wait_stopped(&reason));
    EXPECT_EQ(reason, "device-lost");
    auto const errors = events.of<VoiceEvent::Error>();
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors[0].message, "No microphone is available.");
    EXPECT_TRUE(errors[0].fatal);
}

TEST_F(VoiceSessionHarness, ALostMicrophoneMovesTheSessionToTheDeviceChosenNow)
{
    auto session = start(config(voice::VoiceSessionMode::Meter));
    ASSERT_TRUE(session);
    ASSERT_TRUE(pump_until([&] { return !events.of<VoiceEvent::Level>().empty(); }));
    {
        // The new choice must be in place before the device is lost. The session asks for it when
        // it notices the loss, and an empty answer at that moment would end it as device-lost.
        std::lock_guard lock(resolve_mutex);
        resolution = SessionDevices { session_voice_device("USB Microphone"), std::nullopt, EchoResolution::Headphones };
    }
    host->lose_device(kSessionMicKey);
    input_key = kSessionOtherMicKey;
    ASSERT_TRUE(pump_until([&] { return !events.of<VoiceEvent::Devices>().empty(); }));
    auto const devices = events.of<VoiceEvent::Devices>();
    EXPECT_EQ(devices[0].input.name, "USB Microphone");
    EXPECT_FALSE(devices[0].output.has_value());
    EXPECT_EQ(devices[0].echo, ResolvedEcho::Headphones);
    // Levels go on from the new microphone.
    auto const before = events.of<VoiceEvent::Level>().size();
    // The count was taken after the Devices event, so these three reports follow the switch. The
    // last of them must be above 0.5, in keeping with the value near 0.77 that the sine gives in
    // the meter test.
    ASSERT_TRUE(pump_until([&] { return events.of<VoiceEvent::Level>().size() >= before + 3; }));
    EXPECT_GT(events.of<VoiceEvent::Level>().back().mic, 0.5F);
    EXPECT_TRUE(events.of<VoiceEvent::Stopped>().empty());
}

TEST_F(VoiceSessionHarness, ASpeakerThatCannotOpenFailsTheStartWithItsSentence)
{
    auto devices = std::vector<FakeDevice> { session_microphone(kSessionMicKey, "Built-in Microphone"), session_speaker() };
    // The speaker stays in the device list and fails when its stream is built, so the start gets
    // past finding the device and breaks at opening it.
    devices[1].build_error = std::string("the server refused the stream");
    host->set_devices(devices);
    auto c = config(voice::VoiceSessionMode::Conversation);
    c.output = session_voice_device("Desk Speakers");
    c.speakers = true;
    // Calls start_voice_session directly, since start() would record a test failure for the error
    // that is wanted here.
    auto session = start_voice_session(environment, std::move(c), events.sink());
    ASSERT_FALSE(session.has_value());
    EXPECT_NE(session.error().find("the server refused the stream"), std::string::npos) << session.error();
    // The microphone may have been opened before the speaker failed, so the count has to come back
    // to zero. It is polled because a stream may be closed on another thread.
    EXPECT_TRUE(pump_until([&] { return host->open_streams() == 0; }, 1s));
    // A start that fails is told through its return value alone; the sink gets no event.
    EXPECT_TRUE(events.snapshot().empty());
}

// ---- conversation ---------------------------------------------------------------

class VoiceConversationHarness : public VoiceSessionHarness {
protected:
    VoiceConversationHarness()
    {
        // Each piece becomes `reply_seconds` of a loud tone at 24 kHz.
        environment.reply_synthesis = [this](std::string_view, SynthStopHandle&) -> Result<SynthAudio> {
            // By default a piece has 0.3 × 24,000 = 7,200 samples. reply_seconds is read when the
            // piece is synthesised, so a test must set it before it calls speak_segments.
            std::vector<float> samples(static_cast<std::size_t>(reply_seconds * 24000));
            for (std::size_t i = 0; i < samples.size(); ++i)
                samples[i] = 0.4F * static_cast<float>(std::sin(0.11 * static_cast<double>(i)));
            return SynthAudio { std::move(samples), 24000 };
        };
        // The microphone is silent unless a test raises the amplitude, so the detector does not
        // take the pumped signal for someone talking over the reply.
        amplitude = 0.0F;
    }

    std::shared_ptr<VoiceSession> start_conversation(bool barge_in = false)
    {
        auto c = config(voice::VoiceSessionMode::Conversation);
        c.output = session_voice_device("Desk Speakers");
        c.speakers = true;
        c.bargeIn = barge_in;
        // The folder holds no model or voice file. The sound comes from the reply_synthesis
        // function in the environment, so the names given here need not exist.
        c.synthesizer = std::make_unique<VoiceSynth>(std::make_shared<TtsEngine>(), folder.path(), "af", 1.0F,
            "model.onnx");
        return start(std::move(c));
    }

    // The event kinds in order, segment events with their id.
    std::vector<std::string> story() const
    {
        // Levels, statuses, errors and Stopped get no entry, so the lists compared in the tests do
        // not depend on how many level reports arrived in between.
        std::vector<std::string> out;
        for (auto const& event : events.snapshot()) {
            if (auto const* start = std::get_if<VoiceEvent::SegmentStart>(&event.kind))
                out.push_back("start " + start->id);
            else if (auto const* end = std::get_if<VoiceEvent::SegmentEnd>(&event.kind))
                out.push_back("end " + end->id);
            else if (std::holds_alternative<VoiceEvent::SpeechDrained>(event.kind))
                out.push_back("drained");
            else if (auto const* devices = std::get_if<VoiceEvent::Devices>(&event.kind))
                out.push_back("devices " + devices->input.name);
            else if (auto const* duck = std::get_if<VoiceEvent::Duck>(&event.kind))
                out.push_back(duck->on ? "duck on" : "duck off");
            else if (std::holds_alternative<VoiceEvent::BargeIn>(event.kind))
                out.push_back("barge-in");
        }
        return out;
    }

    // Builds the story anew on each call and so sees events that came since the last one. The text
    // must match a whole entry, such as "end a".
    bool told(std::string const& what) const
    {
        auto const s = story();
        return std::find(s.begin(), s.end(), what) != s.end();
    }

    test::TempFolder folder { "voice-conversation" };
    double reply_seconds = 0.3;
};

TEST_F(VoiceConversationHarness, ReplySegmentsStartAndEndInOrderThenTheReplyDrains)
{
    auto session = start_conversation();
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->aecActive);
    EXPECT_EQ(session->ttsKind, VoiceTtsKind::Kokoro);
    // Microphone and speaker, where meter mode has one stream.
    EXPECT_EQ(host->open_streams(), 2U);
    // The two pieces take the segment numbers 1 and 2, which is why the counter is expected at 3
    // below, while the events carry the ids "a" and "b" given here.
    speak_segments(*session->shared, { { "a", "One." }, { "b", "Two." } });
    // Closes the reply: `drained` is expected once, after the last piece has ended, and not in the
    // gap between the first and the second.
    end_speech(*session->shared);
    ASSERT_TRUE(pump_until([&] { return told("drained"); }, 10s)) << ::testing::PrintToString(story());
    EXPECT_EQ(story(), (std::vector<std::string> { "start a", "end a", "start b", "end b", "drained" }));
    // The speaker's own sound reached the canceller as its reference.
    EXPECT_GT(renders->load(), 0);
    // Another reply numbers its pieces on from the last.
    EXPECT_EQ(session->shared->nextSegmentNumber.load(), 3U);
}

TEST_F(VoiceConversationHarness, ADeviceChangeDuringAPieceEndsItDrainsTheReplyAndReportsTheNewDevices)
{
    // Four seconds of sound keep the piece playing when the microphone is lost, which happens
    // right after its start is seen.
    reply_seconds = 4.0;
    auto session = start_conversation();
    ASSERT_TRUE(session);
    speak_segments(*session->shared, { { "long", "A long piece." } });
    end_speech(*session->shared);
    ASSERT_TRUE(pump_until([&] { return told("start long"); }, 10s));
    {
        std::lock_guard lock(resolve_mutex);
        resolution = SessionDevices { session_voice_device("USB Microphone"), session_voice_device("Desk Speakers"),
            EchoResolution::Speakers };
    }
    host->lose_device(kSessionMicKey);
    input_key = kSessionOtherMicKey;
    ASSERT_TRUE(pump_until([&] { return told("devices USB Microphone"); }, 5s));
    // The piece is cut short but still gets its end, and the reply its `drained`, before the new
    // devices are reported. Whoever follows the events thus has no open segment when the switch is
    // announced.
    EXPECT_EQ(story(), (std::vector<std::string> { "start long", "end long", "drained", "devices USB Microphone" }));
    // Nothing of the old reply plays on the new speaker.
    ASSERT_TRUE(pump_until([] { return false; }, 500ms) || true);
    // The same four entries as before: half a second on, the old reply has caused no further
    // event.
    EXPECT_EQ(story().size(), 4U);
}

TEST_F(VoiceConversationHarness, TalkingOverTheReplyDucksItThenBargesIn)
{
    // The reply must outlast all that follows: 3.5 s of echo and up to 3 s of talk make 6.5 s, and
    // this leaves 1.5 s to spare.
    reply_seconds = 8.0;
    auto session = start_conversation(true);
    ASSERT_TRUE(session);
    // There is no end_speech call here, as the test waits for the piece to end and not for the
    // reply to drain.
    speak_segments(*session->shared, { { "reply", "A long reply." } });
    ASSERT_TRUE(pump_until([&] { return told("start reply"); }, 10s));
    // The reply's faint echo teaches the detector what its echo sounds like.
    amplitude = 0.001F;
    // A condition that stays false turns pump_until into a plain stretch of audio, here 350 ticks,
    // and `|| true` drops its result. The echo's RMS of about 0.0007 is far below the detector's
    // 0.02, so the reply must not have been ducked by the end of it.
    ASSERT_TRUE(pump_until([] { return false; }, 3500ms) || true);
    EXPECT_FALSE(told("duck on"));
    // A hundred times louder than the echo: the RMS of about 0.071 passes 0.02, so the frames now
    // count as speech.
    amplitude = 0.1F;
    ASSERT_TRUE(pump_until([&] { return told("barge-in"); }, 3s)) << ::testing::PrintToString(story());
    // Both searches must run on this one copy, because iterators from two separate calls of
    // story() could not be compared. The order matters: the reply is turned down first, and the
    // interruption follows.
    auto const s = story();
    auto const duck = std::find(s.begin(), s.end(), "duck on");
    auto const barge = std::find(s.begin(), s.end(), "barge-in");
    ASSERT_NE(duck, s.end());
    EXPECT_LT(duck, barge);
    EXPECT_GE(session->shared->mixer->generation.load(), 1U);
    // The stopped reply fades out and ends.
    EXPECT_TRUE(pump_until([&] { return told("end reply"); }, 2s)) << ::testing::PrintToString(story());
}

// ---- the registry ------------------------------------------------------------

std::shared_ptr<VoiceSession> registry_fake_session(voice::VoiceSessionMode mode, std::string id)
{
    // Makes a session with no thread and no audio behind it. Commands sent to it stay queued until
    // a test reads them, and its microphone counts as held until a test sets micReleased.
    auto session = std::make_shared<VoiceSession>();
    session->shared = std::make_shared<VoiceSessionShared>(std::make_shared<voice::MixerShared>());
    session->mode = mode;
    session->sessionId = std::move(id);
    session->input = session_voice_device("Built-in Microphone");
    // Running: a session without a thread counts as finished and is pruned.
    session->finished = std::make_shared<std::atomic<bool> const>(false);
    return session;
}

// Takes commands off the queue up to the first Stop and returns its reason; other commands ahead
// of it are dropped. No value means that the queue held no Stop. Since reading consumes, a second
// call does not find the same Stop again.
std::optional<std::string> registry_stop_reason(VoiceSession& session)
{
    while (auto command = session.shared->commands.try_recv())
        if (auto const* stop = std::get_if<VoiceSessionCommand::Stop>(&command->kind))
            return stop->reason;
    return std::nullopt;
}

// Gives run_voice_start its steps as lambdas around a fresh engine. make_id captures `this`, so
// the object must outlive the starts, and its ids run id-1, id-2 and so on. The counter has no
// lock: where two starts overlap, the first must have its id before the second begins.
struct RegistryStarts {
    std::shared_ptr<VoiceEngine> engine = std::make_shared<VoiceEngine>();
    int next_id = 0;

    // `during_prepare` runs inside the prepare step, when the id exists but the session does not,
    // so a test can place another action in that gap. `made` hands out the session even when
    // run_voice_start goes on to return an error.
    VoiceStartSteps steps(voice::VoiceSessionMode mode, std::function<void()> during_prepare = {},
        std::shared_ptr<VoiceSession>* made = nullptr)
    {
        return VoiceStartSteps {
            .make_id = [this]() -> Result<std::string> { return "id-" + std::to_string(++next_id); },
            .prepare = [mode, during_prepare](std::string const& id) -> Result<VoiceSessionConfig> {
                if (during_prepare)
                    during_prepare();
                VoiceSessionConfig c;
                c.sessionId = id;
                c.mode = mode;
                return c;
            },
            .start = [made](VoiceSessionConfig c, VoiceEventSink) -> Result<std::shared_ptr<VoiceSession>> {
                auto session = registry_fake_session(c.mode, c.sessionId);
                if (made)
                    *made = session;
                return session;
            },
            .channel = [](VoiceEvent const&) { },
        };
    }
};

TEST(VoiceRegistry, AConversationReplacesEverySessionButMeterOnesAndRegistersTheNewOne)
{
    RegistryStarts r;
    auto const wake = registry_fake_session(voice::VoiceSessionMode::Wake, "wake");
    auto const meter = registry_fake_session(voice::VoiceSessionMode::Meter, "meter");
    // The replaced wake session lets its microphone go as a running loop would.
    {
        // The sessions go into the map by hand, so the test takes the engine's lock itself. They
        // carry the label "main", the same window that asks for the conversation.
        std::lock_guard lock(r.engine->mutex);
        r.engine->sessions["wake"] = { "main", wake };
        r.engine->sessions["meter"] = { "main", meter };
    }
    // Plays the part of the wake session's loop: it waits for a command to be queued and then lets
    // the microphone go. It looks at the queue's size and takes nothing out, because
    // registry_stop_reason reads the Stop later. The stop token ends the wait if no command comes,
    // so the thread can be joined at the end of the test.
    std::jthread releaser([wake](std::stop_token stop) {
        while (!stop.stop_requested() && wake->shared->commands.size() == 0)
            std::this_thread::sleep_for(1ms);
        // The flag changes under the mutex that guards it, so the notification cannot slip in
        // between a waiter's check and its wait.
        std::lock_guard lock(wake->shared->mic_mutex);
        wake->shared->micReleased = true;
        wake->shared->mic_released_changed.notify_all();
    });
    auto info = run_voice_start(r.engine, "main", voice::VoiceSessionMode::Conversation, r.steps(voice::VoiceSessionMode::Conversation));
    ASSERT_TRUE(info.has_value()) << info.error();
    EXPECT_EQ(info->session_id, "id-1");
    EXPECT_EQ(registry_stop_reason(*wake), "replaced");
    EXPECT_EQ(registry_stop_reason(*meter), std::nullopt);
    EXPECT_TRUE(voice_session_lookup(*r.engine, "id-1"));
    // Replaced sessions stay registered until their own `stopped` event.
    EXPECT_TRUE(voice_session_lookup(*r.engine, "wake"));
    EXPECT_TRUE(voice_session_lookup(*r.engine, "meter"));
}

TEST(VoiceRegistry, AWindowDestroyedDuringTheStartClosesTheNewSessionUnregistered)
{
    RegistryStarts r;
    std::shared_ptr<VoiceSession> made;
    // The window is dropped from within the prepare step, so the start step still runs and makes a
    // session. That session then gets a Stop with the reason "closed" instead of a place in the
    // registry.
    auto info = run_voice_start(r.engine, "main", voice::VoiceSessionMode::Wake,
        r.steps(voice::VoiceSessionMode::Wake, [&] { drop_window_voice_sessions(*r.engine, "main"); }, &made));
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error(), "The voice session was closed before it started.");
    ASSERT_TRUE(made);
    EXPECT_EQ(registry_stop_reason(*made), "closed");
    EXPECT_FALSE(voice_session_lookup(*r.engine, "id-1"));
    // Another window's start, and a later one of a new window with the label, work.
    EXPECT_TRUE(run_voice_start(r.engine, "other", voice::VoiceSessionMode::Wake, r.steps(voice::VoiceSessionMode::Wake)).has_value());
    EXPECT_TRUE(run_voice_start(r.engine, "main", voice::VoiceSessionMode::Wake, r.steps(voice::VoiceSessionMode::Wake)).has_value());
}

TEST(VoiceRegistry, TheConversationRegisteredLastSurvivesAndTheOtherStopsWithoutAHandOver)
{
    RegistryStarts r;
    // Two promises fix the order: the first start waits inside its prepare step, the second runs
    // through and registers, and then the first goes on and registers last. Sleeping instead would
    // leave the order to the scheduler.
    std::promise<void> first_preparing;
    std::promise<void> second_registered;
    auto second_done = second_registered.get_future().share();
    std::shared_ptr<VoiceSession> first;
    std::shared_ptr<VoiceSession> second;
    // std::launch::async is needed because a deferred call would not run until get(), and the wait
    // for first_preparing below would then block for good.
    auto first_start = std::async(std::launch::async, [&] {
        return run_voice_start(r.engine, "main", voice::VoiceSessionMode::Conversation,
            r.steps(voice::VoiceSessionMode::Conversation,
                [&] {
                    first_preparing.set_value();
                    second_done.wait();
                },
                &first));
    });
    first_preparing.get_future().wait();
    // Measures real time across the second start and the rest of the first. Nothing in this test
    // releases a microphone, so a start that waited for a hand-over would show up as delay here.
    auto const started = std::chrono::steady_clock::now();
    auto second_info
        = run_voice_start(r.engine, "main", voice::VoiceSessionMode::Conversation, r.steps(voice::VoiceSessionMode::Conversation, {}, &second));
    ASSERT_TRUE(second_info.has_value());
    second_registered.set_value();
    auto first_info = first_start.get();
    ASSERT_TRUE(first_info.has_value());
    // The first start reached registration last and told the second to go,
    // without waiting for its microphone.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
    EXPECT_EQ(registry_stop_reason(*second), "replaced");
    EXPECT_EQ(registry_stop_reason(*first), std::nullopt);
}

TEST(VoiceRegistry, AStoppedEventTakesTheSessionOutAndFinishedOnesArePruned)
{
    RegistryStarts r;
    auto info = run_voice_start(r.engine, "main", voice::VoiceSessionMode::Meter, r.steps(voice::VoiceSessionMode::Meter));
    ASSERT_TRUE(info.has_value());
    std::vector<std::string> sent;
    // The start step in RegistryStarts ignores the sink it is given, so the test builds the
    // registry's sink itself and sends the events by hand.
    auto sink = voice_event_sink(r.engine, info->session_id, [&](VoiceEvent const& event) {
        sent.push_back(voice_event_text(event));
    });
    sink(VoiceEvent { VoiceEvent::Level { 0.5F, 0.0F } });
    EXPECT_TRUE(voice_session_lookup(*r.engine, info->session_id));
    // Stopped removes the session and is still passed on, which is why two texts are expected
    // where the Level alone had left the session registered.
    sink(VoiceEvent { VoiceEvent::Stopped { "stopped" } });
    EXPECT_FALSE(voice_session_lookup(*r.engine, info->session_id));
    ASSERT_EQ(sent.size(), 2U);
    EXPECT_EQ(sent[1], R"({"type":"stopped","reason":"stopped"})");
}

TEST(VoiceRegistry, SessionIdsAreLowerCaseVersionFourUuids)
{
    auto id = new_voice_session_id();
    ASSERT_TRUE(id.has_value());
    // An assertion and not an expectation, so the fixed positions read below are sure to exist.
    ASSERT_EQ(id->size(), 36U);
    // The groups have 8, 4, 4, 4 and 12 digits with hyphens at 8, 13, 18 and 23, so index 14 opens
    // the third group, whose first digit is the version.
    EXPECT_EQ((*id)[14], '4');
    for (std::size_t i : { 8U, 13U, 18U, 23U })
        EXPECT_EQ((*id)[i], '-');
    EXPECT_EQ(id->find_first_of("ABCDEF"), std::string::npos);
}

// ---- preparation ---------------------------------------------------------------

std::vector<voice::InstalledModel> prepare_listing(std::vector<std::string> names)
{
    // Keeps the order of the names, so a case can list base ahead of tiny and show that the choice
    // does not come from the listing's order.
    std::vector<voice::InstalledModel> out;
    for (auto& name : names)
        out.push_back(voice::InstalledModel { std::move(name), 1 });
    return out;
}

TEST(VoicePreparation, TheRecognitionModelFollowsTheModeAndWhatIsInstalled)
{
    // In the first case ggml-small.bin is not listed and ggml-large-v3.bin is not an English file,
    // which leaves ggml-base.en.bin. In the second the large model is listed, so it wins over the
    // English one.
    struct Case {
        char const* name;
        voice::VoiceSessionMode mode;
        std::optional<std::string> wake_model;
        std::vector<std::string> listed;
        char const* expected;
    } const cases[] = {
        { "wake: an uninstalled wake model falls back to an English file", voice::VoiceSessionMode::Wake, "ggml-small.bin",
            { "ggml-base.en.bin", "ggml-large-v3.bin" }, "ggml-base.en.bin" },
        { "wake: the installed wake model wins", voice::VoiceSessionMode::Wake, "ggml-large-v3.bin",
            { "ggml-tiny.en.bin", "ggml-large-v3.bin" }, "ggml-large-v3.bin" },
        { "wake: tiny before base", voice::VoiceSessionMode::Wake, std::nullopt, { "ggml-base.en.bin", "ggml-tiny.en.bin" },
            "ggml-tiny.en.bin" },
        { "wake: no English file gives the conversation model", voice::VoiceSessionMode::Wake, std::nullopt,
            { "ggml-large-v3.bin" }, "chosen.bin" },
        { "conversation: always the conversation model", voice::VoiceSessionMode::Conversation, "ggml-tiny.en.bin",
            { "ggml-tiny.en.bin" }, "chosen.bin" },
    };
    for (auto const& c : cases) {
        voice::VoiceStartArgs args;
        args.mode = c.mode;
        args.wake_model = c.wake_model;
        // This name is in none of the listings, so a result of chosen.bin shows that the
        // conversation model is handed on here without a check that it is installed.
        args.stt_model = "chosen.bin";
        EXPECT_EQ(choose_recognition_model(args, prepare_listing(c.listed)), c.expected) << c.name;
    }
}

// Lays out the three model folders under one temporary root and leaves them empty, so a test
// creates the files that its case needs. The host has one microphone and one speaker, both set as
// defaults.
class VoicePreparationFolders : public ::testing::Test {
protected:
    VoicePreparationFolders()
    {
        for (auto const& folder : { whisper(), voice_models(), kokoro() })
            std::filesystem::create_directories(folder);
        host->set_devices({ session_microphone(kSessionMicKey, "Built-in Microphone"), session_speaker() });
        host->set_default(audio::Direction::Input, std::string(kSessionMicKey));
        host->set_default(audio::Direction::Output, std::string(kSessionSpeakerKey));
        context.host = host;
        // The folders are given as functions returning a Result, because finding one may fail; the
        // prewarm test puts in a Kokoro folder that does.
        context.whisper_folder = [this]() -> Result<std::filesystem::path> { return whisper(); };
        context.voice_models_folder = [this]() -> Result<std::filesystem::path> { return voice_models(); };
        context.kokoro_folder = [this]() -> Result<std::filesystem::path> { return kokoro(); };
        context.stt = std::make_shared<SttEngine>();
        context.tts = std::make_shared<TtsEngine>();
    }
    ~VoicePreparationFolders() override { host->shut_down(); }

    std::filesystem::path whisper() const { return root.path() / "whisper-models"; }
    std::filesystem::path voice_models() const { return root.path() / "voice-models"; }
    std::filesystem::path kokoro() const { return root.path() / "kokoro-tts"; }
    // One byte makes a regular file that can be found by name but is no loadable model, which the
    // prewarm test relies on for its failing recogniser.
    static void touch(std::filesystem::path const& path) { std::ofstream(path) << "x"; }

    test::TempFolder root { "voice-prepare" };
    // Must stay ahead of `host`, whose initialiser reads it, since members are built in the order
    // of their declaration.
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::shared_ptr<FakeAudioHost> host = std::make_shared<FakeAudioHost>(FakeAudioHost::Options { .clock = clock });
    VoicePreparationContext context;
};

TEST_F(VoicePreparationFolders, AMissingRecognitionModelIsNamedAndMeterModeNeedsNone)
{
    voice::VoiceStartArgs args;
    args.mode = voice::VoiceSessionMode::Conversation;
    auto failed = prepare_voice_session(context, "s", args);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "Speech recognition isn't set up yet: the voice model '' isn't downloaded.");

    // Nothing but the mode changes. The recognition model is still missing, yet preparation now
    // succeeds, so the check belongs to the modes that recognise speech.
    args.mode = voice::VoiceSessionMode::Meter;
    auto meter = prepare_voice_session(context, "s", args);
    ASSERT_TRUE(meter.has_value()) << meter.error();
    EXPECT_FALSE(meter->recognizer.has_value());
    EXPECT_FALSE(meter->wakePhrases.has_value());
    EXPECT_FALSE(meter->synthesizer);
    EXPECT_FALSE(meter->output.has_value());
    // The arguments name no device, so the input is the host's default microphone.
    EXPECT_EQ(meter->input.name, "Built-in Microphone");
}

TEST_F(VoicePreparationFolders, WakeModeGetsTheDefaultPhraseAndOnlyARealSileroFileCounts)
{
    touch(whisper() / "ggml-tiny.en.bin");
    // A folder bearing the model's name would pass a bare existence check, so vadModelPath staying
    // empty shows that a regular file is asked for.
    std::filesystem::create_directory(voice_models() / "silero_vad.onnx");
    voice::VoiceStartArgs args;
    args.mode = voice::VoiceSessionMode::Wake;
    // The list is present but empty and is still replaced by the one default phrase; a filled
    // list, as further below, is kept as it is.
    args.wake_phrases = std::vector<std::string> {};
    args.responsiveness = voice::VoiceResponsiveness::Patient;
    auto wake = prepare_voice_session(context, "s", args);
    ASSERT_TRUE(wake.has_value()) << wake.error();
    EXPECT_EQ(wake->wakePhrases, std::vector<std::string> { "quorval" });
    // The one-byte model file is enough here, since preparation sets up a loader and does not read
    // the model itself.
    EXPECT_TRUE(wake->recognizer.has_value());
    EXPECT_FALSE(wake->vadModelPath.has_value());
    EXPECT_EQ(wake->hangoverMs, 1100U); // The loop holds wake mode at 500 ms itself.

    // The folder has to go first, because touch cannot open a file under a name that a directory
    // holds.
    std::filesystem::remove(voice_models() / "silero_vad.onnx");
    touch(voice_models() / "silero_vad.onnx");
    args.wake_phrases = std::vector<std::string> { "hey desk" };
    wake = prepare_voice_session(context, "s", args);
    ASSERT_TRUE(wake.has_value());
    EXPECT_EQ(wake->vadModelPath, voice_models() / "silero_vad.onnx");
    EXPECT_EQ(wake->wakePhrases, std::vector<std::string> { "hey desk" });
}

TEST_F(VoicePreparationFolders, SynthesisFilesAreCheckedByPlainNames)
{
    touch(kokoro() / "model.onnx");
    touch(kokoro() / "af.bin");
    // A blank model name comes back as model.onnx, so the result is the name to load and not a
    // mere yes. Of the refusals, three have a name with a slash or `..`, and two, other.onnx and
    // bf, have no file behind them.
    struct Case {
        char const* model;
        char const* voice;
        std::optional<std::string> expected;
    } const cases[] = {
        { "   ", "af", "model.onnx" },
        { "", "af", "model.onnx" },
        { "model.onnx", "a/f", std::nullopt },
        { "model.onnx", "..", std::nullopt },
        { "../model.onnx", "af", std::nullopt },
        { "other.onnx", "af", std::nullopt },
        { "model.onnx", "bf", std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(check_voice_synthesis_files(kokoro(), c.model, c.voice), c.expected) << c.model << " / " << c.voice;

    // A conversation is refused without its recognition model, so this file must exist before the
    // voice part can be tried.
    touch(whisper() / "ggml-base.en.bin");
    voice::VoiceStartArgs args;
    args.mode = voice::VoiceSessionMode::Conversation;
    args.stt_model = "ggml-base.en.bin";
    args.voice = "af";
    args.speed = 1.25F;
    auto conversation = prepare_voice_session(context, "s", args);
    ASSERT_TRUE(conversation.has_value()) << conversation.error();
    ASSERT_TRUE(conversation->synthesizer);
    EXPECT_EQ(conversation->synthesizer->model(), "model.onnx");
    EXPECT_EQ(conversation->output->name, "Desk Speakers");
    // There is no bf.bin. Preparation still succeeds and leaves out the synthesizer, whereas a
    // missing recognition model is an error.
    args.voice = "bf";
    conversation = prepare_voice_session(context, "s", args);
    ASSERT_TRUE(conversation.has_value());
    EXPECT_FALSE(conversation->synthesizer);
}

TEST_F(VoicePreparationFolders, PrewarmStartsOnlyTheWarmUpsWhoseFilesAreThereAndOnlyLogsTheirOutcome)
{
    touch(whisper() / "broken.bin");
    // The voice warms on the generated graph; the recogniser fails on its file.
    if (auto const why = test::install_kokoro_test_voice(kokoro(), "af", 0.1F); !why.empty())
        GTEST_SKIP() << why;
    // The two flags say which warm-up should leave a log record. broken.bin exists but is no
    // model, so trying it ends in a warning; missing.bin is not there, so it is not tried at all.
    // The path with `..` would lead to the existing broken.bin, so silence in that case shows that
    // the name itself is turned down.
    struct Case {
        char const* name;
        voice::VoicePrewarmArgs args;
        bool recognizer;
        bool voice;
    } const cases[] = {
        { "both", { "broken.bin", "af", "  " }, true, true },
        { "no recogniser asked for", { "", "af", "model.onnx" }, false, true },
        { "a missing recogniser file", { "missing.bin", "af", "" }, false, true },
        { "a name with a slash", { "../whisper-models/broken.bin", "bf", "" }, false, false },
        { "a parent folder", { "..", "af", "other.onnx" }, false, false },
    };
    for (auto const& c : cases) {
        // A new capture and a new set of threads for each case keep one case's records from being
        // counted in the next.
        log::ScopedCapture capture;
        auto threads = std::make_shared<voice::BackgroundThreads>();
        VoicePrewarmContext const prewarm { context.whisper_folder, context.kokoro_folder, context.stt, context.tts,
            threads };
        // The call succeeds even when a warm-up is skipped or fails, so the captured log is the
        // place to see what happened.
        EXPECT_TRUE(voice_prewarm(prewarm, c.args).has_value()) << c.name;
        // Must come before the records are read: the warm-ups log from these threads, and the case
        // could otherwise be judged before they are done.
        threads->close();
        bool heard_recognizer = false;
        bool heard_voice = false;
        for (auto const& record : capture.sink().records()) {
            if (record.target != "voice")
                continue;
            heard_recognizer = heard_recognizer
                || (record.level == log::Level::Warn && record.message.starts_with("couldn't warm the recognizer: "));
            heard_voice = heard_voice
                || (record.level == log::Level::Info && record.message.starts_with("voice warmed in "));
        }
        // Compared for equality, so a warm-up that should not have run fails the case just as a
        // missing one does.
        EXPECT_EQ(heard_recognizer, c.recognizer) << c.name;
        EXPECT_EQ(heard_voice, c.voice) << c.name;
    }
    // A folder that cannot be resolved is the answer, and nothing starts.
    auto threads = std::make_shared<voice::BackgroundThreads>();
    VoicePrewarmContext const broken { context.whisper_folder,
        []() -> Result<std::filesystem::path> { return std::unexpected(std::string("Couldn't create kokoro dir: denied")); },
        context.stt, context.tts, threads };
    // The whisper folder resolves and broken.bin is there, so the refusal comes from the Kokoro
    // folder alone, and its text is passed on unchanged.
    auto const refused = voice_prewarm(broken, { "broken.bin", "af", "" });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Couldn't create kokoro dir: denied");
}

} // namespace
} // namespace quorval
