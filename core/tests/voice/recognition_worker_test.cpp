// The recognition queue and the worker with a scripted recogniser and
// simple text routines, and the prompt, repetition and filler rules.
#include "voice/asr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorval {
namespace {

using namespace std::chrono_literals;

// Lower case, letters and digits kept, apostrophes dropped, the rest spaces.
std::string asr_test_normalize(std::string_view text)
{
    // A separator only sets gap; the space is written when the next word starts and something
    // precedes it, so no space leads, trails or doubles. "Quorval, open my notes." gives "quorval
    // open my notes".
    std::string out;
    bool gap = false;
    for (char c : text) {
        if (c == '\'')
            continue;
        // The cast matters because isalnum and tolower are undefined for negative values, which
        // the bytes of non-ASCII text can be where char is signed.
        if (std::isalnum(static_cast<unsigned char>(c))) {
            if (gap && !out.empty())
                out += ' ';
            gap = false;
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else {
            gap = true;
        }
    }
    return out;
}

TranscriptTextRoutines asr_test_routines()
{
    TranscriptTextRoutines r;
    r.clean_transcript = [](std::string_view text) {
        std::string out(text);
        for (std::string_view const noise : { "[Music] ", "\u266a " , " \u266a" }) {
            // Searching again after each erase removes every occurrence. The patterns include
            // their space, so "[Music] Hello there" becomes "Hello there" and "[Music] " becomes
            // empty.
            for (auto at = out.find(noise); at != std::string::npos; at = out.find(noise))
                out.erase(at, noise.size());
        }
        return out;
    };
    r.normalize_words = asr_test_normalize;
    // Short texts with much no-speech look like noise.
    r.looks_like_no_speech = [](std::string_view text, float no_speech) {
        auto const key = asr_test_normalize(text);
        // Words are counted as spaces plus one, so an empty key counts as one word and also looks
        // like noise once no_speech reaches 0.6.
        return no_speech >= 0.6F && std::count(key.begin(), key.end(), ' ') + 1 <= 3;
    };
    r.match_wake_phrase = [](std::string_view text, std::vector<std::string> const& phrases)
        -> std::optional<std::string> {
        auto const key = asr_test_normalize(text);
        for (auto const& p : phrases) {
            // Phrases are compared as they stand with the normalised text, so they must arrive in
            // lower case and without outer spaces to match.
            if (key.starts_with(p))
                return std::string(key.substr(std::min(key.size(), p.size() + 1)));
        }
        return std::nullopt;
    };
    return r;
}

// Answers each call with the next scripted result and records its mode and prompt.
class ScriptedRecognizer final : public SpeechRecognizer {
public:
    struct Call {
        RecognitionMode mode;
        std::string prompt;
        std::size_t samples;
    };
    explicit ScriptedRecognizer(std::deque<std::expected<Transcription, std::string>> script,
        std::vector<Call>& calls)
        : m_script(std::move(script))
        , m_calls(calls)
    {
    }
    std::expected<Transcription, std::string> transcribe(std::span<float const> samples, RecognitionMode mode,
        std::string const& prompt, std::atomic<bool> const&) override
    {
        // Recorded before the script is looked at, so calls also counts those made after the
        // script has run out.
        m_calls.push_back({ mode, prompt, samples.size() });
        if (m_script.empty())
            return Transcription { "", 1.0F };
        auto next = std::move(m_script.front());
        m_script.pop_front();
        return next;
    }

private:
    std::deque<std::expected<Transcription, std::string>> m_script;
    // Belongs to the fixture, so the record can still be read once the recogniser is gone; it must
    // outlive the recogniser.
    std::vector<Call>& m_calls;
};

// Runs the worker on its thread and collects what it emits.
class WorkerFixture {
public:
    explicit WorkerFixture(std::deque<std::expected<Transcription, std::string>> script,
        std::optional<std::vector<std::string>> wake = std::nullopt, bool loader_fails = false)
    {
        RecognitionWorkerInputs in;
        in.queue = queue;
        in.vocabulary = vocabulary;
        in.wake_phrases = std::move(wake);
        in.text = asr_test_routines();
        // The test thread may be reading events at the same time, so the append happens under the
        // lock that wait_for() uses.
        in.sink = [this](VoiceEvent event) {
            std::lock_guard lock(mutex);
            events.push_back(voice_event_text(event));
            changed.notify_all();
        };
        // Mutable because the script is moved out into the recogniser, which means only the first
        // load gets the scripted answers.
        in.load = [this, script = std::move(script), loader_fails]() mutable
            -> std::expected<std::unique_ptr<SpeechRecognizer>, std::string> {
            if (loader_fails)
                return std::unexpected(std::string("Couldn't initialise the voice model: it broke."));
            return std::make_unique<ScriptedRecognizer>(std::move(script), calls);
        };
        // Started last, in the constructor body, when the members that the sink and the loader
        // reach through this have been constructed.
        thread = start_recognition_worker(std::move(in));
    }
    ~WorkerFixture()
    {
        // Close before join, or the join would wait for a worker that is itself waiting for jobs.
        // The join must end before the members go, as the sink and the recogniser use them.
        close_recognition_queue(*queue);
        // finish() or the test itself may have joined already, and a second join would throw.
        if (thread.joinable())
            thread.join();
    }

    /// Waits (bounded) until `count` events have arrived, and returns them all.
    std::vector<std::string> wait_for(std::size_t count)
    {
        std::unique_lock lock(mutex);
        // After 10 seconds this returns whatever has arrived, so a missing event shows up as a
        // failed comparison instead of a hang.
        changed.wait_for(lock, 10s, [&] { return events.size() >= count; });
        return events;
    }
    void finish()
    {
        // Call this once per fixture, as the join has no joinable check. After it, events and
        // calls can be read without the lock.
        close_recognition_queue(*queue);
        thread.join();
    }

    std::shared_ptr<RecognitionQueue> queue = std::make_shared<RecognitionQueue>();
    std::shared_ptr<SessionVocabulary> vocabulary = std::make_shared<SessionVocabulary>();
    std::vector<ScriptedRecognizer::Call> calls; // Read only after finish().
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;
    std::thread thread;
};

UtteranceJob asr_test_job(std::uint64_t id, std::size_t samples = 8000, std::uint32_t voiced_ms = 1000,
    float mean_prob = 0.9F)
{
    // The samples are all zero because the scripted recogniser looks only at their number. The
    // events report 8000 of them as 500 ms, 16 to the millisecond; voiced_ms is a separate figure.
    return UtteranceJob { std::vector<float>(samples, 0.0F), id, voiced_ms, mean_prob };
}

TEST(RecognitionWorker, FinishedUtterancesBecomeEventsAfterCleaningAndFiltering)
{
    WorkerFixture w({
        Transcription { "I went home. I went home. I went home.", 0.1F },
        Transcription { "Thanks for watching!", 0.1F },
        std::unexpected(std::string("Recognition failed: Failed to run the decoder.")),
        Transcription { "", 1.0F },
        Transcription { "Yes. Yes. Yes.", 0.1F },
    });
    w.vocabulary->text = "  Quorval arXiv  ";
    for (std::uint64_t id = 1; id <= 5; ++id)
        submit_utterance(*w.queue, asr_test_job(id));
    // One ready status and one answer for each of the five jobs. The wait comes before finish()
    // because closing the queue drops what is still waiting in it.
    auto const events = w.wait_for(6);
    w.finish();
    // The filler and the empty text still give an empty partial, and the failure is not fatal: the
    // two jobs after it are answered.
    EXPECT_EQ(events, (std::vector<std::string> {
                          R"({"type":"status","state":"ready"})",
                          R"({"type":"utterance","text":"I went home.","durationMs":500,"noSpeech":0.1})",
                          R"({"type":"partial","text":""})",
                          R"({"type":"error","message":"Recognition failed: Failed to run the decoder.","fatal":false})",
                          R"({"type":"partial","text":""})",
                          R"({"type":"utterance","text":"Yes. Yes. Yes.","durationMs":500,"noSpeech":0.1})",
                      }));
    ASSERT_EQ(w.calls.size(), 5U);
    EXPECT_EQ(w.calls[0].mode, RecognitionMode::Utterance);
    EXPECT_EQ(w.calls[0].prompt, "Quorval arXiv");
}

TEST(RecognitionWorker, WakeListeningUsesTheWakePromptAndReportsOnlyMatches)
{
    WorkerFixture w({ Transcription { "Quorval, open my notes.", 0.0F }, Transcription { "Something else.", 0.0F } },
        std::vector<std::string> { "quorval", "  good morning " });
    submit_utterance(*w.queue, asr_test_job(1));
    submit_utterance(*w.queue, asr_test_job(2));
    auto const events = w.wait_for(2);
    // The second result gives no event to wait for, so this pause also lets its job leave the
    // queue before finish() closes it.
    std::this_thread::sleep_for(50ms); // Time for a wrongly sent third event.
    w.finish();
    // Read from the fixture and not from the snapshot above, which is older than the pause. The
    // rest comes from the normalised text, hence no full stop.
    EXPECT_EQ(w.events, (std::vector<std::string> {
                            R"({"type":"status","state":"ready"})",
                            R"({"type":"wake","transcript":"Quorval, open my notes.","rest":"open my notes"})",
                        }));
    ASSERT_EQ(w.calls.size(), 2U);
    EXPECT_EQ(w.calls[0].mode, RecognitionMode::Wake);
    EXPECT_EQ(w.calls[0].prompt, "Quorval Good morning");
}

TEST(RecognitionWorker, LoaderFailureIsFatalAndEndsTheWorker)
{
    WorkerFixture w({}, std::nullopt, /*loader_fails=*/true);
    auto const events = w.wait_for(1);
    // The queue has not been closed before this join, so a worker that kept waiting for jobs would
    // hang the test here.
    w.thread.join(); // Ends on its own.
    EXPECT_EQ(events, (std::vector<std::string> {
                          R"({"type":"error","message":"Couldn't initialise the voice model: it broke.","fatal":true})" }));
    EXPECT_TRUE(w.queue->recognizer_failed.load());
}

TEST(RecognitionWorker, PartialsAreShownUnlessStaleEmptyOrRepetitive)
{
    std::string repetitive;
    for (int i = 0; i < 20; ++i)
        repetitive += std::string(i == 0 ? "" : " ") + "w" + std::to_string(i % 6);
    WorkerFixture w({
        Transcription { "[Music] Hello there", 0.2F },
        Transcription { repetitive, 0.2F },
        Transcription { "[Music] ", 0.2F },
    });
    w.wait_for(1);
    submit_partial(*w.queue, PartialJob { std::vector<float>(4000), 1 });
    // Without this wait, partial 2 could replace partial 1 before the worker took it.
    w.wait_for(2);
    submit_partial(*w.queue, PartialJob { std::vector<float>(4000), 2 });
    // This may replace partial 2 while it is still pending, so the worker makes one or two more
    // calls. Nothing is shown either way, as the next results are the repetitive and the empty
    // text; the loop below checks modes and not a count.
    submit_partial(*w.queue, PartialJob { std::vector<float>(4000), 3 });
    std::this_thread::sleep_for(100ms);
    w.finish();
    EXPECT_EQ(w.events, (std::vector<std::string> {
                            R"({"type":"status","state":"ready"})",
                            R"({"type":"partial","text":"Hello there"})",
                        }));
    for (auto const& call : w.calls)
        EXPECT_EQ(call.mode, RecognitionMode::Partial);
}

TEST(RecognitionQueue, FinalsOutrankAndRetirePartials)
{
    RecognitionQueue q;
    submit_partial(q, PartialJob { {}, 4 });
    submit_partial(q, PartialJob { {}, 6 });
    EXPECT_EQ(q.pending_partial->utterance_id, 6U); // Only the newest is kept.
    // Cleared so that the next check shows the final itself raising it, although the pending
    // partial belongs to a later utterance.
    q.partial_cancel = false;
    submit_utterance(q, asr_test_job(5));
    EXPECT_TRUE(q.partial_cancel.load());
    ASSERT_TRUE(q.pending_partial.has_value()); // 6 is still to come.
    submit_utterance(q, asr_test_job(6));
    EXPECT_FALSE(q.pending_partial.has_value());
    // Partials up to the newest final, 6, are refused from now on, while 7 is accepted.
    submit_partial(q, PartialJob { {}, 5 });
    submit_partial(q, PartialJob { {}, 6 });
    EXPECT_FALSE(q.pending_partial.has_value());
    submit_partial(q, PartialJob { {}, 7 });
    EXPECT_TRUE(q.pending_partial.has_value());
    EXPECT_EQ(q.newest_final_id, 6U);
    EXPECT_EQ(q.finals.size(), 2U);
}

TEST(RecognitionQueue, ClosingDropsQueuedUtterancesUnheard)
{
    WorkerFixture w({ Transcription { "Never heard.", 0.0F } });
    w.wait_for(1);
    {
        // Queue and close under one hold of the lock, so the worker never sees the job open.
        std::lock_guard lock(w.queue->mutex);
        w.queue->finals.push_back(asr_test_job(1));
        w.queue->closed = true;
    }
    // Wakes a worker that is waiting on the condition; setting closed alone would not.
    w.queue->wake.notify_all();
    w.thread.join();
    EXPECT_EQ(w.events.size(), 1U);
    EXPECT_TRUE(w.calls.empty());
}

struct FillerCase {
    char const* text;
    float no_speech;
    std::uint32_t voiced_ms;
    float mean_prob;
    bool kept;
};
// The three dropped "Thank you." rows each worsen one figure of the kept row: voiced time, mean
// probability or no-speech. "Thanks for watching!" and "You" go even with good figures, and "..."
// has no words left after normalising.
constexpr FillerCase kFillerCases[] = {
    { "Thanks for watching!", 0.0F, 1000, 0.9F, false },
    { "You", 0.0F, 1000, 0.9F, false },
    { "Thank you.", 0.1F, 1000, 0.9F, true }, // Soft phrase, clearly spoken.
    { "Thank you.", 0.1F, 249, 0.9F, false },
    { "Thank you.", 0.1F, 1000, 0.59F, false },
    { "Thank you.", 0.3F, 1000, 0.9F, false },
    { "Thank you all.", 0.1F, 10, 0.1F, true }, // Whole key only.
    { "So what now", 0.1F, 10, 0.1F, true },
    { "one two three", 0.7F, 1000, 0.9F, false }, // Looks like no speech.
    { "one two three four", 0.7F, 1000, 0.9F, true },
    { "...", 0.0F, 1000, 0.9F, false },
};

TEST(FillerFilter, DropsWhatWhisperSaysOnSilence)
{
    auto const routines = asr_test_routines();
    for (auto const& c : kFillerCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(passes_filler_filter(c.text, asr_test_job(1, 10, c.voiced_ms, c.mean_prob), c.no_speech, routines),
            c.kept);
    }
}

TEST(Prompts, WakeAndVocabularyPrompts)
{
    // Blank phrases vanish without leaving extra spaces. The capital can be longer than the letter
    // it replaces: a sharp s turns into SS.
    EXPECT_EQ(build_wake_prompt({ "quorval", "  good morning ", "", "  ", "\u00dfuper", "\u00e9t\u00e9" }),
        "Quorval Good morning SSuper \u00c9t\u00e9");
    EXPECT_EQ(build_vocabulary_prompt("  few words  "), "few words");
    EXPECT_EQ(build_vocabulary_prompt(""), "");

    std::string const exact(600, 'a');
    EXPECT_EQ(build_vocabulary_prompt(exact), exact);
    // 601 bytes: the cut falls inside "cut", which goes with the space after it.
    std::string const long_vocab = "x" + std::string("cut  ") + std::string(595, 'b');
    ASSERT_EQ(long_vocab.size(), 601U);
    EXPECT_EQ(build_vocabulary_prompt(long_vocab), std::string(595, 'b'));
    // With no space to cut at, the last 600 bytes are kept as they are.
    std::string const no_space(700, 'c');
    EXPECT_EQ(build_vocabulary_prompt(no_space), std::string(600, 'c'));
    // A cut inside a two-byte character moves to the next boundary.
    std::string const accented = std::string("\u00e9") + std::string(599, 'd');
    ASSERT_EQ(accented.size(), 601U);
    EXPECT_EQ(build_vocabulary_prompt(accented), std::string(599, 'd'));
}

TEST(RepetitivePartial, CountsDistinctWordsFromSixteenOn)
{
    auto const words = [](int count, int distinct) {
        std::string out;
        for (int i = 0; i < count; ++i)
            out += std::string(i == 0 ? "" : " ") + "w" + std::to_string(i % distinct);
        return out;
    };
    // Of 20 words, 6 distinct ones are too few and 8 are enough. At 15 words even a single
    // repeated word passes; at 16 it no longer does.
    EXPECT_TRUE(is_repetitive_partial(words(20, 6)));
    EXPECT_FALSE(is_repetitive_partial(words(20, 8)));
    EXPECT_FALSE(is_repetitive_partial(words(15, 1)));
    EXPECT_TRUE(is_repetitive_partial(words(16, 1)));
}

} // namespace
} // namespace quorval
