// The speaker mixer of a voice session: inside the speaker stream's render
// callback it plays the reply clips one after another, mixes cue sounds on
// top, fades a stopped reply out, lowers the reply while the user talks over
// it, reports when clips start and finish and when a reply has drained, and
// hands every sample it plays back as the echo canceller's reference.
//
// It runs only on the audio thread and never locks, waits or allocates: all
// traffic goes through the single-producer single-consumer queues below and
// the atomic cells of `MixerShared`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "voice/spsc_ring.h"

namespace quorval::voice {

/// The record the session shares with its speaker stream's mixer.
struct MixerShared {
    /// Origin of every mixer time; times are nanoseconds since it.
    std::chrono::steady_clock::time_point epoch = std::chrono::steady_clock::now();
    /// Clips queued or playing: the producer adds one per clip (not per end
    /// marker) before queueing it, the mixer takes one off for each clip it
    /// plays to the end or discards.
    std::atomic<std::uint64_t> pendingClips { 0 };
    /// Estimated playback time of the last non-zero clip sample rendered.
    std::atomic<std::uint64_t> lastAudibleNs { 0 };
    /// The current reply; changing it stops what plays and voids what is queued.
    std::atomic<std::uint32_t> generation { 0 };
    /// The speaker's latency as the session last published it; the mixer does not read it.
    std::atomic<std::uint32_t> outputLatencyMicros { 0 };
    /// Set by the session while the user talks over the reply; the mixer clears it.
    std::atomic<bool> ducked { false };
    /// Whether a clip is being played, as of the last block.
    std::atomic<bool> playing { false };
};

/// A clip-queue entry: a clip of reply speech, or the marker after a reply's last clip.
struct MixerClip {
    enum class Kind : std::uint8_t { Clip, EndMarker };

    Kind kind = Kind::Clip;
    std::vector<float> samples; //!< mono, at the speaker's rate; none for a marker
    std::uint32_t segmentId = 0;
    std::uint32_t generation = 0;

    [[nodiscard]] static MixerClip clip(std::vector<float> samples, std::uint32_t segmentId, std::uint32_t generation)
    {
        return MixerClip { Kind::Clip, std::move(samples), segmentId, generation };
    }
    [[nodiscard]] static MixerClip end_marker(std::uint32_t generation)
    {
        return MixerClip { Kind::EndMarker, {}, 0, generation };
    }
    [[nodiscard]] bool is_end_marker() const { return kind == Kind::EndMarker; }
};

enum class MixerEventKind : std::uint8_t { Started, Finished, Drained };

/// An event-queue entry.
struct MixerEvent {
    std::uint64_t timeNs = 0;     //!< since `MixerShared::epoch`
    std::uint32_t segmentId = 0;  //!< 0 for drained
    MixerEventKind kind = MixerEventKind::Started;

    friend bool operator==(MixerEvent const&, MixerEvent const&) = default;
};

inline constexpr std::size_t kMixerClipQueueCapacity = 16;
inline constexpr std::size_t kMixerCueQueueCapacity = 8;
inline constexpr std::size_t kMixerRecycleQueueCapacity = 64;
inline constexpr std::size_t kMixerEventQueueCapacity = 256;

/// The reference ring holds a second of the speaker's samples, at least 8000.
[[nodiscard]] std::size_t mixer_reference_capacity(std::uint32_t rate);

/// The ends the session side holds (the speaker stream hands them on).
struct MixerSessionEnds {
    SpscProducer<MixerClip> clips;
    SpscProducer<std::uint8_t> cues; //!< cue ids, 0 to 4
    SpscConsumer<MixerClip> recycle; //!< drain and release outside the audio thread
    SpscConsumer<MixerEvent> events;
    SpscConsumer<float> reference;   //!< every sample written to the speaker
};

/// The ends the mixer holds.
struct MixerAudioEnds {
    SpscConsumer<MixerClip> clips;
    SpscConsumer<std::uint8_t> cues;
    SpscProducer<MixerClip> recycle;
    SpscProducer<MixerEvent> events;
    SpscProducer<float> reference;
};

struct MixerQueues {
    MixerSessionEnds session;
    MixerAudioEnds mixer;
};

/// The four queues and the reference ring for a speaker at `rate` Hz.
[[nodiscard]] MixerQueues make_mixer_queues(std::uint32_t rate);

/// The mixer state, owned by the render callback.
class SpeakerMixer {
public:
    /// `rate` in Hz (0 is taken as 1); `cueTable` holds the cues' samples at
    /// that rate, indexed by cue id. Reads the current generation.
    SpeakerMixer(std::shared_ptr<MixerShared> shared, std::uint32_t rate, std::vector<std::vector<float>> cueTable,
        MixerAudioEnds ends);

    /// Fills `out` with the next samples. `startNs` is the block's time since
    /// the epoch and `outputLatencyNs` the device's output latency: their sum
    /// is the estimated playback time of the first sample.
    void render(std::span<float> out, std::uint64_t startNs, std::uint64_t outputLatencyNs);

    [[nodiscard]] std::uint32_t fade_length() const { return m_fadeLength; }
    [[nodiscard]] float smoothing() const { return m_smoothing; }
    [[nodiscard]] float gain() const { return m_gain; }

private:
    struct CuePlayer {
        std::uint8_t id = 0;
        std::size_t position = 0;
    };
    struct CurrentClip {
        MixerClip entry;
        std::size_t position = 0;
    };

    void take_clips(std::uint64_t timeNs);
    void end_clip(std::uint64_t timeNs);
    void recycle(MixerClip&& entry);
    void emit(MixerEventKind kind, std::uint64_t timeNs, std::uint32_t segmentId);
    void release_pending();

    std::shared_ptr<MixerShared> m_shared;
    MixerAudioEnds m_ends;
    std::vector<std::vector<float>> m_cueTable;
    std::optional<CuePlayer> m_cue;
    bool m_playing = false;
    CurrentClip m_current;
    std::uint32_t m_seenGeneration = 0;
    std::uint32_t m_fadeCounter = 0;
    std::uint32_t m_fadeLength = 1;
    float m_gain = 1.0f;
    float m_smoothing = 1.0f;
    float m_rate = 1.0f;
    double m_nsPerSample = 1e9;
};

} // namespace quorval::voice
