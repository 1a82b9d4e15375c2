/*
 * Turns speech samples into text with whisper.cpp and reports the results as voice events from one
 * worker loop. Producers put finished utterances and at most one pending partial into a
 * mutex-guarded queue. The worker takes finished utterances first, transcribes outside the lock,
 * then cleans and filters the text before calling the sink. A finished utterance cancels a running
 * partial through a shared atomic flag, and the newest finished id lets late partial results be
 * dropped. In wake mode, finished utterances are matched against the wake phrases instead of being
 * reported as text.
 */
#include "voice/asr.h"

#include "base/log.h"
#include "base/thread_name.h"
#include "base/utf8.h"
#include "voice/whisper_cache.h"
#include "voice/whisper_params.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <utility>

namespace quorval {

SpeechRecognizer::~SpeechRecognizer() = default;

// Takes ownership of the state, which the destructor frees; the context is shared. A null clock is
// replaced by the system clock, so the deadline code can use the clock without a check.
WhisperRecognizer::WhisperRecognizer(std::optional<std::string> language, std::shared_ptr<whisper_context> context,
    whisper_state* state, std::unique_ptr<WhisperModelLease> lease, std::int32_t n_threads,
    std::shared_ptr<rt::Clock> clock)
    : m_language(std::move(language))
    , m_context(std::move(context))
    , m_state(state)
    , m_lease(std::move(lease))
    , m_n_threads(n_threads)
    , m_clock(clock ? std::move(clock) : rt::system_clock())
{
}

WhisperRecognizer::~WhisperRecognizer()
{
    // Runs before the members are destroyed, so the recognizer's share of the context and its
    // lease are still held while the state is freed.
    if (m_state != nullptr)
        whisper_free_state(m_state);
}

std::expected<Transcription, std::string> WhisperRecognizer::transcribe(std::span<float const> samples,
    RecognitionMode mode, std::string const& prompt, std::atomic<bool> const& abort)
{
    return whisper_transcribe(*this, samples, mode, prompt, abort);
}

// Maps the code returned by whisper_full_with_state to a sentence. Codes without a case of their
// own keep their number in the text, so -3 ends in "Error code: -3".
std::string recognition_failure_text(int code)
{
    std::string reason;
    switch (code) {
    case -2:
        reason = "Failed to calculate the spectrogram for some reason.";
        break;
    case -6:
        reason = "Failed to run the encoder.";
        break;
    case -8:
    case -9:
        reason = "Failed to run the decoder.";
        break;
    default:
        reason = "Generic whisper error. Varies depending on the function. Error code: " + std::to_string(code);
        break;
    }
    return "Recognition failed: " + reason;
}

namespace {

// What the abort callback needs, passed through whisper's untyped user pointer. It holds pointers
// only, so the flag and the clock must outlive the recognition call.
struct AsrAbortCheck {
    std::atomic<bool> const* flag = nullptr;
    rt::Clock* clock = nullptr;
    // Empty means no time limit; then only the flag can stop the run.
    std::optional<std::chrono::steady_clock::time_point> deadline;
};

bool asr_transcription_should_abort(void* user_data)
{
    auto const& check = *static_cast<AsrAbortCheck const*>(user_data);
    // Relaxed order is enough, as the flag is a bare stop signal and no other data is read on the
    // strength of it.
    if (check.flag->load(std::memory_order_relaxed))
        return true;
    return check.deadline.has_value() && check.clock->now() > *check.deadline;
}

// Counts code points, not bytes, so text in a multi-byte script does not weigh more than ASCII
// text of the same length.
std::size_t asr_character_count(std::string_view text)
{
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size();) {
        (void)next_code_point(text, i);
        ++count;
    }
    return count;
}

} // namespace

