/*
 * Carries dictation audio from a bounded queue to transcript events. Senders push sample blocks
 * into shared state that a receiver drains; process_dictation_audio takes a block and whatever
 * else is waiting, resamples it all to 16 kHz as one batch and hands it to the segmenter. That
 * step groups frames into a segment by loudness and calls the transcriber for partial and final
 * text. The loop returns the segment still open when it stops, which flush_dictation_segment can
 * turn into a last Final.
 */
#include "voice/dictation_segmenter.h"

#include "voice/transcript_text.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <numbers>

namespace quorval::voice {

namespace dictation_queue_detail {

// The mutex guards every field here except max_samples, which stays as constructed. A limit of 0
// is raised to 1.
struct Shared {
    explicit Shared(std::size_t limit)
        : max_samples(std::max<std::size_t>(limit, 1))
    {
    }
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::vector<float>> blocks;
    // Equals the summed sizes of blocks, so each push, pop or clear has to adjust it under the
    // same lock.
    std::size_t queued_samples = 0;
    std::size_t max_samples;
    std::size_t senders = 0;
    bool receiver_alive = true;
    bool woken = false;
};

} // namespace dictation_queue_detail

namespace {

constexpr std::uint32_t kDictationOutputRate = 16000;
// Apart from the onset, which counts frames, the sample counts below are at 16 kHz: a frame of 320
// is 20 ms, 4800 is 300 ms, 9600 is 600 ms, 11200 is 700 ms and 192000 is 12 s.
constexpr std::size_t kDictationFrame = 320;
constexpr float kDictationSpeechThreshold = 0.012F;
constexpr std::uint64_t kDictationOnsetFrames = 5;
constexpr std::size_t kDictationPreRoll = 4800;
constexpr std::uint64_t kDictationSpeechReport = 4800;
constexpr std::uint64_t kDictationPartialCadence = 11200;
constexpr std::size_t kDictationShortest = 9600;
constexpr std::uint64_t kDictationEndPause = 9600;
constexpr std::size_t kDictationLongest = 192000;
constexpr double kDictationLowPassCorner = 7200.0;
constexpr std::chrono::milliseconds kDictationWait { 100 };

void dictation_keep_newest(std::vector<float>& samples, std::size_t count)
{
    if (samples.size() > count)
        samples.erase(samples.begin(), samples.end() - static_cast<std::ptrdiff_t>(count));
}

void dictation_recognise(DictationSegment const& segment, SttEventSink const& sink,
    DictationTranscriber& transcriber, bool finished)
{
    auto const result = transcriber.transcribe(segment.samples);
    auto text = filter_dictation_text(result.text, result.no_speech);
    // Text the filter rejects produces no event at all, even for a finished segment.
    if (!text)
        return;
    if (finished)
        sink(SttEvent { SttEvent::Final { std::move(*text), segment.peak, result.no_speech } });
    else
        sink(SttEvent { SttEvent::Partial { std::move(*text), segment.peak, result.no_speech } });
}

} // namespace

DictationAudioSender::DictationAudioSender(std::shared_ptr<dictation_queue_detail::Shared> shared)
    : m_shared(std::move(shared))
{
    std::lock_guard lock(m_shared->mutex);
    ++m_shared->senders;
}

DictationAudioSender::DictationAudioSender(DictationAudioSender const& other)
    : m_shared(other.m_shared)
{
    if (m_shared) {
        std::lock_guard lock(m_shared->mutex);
        ++m_shared->senders;
    }
}

DictationAudioSender& DictationAudioSender::operator=(DictationAudioSender const& other)
{
    if (this != &other) {
        // The copy joins the new queue's sender count before the move releases the old one, so
        // assigning between two senders of the same queue can't bring its count to zero on the
        // way.
        DictationAudioSender copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// The count stays as it is because the moved-from sender gives up its pointer: its release() then
// does nothing and its send() returns false.
DictationAudioSender::DictationAudioSender(DictationAudioSender&& other) noexcept
    : m_shared(std::move(other.m_shared))
{
}

DictationAudioSender& DictationAudioSender::operator=(DictationAudioSender&& other) noexcept
{
    if (this != &other) {
        release();
        m_shared = std::move(other.m_shared);
    }
    return *this;
}

DictationAudioSender::~DictationAudioSender() { release(); }

void DictationAudioSender::release()
{
    if (!m_shared)
        return;
    bool last = false;
    {
        std::lock_guard lock(m_shared->mutex);
        last = --m_shared->senders == 0;
    }
    // The last sender to go wakes a waiting take(), which can then report Closed without sitting
    // out its timeout.
    if (last)
        m_shared->ready.notify_all();
    m_shared.reset();
}

bool DictationAudioSender::send(std::vector<float> block) const
{
    if (!m_shared)
        return false;
    {
        std::lock_guard lock(m_shared->mutex);
        auto& q = *m_shared;
        if (!q.receiver_alive)
            return false;
        // The newest audio matters most to a live transcript: over the
        // limit, the oldest blocks make room.
        if (block.size() > q.max_samples)
            block.erase(block.begin(), block.end() - static_cast<std::ptrdiff_t>(q.max_samples));
        // With a limit of 100, queued blocks of 40 and 40 and a new one of 30, the first is
        // dropped and 70 are queued. The new block already fits the limit by itself, so the loop
        // ends at the latest with an empty queue.
        while (!q.blocks.empty() && q.queued_samples + block.size() > q.max_samples) {
            q.queued_samples -= q.blocks.front().size();
            q.blocks.pop_front();
        }
        q.queued_samples += block.size();
        q.blocks.push_back(std::move(block));
    }
    m_shared->ready.notify_one();
    return true;
}

void DictationAudioWaker::wake() const
{
    {
        std::lock_guard lock(m_shared->mutex);
        // The flag stays set until a take() consumes it, so a wake that comes before the wait
        // begins is not lost.
        m_shared->woken = true;
    }
    m_shared->ready.notify_all();
}

DictationAudioReceiver& DictationAudioReceiver::operator=(DictationAudioReceiver&& other) noexcept
{
    if (this != &other) {
        // The old queue moves into a temporary whose destructor marks its receiver as gone, so
        // senders still attached to it get false from then on.
        DictationAudioReceiver gone(std::move(*this));
        m_shared = std::move(other.m_shared);
    }
    return *this;
}

DictationAudioReceiver::~DictationAudioReceiver()
{
    if (!m_shared)
        return;
    std::lock_guard lock(m_shared->mutex);
    m_shared->receiver_alive = false;
    // Remaining senders keep the shared state alive, so the queued audio is freed here rather than
    // when the last of them goes.
    m_shared->blocks.clear();
    m_shared->queued_samples = 0;
}

DictationTake DictationAudioReceiver::take(std::chrono::milliseconds wait, std::vector<float>& block)
{
    std::unique_lock lock(m_shared->mutex);
    auto& q = *m_shared;
    q.ready.wait_for(lock, wait, [&] { return !q.blocks.empty() || q.senders == 0 || q.woken; });
    // Blocks are checked before the sender count, so audio queued before the last sender left is
    // still delivered ahead of Closed. A pending wake also survives a Block and ends the next wait
    // on an empty queue at once, reported as TimedOut.
    if (!q.blocks.empty()) {
        block = std::move(q.blocks.front());
        q.blocks.pop_front();
        q.queued_samples -= block.size();
        return DictationTake::Block;
    }
    if (q.senders == 0)
        return DictationTake::Closed;
    q.woken = false;
    return DictationTake::TimedOut;
}

std::optional<std::vector<float>> DictationAudioReceiver::try_take()
{
    std::lock_guard lock(m_shared->mutex);
    auto& q = *m_shared;
    if (q.blocks.empty())
        return std::nullopt;
    auto block = std::move(q.blocks.front());
    q.blocks.pop_front();
    q.queued_samples -= block.size();
    return block;
}

DictationAudioQueue DictationAudioQueue::create(std::size_t max_samples)
{
    auto shared = std::make_shared<dictation_queue_detail::Shared>(max_samples);
    return DictationAudioQueue { DictationAudioSender(shared), DictationAudioReceiver(shared) };
}

DictationAudioQueue DictationAudioQueue::for_rate(std::uint32_t input_rate)
{
    auto const rate = static_cast<std::size_t>(input_rate == 0 ? kDictationOutputRate : input_rate);
    return create(rate * kDictationQueueSeconds);
}

DictationTranscriber::~DictationTranscriber() = default;

DictationResampler::DictationResampler(std::uint32_t input_rate)
{
    double const rate = input_rate == 0 ? kDictationOutputRate : input_rate;
    // Smoothing factor of a one-pole low-pass filter, which reduces the content that would alias
    // when the rate drops. For 48000 Hz input it is about 0.61, and m_step is 3 input samples per
    // output sample.
    m_alpha = static_cast<float>(1.0 - std::exp(-2.0 * std::numbers::pi * kDictationLowPassCorner / rate));
    m_step = rate / kDictationOutputRate;
}

void DictationResampler::condition(std::span<float const> block, std::vector<float>& out)
{
    for (float const x : block) {
        if (m_primed) {
            m_memory = m_memory + (x - m_memory) * m_alpha;
        } else {
            // The first sample seeds the filter, which avoids a ramp up from zero. The filter
            // memory, position and leftover input then carry over between calls, so block
            // boundaries leave no seam.
            m_memory = x;
            m_primed = true;
        }
        m_filtered.push_back(m_memory);
    }
    auto index = [&] { return m_position < 0.0 ? std::size_t { 0 } : static_cast<std::size_t>(m_position); };
    std::size_t i = index();
    while (i + 1 < m_filtered.size()) {
        auto const frac = static_cast<float>(m_position - static_cast<double>(i));
        out.push_back((1.0F - frac) * m_filtered[i] + frac * m_filtered[i + 1]);
        m_position += m_step;
        i = index();
    }
    // The last input sample always waits for the next block, which it is
    // interpolated against.
    std::size_t const consumed = std::min(i, m_filtered.size());
    m_filtered.erase(m_filtered.begin(), m_filtered.begin() + static_cast<std::ptrdiff_t>(consumed));
    m_position -= static_cast<double>(consumed);
}

void DictationSegment::reset()
{
    std::vector<float>().swap(samples);
    loud_frames = 0;
    silence_run = 0;
    since_partial = 0;
    speech_samples = 0;
    peak = 0.0F;
    in_speech = false;
    speech_sent = false;
}

void segment_dictation_batch(DictationSegment& segment, std::span<float const> batch, SttEventSink const& sink,
    DictationTranscriber& transcriber)
{
    // Frames are cut afresh from each batch, so the last one may be shorter than 320 samples; its
    // RMS is divided by its real length.
    for (std::size_t at = 0; at < batch.size(); at += kDictationFrame) {
        auto const frame = batch.subspan(at, std::min(kDictationFrame, batch.size() - at));
        auto const n = frame.size();
        segment.samples.insert(segment.samples.end(), frame.begin(), frame.end());
        float squares = 0.0F;
        for (float const x : frame)
            squares += x * x;
        float const rms = std::sqrt(squares / static_cast<float>(n));
        bool const loud = rms >= kDictationSpeechThreshold;
        if (segment.in_speech) {
            if (loud) {
                segment.speech_samples += n;
                segment.peak = std::max(segment.peak, rms);
                segment.silence_run = 0;
            } else {
                segment.silence_run += n;
            }
            segment.since_partial += n;
        } else if (loud) {
            ++segment.loud_frames;
            segment.peak = std::max(segment.peak, rms);
            // Speech starts at the fifth loud frame in a row, as a quiet one resets the count.
            // Until then the loud run plus 300 ms before it is kept, so the transcript doesn't
            // lose the first sounds: at the third loud frame that is 3 * 320 + 4800 = 5760
            // samples.
            if (segment.loud_frames >= kDictationOnsetFrames) {
                segment.in_speech = true;
                segment.speech_samples = segment.loud_frames * kDictationFrame;
                segment.silence_run = 0;
                segment.since_partial = 0;
            } else {
                dictation_keep_newest(segment.samples, segment.loud_frames * kDictationFrame + kDictationPreRoll);
            }
        } else {
            segment.loud_frames = 0;
            segment.peak = 0.0F;
            dictation_keep_newest(segment.samples, kDictationPreRoll);
        }
    }
    // From here on, decisions are made once per batch, so a batch yields at most one event, with
    // an ending taking precedence over the speech report and that over a partial.
    if (!segment.in_speech)
        return;
    bool const ended = segment.samples.size() >= kDictationShortest
        && (segment.samples.size() >= kDictationLongest || segment.silence_run >= kDictationEndPause);
    if (ended) {
        dictation_recognise(segment, sink, transcriber, true);
        segment.reset();
        return;
    }
    // Onset credits 5 * 320 = 1600 samples and later loud frames add theirs, so ten more full ones
    // reach 4800. Pauses add nothing.
    if (!segment.speech_sent && segment.speech_samples >= kDictationSpeechReport) {
        segment.speech_sent = true;
        sink(SttEvent { SttEvent::Speech { true, segment.peak } });
        return;
    }
    if (segment.since_partial >= kDictationPartialCadence) {
        segment.since_partial = 0;
        dictation_recognise(segment, sink, transcriber, false);
    }
}

DictationSegment process_dictation_audio(SttEventSink const& sink, DictationAudioReceiver& audio,
    std::uint32_t input_rate, DictationTranscriber& transcriber, std::atomic<bool> const& stop,
    std::atomic<bool> const& muted)
{
    DictationResampler resampler(input_rate);
    DictationSegment segment;
    if (stop.load())
        return segment;
    std::vector<float> block;
    std::vector<float> batch;
    while (true) {
        auto const taken = audio.take(kDictationWait, block);
        if (taken == DictationTake::Closed)
            break;
        if (taken == DictationTake::Block) {
            // Muting discards the queued blocks and the open segment without a transcript, so
            // speech from before the mute is not joined to what follows it.
            if (muted.load()) {
                while (audio.try_take()) {
                }
                segment.reset();
            } else {
                batch.clear();
                resampler.condition(block, batch);
                // Audio that piled up during a slow transcription is merged into one batch, which
                // costs at most one further transcription instead of one for each block.
                while (auto more = audio.try_take())
                    resampler.condition(*more, batch);
                segment_dictation_batch(segment, batch, sink, transcriber);
                // A long turn's storage goes with it, not kept for the next.
                std::vector<float>().swap(batch);
            }
            std::vector<float>().swap(block);
        }
        // Reached after timeouts as well, so on a silent queue a stop is noticed within about 100
        // ms, or sooner after a wake.
        if (stop.load())
            break;
    }
    return segment;
}

void flush_dictation_segment(SttEventSink const& sink, DictationTranscriber& transcriber,
    DictationSegment const& segment)
{
    // Without in_speech the segment holds just pre-roll or a loud run too short to count as
    // speech, so nothing is transcribed.
    if (!segment.in_speech || segment.samples.empty())
        return;
    dictation_recognise(segment, sink, transcriber, true);
}

} // namespace quorval::voice
