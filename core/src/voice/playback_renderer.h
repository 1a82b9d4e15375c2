// The data and error callbacks of a playback session's output stream. They
// run on the audio device layer's real-time thread: they take no lock, never
// wait and never release a chunk's samples there. New audio arrives as
// `PlaybackChunk` values on one unbounded queue; what the callbacks have to
// report leaves as `PlaybackSignal` values on another, both lock-free linked
// queues whose send never blocks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <semaphore>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "audio/audio_host.h"

namespace quorval {

/// Shared by the player, the playback thread and the renderer.
struct PlaybackControl {
    std::atomic<float> gain { 1.0F }; ///< Kept within 0 to 1 by whoever sets it.
    std::atomic<bool> stop { false }; ///< Silence from the next buffer on.
    std::atomic<bool> end { false };  ///< `Drained` once nothing is left to play.
};

/// Mono samples at the stream's rate and the front end's number for them.
struct PlaybackChunk {
    std::vector<float> samples;
    std::uint32_t seq = 0;
};

// The kinds of `PlaybackSignal`, outside it so that the variant can be
// default-constructed (a nested type's member initialisers are not usable
// until the enclosing type is complete).
namespace playback_signals {

/// The renderer took the chunk's first sample.
struct ChunkStarted {
    std::uint32_t seq = 0;
};
/// The chunk's last sample was played; its buffer comes back so that it is
/// released off the real-time thread.
struct ChunkFinished {
    std::vector<float> samples;
    std::uint32_t seq = 0;
};
/// The end flag is set and nothing is queued or waiting.
struct Drained {};
/// The device failed.
struct Failed {
    std::string message;
};

} // namespace playback_signals

/// A message from the stream's callbacks to the playback thread.
struct PlaybackSignal {
    using ChunkStarted = playback_signals::ChunkStarted;
    using ChunkFinished = playback_signals::ChunkFinished;
    using Drained = playback_signals::Drained;
    using Failed = playback_signals::Failed;
    using Kind = std::variant<ChunkStarted, ChunkFinished, Drained, Failed>;
    Kind kind;
};

namespace playback_detail {

/// One link of both queues. A chunk's link travels on as the link of its
/// `ChunkFinished`, so finishing a chunk neither allocates nor frees.
struct Node {
    std::atomic<Node*> next { nullptr };
    PlaybackChunk chunk;
    PlaybackSignal signal;
};

/// Vyukov's intrusive queue for many producers and one consumer: a push is one
/// exchange and one store, a pop never waits. A pop that meets a push half
/// done reports nothing; the value shows up on a later pop.
class NodeQueue {
public:
    NodeQueue();
    ~NodeQueue();
    NodeQueue(NodeQueue const&) = delete;
    NodeQueue& operator=(NodeQueue const&) = delete;

    void push(Node* node) noexcept;
    /// The oldest node, now owned by the caller, or null.
    [[nodiscard]] Node* pop() noexcept;

    std::atomic<bool> receiver_alive { true };
    /// Counts pushed signals, so that the playback thread can wait for one.
    std::counting_semaphore<> pushed { 0 };

private:
    std::atomic<Node*> m_head;
    Node* m_tail;
    Node m_stub;
};

} // namespace playback_detail

/// A producer end of the chunk queue; copies are further producers.
class PlaybackChunkSender {
public:
    /// False when the renderer is gone; the chunk is then dropped.
    bool send(PlaybackChunk chunk) const;

private:
    friend std::pair<PlaybackChunkSender, class PlaybackChunkReceiver> make_playback_chunk_queue();
    explicit PlaybackChunkSender(std::shared_ptr<playback_detail::NodeQueue> queue)
        : m_queue(std::move(queue))
    {
    }
    std::shared_ptr<playback_detail::NodeQueue> m_queue;
};

/// The consumer end of the chunk queue, owned by the renderer.
class PlaybackChunkReceiver {
public:
    PlaybackChunkReceiver(PlaybackChunkReceiver&&) noexcept = default;
    PlaybackChunkReceiver& operator=(PlaybackChunkReceiver&&) noexcept = default;
    ~PlaybackChunkReceiver();

