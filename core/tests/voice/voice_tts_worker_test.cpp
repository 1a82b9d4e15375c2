// The "voice-tts" worker with its piece synthesis replaced by the test's own:
// what it queues for the mixer, when it holds back, when it gives up, and
// which failures become events. The mixer is the test itself, reading the
// real clip queue and keeping `pendingClips` by hand.
#include "voice/synth.h"

#include "base/clock.h"
#include "base/log_output.h"

#include "support/temp_folder.h"
#include "voice/model_caches.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace quorval {
namespace {

using namespace std::chrono_literals;

// The queues, the writer slot and the fake synthesis all use this one rate, so the burst keeps its
// length and sample counts can be compared exactly.
constexpr std::uint32_t kRigRate = 48000;
// Length of the fake sound before any pause is added, about 21 ms at the rig's rate.
constexpr std::size_t kBurstSamples = 1000;

// Waits in real time for something another thread does; the bound only
// keeps a broken worker from hanging the test.
bool eventually(std::function<bool()> const& condition)
{
    // Uses the steady clock even in tests with a manual clock, because the wait is for a real
    // thread to get somewhere.
    auto const deadline = std::chrono::steady_clock::now() + 10s;
    // The condition is tried before the deadline is looked at, so something already true succeeds
    // at once. Conditions may have side effects: finish() moves the manual clock in its own.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Plays both neighbours of the worker: the session that sends requests and the mixer that takes
// clips. The worker runs on its own thread and shares the channel, the mixer state, the writer
// slot and the stop handle with the test. Whatever has to be in place beforehand, such as queued
// clips or a generation, is set before start(). Results are read after finish(), or once a wait
// has shown that the worken has got that far.
class TtsWorkerRig {
public:
    explicit TtsWorkerRig(bool manual_clock)
        : m_manual(manual_clock ? std::make_shared<rt::ManualClock>() : nullptr)
    {
        // The queue comes as two ends. The rig keeps the reading end, as the mixer would, and the
        // writing end goes into the slot that the worker is given.
        auto queues = voice::make_mixer_queues(kRigRate);
        clips = std::move(queues.mixer.clips);
        slot->writer = std::move(queues.session.clips);
        slot->rate = kRigRate;
    }
    // A test that leaves early on a failed ASSERT still has a running thread, and destroying a
    // joinable std::thread ends the whole process.
    ~TtsWorkerRig() { finish(); }

    // A full mixer queue before the worker starts, pushed as its producer would.
    void fill_queue()
    {
        // Ids start at 100 to stay apart from the small ones the tests speak. pendingClips is left
        // at 0 on purpose, so the worker gets past its check of pending clips and meets the full
        // queue itself.
        for (std::uint32_t i = 0; i < voice::kMixerClipQueueCapacity; ++i)
            ASSERT_TRUE(slot->writer->try_push(voice::MixerClip::clip({ 0.1F }, 100 + i, 0)));
    }

    // Pieces whose text starts with "fail:" fail with the rest as their
    // sentence; "long" waits for a stop and then fails as a stopped run does;
    // anything else gives a 48 kHz burst of kBurstSamples loud samples.
    void start(bool with_synthesis = true, std::unique_ptr<VoiceSynth> synth = nullptr)
    {
        VoiceTtsWorkerInputs inputs;
        inputs.synth = std::move(synth);
        // The worker's copy has to refer to the same channel, because speak() and end_reply() keep
        // sending through the rig's own member.
        inputs.requests = requests;
        inputs.clock = m_manual;
        inputs.mixer = mixer;
        inputs.clip_writer = slot;
        inputs.stop_handle = stop_handle;
        inputs.stop = stop;
        // Called while the worker runs, so the list is guarded by the mutex. Capturing the rig is
        // fine as long as finish() joins the thread before the members go away.
        inputs.sink = [this](VoiceEvent event) {
            std::lock_guard lock(m_mutex);
            m_events.push_back(std::move(event));
        };
        // When this is skipped and no synth is passed either, the worker has no voice at all,
        // which is the case of the "No voice is installed" test.
        if (with_synthesis)
            inputs.synthesize = [this](std::string_view text, SynthStopHandle& stop) { return synthesize(text, stop); };
        // The lambda is mutable so that the inputs can be moved on into the worker. The flag is
        // set after the worker returns, which lets finish() poll for the end and keep the clock
        // moving.
        m_worker = std::thread([this, inputs = std::move(inputs)]() mutable {
            voice_tts_worker(std::move(inputs));
            m_ended = true;
        });
    }

    // The generation names the reply a piece belongs to. The worker compares it with the mixer's
    // current one, so a test can send stale pieces by passing an older number.
    void speak(std::string text, std::uint32_t segment, std::uint32_t generation)
    {
        ASSERT_TRUE(requests.send(SynthRequest { SynthRequest::Speak { std::move(text), segment, generation } }));
    }
    void end_reply(std::uint32_t generation)
    {
        ASSERT_TRUE(requests.send(SynthRequest { SynthRequest::EndOfReply { generation } }));
    }

    // Lets the worker finish what was sent and leave; a manual clock is moved
    // on meanwhile so that no wait of the worker stays blocked on it.
    void finish()
    {
        // Makes a second call harmless: tests call this themselves and the destructor calls it
        // again. It also covers a rig whose own worker was never started.
        if (!m_worker.joinable())
            return;
        // Closing lets requests already in the channel still be handled, which the tests rely on
        // when they send several pieces and call finish() straight away.
        requests.close();
        // The clock is moved inside the polled condition because a plain join would block for good
        // if the worker were waiting on a manual clock that nobody advances.
        EXPECT_TRUE(eventually([this] {
            if (m_manual)
                m_manual->advance(10ms);
            return m_ended.load();
        }));
        m_worker.join();
    }

    // The manual clock has a wake-up armed: the worker waits on it.
    bool worker_waits_on_clock() const { return m_manual->pending_wakeups() >= 1; }
    // Needs a rig built with the manual clock, since the pointer is null otherwise. The same goes
    // for worker_waits_on_clock().
    void advance(std::chrono::milliseconds by) { m_manual->advance(by); }

    std::vector<std::string> pieces() const
    {
        std::lock_guard lock(m_mutex);
        return m_pieces;
    }
    // Also checks the events while collecting them: anything but an error, or an error marked
    // fatal, fails the calling test.
    std::vector<std::string> error_messages() const
    {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> messages;
        for (auto const& event : m_events) {
            auto const* error = std::get_if<VoiceEvent::Error>(&event.kind);
            EXPECT_TRUE(error != nullptr) << "an event other than error";
            if (error) {
                EXPECT_FALSE(error->fatal);
                messages.push_back(error->message);
            }
        }
        return messages;
    }
    // Everything left in the clip queue, as the mixer would take it.
    std::vector<voice::MixerClip> drain()
    {
        // Takes entries without lowering pendingClips, so a test can still read the count the
        // worker left behind.
        std::vector<voice::MixerClip> out;
        while (auto entry = clips.try_pop())
            out.push_back(std::move(*entry));
        return out;
    }

    rt::Channel<SynthRequest> requests { 256 };
    std::shared_ptr<voice::MixerShared> mixer = std::make_shared<voice::MixerShared>();
    std::shared_ptr<ClipWriterSlot> slot = std::make_shared<ClipWriterSlot>();
    std::shared_ptr<SynthStopHandle> stop_handle = std::make_shared<SynthStopHandle>();
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    voice::SpscConsumer<voice::MixerClip> clips;

private:
    // Stands in for the engine and runs on the worker's thread. The text is noted before anything
    // else, so pieces() also lists pieces that fail or are still running.
    Result<SynthAudio> synthesize(std::string_view text, SynthStopHandle& stop)
    {
        {
            // The lock ends with this block, before the wait for "long". Held any longer, it would
            // block pieces() on the test thread, which has to see the piece running before it
            // sends the stop.
            std::lock_guard lock(m_mutex);
            m_pieces.emplace_back(text);
        }
        if (text.starts_with("fail:"))
            return std::unexpected(std::string(text.substr(5)));
        if (text == "long") {
            EXPECT_TRUE(eventually([&stop] { return stop.cancelled.load(); }));
            return std::unexpected(std::string("Run terminated"));
        }
        // The level is constant up to both ends, so trimming silence finds nothing to cut and the
        // burst stays 1000 samples long.
        return SynthAudio { std::vector<float>(kBurstSamples, 0.5F), kRigRate };
    }

    std::shared_ptr<rt::ManualClock> m_manual;
    mutable std::mutex m_mutex;
    std::vector<VoiceEvent> m_events;
    std::vector<std::string> m_pieces;
    std::thread m_worker;
    std::atomic<bool> m_ended { false };
};

// End markers become 0, so the tests give their spoken segments ids from 1 upwards to keep the two
// apart.
std::vector<std::uint32_t> segment_ids(std::vector<voice::MixerClip> const& entries)
{
    std::vector<std::uint32_t> ids;
    for (auto const& entry : entries)
        ids.push_back(entry.is_end_marker() ? 0 : entry.segmentId);
    return ids;
}

struct QueuedPauseCase {
    char const* text;
    std::size_t pause_samples;
};

class VoiceTtsWorkerPause : public ::testing::TestWithParam<QueuedPauseCase> { };

// The pause depends on how the text ends. For "All done." the clip has 1000 + 7680 = 8680 samples:
// sound up to index 999, then zeros.
TEST_P(VoiceTtsWorkerPause, AClipIsItsTrimmedSoundAndThePauseAtTheSpeakerRate)
{
    TtsWorkerRig rig(false);
    rig.start();
    rig.speak(GetParam().text, 4, 0);
    rig.end_reply(0);
    rig.finish();

    auto const queued = rig.drain();
    ASSERT_EQ(segment_ids(queued), (std::vector<std::uint32_t> { 4, 0 }));
    auto const& clip = queued[0];
    EXPECT_EQ(clip.generation, 0U);
    ASSERT_EQ(clip.samples.size(), kBurstSamples + GetParam().pause_samples);
    EXPECT_EQ(clip.samples[kBurstSamples - 1], 0.5F);
    EXPECT_EQ(clip.samples.back(), 0.0F);
    EXPECT_EQ(rig.mixer->pendingClips.load(), 1U); // The clip, not the end marker.
}

// At 48000 samples a second the pauses are 160 ms after a full stop, 70 ms after a comma and 50 ms
// after text without punctuation.
INSTANTIATE_TEST_SUITE_P(Endings, VoiceTtsWorkerPause,
    ::testing::Values(QueuedPauseCase { "All done.", 7680 }, QueuedPauseCase { "First of all,", 3360 },
        QueuedPauseCase { "a letter", 2400 }));

// Three pieces give one message, so the report is not repeated for the later ones. The end of the
// reply is still passed on to the mixer.
TEST(VoiceTtsWorker, WithoutAVoiceTheFirstPieceReportsItOnce)
{
    TtsWorkerRig rig(false);
    rig.start(/*with_synthesis=*/false);
    rig.speak("Hello.", 1, 0);
    rig.speak("Anyone?", 2, 0);
    rig.speak("Still nothing.", 3, 0);
    rig.end_reply(0);
    rig.finish();

    EXPECT_EQ(rig.error_messages(),
        std::vector<std::string> { "No voice is installed. Get one in Settings → Voice & audio." });
    EXPECT_EQ(segment_ids(rig.drain()), std::vector<std::uint32_t> { 0 }); // Only the end marker.
}

// The first piece leaves an error and no clip, and the second is queued as usual. No end of reply
// is sent, so no marker is expected.
TEST(VoiceTtsWorker, AFailedPieceIsANonFatalErrorAndTheReplyGoesOn)
{
    TtsWorkerRig rig(false);
    rig.start();
    rig.speak("fail:The Kokoro voice model isn't downloaded yet.", 1, 0);
    rig.speak("Next.", 2, 0);
    rig.finish();

    EXPECT_EQ(rig.error_messages(), std::vector<std::string> { "The Kokoro voice model isn't downloaded yet." });
    EXPECT_EQ(segment_ids(rig.drain()), std::vector<std::uint32_t> { 2 });
}

// The mixer is at generation 3, so both the piece and the end of reply 2 are dropped. The single
// entry left is segment 2, "New.", with no marker from the older reply.
TEST(VoiceTtsWorker, PiecesOfAnOlderReplyAreDroppedUnsynthesised)
{
    TtsWorkerRig rig(false);
    rig.mixer->generation = 3;
    rig.start();
    rig.speak("Old.", 1, 2);
    rig.end_reply(2);
    rig.speak("New.", 2, 3);
    rig.finish();

    EXPECT_EQ(rig.pieces(), std::vector<std::string> { "New." });
    EXPECT_EQ(segment_ids(rig.drain()), std::vector<std::uint32_t> { 2 });
}

struct StopCase {
    char const* name;
    bool new_generation; // A barge-in moves the reply on; a bare stop does not.
    std::vector<std::string> pieces;
    std::vector<std::uint32_t> queued;
};

// GoogleTest finds this overload by argument lookup and prints the row's name in failures in place
// of its raw bytes.
void PrintTo(StopCase const& row, std::ostream* out)
{
    *out << row.name;
}

class VoiceTtsWorkerStop : public ::testing::TestWithParam<StopCase> { };

// "long" fails when it is stopped, yet that failure must not become an event. What happens to the
// piece waiting behind it depends on whether the generation moved on as well.
TEST_P(VoiceTtsWorkerStop, AStoppedPieceIsNeitherReportedNorQueued)
{
    TtsWorkerRig rig(false);
    rig.start();
    rig.speak("long", 1, 0);
    rig.speak("Waiting in the channel.", 2, 0);
    // The stop has to hit a piece that is already running, and a piece is listed as soon as its
    // synthesis begins.
    ASSERT_TRUE(eventually([&] { return !rig.pieces().empty(); }));

    std::uint32_t const generation = GetParam().new_generation ? 1 : 0;
    // Set before the stop. In the other order, the worker could leave "long", find generation 0
    // still current and synthesise the waiting piece that a barge-in should drop.
    rig.mixer->generation = generation;
    stop_synthesis(*rig.stop_handle);
    rig.speak("After.", 3, generation);
    rig.finish();

    EXPECT_EQ(rig.error_messages(), std::vector<std::string> {});
    EXPECT_EQ(rig.pieces(), GetParam().pieces);
    EXPECT_EQ(segment_ids(rig.drain()), GetParam().queued);
}

INSTANTIATE_TEST_SUITE_P(Stops, VoiceTtsWorkerStop,
    ::testing::Values(StopCase { "barge_in", true, { "long", "After." }, { 3 } },
        StopCase { "stop_only", false, { "long", "Waiting in the channel.", "After." }, { 2, 3 } }),
    [](auto const& info) { return std::string(info.param.name); });

// The limit is on the mixer's count of pending clips, not on room in the queue. While it stands at
// 2 the next piece isn't even synthesised, which the empty list of pieces shows.
TEST(VoiceTtsWorker, WithTwoClipsPendingTheNextPieceWaitsForTheMixer)
{
    TtsWorkerRig rig(true);
    ASSERT_TRUE(rig.slot->writer->try_push(voice::MixerClip::clip({ 0.1F }, 10, 0)));
    ASSERT_TRUE(rig.slot->writer->try_push(voice::MixerClip::clip({ 0.1F }, 11, 0)));
    rig.mixer->pendingClips = 2;
    rig.start();
    rig.speak("Next.", 1, 0);
    // An empty channel shows that the request was taken, and the armed wake-up that the worker now
    // waits with it in hand.
    ASSERT_TRUE(eventually([&] { return rig.requests.size() == 0 && rig.worker_waits_on_clock(); }));

    for (int step = 0; step < 5; ++step) {
        rig.advance(10ms);
        ASSERT_TRUE(eventually([&] { return rig.worker_waits_on_clock(); }));
        EXPECT_EQ(rig.pieces(), std::vector<std::string> {}) << step;
    }

    // The mixer finishes the first clip.
    auto const played = rig.clips.try_pop();
    ASSERT_TRUE(played);
    EXPECT_EQ(played->segmentId, 10U);
    // Lowers the count from 2 to 1 by hand, as the mixer would. Once the worker queues its clip
    // the count is back at 2, which is what the wait below looks for.
    rig.mixer->pendingClips -= 1;
    rig.advance(10ms);
    ASSERT_TRUE(eventually([&] { return rig.mixer->pendingClips.load() == 2; }));

    EXPECT_EQ(rig.pieces(), std::vector<std::string> { "Next." });
    EXPECT_EQ(segment_ids(rig.drain()), (std::vector<std::uint32_t> { 11, 1 }));
}

// Here the piece is synthesised first and the finished clip is then held. It counts as pending
// once it is really in the queue, so the count stays 0 through the retries and becomes 1 after the
// push.
TEST(VoiceTtsWorker, AFullQueueIsRetriedWhileTheReplyIsCurrent)
{
    TtsWorkerRig rig(true);
    rig.fill_queue();
    rig.start();
    rig.speak("Held back.", 7, 0);
    ASSERT_TRUE(eventually([&] { return !rig.pieces().empty() && rig.worker_waits_on_clock(); }));

    for (int step = 0; step < 3; ++step) {
        // Not counted while it is not in the queue.
        EXPECT_EQ(rig.mixer->pendingClips.load(), 0U) << step;
        rig.advance(10ms);
        ASSERT_TRUE(eventually([&] { return rig.worker_waits_on_clock(); }));
    }
    EXPECT_EQ(rig.clips.size(), voice::kMixerClipQueueCapacity);

    ASSERT_TRUE(rig.clips.try_pop()); // Room for one.
    rig.advance(10ms);
    ASSERT_TRUE(eventually([&] { return rig.mixer->pendingClips.load() == 1; }));
    rig.finish();

    auto const queued = rig.drain();
    // One entry was taken and one added, so the queue is full again, with the held clip at the
    // end.
    ASSERT_EQ(queued.size(), voice::kMixerClipQueueCapacity);
    EXPECT_EQ(queued.back().segmentId, 7U);
}

// End markers go through the same queue and wait for room like clips. Once the generation moves
// on, the held marker is given up and the worker turns to the next request.
TEST(VoiceTtsWorker, AFullQueueIsGivenUpOnceTheReplyChanges)
{
    TtsWorkerRig rig(true);
    rig.fill_queue();
    rig.start();
    rig.end_reply(0);
    ASSERT_TRUE(eventually([&] { return rig.requests.size() == 0 && rig.worker_waits_on_clock(); }));
    rig.advance(10ms);
    ASSERT_TRUE(eventually([&] { return rig.worker_waits_on_clock(); }));

    // Raised before the queue is emptied, so that a retry which finds room can't still queue the
    // marker of generation 0.
    rig.mixer->generation = 1;
    rig.drain(); // The mixer discards the stale clips, making room.
    rig.end_reply(1);
    rig.finish();

    auto const queued = rig.drain();
    ASSERT_EQ(queued.size(), 1U);
    EXPECT_TRUE(queued[0].is_end_marker());
    EXPECT_EQ(queued[0].generation, 1U);
}

// A synth and the replaced synthesis are passed together: the synth gives the warm-up something to
// run, while the piece itself still goes through the rig.
TEST(VoiceTtsWorker, TheWarmUpRunsOnItsOwnThreadAndEndsBeforeTheWorker)
{
    test::TempFolder temp { "voice-warm" };
    log::ScopedCapture capture;
    TtsWorkerRig rig(false);
    // Whatever the engine makes of a folder without a model, the warm-up
    // ends, and its time is logged either way.
    rig.start(true, std::make_unique<VoiceSynth>(std::make_shared<TtsEngine>(), temp.path(), "af_heart", 1.0F,
                        "model.onnx"));
    rig.speak("Hello.", 1, 0);
    rig.finish();
    // Log records have to reach the capture before they are read. The warm-up's line is already
    // written by then, because the worker doesn't end before the warm-up does.
    log::flush();

    std::vector<log::Record> ready;
    for (auto const& record : capture.sink().records()) {
        if (record.message.starts_with("voice ready in "))
            ready.push_back(record);
    }
    ASSERT_EQ(ready.size(), 1U);
    EXPECT_EQ(ready[0].target, "voice");
    EXPECT_EQ(ready[0].level, log::Level::Info);
    EXPECT_EQ(ready[0].thread, "voice-warm");
    EXPECT_TRUE(ready[0].message.ends_with(" ms")) << ready[0].message;
    EXPECT_EQ(rig.pieces(), std::vector<std::string> { "Hello." }); // The seam still synthesises.
}

// Starts the worker through the real entry point, so the rig's own thread stays unused and its
// finish() returns at once.
TEST(VoiceTtsWorker, TheStopFlagEndsTheWorkerWithoutAClose)
{
    TtsWorkerRig rig(false);
    VoiceTtsWorkerInputs inputs;
    inputs.requests = rig.requests;
    inputs.clock = nullptr;
    inputs.mixer = rig.mixer;
    inputs.clip_writer = rig.slot;
    inputs.stop_handle = rig.stop_handle;
    inputs.stop = rig.stop;
    auto worker = start_voice_tts_worker(std::move(inputs));
    ASSERT_TRUE(worker) << worker.error();

    *rig.stop = true; // Noticed at the next 50 ms receive time-out.
    worker->join();
    // With the channel still open, the flag alone must have ended the worker.
    EXPECT_FALSE(rig.requests.is_closed());
}

} // namespace
} // namespace quorval
