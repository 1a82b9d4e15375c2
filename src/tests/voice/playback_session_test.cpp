// Read-aloud playback sessions on the in-process audio host: the player's
// operations, opening with and without the requested device, the messages
// of a session in order, and the races of a stop or a second open with an
// opening still under way.
#include <gtest/gtest.h>

#include "audio/fake_host.h"
#include "base/clock.h"
#include "base/json_record.h"
#include "base/json_write.h"
#include "base/log_output.h"
#include "voice/playback_session.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorval {
namespace {

using audio::Direction;
using audio::FakeAudioHost;
using audio::FakeDevice;
using audio::SampleFormat;

/// The fake host behind a gate that can hold every default_config call, as
/// a sound server that stops answering would.
class GatedHost final : public audio::AudioHost {
public:
    // The inner host is shared, so a test can script and tick the fake directly while the sessions
    // reach it through the gate.
    explicit GatedHost(std::shared_ptr<FakeAudioHost> inner)
        : m_inner(std::move(inner))
    {
    }
    // No notice is needed, as closing the gate lets no one go on. A call that has already passed
    // is not stopped.
    void hold()
    {
        std::lock_guard const lock(m_mutex);
        m_held = true;
    }
    // Opens the gate for the calls held now and for later ones, until the next hold().
    void release()
    {
        {
            std::lock_guard const lock(m_mutex);
            m_held = false;
        }
        m_changed.notify_all();
    }
    /// Waits (bounded) until `count` calls are held at the gate.
    bool wait_held(int count)
    {
        std::unique_lock lock(m_mutex);
        // The same condition variable announces arrivals and the opening of the gate, so each
        // waiter checks its own condition again after a wake. False means that 10 s passed without
        // enough calls.
        return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_waiting >= count; });
    }

    std::optional<audio::AudioDevice> default_device(Direction direction) override
    {
        // Passed straight on, like the other operations apart from default_config. An opening can
        // therefore pick its device and then stop at a known point.
        return m_inner->default_device(direction);
    }
    std::expected<std::vector<audio::AudioDevice>, std::string> devices() override { return m_inner->devices(); }
    std::expected<audio::StreamConfig, std::string> default_config(audio::AudioDevice const& device,
        Direction direction) override
    {
        {
            std::unique_lock lock(m_mutex);
            // Counted even when the gate is open; the wait then returns at once and the count
            // drops again. The notice lets wait_held see the arrival.
            ++m_waiting;
            m_changed.notify_all();
            // After 20 s the call goes through anyway, so a test that ends early does not leave a
            // thread stuck here.
            m_changed.wait_for(lock, std::chrono::seconds(20), [this] { return !m_held; });
            --m_waiting;
        }
        // Runs after the block has given up the lock, so the inner host is not called with the
        // gate's mutex held.
        return m_inner->default_config(device, direction);
    }
    std::expected<std::unique_ptr<audio::AudioStream>, std::string> build_input_stream(audio::AudioDevice const& device,
        audio::StreamConfig const& config, audio::InputCallback data, audio::ErrorCallback error) override
    {
        return m_inner->build_input_stream(device, config, std::move(data), std::move(error));
    }
    std::expected<std::unique_ptr<audio::AudioStream>, std::string> build_output_stream(
        audio::AudioDevice const& device, audio::StreamConfig const& config, audio::OutputCallback data,
        audio::ErrorCallback error) override
    {
        return m_inner->build_output_stream(device, config, std::move(data), std::move(error));
    }
    void shut_down() override { m_inner->shut_down(); }

private:
    std::shared_ptr<FakeAudioHost> m_inner;
    // Guards `m_held` and `m_waiting`.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_held = false;
    int m_waiting = 0;
};