    /// A node holding the next chunk, or null; never waits.
    [[nodiscard]] playback_detail::Node* try_receive_node() noexcept;

private:
    friend std::pair<PlaybackChunkSender, PlaybackChunkReceiver> make_playback_chunk_queue();
    explicit PlaybackChunkReceiver(std::shared_ptr<playback_detail::NodeQueue> queue)
        : m_queue(std::move(queue))
    {
    }
    std::shared_ptr<playback_detail::NodeQueue> m_queue;
};

[[nodiscard]] std::pair<PlaybackChunkSender, PlaybackChunkReceiver> make_playback_chunk_queue();

/// A producer end of the signal queue (the data and the error callback hold one each).
class PlaybackSignalSender {
public:
    /// Queues the signal (one allocation). False when the playback thread's
    /// end is gone: the signal, and a returned buffer with it, is released here.
    bool send(PlaybackSignal signal) const;
    /// As send, reusing the node that carried the chunk in.
    bool send_node(playback_detail::Node* node) const;

private:
    friend std::pair<PlaybackSignalSender, class PlaybackSignalReceiver> make_playback_signal_queue();
    explicit PlaybackSignalSender(std::shared_ptr<playback_detail::NodeQueue> queue)
        : m_queue(std::move(queue))
    {
    }
    std::shared_ptr<playback_detail::NodeQueue> m_queue;
};

/// The playback thread's end of the signal queue.
class PlaybackSignalReceiver {
public:
    PlaybackSignalReceiver(PlaybackSignalReceiver&&) noexcept = default;
    PlaybackSignalReceiver& operator=(PlaybackSignalReceiver&&) noexcept = default;
    ~PlaybackSignalReceiver();

    [[nodiscard]] std::optional<PlaybackSignal> try_receive();
    /// Waits at most `timeout` for a signal.
    [[nodiscard]] std::optional<PlaybackSignal> receive_for(std::chrono::milliseconds timeout);
    /// True once every producer end is gone (the stream's callbacks were
    /// released): nothing more can arrive after what is queued.
    [[nodiscard]] bool producers_gone() const { return m_queue.use_count() <= 1; }

private:
    friend std::pair<PlaybackSignalSender, PlaybackSignalReceiver> make_playback_signal_queue();
    explicit PlaybackSignalReceiver(std::shared_ptr<playback_detail::NodeQueue> queue)
        : m_queue(std::move(queue))
    {
    }
    std::shared_ptr<playback_detail::NodeQueue> m_queue;
};

[[nodiscard]] std::pair<PlaybackSignalSender, PlaybackSignalReceiver> make_playback_signal_queue();

/// The state the data callback owns.
class PlaybackRenderer {
public:
    /// `sample_rate` and `channels` of 0 count as 1.
    PlaybackRenderer(PlaybackChunkReceiver chunks, PlaybackSignalSender signals,
        std::shared_ptr<PlaybackControl> control, std::uint32_t sample_rate, std::size_t channels);
    ~PlaybackRenderer();
    PlaybackRenderer(PlaybackRenderer const&) = delete;
    PlaybackRenderer& operator=(PlaybackRenderer const&) = delete;

    /// The next mono sample to play; 0.0 when nothing is playing.
    [[nodiscard]] float next_sample();

    /// Fills an interleaved device buffer. A last frame shorter than the
    /// channel count gets the frame's value in the samples it has.
    void render(std::span<std::int8_t> buffer);
    void render(std::span<std::int16_t> buffer);
    void render(std::span<std::int32_t> buffer);
    void render(std::span<std::uint8_t> buffer);
    void render(std::span<std::uint16_t> buffer);
    void render(std::span<std::uint32_t> buffer);
    void render(std::span<float> buffer);
    void render(std::span<double> buffer);

    [[nodiscard]] float current_gain() const { return m_current_gain; }
    [[nodiscard]] std::size_t channels() const { return m_channels; }

private:
    template <class Sample>
    void render_frames(std::span<Sample> buffer);
    void take_waiting_chunks();
    void push_back(playback_detail::Node* node);
    void pop_front();

    PlaybackChunkReceiver m_chunks;
    PlaybackSignalSender m_signals;
    std::shared_ptr<PlaybackControl> m_control;
    // A ring of owned nodes rather than a deque: popping never frees, and it
    // grows (allocates) only when more than its capacity are waiting.
    std::vector<playback_detail::Node*> m_ring;
    std::size_t m_front = 0;
    std::size_t m_count = 0;
    std::size_t m_position = 0;
    float m_current_gain = 1.0F;
    float m_smoothing;
    bool m_front_started = false;
    bool m_drained_sent = false;
    std::size_t m_channels;
};

/// The data callback, one per sample format of the device buffer.
template <class Sample>
void render_output(PlaybackRenderer& renderer, std::span<Sample> buffer)
{
    renderer.render(buffer);
}

/// The error callback: a lost device becomes `Failed`, anything else a warning.
void on_output_stream_error(PlaybackSignalSender const& signals, audio::StreamError const& error);

/// The one-pole smoother's coefficient for a 30 ms time constant, in single precision.
[[nodiscard]] float playback_smoothing_coefficient(std::uint32_t sample_rate);

} // namespace quorval