// Runs one synchronous recognition on the recognizer's own state and joins the segments into one
// text. Because the call is synchronous, the padded buffer, the prompt and the abort record can
// live on this stack frame. The abort flag is consulted in Wake and Partial mode only; an
// Utterance run goes to its end.
std::expected<Transcription, std::string> whisper_transcribe(WhisperRecognizer& recognizer,
    std::span<float const> samples, RecognitionMode mode, std::string const& prompt, std::atomic<bool> const& abort)
{
    // Declared outside the branch because samples may point into it until recognition ends.
    std::vector<float> padded;
    // Short input is extended with silence up to the minimum length. The count used from here on
    // is the padded one.
    if (samples.size() < kMinRecognitionSamples) {
        padded.assign(kMinRecognitionSamples, 0.0F);
        std::copy(samples.begin(), samples.end(), padded.begin());
        samples = padded;
    }
    auto const n = samples.size();
    // whisper.cpp reads the prompt up to its first NUL; one inside would
    // silently drop the rest of it.
    if (prompt.find('\0') != std::string::npos)
        return std::unexpected(std::string("Recognition failed: the prompt holds a NUL character."));

    auto params = voice::greedy_whisper_params(recognizer.n_threads());
    params.suppress_nst = true;
    params.no_speech_thold = 0.6F;
    if (mode == RecognitionMode::Wake)
        params.language = "en";
    else
        params.language = recognizer.language() ? recognizer.language()->c_str() : nullptr;
    params.initial_prompt = prompt.empty() ? nullptr : prompt.c_str();

    // Must stay in scope until whisper_full_with_state returns, since the parameters keep its
    // address.
    AsrAbortCheck check { &abort, &recognizer.clock(), std::nullopt };
    // Wake and Partial trade accuracy for speed: one segment, no retries at a higher temperature,
    // and a shortened audio context.
    if (mode != RecognitionMode::Utterance) {
        params.single_segment = true;
        params.temperature_inc = 0.0F;
        // Fifty context frames per second of 16 kHz audio plus a margin of 128. Two seconds are
        // 32000 samples, giving 100 + 128 = 228; the cap of 1500 is reached at about 27.4 seconds.
        float const ctx = std::ceil(static_cast<float>(n) / 16000.0F * 50.0F) + 128.0F;
        params.audio_ctx = static_cast<int>(std::clamp(ctx, 128.0F, 1500.0F));
        if (mode == RecognitionMode::Partial)
            check.deadline = recognizer.clock().now() + std::chrono::milliseconds(600);
        // An aborted run comes back as a non-zero code, so the caller sees it as an ordinary
        // recognition error.
        params.abort_callback = asr_transcription_should_abort;
        params.abort_callback_user_data = &check;
    }

    int const code = whisper_full_with_state(recognizer.context(), recognizer.state(), params, samples.data(),
        static_cast<int>(n));
    if (code != 0)
        return std::unexpected(recognition_failure_text(code));

    Transcription result;
    double weighted = 0.0;
    double weights = 0.0;
    int const segments = whisper_full_n_segments_from_state(recognizer.state());
    for (int i = 0; i < segments; ++i) {
        char const* raw = whisper_full_get_segment_text_from_state(recognizer.state(), i);
        if (raw == nullptr)
            continue;
        auto const text = utf8_lossy(raw);
        result.text += text;
        // The no-speech value is an average weighted by text length: 10 characters at 0.2 and 30
        // at 0.6 give (2 + 18) / 40 = 0.5. An empty segment weighs 1, so it still counts.
        double const w = static_cast<double>(std::max<std::size_t>(asr_character_count(text), 1));
        weighted += static_cast<double>(whisper_full_get_segment_no_speech_prob_from_state(recognizer.state(), i)) * w;
        weights += w;
    }
    // Without a usable segment there is nothing to divide by, and the result counts as certain
    // silence.
    result.no_speech = weights > 0.0 ? static_cast<float>(weighted / weights) : 1.0F;
    return result;
}

// Queues a finished utterance and makes partials up to its id obsolete, whether waiting or
// running. Finished utterances are not dropped or replaced here; they are taken in the order
// submitted.
void submit_utterance(RecognitionQueue& queue, UtteranceJob job)
{
    {
        std::lock_guard lock(queue.mutex);
        // Taking the maximum keeps the id from going backwards, so an utterance submitted out of
        // order cannot make stale partials look current again.
        queue.newest_final_id = std::max(queue.newest_final_id, job.utterance_id);
        if (queue.pending_partial && queue.pending_partial->utterance_id <= queue.newest_final_id)
            queue.pending_partial.reset();
        queue.finals.push_back(std::move(job));
        // Set after the id and under the same lock. transcribe_partial relies on this order when
        // it resets the flag and then checks the id again.
        queue.partial_cancel.store(true);
    }
    queue.wake.notify_one();
}

// Keeps just the latest partial: a newer one overwrites one not yet started. With newest_final_id
// at 4, a partial for utterance 4 is ignored and one for 5 is stored.
void submit_partial(RecognitionQueue& queue, PartialJob job)
{
    {
        std::lock_guard lock(queue.mutex);
        if (queue.newest_final_id >= job.utterance_id)
            return;
        queue.pending_partial = std::move(job);
    }
    queue.wake.notify_one();
}