/// A session's channel: its messages as compact JSON texts. The sink shares
/// the record, so a thread that outlives the test's channel still has it.
class PlaybackChannel {
public:
    PlaybackEventSink sink()
    {
        // Copies the pointer to the record, not `this`, so the sink stays valid after the channel
        // object is gone.
        return [state = m_state](PlaybackEvent const& event) {
            {
                // The text is made and added under one lock, so the list keeps the order in which
                // events arrive, whichever thread sends them.
                std::lock_guard const lock(state->mutex);
                state->messages.push_back(json::to_compact(playback_event_json(event)));
            }
            state->changed.notify_all();
        };
    }
    /// The messages once `closed` has come (bounded), else those so far.
    std::vector<std::string> until_closed()
    {
        std::unique_lock lock(m_state->mutex);
        // Looks at the last message alone. If something followed `closed`, this would run into its
        // limit and return the full list, so the caller's comparison fails and shows what came.
        m_state->changed.wait_for(lock, std::chrono::seconds(10), [this] {
            return !m_state->messages.empty() && m_state->messages.back() == R"({"type":"closed"})";
        });
        return m_state->messages;
    }
    // Returns a copy without waiting, so it shows the state of this moment; an empty list proves
    // silence only where the session's thread is known to be done.
    std::vector<std::string> so_far()
    {
        std::lock_guard const lock(m_state->mutex);
        return m_state->messages;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> messages;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

// An output-only device at 48 kHz with two channels. Its key doubles as its name, so tests use one
// string to request it, to make it the default and to read what it played.
FakeDevice playback_session_speaker(std::string key)
{
    return FakeDevice { .key = key,
        .name = key,
        .capture = false,
        .render = true,
        .output = { .rate = 48000, .channels = 2, .format = SampleFormat::F32 } };
}

// Runs real sessions on a fake device. Sound moves when a test advances `host_clock` through
// tick(), while opening and closing happen on real threads, so those are awaited with bounded
// waits rather than by ticking alone.
class PlaybackSessions : public ::testing::Test {
protected:
    PlaybackSessions()
    {
        fake->set_devices({ playback_session_speaker("Speakers"), playback_session_speaker("Desk Speaker") });
        fake->set_default(Direction::Output, "Speakers");
    }
    ~PlaybackSessions() override
    {
        // The order matters. Stopping first tells a running session to end; the gate must then
        // open before the threads are closed, since one of them may be held there; the host goes
        // last, when no session thread uses it any more.
        stop_current(*player);
        gate->release();
        threads->close();
        fake->shut_down();
    }

    PlaybackContext context() const
    {
        // Built anew for each open, so a test that replaces `threads` or sets `open_clock` affects
        // the sessions opened after that.
        return { .player = player, .host = gate, .threads = threads, .clock = open_clock };
    }
    Result<PlaybackOpened> open(std::string id, PlaybackChannel& channel, std::optional<std::string> device = {})
    {
        return open_playback_session(context(), { .session_id = std::move(id), .device = std::move(device) },
            channel.sink());
    }
    void tick(int times = 1)
    {
        for (int i = 0; i < times; ++i) {
            // One period of the fake device, 480 frames at 48 kHz. Waiting for idle after each
            // step keeps the buffers in order and finishes their callbacks before the test looks
            // at the result.
            host_clock->advance(std::chrono::milliseconds(10));
            ASSERT_TRUE(fake->wait_idle());
        }
    }
    /// Ticks until the channel has closed; bounded.
    std::vector<std::string> play_until_closed(PlaybackChannel& channel)
    {
        // At most 500 buffers, which is 5 s of sound. The last message is checked before each
        // tick, so a channel that is closed already costs no further buffer.
        for (int i = 0; i < 500; ++i) {
            auto const messages = channel.so_far();
            if (!messages.empty() && messages.back() == R"({"type":"closed"})")
                return messages;
            tick();
            // Ticking moves the fake clock alone; this short real pause gives the session's thread
            // time to deliver its messages.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return channel.so_far();
    }
    template <class Done>
    static bool eventually(Done done)
    {
        auto const limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Asked once more after the loop, so a condition that became true during the last sleep
        // still counts.
        return done();
    }
    bool session_gone(std::string const& id)
    {
        auto const limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            {
                // Locked afresh on each turn and given up before the sleep, so the session's
                // thread can get in to remove its session.
                std::lock_guard const lock(player->mutex);
                // A session with another id counts as gone too, because it has taken the place of
                // the one asked for.
                if (!player->session || player->session->id != id)
                    return true;
            }
            if (std::chrono::steady_clock::now() > limit)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // Gives a share of the session's control, which stays valid after the session ends, or null if
    // the current session has another id.
    std::shared_ptr<PlaybackControl> control_of(std::string const& id)
    {
        std::lock_guard const lock(player->mutex);
        if (!player->session || player->session->id != id)
            return nullptr;
        return player->session->control;
    }

    std::shared_ptr<rt::ManualClock> host_clock = std::make_shared<rt::ManualClock>();
    // Uses `host_clock`, and `gate` below uses `fake`, so these members must keep their order. The
    // period and the frame count belong together: 480 frames in 10 ms make 48,000 a second.
    std::shared_ptr<FakeAudioHost> fake = std::make_shared<FakeAudioHost>(FakeAudioHost::Options {
        .clock = host_clock, .period = std::chrono::milliseconds(10), .output_frames = 480 });
    std::shared_ptr<GatedHost> gate = std::make_shared<GatedHost>(fake);
    std::shared_ptr<TtsPlayer> player = std::make_shared<TtsPlayer>();
    std::shared_ptr<voice::BackgroundThreads> threads = std::make_shared<voice::BackgroundThreads>();
    // Null unless a test sets it; the test of the opening limit does.
    std::shared_ptr<rt::Clock> open_clock;
};

std::string const kClosed = R"({"type":"closed"})";
std::string const kDrained = R"({"type":"drained"})";
// Gives the compact text as the channel records it: playback_start(1) is
// {"type":"chunk_start","seq":1}.
std::string playback_start(int seq) { return R"({"type":"chunk_start","seq":)" + std::to_string(seq) + "}"; }
std::string playback_end(int seq) { return R"({"type":"chunk_end","seq":)" + std::to_string(seq) + "}"; }

struct DeviceChoiceCase {
    char const* what;
    std::optional<std::string> device;
    // Changes the host before the opening; null leaves the two working speakers as they are.
    std::function<void(FakeAudioHost&)> script;
    std::optional<std::string> warning;
    std::string played_on;
};

TEST_F(PlaybackSessions, TheRequestedDeviceIsUsedElseTheDefaultWithItsWarning)
{
    // Lists a device that can be found by name but whose stream cannot be built, so choosing it
    // succeeds and opening it fails.
    auto broken = [](FakeAudioHost& host) {
        auto bad = playback_session_speaker("Broken");
        bad.build_error = "busy";
        host.set_devices({ playback_session_speaker("Speakers"), bad });
    };
    // Trimming also covers the no-break space (U+00A0), and the warnings quote the trimmed name: "
    // Kitchen " is reported as Kitchen. White space alone counts as no request, so it gives no
    // warning.
    DeviceChoiceCase const cases[] = {
        { "none requested", std::nullopt, nullptr, std::nullopt, "Speakers" },
        { "white space only", "  \t ", nullptr, std::nullopt, "Speakers" },
        { "found by trimmed name", "  Desk Speaker\u00A0", nullptr, std::nullopt, "Desk Speaker" },
        { "not connected", " Kitchen ", nullptr,
            "\u201CKitchen\u201D isn't connected. Using the system default output.", "Speakers" },
        { "listing fails", "Desk Speaker", [](FakeAudioHost& host) { host.fail_enumeration("gone"); },
            "\u201CDesk Speaker\u201D isn't connected. Using the system default output.", "Speakers" },
        { "found but fails to open", "Broken", broken,
            "Couldn't play on \u201CBroken\u201D (couldn't open the output stream: busy). Using the system default "
            "output.",
            "Speakers" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // Undoes what the script of an earlier case left on the shared host; a failed listing
        // would otherwise carry over into the next case.
        fake->fail_enumeration(std::nullopt);
        fake->set_devices({ playback_session_speaker("Speakers"), playback_session_speaker("Desk Speaker") });
        if (c.script)
            c.script(*fake);
        // A new capture for each case, so a line logged in one cannot count for another.
        log::ScopedCapture logs;
        PlaybackChannel channel;
        auto opened = open("a", channel, c.device);
        ASSERT_TRUE(opened.has_value()) << opened.error();
        EXPECT_EQ(opened->sample_rate, 48000U);
        EXPECT_EQ(opened->warning, c.warning);
        EXPECT_EQ(json::to_compact(playback_opened_json(*opened)),
            json::to_compact(Json { { "sampleRate", 48000 },
                { "warning", c.warning ? Json(*c.warning) : Json(nullptr) } }));
        // The rendered sound adds up over the cases, so growth across one tick is compared rather
        // than the size. No chunk is queued: an open stream renders buffers regardless, which is
        // enough to show which device is in use.
        auto const before = fake->rendered(c.played_on).size();
        tick();
        EXPECT_GT(fake->rendered(c.played_on).size(), before);
        ASSERT_TRUE(stop_session(*player, "a"));
        // A stop closes at once, without the `drained` that ending a session gives.
        EXPECT_EQ(channel.until_closed(), std::vector<std::string> { kClosed });
        // The next case opens the same id, so this session has to be out of the way first.
        EXPECT_TRUE(session_gone("a"));
        // Only a device that failed to open is logged.
        bool const logged = !logs.sink()
                                 .find("output device Broken failed (couldn't open the output stream: busy); "
                                       "using the default",
                                     "voice")
                                 .empty();
        EXPECT_EQ(logged, std::string(c.what) == "found but fails to open");
    }
}

TEST_F(PlaybackSessions, AFailedOpeningIsItsSentenceAndLeavesNoSession)
{
    // The first case takes the default device away, which is why the second sets it again before
    // its own fault can show. That device builds its stream but refuses to start it.
    struct Case {
        std::function<void(FakeAudioHost&)> script;
        std::string message;
    };
    Case const cases[] = {
        { [](FakeAudioHost& host) { host.set_default(Direction::Output, std::nullopt); },
            "No audio output device was found." },
        { [](FakeAudioHost& host) {
             auto spk = playback_session_speaker("Speakers");
             spk.play_error = "suspended";
             host.set_devices({ spk });
             host.set_default(Direction::Output, "Speakers");
         },
            "couldn't start the output stream: suspended" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.message);
        c.script(*fake);
        PlaybackChannel channel;
        auto opened = open("a", channel);
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error(), c.message);
        EXPECT_EQ(player->session, nullptr);
        // In the second case a stream had been built already, so this checks that it was given
        // back.
        EXPECT_EQ(fake->open_streams(), 0U);
        // Waits for the session's thread to finish, so the empty channel below is final and not
        // merely early.
        threads->close();
        EXPECT_TRUE(channel.so_far().empty());
        // The old set is closed, so the next case gets a new one.
        threads = std::make_shared<voice::BackgroundThreads>();
    }
}

TEST_F(PlaybackSessions, ChunksPlayInTheirOrderAndEndingDrainsThenCloses)
{
    PlaybackChannel channel;
    auto opened = open("a", channel);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    // Taken by id once the session is open; chunks then go through the sender without another
    // lookup.
    auto const sender = session_sender(*player, "a");
    ASSERT_TRUE(sender.has_value());
    EXPECT_EQ(sender->sample_rate, 48000U);
    // 0.1 s at 24 kHz is 4800 samples at the device's rate: ten buffers.
    auto const first = queue_playback_chunk(*sender, 1, std::vector<float>(2400, 0.25F));
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_DOUBLE_EQ(*first, 0.1);
    ASSERT_TRUE(queue_playback_chunk(*sender, 2, std::vector<float>(2400, -0.25F)).has_value());
    // Five buffers are half of the first chunk, so the ending arrives with the other half and the
    // whole second chunk still to play.
    tick(5);
    ASSERT_TRUE(end_session(*player, "a"));
    // Ending lets what is queued play out before `drained`.
    EXPECT_EQ(play_until_closed(channel),
        (std::vector<std::string> { playback_start(1), playback_end(1), playback_start(2), playback_end(2), kDrained,
            kClosed }));
    EXPECT_TRUE(session_gone("a"));
    EXPECT_FALSE(session_sender(*player, "a").has_value());
    // Both the session and its stream must be gone; a lost stream would keep the device in use.
    EXPECT_EQ(fake->open_streams(), 0U);
}

TEST_F(PlaybackSessions, ASecondOfSynthesisAtTheDevicesRateIsQueuedWhole)
{
    // Uses the queue by itself, without a session or a device, so that the chunk can be taken out
    // and looked at instead of being played.
    auto [chunks, receiver] = make_playback_chunk_queue();
    auto const seconds = queue_playback_chunk({ .chunks = chunks, .sample_rate = 48000 }, 9,
        std::vector<float>(24000, 0.5F));
    ASSERT_TRUE(seconds.has_value()) << seconds.error();
    EXPECT_DOUBLE_EQ(*seconds, 1.0);
    // Owns the node from here on, so it is freed even if a check ends the test early.
    std::unique_ptr<playback_detail::Node> node(receiver.try_receive_node());
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->chunk.seq, 9U);
    // One second at 24 kHz, 24,000 samples, becomes 48,000 at the device's rate. They arrive in a
    // single chunk with one sample for each frame; the device's two channels do not double the
    // count.
    EXPECT_EQ(node->chunk.samples.size(), 48000U);
}

TEST_F(PlaybackSessions, NoSamplesReplyZeroAndNeverStartAChunk)
{
    PlaybackChannel channel;
    ASSERT_TRUE(open("a", channel).has_value());
    auto const sender = session_sender(*player, "a");
    ASSERT_TRUE(sender.has_value());
    // An empty chunk is a success of zero seconds, not an error, and its number 7 appears in no
    // message below.
    auto const seconds = queue_playback_chunk(*sender, 7, {});
    ASSERT_TRUE(seconds.has_value());
    EXPECT_EQ(*seconds, 0.0);
    // An empty queue ends with the next buffer.
    ASSERT_TRUE(end_session(*player, "a"));
    EXPECT_EQ(play_until_closed(channel), (std::vector<std::string> { kDrained, kClosed }));
    // The stream is closed: a chunk for the old sender finds no one.
    auto const late = queue_playback_chunk(*sender, 8, std::vector<float>(240, 0.1F));
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error(), "The playback session has ended.");
}

TEST_F(PlaybackSessions, ASecondOpenClosesTheFirst)
{
    // Also under the same id: the first thread's end leaves the second session.
    for (std::string const second_id : { "b", "a" }) {
        // Turning to the id "a" again is the harder case: the first thread must recognise its own
        // session by more than the id when it cleans up.
        SCOPED_TRACE(second_id);
        PlaybackChannel first;
        PlaybackChannel second;
        ASSERT_TRUE(open("a", first).has_value());
        // Must be taken before the second open. Afterwards the same lookup would find nothing, or
        // under the same id the new session's sender.
        auto const old_sender = session_sender(*player, "a");
        ASSERT_TRUE(old_sender.has_value());
        ASSERT_TRUE(open(second_id, second).has_value());
        EXPECT_EQ(first.until_closed(), std::vector<std::string> { kClosed });
        // `closed` may arrive before the thread has finished, so this waits for the first thread
        // to leave. The lookups after it then show the state its cleanup has left.
        EXPECT_TRUE(eventually([&] { return threads->running() == 1; }));
        // Left out for the same id, where the lookup rightly finds the second session.
        if (second_id != "a")
            EXPECT_FALSE(session_sender(*player, "a").has_value());
        EXPECT_TRUE(session_sender(*player, second_id).has_value());
        // A sender belongs to the queue it was made for, not to the id, so it stays dead even when
        // its id is in use again.
        auto const late = queue_playback_chunk(*old_sender, 1, std::vector<float>(240, 0.1F));
        ASSERT_FALSE(late.has_value());
        EXPECT_EQ(late.error(), "The playback session has ended.");
        // The late chunk has not strayed into the second session either.
        EXPECT_TRUE(second.so_far().empty());
        stop_current(*player);
        EXPECT_EQ(second.until_closed(), std::vector<std::string> { kClosed });
    }
}

TEST_F(PlaybackSessions, AStopOrANewOpenDuringTheOpeningFailsIt)
{
    struct Case {
        char const* what;
        bool reopen;
    };
    for (auto const& c : { Case { "stopped", false }, Case { "replaced", true } }) {
        SCOPED_TRACE(c.what);
        // Closed before the opening starts, so the opening is certain to stop at the gate.
        gate->hold();
        PlaybackChannel first;
        PlaybackChannel second;
        // open() does not return while the gate holds its thread, so it runs on a thread of its
        // own. The channels are declared before the futures, whose destructors wait, so they are
        // still there if a check ends the test early.
        auto opening = std::async(std::launch::async, [&] { return open("a", first); });
        ASSERT_TRUE(gate->wait_held(1));
        // Still opening: no sender yet.
        EXPECT_FALSE(session_sender(*player, "a").has_value());
        std::future<Result<PlaybackOpened>> replacing;
        if (c.reopen) {
            replacing = std::async(std::launch::async, [&] { return open("b", second); });
            // With both calls held, the second open has got as far as its device while the first
            // is still under way, so the release below lets the two race.
            ASSERT_TRUE(gate->wait_held(2));
        } else {
            // A session that is still opening can be stopped by its id, although it has no sender
            // yet.
            ASSERT_TRUE(stop_session(*player, "a"));
        }
        gate->release();
        auto const opened = opening.get();
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error(), "The playback session was stopped.");
        // `closed` arrives here although the opening failed, whereas a device that fails to open
        // leaves the channel empty.
        EXPECT_EQ(first.until_closed(), std::vector<std::string> { kClosed });
        if (c.reopen) {
            auto const other = replacing.get();
            ASSERT_TRUE(other.has_value()) << other.error();
            EXPECT_TRUE(session_sender(*player, "b").has_value());
            ASSERT_TRUE(stop_session(*player, "b"));
            EXPECT_EQ(second.until_closed(), std::vector<std::string> { kClosed });
        }
        threads->close();
        EXPECT_EQ(player->session, nullptr);
        EXPECT_EQ(fake->open_streams(), 0U);
        threads = std::make_shared<voice::BackgroundThreads>();
    }
}

TEST_F(PlaybackSessions, AnOpeningThatHangsFailsAfterItsBoundAndItsThreadIsJoinedLater)
{
    // Separate from `host_clock`: this one measures the opening's time limit and moves no sound.
    auto manual = std::make_shared<rt::ManualClock>();
    open_clock = manual;
    gate->hold();
    PlaybackChannel channel;
    auto opening = std::async(std::launch::async, [&] { return open("a", channel); });
    ASSERT_TRUE(gate->wait_held(1));
    auto const limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The opener must be waiting on the clock before it is moved. Advancing earlier would start
    // its limit from the later time, and the exact steps below would miss it.
    while (manual->pending_wakeups() == 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(manual->pending_wakeups(), 1U);
    // One nanosecond short of the limit the opening must still be waiting; the next nanosecond
    // ends it. The 50 ms are real time, to let a wrong early return show itself.
    manual->advance(kPlaybackOpenLimit - std::chrono::nanoseconds(1));
    EXPECT_EQ(opening.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    manual->advance(std::chrono::nanoseconds(1));
    ASSERT_EQ(opening.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto const opened = opening.get();
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), "The audio output device didn't answer in time.");
    EXPECT_EQ(player->session, nullptr);
    // The opener has given up but its thread is still held at the gate, so it stays counted among
    // the running threads.
    EXPECT_EQ(threads->running(), 1U);
    // Let go, the thread opens the device, finds its opener gone and closes it.
    gate->release();
    // Waits for that thread to end, which it can because the gate was opened just before.
    threads->close();
    EXPECT_EQ(threads->running(), 0U);
    EXPECT_EQ(fake->open_streams(), 0U);
    // Not even `closed` is sent, as the opener has already been told of the failure.
    EXPECT_TRUE(channel.so_far().empty());
}

TEST_F(PlaybackSessions, TheGainIsSanitisedAndOnlyItsSessionIsSteered)
{
    struct Case {
        float given;
        float stored;
    };
    // Finite values are clamped to 0 through 1. Values that are not finite become full volume
    // instead, so negative infinity gives 1 and not the 0 that clamping would give.
    Case const cases[] = {
        { 2.5F, 1.0F },
        { -1.0F, 0.0F },
        { 0.25F, 0.25F },
        { std::numeric_limits<float>::quiet_NaN(), 1.0F },
        { std::numeric_limits<float>::infinity(), 1.0F },
        { -std::numeric_limits<float>::infinity(), 1.0F },
    };
    PlaybackChannel channel;
    ASSERT_TRUE(open("a", channel).has_value());
    // Holding the control itself allows reading the stored gain and flags directly, without going
    // through sound.
    auto const control = control_of("a");
    ASSERT_NE(control, nullptr);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.given);
        // None of the cases stores 0.5, so a call that changed nothing would be noticed.
        control->gain.store(0.5F);
        ASSERT_TRUE(set_session_gain(*player, "a", sanitize_playback_gain(c.given)));
        EXPECT_EQ(control->gain.load(), c.stored);
    }
    // Other ids, also one differing only in case, change nothing.
    control->gain.store(0.5F);
    EXPECT_FALSE(set_session_gain(*player, "A", 1.0F));
    EXPECT_FALSE(end_session(*player, "b"));
    // The id is compared as it is, without trimming, unlike the name of a device.
    EXPECT_FALSE(stop_session(*player, "a "));
    EXPECT_EQ(control->gain.load(), 0.5F);
    EXPECT_FALSE(control->end.load());
    EXPECT_FALSE(control->stop.load());
    EXPECT_FALSE(session_sender(*player, "b").has_value());
    EXPECT_TRUE(session_sender(*player, "a").has_value());
}

