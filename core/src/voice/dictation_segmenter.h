// The listening half of a dictation: sample blocks at the input rate are
// low-pass filtered and resampled linearly to 16 kHz, every 20 ms frame is
// measured, speech starts on five loud frames in a row (with 300 ms of the
// audio before them kept), the growing segment is transcribed again and
// again for live partials, and a pause or the length limit ends it with a
// final transcript. Everything runs on the calling thread; recognition sits
// behind DictationTranscriber so that the loop can be driven without a model.
#pragma once

#include "voice/dictation_events.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace quorval::voice {

/// The audio a dictation's queue holds at most, in seconds of its input
/// rate; when a sender runs ahead of recognition the oldest blocks go.
inline constexpr std::uint32_t kDictationQueueSeconds = 60;

namespace dictation_queue_detail {
struct Shared;
}

/// What DictationAudioReceiver::take found.
enum class DictationTake : std::uint8_t {
    Block,    ///< A block was taken.
    TimedOut, ///< Nothing came in time, or the wait was woken.
    Closed,   ///< Every sending end is gone and nothing is left.
};

/// A sending end of a dictation's audio queue; copies are more sending ends.
/// The queue counts as closed once the last one is gone.
class DictationAudioSender {
public:
    DictationAudioSender(DictationAudioSender const& other);
    DictationAudioSender& operator=(DictationAudioSender const& other);
    DictationAudioSender(DictationAudioSender&& other) noexcept;
    DictationAudioSender& operator=(DictationAudioSender&& other) noexcept;
    ~DictationAudioSender();

    /// False when the receiving end is gone; the block is then dropped.
    /// Never waits for room: over the queue's limit the oldest audio goes.
    bool send(std::vector<float> block) const;

private:
    friend struct DictationAudioQueue;
    explicit DictationAudioSender(std::shared_ptr<dictation_queue_detail::Shared> shared);
    void release();
    std::shared_ptr<dictation_queue_detail::Shared> m_shared;
};

/// Wakes the receiver's current (or next) wait early, so that a stop is
/// noticed at once rather than after the wait's time-out. Any thread.
class DictationAudioWaker {
public:
    void wake() const;

private:
    friend class DictationAudioReceiver;
    explicit DictationAudioWaker(std::shared_ptr<dictation_queue_detail::Shared> shared)
        : m_shared(std::move(shared))
    {
    }
    std::shared_ptr<dictation_queue_detail::Shared> m_shared;
};

/// The one receiving end, owned by the dictation thread.
class DictationAudioReceiver {
public:
    DictationAudioReceiver(DictationAudioReceiver&& other) noexcept = default;
    DictationAudioReceiver& operator=(DictationAudioReceiver&& other) noexcept;
    ~DictationAudioReceiver();

    /// Waits at most `wait` for a block.
    [[nodiscard]] DictationTake take(std::chrono::milliseconds wait, std::vector<float>& block);
    /// A block already waiting, without waiting.
    [[nodiscard]] std::optional<std::vector<float>> try_take();
    [[nodiscard]] DictationAudioWaker waker() const { return DictationAudioWaker(m_shared); }

private:
    friend struct DictationAudioQueue;
    explicit DictationAudioReceiver(std::shared_ptr<dictation_queue_detail::Shared> shared)
        : m_shared(std::move(shared))
    {
    }
    std::shared_ptr<dictation_queue_detail::Shared> m_shared;
};

struct DictationAudioQueue {
    DictationAudioSender sender;
    DictationAudioReceiver receiver;

    /// A queue holding at most `max_samples` samples (at least one block is
    /// always kept, cut to its newest `max_samples`).
    [[nodiscard]] static DictationAudioQueue create(std::size_t max_samples);
    /// A queue holding kDictationQueueSeconds of audio at `input_rate`.
    [[nodiscard]] static DictationAudioQueue for_rate(std::uint32_t input_rate);
};

/// One recognition and its no-speech value (0 to 1). A failed run is the
/// empty text with 1.0.
struct DictationRecognition {
    std::string text;
    float no_speech = 1.0F;
};

/// Recognition of a whole segment of 16 kHz samples: the model, language
/// and thread count are the implementation's.
class DictationTranscriber {
public:
    virtual ~DictationTranscriber();
    [[nodiscard]] virtual DictationRecognition transcribe(std::span<float const> samples) = 0;
};

/// The one-pole low-pass filter and linear resampler to 16 kHz. It keeps
/// the last input sample (and any fraction of the read position) for the
/// next block, so the output does not depend on how the input is split.
class DictationResampler {
public:
    /// A rate of 0 counts as 16000.
    explicit DictationResampler(std::uint32_t input_rate);

    /// Filters `block` and appends the 16 kHz samples it completes to `out`.
    void condition(std::span<float const> block, std::vector<float>& out);

    [[nodiscard]] float alpha() const { return m_alpha; }
    [[nodiscard]] double step() const { return m_step; }

private:
    float m_alpha;
    double m_step;
    float m_memory = 0.0F;
    bool m_primed = false;
    std::vector<float> m_filtered;
    double m_position = 0.0;
};

/// The segment being built and its counters.
struct DictationSegment {
    std::vector<float> samples;       ///< 16 kHz, pre-roll included.
    std::uint64_t loud_frames = 0;    ///< Consecutive loud frames while waiting for speech.
    std::uint64_t silence_run = 0;    ///< Samples of quiet frames since the last loud one, in speech.
    std::uint64_t since_partial = 0;  ///< Samples since speech started or the last partial attempt.
    std::uint64_t speech_samples = 0; ///< Samples of loud frames, the onset included.
    float peak = 0.0F;                ///< Largest frame RMS of the onset run and the speech after it.
    bool in_speech = false;
    bool speech_sent = false;

    /// Empties the samples (releasing their storage) and zeroes the rest.
    void reset();
};

/// Frames one batch of 16 kHz samples into the segment and applies the
/// segment's rules once for the batch: at most one `speech` or `partial`, or
/// the `final` and a reset when the segment ends.
void segment_dictation_batch(DictationSegment& segment, std::span<float const> batch, SttEventSink const& sink,
    DictationTranscriber& transcriber);

/// Runs until `stop` is set or the queue closes and returns the unfinished
/// segment. While `muted` is set the audio is discarded and the segment
/// starts again from waiting.
[[nodiscard]] DictationSegment process_dictation_audio(SttEventSink const& sink, DictationAudioReceiver& audio,
    std::uint32_t input_rate, DictationTranscriber& transcriber, std::atomic<bool> const& stop,
    std::atomic<bool> const& muted);

/// The last `final` of a stopped dictation, when the segment was in speech
/// and the transcript passes the filter.
void flush_dictation_segment(SttEventSink const& sink, DictationTranscriber& transcriber,
    DictationSegment const& segment);

} // namespace quorval::voice