// The worker looks at closed before it looks for jobs, so utterances still queued are not
// transcribed. The flag is also raised to cut short a partial in progress.
void close_recognition_queue(RecognitionQueue& queue)
{
    {
        std::lock_guard lock(queue.mutex);
        queue.closed = true;
    }
    queue.partial_cancel.store(true);
    queue.wake.notify_all();
}

// Joins the phrases with spaces, each with its first character in upper case: "hey nova" and
// "stop" give "Hey nova Stop". Blank phrases are skipped.
std::string build_wake_prompt(std::vector<std::string> const& phrases)
{
    std::string prompt;
    for (auto const& phrase : phrases) {
        auto const trimmed = trim_unicode_white_space(phrase);
        if (trimmed.empty())
            continue;
        // After the call below this is the byte offset of the second character, where the
        // unchanged remainder of the phrase starts.
        std::size_t rest = 0;
        char32_t const first = next_code_point(trimmed, rest);
        // Full mapping: one character may become several (ß gives SS).
        UChar source[2];
        int32_t length = 0;
        U16_APPEND_UNSAFE(source, length, static_cast<UChar32>(first));
        UChar upper[8];
        UErrorCode status = U_ZERO_ERROR;
        // The empty locale selects language-neutral rules, so the result does not depend on the
        // system language, as it would for "i" under Turkish rules.
        int32_t const upper_length = u_strToUpper(upper, 8, source, length, "", &status);
        if (!prompt.empty())
            prompt += ' ';
        // If the mapping fails, the phrase goes in unchanged.
        if (U_FAILURE(status)) {
            prompt += trimmed;
            continue;
        }
        append_utf16_as_utf8(prompt,
            std::span<std::uint16_t const>(reinterpret_cast<std::uint16_t const*>(upper),
                static_cast<std::size_t>(upper_length)));
        prompt += trimmed.substr(rest);
    }
    return prompt;
}

// Keeps the end of a long vocabulary, at most 600 bytes, starting at a word. For 1000 bytes the
// cut falls at 400, moves past any UTF-8 continuation bytes, and then the text up to the first
// white space is dropped.
std::string build_vocabulary_prompt(std::string_view vocabulary)
{
    auto const trimmed = trim_unicode_white_space(vocabulary);
    constexpr std::size_t kMax = 600;
    if (trimmed.size() <= kMax)
        return std::string(trimmed);
    // The first character boundary at or after 600 bytes before the end.
    std::size_t start = trimmed.size() - kMax;
    while (start < trimmed.size() && (static_cast<unsigned char>(trimmed[start]) & 0xC0U) == 0x80U)
        ++start;
    auto tail = trimmed.substr(start);
    for (std::size_t i = 0; i < tail.size();) {
        std::size_t next = i;
        if (is_unicode_white_space(next_code_point(tail, next))) {
            // Drop the cut word and the white space after it.
            std::size_t end = next;
            while (end < tail.size()) {
                std::size_t after = end;
                if (!is_unicode_white_space(next_code_point(tail, after)))
                    break;
                end = after;
            }
            return std::string(tail.substr(end));
        }
        i = next;
    }
    // The tail is one unbroken word, so it is kept whole rather than returning nothing.
    return std::string(tail);
}

// Drops a sentence whose normalized form has occurred before, adjacent or not, and keeps the first
// occurrence with its original spelling. Pieces keep their end marks and spaces, so joining them
// restores the text; a split inside "3.5" does no harm by itself.
std::string drop_repeated_sentences(std::string_view text, TranscriptTextRoutines const& routines)
{
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '.' || text[i] == '!' || text[i] == '?') {
            pieces.push_back(text.substr(start, i + 1 - start));
            start = i + 1;
        }
    }
    if (start < text.size())
        pieces.push_back(text.substr(start));

    std::set<std::string> seen;
    std::string kept;
    for (auto const piece : pieces) {
        auto const form = routines.normalize_words(piece);
        auto const words = form.empty() ? 0 : std::count(form.begin(), form.end(), ' ') + 1;
        // Short sentences may repeat, as people do say "No. No." A form of three words has two
        // spaces, so it is the shortest that can be dropped.
        if (words >= 3) {
            if (!seen.insert(form).second)
                continue;
        }
        kept += piece;
    }
    return std::string(trim_unicode_white_space(kept));
}