TEST_F(PlaybackSessions, ALostDeviceIsAnErrorThenClosed)
{
    PlaybackChannel channel;
    ASSERT_TRUE(open("a", channel).has_value());
    auto const sender = session_sender(*player, "a");
    ASSERT_TRUE(sender.has_value());
    // One second of sound is a hundred buffers. The two ticks play 960 of its 48,000 frames, so
    // the chunk has started and is far from its end when the device goes.
    ASSERT_TRUE(queue_playback_chunk(*sender, 1, std::vector<float>(24000, 0.25F)).has_value());
    tick(2);
    fake->lose_device("Speakers");
    ASSERT_TRUE(fake->wait_idle());
    // The chunk cut off keeps its start without an end.
    EXPECT_EQ(channel.until_closed(),
        (std::vector<std::string> {
            playback_start(1), R"({"type":"error","message":"The audio output device was disconnected."})", kClosed }));
    EXPECT_TRUE(session_gone("a"));
}

// Each record is decoded from text and flattened into one line, so a good record and a refusal can
// sit in the same table and be compared as strings.
TEST(PlaybackArgs, AreReadAsTheCommandsRecordsSayOrRefusedWithTheirMessage)
{
    struct Case {
        char const* text;
        std::string expected; ///< The record as JSON, or the error.
    };
    auto open_text = [](char const* text) -> std::string {
        // Taken without a check: the texts in the tables are well-formed JSON, and the errors
        // expected come from the decoding after it.
        auto parsed = json::parse(text);
        auto args = json::decode<voice::TtsPlayOpenArgs>(*parsed);
        if (!args)
            return args.error();
        return args->session_id + "|" + args->device.value_or("<none>");
    };
    auto synth_text = [](char const* text) -> std::string {
        auto parsed = json::parse(text);
        auto args = json::decode<voice::TtsPlaySynthArgs>(*parsed);
        if (!args)
            return args.error();
        // std::to_string writes six decimals, so a speed of 1.5 is expected as 1.500000.
        return args->session_id + "|" + std::to_string(args->seq) + "|" + args->text + "|" + args->voice + "|"
            + (args->speed ? std::to_string(*args->speed) : "<none>") + "|" + args->model;
    };
    auto speak_text = [](char const* text) -> std::string {
        auto parsed = json::parse(text);
        auto args = json::decode<voice::SystemVoiceSpeakArgs>(*parsed);
        if (!args)
            return args.error();
        return args->id + "|" + args->text + "|" + (args->flush ? "flush" : "queue") + "|"
            + (args->rate ? std::to_string(*args->rate) : "<none>");
    };
    // A record may also come as an array, read by position, with a missing device at its end
    // allowed. An unknown key is ignored, and null for the device means the same as leaving it
    // out.
    Case const opens[] = {
        { R"({"sessionId":"a","other":1})", "a|<none>" },
        { R"({"sessionId":"a","device":null})", "a|<none>" },
        { R"(["a"])", "a|<none>" },
        { R"(["a","Desk"])", "a|Desk" },
        { R"({"device":"Desk"})", "missing field `sessionId`" },
    };
    for (auto const& c : opens)
        EXPECT_EQ(open_text(c.text), c.expected) << c.text;
    // The number must fit 32 unsigned bits: 4294967295 is the largest accepted, and one more, a
    // negative number or a fraction is refused. A repeated key is refused rather than the last one
    // winning.
    Case const synths[] = {
        { R"({"sessionId":"a","seq":3,"text":"Hi","voice":"v","model":"m","x":0})", "a|3|Hi|v|<none>|m" },
        { R"({"sessionId":"a","seq":4294967295,"text":"Hi","voice":"v","speed":1.5,"model":"m"})",
            "a|4294967295|Hi|v|1.500000|m" },
        { R"({"sessionId":"a","seq":3,"text":"Hi","voice":"v","model":"m","seq":4})", "duplicate field `seq`" },
        { R"({"sessionId":"a","seq":-1,"text":"Hi","voice":"v","model":"m"})",
            "invalid value: integer `-1`, expected u32" },
        { R"({"sessionId":"a","seq":4294967296,"text":"Hi","voice":"v","model":"m"})",
            "invalid value: integer `4294967296`, expected u32" },
        { R"({"sessionId":"a","seq":1.5,"text":"Hi","voice":"v","model":"m"})",
            "invalid type: floating point `1.5`, expected u32" },
        { R"({"sessionId":"a","seq":1,"text":"Hi","voice":"v"})", "missing field `model`" },
    };
    for (auto const& c : synths)
        EXPECT_EQ(synth_text(c.text), c.expected) << c.text;
    // Without `flush` the text is queued, and a null `rate` reads as none given.
    Case const speaks[] = {
        { R"({"id":"s","text":"Hi"})", "s|Hi|queue|<none>" },
        { R"({"id":"s","text":"Hi","flush":true,"rate":null})", "s|Hi|flush|<none>" },
        { R"({"text":"Hi"})", "missing field `id`" },
        { R"({"id":"s","text":"Hi","id":"t"})", "duplicate field `id`" },
    };
    for (auto const& c : speaks)
        EXPECT_EQ(speak_text(c.text), c.expected) << c.text;
}

} // namespace
} // namespace quorval
