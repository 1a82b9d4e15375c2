// Recognition of a voice session's utterances: the recogniser over a
// whisper.cpp state, the queue between the session loop and the recognition
// worker, and the worker itself (the thread "voice-asr"), which turns what it
// hears into `VoiceEvent`s. whisper.h stays behind this header.
#pragma once

#include "base/clock.h"
#include "voice/voice_events.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct whisper_context;
struct whisper_state;

namespace quorval {

class WhisperModelLease;

/// Partial (0): a live caption, fast and abandoned after 600 ms; Utterance (1):
/// a finished utterance; Wake (2): a finished utterance in wake listening.
enum class RecognitionMode : std::uint8_t { Partial = 0, Utterance = 1, Wake = 2 };

struct Transcription {
    std::string text;
    /// 0 to 1; 1 when nothing was recognised.
    float no_speech = 1.0F;
};

/// A loaded recogniser; only the recognition worker's thread uses it.
class SpeechRecognizer {
public:
    virtual ~SpeechRecognizer();
    /// Transcribes 16 kHz mono samples. `abort` is checked while whisper.cpp
    /// runs (Partial and Wake mode only); the error is a sentence.
    [[nodiscard]] virtual std::expected<Transcription, std::string> transcribe(std::span<float const> samples,
        RecognitionMode mode, std::string const& prompt, std::atomic<bool> const& abort)
        = 0;
};

/// A recogniser on a whisper.cpp state of its own, made from the cached
/// model's context; its lease keeps the model in use while it lives.
class WhisperRecognizer final : public SpeechRecognizer {
public:
    /// `language` none: automatic detection. Takes ownership of `state`.
    /// A partial's time limit runs on `clock` (null: the real one).
    WhisperRecognizer(std::optional<std::string> language, std::shared_ptr<whisper_context> context,
        whisper_state* state, std::unique_ptr<WhisperModelLease> lease, std::int32_t n_threads,
        std::shared_ptr<rt::Clock> clock = nullptr);
    ~WhisperRecognizer() override;
    WhisperRecognizer(WhisperRecognizer const&) = delete;
    WhisperRecognizer& operator=(WhisperRecognizer const&) = delete;

    [[nodiscard]] std::expected<Transcription, std::string> transcribe(std::span<float const> samples,
        RecognitionMode mode, std::string const& prompt, std::atomic<bool> const& abort) override;

    [[nodiscard]] std::optional<std::string> const& language() const { return m_language; }
    [[nodiscard]] whisper_context* context() const { return m_context.get(); }
    [[nodiscard]] whisper_state* state() const { return m_state; }
    [[nodiscard]] std::int32_t n_threads() const { return m_n_threads; }
    [[nodiscard]] rt::Clock& clock() const { return *m_clock; }

private:
    std::optional<std::string> m_language;
    // The state is freed before the context reference and the lease go.
    std::shared_ptr<whisper_context> m_context;
    whisper_state* m_state = nullptr;
    std::unique_ptr<WhisperModelLease> m_lease;
    std::int32_t m_n_threads = 1;
    std::shared_ptr<rt::Clock> m_clock;
};

/// The transcription of WhisperRecognizer::transcribe: blocks shorter than
/// 1.05 s are padded with silence, then whisper.cpp runs with the mode's
/// parameters. Failures: "Recognition failed: " and whisper.cpp's reason.
[[nodiscard]] std::expected<Transcription, std::string> whisper_transcribe(WhisperRecognizer& recognizer,
    std::span<float const> samples, RecognitionMode mode, std::string const& prompt, std::atomic<bool> const& abort);

/// The "Recognition failed: " sentence for a failing return value of
/// whisper_full_with_state.
[[nodiscard]] std::string recognition_failure_text(int code);

/// Samples per second of everything recognition hears.
inline constexpr std::uint32_t kRecognitionSampleRate = 16000;
/// Shorter blocks are padded with silence to this many samples (1.05 s):
/// whisper.cpp skips what it deems too short.
inline constexpr std::size_t kMinRecognitionSamples = 16800;

struct UtteranceJob {
    std::vector<float> samples;
    std::uint64_t utterance_id = 0;
    std::uint32_t voiced_ms = 0;
    float mean_speech_prob = 0.0F;
};

struct PartialJob {
    std::vector<float> samples;
    std::uint64_t utterance_id = 0;
};

/// The hand-over between the session loop and the recognition worker.
struct RecognitionQueue {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<UtteranceJob> finals;
    std::optional<PartialJob> pending_partial;
    std::uint64_t newest_final_id = 0;
    bool closed = false;
    /// Set to give up a partial transcription that is running.
    std::atomic<bool> partial_cancel { false };
    /// Set by the worker when the recogniser could not be loaded.
    std::atomic<bool> recognizer_failed { false };
};

void submit_utterance(RecognitionQueue& queue, UtteranceJob job);
/// Keeps the job as the one pending partial unless its utterance is finished.
void submit_partial(RecognitionQueue& queue, PartialJob job);
/// Finished utterances still queued are dropped unheard.
void close_recognition_queue(RecognitionQueue& queue);

/// The session's vocabulary, replaced by `voice_set_vocabulary`.
struct SessionVocabulary {
    std::mutex mutex;
    std::string text;
};

/// The transcript text routines the worker relies on, kept with the other
/// text routines; the session start hands in the real ones, tests their own.
struct TranscriptTextRoutines {
    std::function<std::string(std::string_view)> clean_transcript;
    std::function<std::string(std::string_view)> normalize_words;
    std::function<bool(std::string_view text, float no_speech)> looks_like_no_speech;
    /// What follows the wake phrase found in the text, or none.
    std::function<std::optional<std::string>(std::string_view text, std::vector<std::string> const& phrases)>
        match_wake_phrase;
};

using RecognizerLoader = std::move_only_function<std::expected<std::unique_ptr<SpeechRecognizer>, std::string>()>;

struct RecognitionWorkerInputs {
    RecognizerLoader load;
    std::shared_ptr<RecognitionQueue> queue;
    /// Present only in wake listening.
    std::optional<std::vector<std::string>> wake_phrases;
    std::shared_ptr<SessionVocabulary> vocabulary;
    std::function<void(VoiceEvent)> sink;
    TranscriptTextRoutines text;
};

/// The body of "voice-asr": loads the recogniser, then serves jobs until the
/// queue is closed. Returns when it ends; the recogniser goes with it.
void run_recognition_worker(RecognitionWorkerInputs inputs);
/// Starts run_recognition_worker on a thread named "voice-asr". The owner
/// closes the queue and joins the thread.
[[nodiscard]] std::thread start_recognition_worker(RecognitionWorkerInputs inputs);

/// The wake phrases, trimmed, each with its first character upper-cased,
/// joined by single spaces; empty phrases are skipped.
[[nodiscard]] std::string build_wake_prompt(std::vector<std::string> const& phrases);
/// The trimmed vocabulary; beyond 600 bytes only its end, from the first whole word.
[[nodiscard]] std::string build_vocabulary_prompt(std::string_view vocabulary);
/// Drops sentences of three or more words that repeat an earlier one.
[[nodiscard]] std::string drop_repeated_sentences(std::string_view text, TranscriptTextRoutines const& routines);
/// Whether a finished utterance's text is kept in conversation (not filler).
[[nodiscard]] bool passes_filler_filter(std::string_view text, UtteranceJob const& job, float no_speech,
    TranscriptTextRoutines const& routines);
/// A caption of 16 or more words of which too few are distinct.
[[nodiscard]] bool is_repetitive_partial(std::string_view normalized);

} // namespace quorval