// Decides whether a finished utterance is reported. Both lists are compared with the whole
// normalized text, so "okay" is judged as filler but "okay open the file" is not. Entries must
// therefore be written in normalized form.
bool passes_filler_filter(std::string_view text, UtteranceJob const& job, float no_speech,
    TranscriptTextRoutines const& routines)
{
    static constexpr std::string_view kAlwaysFiller[] = { "you", "subscribe", "please subscribe",
        "like and subscribe", "thanks for watching", "thank you for watching", "thanks for listening",
        "thank you for listening", "the end", "subtitles by the amara org community" };
    static constexpr std::string_view kSoftFiller[] = { "thank you", "thank you so much", "thank you very much",
        "thanks", "bye", "bye bye", "okay", "so", "oh", "um", "uh", "hmm" };
    auto const key = routines.normalize_words(text);
    if (key.empty())
        return false;
    if (std::ranges::find(kAlwaysFiller, std::string_view(key)) != std::end(kAlwaysFiller))
        return false;
    if (std::ranges::find(kSoftFiller, std::string_view(key)) != std::end(kSoftFiller)) {
        // All three signals must agree. "Thanks" with 300 ms voiced, a mean of 0.7 and a no-speech
        // value of 0.1 goes on to the last check; with 200 ms voiced it is rejected.
        bool const clearly_spoken = job.voiced_ms >= 250 && job.mean_speech_prob >= 0.6F && no_speech < 0.3F;
        if (!clearly_spoken)
            return false;
    }
    return !routines.looks_like_no_speech(text, no_speech);
}

// Spots looping output by its share of distinct words. Sixteen words give a limit of 5.6, so five
// distinct words or fewer count as repetitive and six do not. Below 16 words nothing is judged.
bool is_repetitive_partial(std::string_view normalized)
{
    std::vector<std::string_view> words;
    std::size_t start = 0;
    while (true) {
        auto const space = normalized.find(' ', start);
        words.push_back(normalized.substr(start, space - start));
        if (space == std::string_view::npos)
            break;
        start = space + 1;
    }
    if (words.size() < 16)
        return false;
    std::set<std::string_view> distinct(words.begin(), words.end());
    return 0.35 * static_cast<double>(words.size()) > static_cast<double>(distinct.size());
}

namespace {

// Whether the partial's utterance has been finished meanwhile.
bool asr_partial_is_stale(RecognitionQueue& queue, std::uint64_t utterance_id)
{
    std::lock_guard lock(queue.mutex);
    return queue.newest_final_id >= utterance_id;
}

// Holds the inputs by reference, so they must outlive it. It adds no locking of its own: the queue
// and the vocabulary are guarded by their own mutexes, and the rest is used from the thread that
// calls run.
class AsrWorker {
public:
    explicit AsrWorker(RecognitionWorkerInputs& inputs)
        : m_in(inputs)
    {
    }

    void run()
    {
        auto const started = std::chrono::steady_clock::now();
        // Loading happens here and not in the caller, so a slow model load does not hold up
        // whoever starts the thread.
        auto loaded = m_in.load();
        auto& queue = *m_in.queue;
        if (!loaded) {
            emit(VoiceEvent::Error { std::move(loaded).error(), true });
            // Raised after the error event; the worker then ends without taking a single job.
            queue.recognizer_failed.store(true);
            return;
        }
        m_recognizer = std::move(*loaded);
        auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
        log::info("voice", "recognizer ready in " + std::to_string(ms.count()) + " ms");
        emit(VoiceEvent::Status { VoiceStatusState::Ready });

        m_wake = m_in.wake_phrases.has_value();
        if (m_wake)
            m_wake_prompt = build_wake_prompt(*m_in.wake_phrases);

        while (true) {
            std::optional<UtteranceJob> final_job;
            std::optional<PartialJob> partial_job;
            {
                std::unique_lock lock(queue.mutex);
                while (true) {
                    if (queue.closed)
                        return;
                    if (!queue.finals.empty()) {
                        final_job = std::move(queue.finals.front());
                        queue.finals.pop_front();
                        break;
                    }
                    if (queue.pending_partial) {
                        partial_job = std::move(queue.pending_partial);
                        // Moving from an optional leaves it engaged, so without the reset the
                        // emptied partial would be picked up again on the next pass.
                        queue.pending_partial.reset();
                        break;
                    }
                    // The wait is bounded, and the loop checks all conditions again after a
                    // wake-up or a timeout, so a spurious wake-up does no harm.
                    queue.wake.wait_for(lock, std::chrono::milliseconds(500));
                }
            }
            // The vocabulary is read afresh for each job, so an edit takes effect with the next
            // one; the wake prompt is fixed at start.
            auto const prompt = m_wake ? m_wake_prompt : vocabulary_prompt();
            if (final_job)
                transcribe_utterance(*final_job, prompt);
            else
                transcribe_partial(*partial_job, prompt);
        }
    }

private:
    void emit(VoiceEvent::Kind kind) { m_in.sink(VoiceEvent { std::move(kind) }); }

