#include "voice/mixer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

// Gains, fades and times are computed in a fixed order of single and double
// precision operations, and the file is compiled without fused multiply-adds,
// so a block renders the same samples on every machine.

namespace quorval::voice {

namespace {

constexpr float kMixerDuckedGain = 0.18f;
constexpr double kMixerFadeSeconds = 0.008;      // fade-out of a stopped reply
constexpr double kMixerSmoothingSeconds = 0.008; // time constant of the reply gain

// Nanoseconds as a double to a time: saturating, negative and NaN give 0.
std::uint64_t mixer_time_of(double ns)
{
    if (!(ns > 0.0))
        return 0;
    if (ns >= 18446744073709551616.0) // 2^64
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(ns);
}

} // namespace

std::size_t mixer_reference_capacity(std::uint32_t rate)
{
    return std::max<std::size_t>(rate, 8000);
}

MixerQueues make_mixer_queues(std::uint32_t rate)
{
    auto clips = make_spsc_ring<MixerClip>(kMixerClipQueueCapacity);
    auto cues = make_spsc_ring<std::uint8_t>(kMixerCueQueueCapacity);
    auto recycle = make_spsc_ring<MixerClip>(kMixerRecycleQueueCapacity);
    auto events = make_spsc_ring<MixerEvent>(kMixerEventQueueCapacity);
    auto reference = make_spsc_ring<float>(mixer_reference_capacity(rate));
    return MixerQueues {
        .session = { std::move(clips.producer), std::move(cues.producer), std::move(recycle.consumer),
            std::move(events.consumer), std::move(reference.consumer) },
        .mixer = { std::move(clips.consumer), std::move(cues.consumer), std::move(recycle.producer),
            std::move(events.producer), std::move(reference.producer) },
    };
}

SpeakerMixer::SpeakerMixer(std::shared_ptr<MixerShared> shared, std::uint32_t rate,
    std::vector<std::vector<float>> cueTable, MixerAudioEnds ends)
    : m_shared(std::move(shared))
    , m_ends(std::move(ends))
    , m_cueTable(std::move(cueTable))
{
    double const r = rate == 0 ? 1.0 : static_cast<double>(rate);
    m_seenGeneration = m_shared->generation.load(std::memory_order_relaxed);
    double const fade = std::max(kMixerFadeSeconds * r, 1.0);
    m_fadeLength = fade >= 4294967295.0 ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(fade);
    m_smoothing = static_cast<float>(1.0 - std::exp(-1.0 / (kMixerSmoothingSeconds * r)));
    m_rate = static_cast<float>(r);
    m_nsPerSample = 1e9 / static_cast<double>(m_rate);
}

void SpeakerMixer::emit(MixerEventKind kind, std::uint64_t timeNs, std::uint32_t segmentId)
{
    // A full event queue drops the event: the mixer never waits.
    (void)m_ends.events.try_push(MixerEvent { .timeNs = timeNs, .segmentId = segmentId, .kind = kind });
}

void SpeakerMixer::recycle(MixerClip&& entry)
{
    // Buffers are released by the session, off the audio thread; only when
    // that queue is full is one freed here, when `entry` goes.
    if (!m_ends.recycle.try_push(std::move(entry))) {
        MixerClip const dropped = std::move(entry);
    }
}

void SpeakerMixer::release_pending()
{
    // Never below zero: a count that wrapped would hold the producer back for good.
    auto& pending = m_shared->pendingClips;
    std::uint64_t value = pending.load(std::memory_order_relaxed);
    while (value > 0 && !pending.compare_exchange_weak(value, value - 1, std::memory_order_relaxed)) {
    }
}

void SpeakerMixer::take_clips(std::uint64_t timeNs)
{
    while (!m_playing) {
        std::optional<MixerClip> entry = m_ends.clips.try_pop();
        if (!entry)
            return;
        if (entry->is_end_marker()) {
            if (entry->generation == m_seenGeneration)
                emit(MixerEventKind::Drained, timeNs, 0);
            recycle(std::move(*entry));
            continue;
        }
        if (entry->samples.empty() || entry->generation != m_seenGeneration) {
            release_pending();
            recycle(std::move(*entry));
            continue;
        }
        m_current.entry = std::move(*entry);
        m_current.position = 0;
        m_playing = true;
        emit(MixerEventKind::Started, timeNs, m_current.entry.segmentId);
    }
}

void SpeakerMixer::end_clip(std::uint64_t timeNs)
{
    m_playing = false;
    if (m_current.entry.generation != m_seenGeneration)
        m_shared->ducked.store(false, std::memory_order_relaxed);
    m_fadeCounter = 0;
    emit(MixerEventKind::Finished, timeNs, m_current.entry.segmentId);
    release_pending();
    recycle(std::move(m_current.entry));
    m_current = CurrentClip {};
}

void SpeakerMixer::render(std::span<float> out, std::uint64_t startNs, std::uint64_t outputLatencyNs)
{
    MixerShared& shared = *m_shared;

    // A new generation: a stopped reply fades out, and one that was already
    // over leaves the ducking behind with it.
    std::uint32_t const generation = shared.generation.load(std::memory_order_relaxed);
    if (generation != m_seenGeneration) {
        m_seenGeneration = generation;
        if (!m_playing)
            shared.ducked.store(false, std::memory_order_relaxed);
        else if (m_current.entry.generation != generation && m_fadeCounter == 0)
            m_fadeCounter = m_fadeLength;
    }

    // The last valid request of the block wins and restarts from the top.
    while (auto const id = m_ends.cues.try_pop()) {
        if (*id < m_cueTable.size())
            m_cue = CuePlayer { .id = *id, .position = 0 };
    }

    float const target = shared.ducked.load(std::memory_order_relaxed) ? kMixerDuckedGain : 1.0f;
    std::uint64_t const t0 = startNs > std::numeric_limits<std::uint64_t>::max() - outputLatencyNs
        ? std::numeric_limits<std::uint64_t>::max()
        : startNs + outputLatencyNs;
    double const base = static_cast<double>(t0);
    std::optional<std::size_t> lastAudible;

    for (std::size_t i = 0; i < out.size(); ++i) {
        std::uint64_t const t = mixer_time_of(base + static_cast<double>(i) * m_nsPerSample);
        if (!m_playing)
            take_clips(t);

        float x = 0.0f;
        if (m_playing) {
            auto const& samples = m_current.entry.samples;
            if (m_current.position < samples.size())
                x = samples[m_current.position];
            ++m_current.position;
        }
        if (m_fadeCounter > 0) {
            // The first faded sample keeps full level, the last gets 1 / length.
            x *= static_cast<float>(m_fadeCounter) / static_cast<float>(m_fadeLength);
            --m_fadeCounter;
        }
        if (x != 0.0f)
            lastAudible = i;
        if (m_playing) {
            bool const used_up = m_current.position >= m_current.entry.samples.size();
            bool const stale = m_fadeCounter == 0 && m_current.entry.generation != m_seenGeneration;
            if (used_up || stale)
                end_clip(t);
        }

        m_gain = m_gain + (target - m_gain) * m_smoothing;
        float y = m_gain * x;

        // Cues go on top, after the gain: never ducked, faded or stopped.
        if (m_cue) {
            auto const& cue = m_cueTable[m_cue->id];
            if (m_cue->position < cue.size())
                y = y + cue[m_cue->position++];
            else
                m_cue.reset();
        }
        out[i] = std::clamp(y, -1.0f, 1.0f);
    }

    // The reference ring drops what does not fit, as every queue here does.
    (void)m_ends.reference.push_some(std::span<float const>(out.data(), out.size()));

    if (lastAudible)
        shared.lastAudibleNs.store(mixer_time_of(base + static_cast<double>(*lastAudible) * m_nsPerSample),
            std::memory_order_relaxed);
    shared.playing.store(m_playing, std::memory_order_relaxed);
}

} // namespace quorval::voice