    std::string vocabulary_prompt()
    {
        if (!m_in.vocabulary)
            return {};
        // Copied under the lock and trimmed after it is released, so an editor of the vocabulary
        // waits only for the copy.
        std::string text;
        {
            std::lock_guard lock(m_in.vocabulary->mutex);
            text = m_in.vocabulary->text;
        }
        return build_vocabulary_prompt(text);
    }

    void transcribe_utterance(UtteranceJob const& job, std::string const& prompt)
    {
        std::atomic<bool> const never { false };
        auto const mode = m_wake ? RecognitionMode::Wake : RecognitionMode::Utterance;
        auto result = m_recognizer->transcribe(job.samples, mode, prompt, never);
        auto const duration_ms = static_cast<std::uint32_t>(job.samples.size() * 1000 / kRecognitionSampleRate);
        if (!result) {
            emit(VoiceEvent::Error { std::move(result).error(), false });
            return;
        }
        auto const& text = m_in.text;
        // Repeats are removed before wake matching and filtering, so both judge the same text that
        // is sent out.
        auto const utterance = drop_repeated_sentences(text.clean_transcript(result->text), text);
        if (m_wake) {
            // In wake mode an utterance without a wake phrase produces no event.
            if (auto rest = text.match_wake_phrase(utterance, *m_in.wake_phrases))
                emit(VoiceEvent::Wake { utterance, std::move(*rest) });
            return;
        }
        if (passes_filler_filter(utterance, job, result->no_speech, text))
            emit(VoiceEvent::Utterance { utterance, duration_ms, result->no_speech });
        else
            emit(VoiceEvent::Partial { "" });
    }

    // Checks for staleness before, during and after recognition, and ends without an event on
    // failure, since a partial is only a preview.
    void transcribe_partial(PartialJob const& job, std::string const& prompt)
    {
        auto& queue = *m_in.queue;
        if (asr_partial_is_stale(queue, job.utterance_id))
            return;
        queue.partial_cancel.store(false);
        // A final arriving between the first check and the reset above has its cancel signal
        // overwritten; this second check catches it by id. One arriving later raises the flag
        // again and stops the run.
        if (asr_partial_is_stale(queue, job.utterance_id))
            return;
        auto result = m_recognizer->transcribe(job.samples, RecognitionMode::Partial, prompt, queue.partial_cancel);
        // The utterance may have finished just as recognition completed; sending the partial then
        // could put old text after the final result.
        if (!result || asr_partial_is_stale(queue, job.utterance_id))
            return;
        auto cleaned = m_in.text.clean_transcript(result->text);
        auto const normalized = m_in.text.normalize_words(cleaned);
        if (normalized.empty() || is_repetitive_partial(normalized))
            return;
        emit(VoiceEvent::Partial { std::move(cleaned) });
    }

    RecognitionWorkerInputs& m_in;
    std::unique_ptr<SpeechRecognizer> m_recognizer;
    bool m_wake = false;
    std::string m_wake_prompt;
};

} // namespace

// Takes the inputs by value so they live in this frame for as long as the worker refers to them.
// Blocks until the queue is closed or loading fails.
void run_recognition_worker(RecognitionWorkerInputs inputs)
{
    AsrWorker worker(inputs);
    worker.run();
}

// The thread owns the inputs. The caller must close the queue and then join; destroying a
// std::thread that is still joinable terminates the program.
std::thread start_recognition_worker(RecognitionWorkerInputs inputs)
{
    return std::thread([inputs = std::move(inputs)]() mutable {
        set_current_thread_name("voice-asr");
        run_recognition_worker(std::move(inputs));
    });
}

} // namespace quorval
